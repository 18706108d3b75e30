// The workspace commands that record state (stash, snapshot, capture, materialize, pull), each
// stopped or failed at every one of its durable steps, file system calls and Git effects alike.
// After every fault each record file holds its old bytes or its new ones, no temporary file
// reaches the root's index, the user's work is still somewhere, the command the user runs next
// succeeds or says how to recover, and running it once more changes nothing.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "stash/bundle.hpp"
#include "support/child_process.hpp"
#include "support/crash_driver.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/handle_remote_identity.hpp"
#include "workspace_ops/handle_repo_lifecycle.hpp"
#include "workspace_ops/handle_stash/handle_stash.hpp"
#include "workspace_ops/pull_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_core::artifact::ConfIntegrityVerdict;
using qov_test::Grounds;
using qov_test::run_command;
using qov_test::with_events;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::read_file;
using qov_workspace_ops_test::CollectingSink;
using qov_workspace_ops_test::request_meta;

using Outcome = std::optional<std::string>;  // none: done; else the refusal

template <class Response>
Outcome outcome_of(const qov_core::Result<Response>& done) {
    if (done) return std::nullopt;
    return done.error().message;
}

Outcome stash(const Grounds& git, const fs::path& root, msg::StashOp op) {
    msg::StashRequest request;
    request.meta = request_meta();
    request.op = op;
    if (op == msg::StashOp::push) request.stash_id = "stash_crash";
    return outcome_of(run_command(msg::ActionKind::Stash, qov_core::workspace_ops::handle_stash::handle_stash, git, root, std::move(request)));
}

Outcome snapshot(const Grounds& git, const fs::path& root) {
    msg::SnapshotRequest request;
    request.meta = request_meta();
    request.snapshot_id = "s1";
    return outcome_of(run_command(msg::ActionKind::Snapshot, qov_core::workspace_ops::handle_materialize::handle_snapshot, git, root, request));
}

Outcome capture(const Grounds& git, const fs::path& root) {
    msg::CaptureRequest request;
    request.meta = request_meta();
    return outcome_of(run_command(msg::ActionKind::Capture, qov_core::workspace_ops::handle_materialize::handle_capture, git, root, request));
}

// One member at a time, so that the steps come in the same order in every run.
msg::OperationPolicy one_at_a_time() {
    msg::OperationPolicy policy;
    policy.concurrency = 1;
    return policy;
}

// With the default concurrency: a member may be cloned while another one is checked out.
Outcome materialize(const Grounds& git, const fs::path& root) {
    CollectingSink sink;
    auto request = qov_workspace_ops_test::materialize_request(msg::MaterializeTargetKind::snapshot, "s1");
    return outcome_of(
        run_command(msg::ActionKind::Materialize, qov_core::workspace_ops::handle_materialize::handle_materialize,
                    with_events(git, sink), root, request));
}

Outcome pull(const Grounds& git, const fs::path& root) {
    CollectingSink sink;
    msg::PullHeadRequest request;
    request.meta = request_meta();
    request.meta.policy = one_at_a_time();
    return outcome_of(run_command(msg::ActionKind::PullHead, qov_core::workspace_ops::pull_head_member_preflight::handle_pull_head,
                    with_events(git, sink), root, request));
}

msg::Selection one_member(std::string token) {
    msg::Selection selection;
    selection.members.push_back(std::move(token));
    return selection;
}

Outcome detach(const Grounds& git, const fs::path& root) {
    msg::DetachRepoMemberRequest request{request_meta()};
    request.meta.selection = one_member("mem_b");
    return outcome_of(
        run_command(msg::ActionKind::DetachRepoMember,
                    qov_core::workspace_ops::handle_repo_lifecycle::handle_detach_repo_member, git, root, request));
}

Outcome attach(const Grounds& git, const fs::path& root) {
    CollectingSink sink;
    msg::AttachRepoMemberRequest request{request_meta()};
    request.meta.selection = one_member("mem_b");
    return outcome_of(
        run_command(msg::ActionKind::AttachRepoMember,
                    qov_core::workspace_ops::handle_repo_lifecycle::handle_attach_repo_member, with_events(git, sink),
                    root, request));
}

// A second member cloned from the remote of `a`, at "tool".
Outcome clone_member(const Grounds& git, const fs::path& root) {
    CollectingSink sink;
    const auto manifest = qov_core::artifact::read_manifest(root);
    if (!manifest) return manifest.error().message;
    msg::CloneRepoMemberRequest request;
    request.meta = request_meta();
    request.source.url = manifest->members.front().remotes.front().url;
    request.source.path = "tool";
    request.member_id = "mem_tool";
    request.source_id = "src_tool";
    return outcome_of(
        run_command(msg::ActionKind::CloneRepoMember,
                    qov_core::workspace_ops::handle_repo_lifecycle::handle_clone_repo_member, with_events(git, sink),
                    root, request));
}

Outcome repo_sync(const Grounds& git, const fs::path& root) {
    msg::RepoSyncRequest request{request_meta(), std::nullopt};
    return outcome_of(run_command(msg::ActionKind::RepoSync, qov_core::workspace_ops::handle_create_repo::handle_repo_sync, git, root, request));
}

// The key every repository's origin is told to use.
fs::path identity_key() { return qov_test::test_home() / "id_crash"; }

Outcome remote_identity(const Grounds& git, const fs::path& root) {
    msg::RemoteIdentityRequest request{request_meta(), "origin", msg::RemoteIdentityOp::set, identity_key().string()};
    return outcome_of(
        run_command(msg::ActionKind::RemoteIdentity,
                    qov_core::workspace_ops::handle_remote_identity::handle_remote_identity, git, root, request));
}

constexpr std::string_view workspace_exists = "target already contains a QOV workspace";

Outcome create_workspace(const Grounds& git, const fs::path& root) {
    msg::CreateWorkspaceRequest request;
    request.meta = request_meta();
    request.path = root.string();
    request.workspace_id = "ws_new";
    return outcome_of(run_command(msg::ActionKind::CreateWorkspace,
                                  qov_core::workspace_ops::handle_create_repo::handle_create_workspace, git, root, request));
}

// A directory holding a manifest is a whole workspace: what a creation writes is all there.
void workspace_whole(const fs::path& root) {
    if (!fs::exists(root / qov_core::artifact::manifest_file)) return;
    for (const std::string_view file : {qov_core::artifact::lock_file, std::string_view("AGENTS_QOV.md"),
                                        std::string_view(".claude/settings.json")}) {
        EXPECT_TRUE(fs::exists(root / file)) << file << " is missing beside the manifest";
    }
    EXPECT_THAT(read_file(root / "AGENTS.md"), testing::HasSubstr("house rules\n"));
    EXPECT_THAT(read_file(root / "AGENTS.md"), testing::HasSubstr("AGENTS_QOV.md"));
    EXPECT_THAT(read_file(root / ".git/info/exclude"), testing::HasSubstr("/.qov/"));
}

// The record files of a workspace by relative path, and the temporary files beside them.
struct WorkspaceRecords {
    std::map<std::string, std::string> files;
    std::set<std::string> temporaries;
};

bool temporary(const fs::path& path) {
    return qov_core::artifact::parse_temporary_name(path.filename().string()).has_value();
}

// What a run writes that no two runs write alike: times, and the ids of the native stashes it
// makes (their commits carry the time).
std::string steady(std::string text) {
    static const std::regex time("unix-ms:[0-9]+");
    static const std::regex stash_commit("native_stash_object_id: [0-9a-f]{40}");
    text = std::regex_replace(text, time, "unix-ms:0");
    return std::regex_replace(text, stash_commit, "native_stash_object_id: " + std::string(40, '0'));
}

WorkspaceRecords workspace_records_of(const fs::path& root, const std::vector<std::string>& also) {
    WorkspaceRecords out;
    const auto add = [&](const fs::path& path) {
        const std::string relative = fs::relative(path, root).string();
        if (temporary(path)) {
            out.temporaries.insert(relative);
        } else {
            out.files[relative] = steady(read_file(path));
        }
    };
    for (const char* dir : {"qov.conf", ".qov/stash"}) {
        if (!fs::exists(root / dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
            if (entry.is_regular_file()) add(entry.path());
        }
    }
    for (const char* file : {".qov/url-scheme.yml", ".git/info/exclude"}) {
        if (fs::exists(root / file)) add(root / file);
    }
    for (const auto& file : also) {
        if (fs::exists(root / file)) add(root / file);
    }
    if (fs::exists(root / ".git/info")) {
        for (const auto& entry : fs::directory_iterator(root / ".git/info")) {
            if (temporary(entry.path())) add(entry.path());
        }
    }
    return out;
}

// "old", "new" or "mixed" when every record file holds its old or its new bytes (a file that one
// side lacks may be missing), for a journal one of its whole versions, and for the integrity
// marker also the record of the files on disk; a failure names each file that holds none of these.
std::string judge(const fs::path& root, const WorkspaceRecords& now, const WorkspaceRecords& old_records,
                  const WorkspaceRecords& new_records) {
    // The integrity marker of the files on disk, which a publication that failed half way writes.
    const auto derived_marker = qov_core::artifact::canonical_conf_integrity_marker_in(
        *qov_core::filesystem::native::NativeFileSystem::shared(), root);
    std::set<std::string> paths;
    for (const auto* side : {&now, &old_records, &new_records}) {
        for (const auto& [path, _] : side->files) paths.insert(path);
    }
    bool all_old = true;
    bool all_new = true;
    for (const auto& path : paths) {
        const auto at = [&](const WorkspaceRecords& r) -> std::optional<std::string> {
            const auto found = r.files.find(path);
            return found == r.files.end() ? std::nullopt : std::optional(found->second);
        };
        const auto bytes = at(now);
        const bool is_old = bytes == at(old_records);
        const bool is_new = bytes == at(new_records);
        // A stash bundle is the command's journal: rewritten whole at each step, so any whole
        // bundle is one of its versions.
        const bool journal_step = path.starts_with(".qov/stash/bundles/") && bytes &&
                                  qov_core::stash::StashBundle::from_yaml(*bytes).has_value();
        const bool marker_of_disk = path == qov_core::artifact::conf_integrity_file && bytes && derived_marker &&
                                    *derived_marker && **derived_marker == *bytes;
        EXPECT_TRUE(is_old || is_new || journal_step || marker_of_disk)
            << path << " is neither old nor new:\n" << bytes.value_or("(missing)");
        all_old = all_old && is_old;
        all_new = all_new && is_new;
    }
    return all_old ? "old" : all_new ? "new" : "mixed";
}

// A stash bundle is the journal of its stash: after the command that follows an interruption, no
// member's save is left unsettled, and every member it says waits for a restore has its native
// stash, so the journal never hides saved work nor claims work that was already restored.
void journal_settled(const fs::path& root) {
    const fs::path bundles = root / ".qov/stash/bundles";
    if (!fs::exists(bundles)) return;
    for (const auto& entry : fs::directory_iterator(bundles)) {
        if (temporary(entry.path())) continue;
        const auto bundle = qov_core::stash::StashBundle::from_yaml(read_file(entry.path()));
        ASSERT_TRUE(bundle) << entry.path();
        for (const auto& row : bundle->members) {
            EXPECT_NE(row.push_lifecycle, qov_core::stash::StashPushLifecycle::Saving)
                << row.member_id << ": a save cut short is left unsettled";
            if (row.push_lifecycle != qov_core::stash::StashPushLifecycle::Saved ||
                row.restore_state != qov_core::stash::StashRestoreState::Pending) {
                continue;
            }
            ASSERT_TRUE(row.native_stash_object_id) << row.member_id;
            const std::string stashes = git_ok(root / row.path, {"stash", "list", "--format=%H"});
            EXPECT_THAT(stashes, testing::HasSubstr(*row.native_stash_object_id))
                << row.member_id << " waits for a restore of a native stash that is gone";
        }
    }
}

// A refusal that an interruption can bring about says how to go on from it.
void says_how_to_recover(const std::string& refusal) {
    struct WayOn {
        std::string_view symptom;
        std::string_view way;
    };
    static constexpr WayOn ways[] = {
        {"member path is not empty", "add it as an existing repository"},
        {"has uncommitted changes", "stash or commit them"},
        {"requires a clean destination", "commit or stash them and run the restore again"},
    };
    for (const auto& [symptom, way] : ways) {
        if (refusal.find(symptom) != std::string::npos) {
            EXPECT_THAT(refusal, testing::HasSubstr(std::string(way))) << "no way on from: " << refusal;
        }
    }
}

// One command under the matrix.
struct WorkspaceCommandCase {
    std::string name;
    // Brings the committed workspace to where the command starts.
    std::function<void(const fs::path& root)> arrange;
    std::function<Outcome(const Grounds& git, const fs::path& root)> run;
    // What the user runs after the interruption: the command itself unless given.
    std::function<Outcome(const Grounds& git, const fs::path& root)> next = {};
    // Whatever else must hold after the interruption and the next command: the user's work kept.
    std::function<void(const fs::path& root)> kept = [](const fs::path&) {};
    // Files beyond the workspace's records that the command writes as a whole.
    std::vector<std::string> also = {};
    // What holds once the next command has completed: the workspace at the command's goal.
    std::function<void(const fs::path& root)> goal = [](const fs::path&) {};
    // Whether the goal must hold after the next command whatever it answered, once a Git lock
    // file it names is removed: no other refusal is a way on (asked to commit a half-done update,
    // the user would record it), unless the interrupted command had already reached its goal.
    bool completes = false;
};

void PrintTo(const WorkspaceCommandCase& c, std::ostream* os) { *os << c.name; }

// The edit of member `path` is in its checkout or in one of its native stashes.
void edit_kept(const fs::path& root, const std::string& path, const std::string& edit,
               const std::string& file = "f0") {
    const auto repo = root / path;
    if (read_file(repo / file) == edit) return;
    const std::string stashes = git_ok(repo, {"stash", "list", "--format=%H"});
    bool stashed = false;
    std::istringstream lines(stashes);
    for (std::string commit; std::getline(lines, commit);) {
        if (git_ok(repo, {"show", commit + ":" + file}) + "\n" == edit) stashed = true;
    }
    EXPECT_TRUE(stashed) << "the edit of " << path << "/" << file << " is lost";
}

void edits_kept(const fs::path& root) {
    edit_kept(root, "a", "edited a\n");
    edit_kept(root, "libs/b", "edited b\n");
}

// After a push cut short and the pop that follows, no bundle stays listed with nothing left in it
// to restore: such a bundle would answer every later pop with "no eligible stash bundle".
void edits_kept_and_no_empty_bundle(const fs::path& root) {
    edits_kept(root);
    const fs::path bundles = root / ".qov/stash/bundles";
    if (!fs::exists(bundles)) return;
    for (const auto& entry : fs::directory_iterator(bundles)) {
        if (entry.path().extension() != ".yaml") continue;  // a temporary file an interruption left
        const auto bundle = qov_core::stash::StashBundle::from_yaml(read_file(entry.path()));
        ASSERT_TRUE(bundle) << entry.path();
        const bool waits = std::ranges::any_of(bundle->members, [](const auto& row) {
            return row.push_lifecycle == qov_core::stash::StashPushLifecycle::Saved &&
                   (row.restore_state == qov_core::stash::StashRestoreState::Pending ||
                    row.restore_state == qov_core::stash::StashRestoreState::Applied);
        });
        const bool cut_short = std::ranges::any_of(bundle->members, [](const auto& row) {
            return row.push_lifecycle == qov_core::stash::StashPushLifecycle::Unattempted;
        });
        EXPECT_TRUE(waits || !cut_short) << entry.path() << " is listed with nothing left to restore";
    }
}

// Every member at the head of its remote's branch, with nothing left to commit.
void members_at_remote_heads(const fs::path& root) {
    for (const char* member : {"a", "libs/b"}) {
        EXPECT_EQ(git_ok(root / member, {"rev-parse", "HEAD"}), git_ok(root / member, {"ls-remote", "origin", "main"}).substr(0, 40))
            << member;
        EXPECT_EQ(git_ok(root / member, {"status", "--porcelain"}), "") << member;
    }
}

// The same, and the root at the head of its remote's branch with its records committed there.
void root_and_members_at_remote_heads(const fs::path& root) {
    members_at_remote_heads(root);
    EXPECT_EQ(git_ok(root, {"rev-parse", "HEAD"}), git_ok(root, {"ls-remote", "origin", "main"}).substr(0, 40));
    EXPECT_EQ(git_ok(root, {"status", "--porcelain", "--untracked-files=all"}), "");
}

// `a` checked out clean at the snapshot's commit (its local commit) and `libs/b` cloned clean.
void snapshot_materialized(const fs::path& root) {
    EXPECT_EQ(read_file(root / "a/f0"), "local f0\n");
    EXPECT_EQ(read_file(root / "a/sub/new.txt"), "new\n");
    EXPECT_EQ(read_file(root / "a/local"), "local\n");
    for (const char* member : {"a", "libs/b"}) {
        EXPECT_EQ(git_ok(root / member, {"status", "--porcelain"}), "") << member;
    }
}

// The file a refusal asks to remove because a killed Git process left it, if it names one.
std::optional<fs::path> lock_file_to_remove(const std::string& refusal) {
    static const std::regex advice("remove '([^']+\\.lock)', which a Git process that was killed leaves behind");
    std::smatch found;
    if (!std::regex_search(refusal, found, advice)) return std::nullopt;
    return fs::path(found[1].str());
}

void edit_members(const fs::path& root) {
    qov_test::write_file(root / "a/f0", "edited a\n");
    qov_test::write_file(root / "libs/b/f0", "edited b\n");
}

// Two files of `a` edited besides, so that a restore can be cut short between them.
void edit_members_twice(const fs::path& root) {
    edit_members(root);
    qov_test::write_file(root / "a/f1", "edited a twice\n");
}

void both_edits_kept(const fs::path& root) {
    edits_kept(root);
    edit_kept(root, "a", "edited a twice\n", "f1");
}

// Every edit back in its checkout.
void edits_restored(const fs::path& root) {
    EXPECT_EQ(read_file(root / "a/f0"), "edited a\n");
    EXPECT_EQ(read_file(root / "a/f1"), "edited a twice\n");
    EXPECT_EQ(read_file(root / "libs/b/f0"), "edited b\n");
}

const std::vector<WorkspaceCommandCase> workspace_command_cases = {
    // A fresh Git repository holding the user's own AGENTS.md. (Git's template files would make
    // the exclude file neither old nor new if the command made the repository.)
    {.name = "create_workspace",
     .arrange =
         [](const fs::path& root) {
             fs::remove_all(root);
             qov_test::init_repo(root);
             qov_test::write_file(root / "AGENTS.md", "# house rules\n");
         },
     .run = [](const auto& git, const fs::path& root) { return create_workspace(git, root); },
     .kept = workspace_whole,
     .also = {"AGENTS.md", "AGENTS_QOV.md", ".claude/settings.json"}},
    {.name = "stash_push",
     .arrange = edit_members,
     .run = [](const auto& git, const fs::path& root) { return stash(git, root, msg::StashOp::push); },
     .next = [](const auto& git, const fs::path& root) { return stash(git, root, msg::StashOp::pop); },
     .kept = edits_kept_and_no_empty_bundle},
    {.name = "stash_pop",
     .arrange =
         [](const fs::path& root) {
             edit_members_twice(root);
             ASSERT_FALSE(stash(Grounds::native(true), root, msg::StashOp::push));
         },
     .run = [](const auto& git, const fs::path& root) { return stash(git, root, msg::StashOp::pop); },
     .kept = both_edits_kept,
     .goal = edits_restored,
     .completes = true},
    {.name = "stash_drop",
     .arrange =
         [](const fs::path& root) {
             edit_members(root);
             ASSERT_FALSE(stash(Grounds::native(true), root, msg::StashOp::push));
         },
     .run = [](const auto& git, const fs::path& root) { return stash(git, root, msg::StashOp::drop); }},
    {.name = "snapshot",
     .arrange = [](const fs::path& root) { qov_test::commit_file(root / "a", "local", "local\n", "local"); },
     .run = [](const auto& git, const fs::path& root) { return snapshot(git, root); }},
    {.name = "capture",
     .arrange = [](const fs::path& root) { qov_test::commit_file(root / "a", "local", "local\n", "local"); },
     .run = [](const auto& git, const fs::path& root) { return capture(git, root); }},
    {.name = "materialize",
     // A snapshot of a local commit of `a`, then `a` back at its locked commit and `libs/b` gone:
     // the snapshot's materialization checks `a` out, clones `b` and records both in the lock.
     // The commit changes a file and adds two, one in a new directory, so that a kill can land
     // between any two writes of the checkout.
     .arrange =
         [](const fs::path& root) {
             qov_test::write_file(root / "a/f0", "local f0\n");
             qov_test::write_file(root / "a/sub/new.txt", "new\n");
             git_ok(root / "a", {"add", "-A"});
             qov_test::commit_file(root / "a", "local", "local\n", "local");
             ASSERT_FALSE(snapshot(Grounds::native(true), root));
             git_ok(root / "a", {"reset", "-q", "--hard", "HEAD~1"});
             fs::remove_all(root / "libs");
         },
     .run = [](const auto& git, const fs::path& root) { return materialize(git, root); },
     .goal = snapshot_materialized,
     .completes = true},
    {.name = "detach",
     .arrange = [](const fs::path&) {},
     .run = [](const auto& git, const fs::path& root) { return detach(git, root); }},
    {.name = "attach",
     .arrange =
         [](const fs::path& root) {
             ASSERT_FALSE(detach(Grounds::native(true), root));
             git_ok(root, {"commit", "-q", "-m", "detach b"});
         },
     .run = [](const auto& git, const fs::path& root) { return attach(git, root); }},
    {.name = "clone_repo_member",
     .arrange = [](const fs::path&) {},
     .run = [](const auto& git, const fs::path& root) { return clone_member(git, root); }},
    // The checkout of `a` now fetches from the remote of `b`: the sync records that URL.
    {.name = "repo_sync",
     .arrange =
         [](const fs::path& root) {
             const auto manifest = qov_core::artifact::read_manifest(root);
             ASSERT_TRUE(manifest);
             git_ok(root / "a", {"remote", "set-url", "origin", manifest->members.back().remotes.front().url});
         },
     .run = [](const auto& git, const fs::path& root) { return repo_sync(git, root); }},
    {.name = "remote_identity",
     .arrange = [](const fs::path&) { qov_test::write_file(identity_key(), "not a real key\n"); },
     .run = [](const auto& git, const fs::path& root) { return remote_identity(git, root); },
     .also = {".git/config", "a/.git/config", "libs/b/.git/config"}},
    {.name = "pull",
     .arrange = [](const fs::path&) {},
     .run = [](const auto& git, const fs::path& root) { return pull(git, root); },
     .goal = members_at_remote_heads,
     .completes = true},
    // The root's remote holds another user's pull of `a`: this pull fast-forwards the root first,
    // and the root's checkout writes the lock and the integrity marker in place, one file at a time.
    {.name = "pull_root",
     .arrange = [](const fs::path&) {},
     .run = [](const auto& git, const fs::path& root) { return pull(git, root); },
     .goal = root_and_members_at_remote_heads,
     .completes = true},
};

// The pull tests' workspace, with a way to give the root's remote a commit that moves the records.
class CrashPullTest : public qov_workspace_ops_test::PullTest {
protected:
    // Another user's pull of a new commit of `a`, committed in their root and pushed: the next
    // pull here fast-forwards the root, whose checkout brings in another lock and marker.
    void another_users_pull_pushed() {
        push_upstream(a_.remote, "upstream.txt");
        const fs::path other = clone_workspace("other");
        ASSERT_TRUE(PullTest::pull(other)) << "the other user's pull";
        git_ok(other, {"add", "-A"});
        git_ok(other, {"commit", "-q", "-m", "pulled a"});
        git_ok(other, {"push", "-q", "origin", "main"});
        ASSERT_NE(read_file(other / qov_core::artifact::lock_file), read_file(root_ / qov_core::artifact::lock_file));
    }
};

class WorkspaceCommandCrash : public CrashPullTest, public testing::WithParamInterface<WorkspaceCommandCase> {
protected:
    void SetUp() override {
        PullTest::SetUp();
        if (GetParam().name == "pull") {
            // A checkout that changes a file and adds two, one in a new directory: a kill can land
            // between any two of them.
            push_upstream(a_.remote, "upstream.txt");
            push_upstream(a_.remote, "f0", "upstream f0\n");
            push_upstream(a_.remote, "sub/new.txt");
        }
        if (GetParam().name == "pull_root") another_users_pull_pushed();
        GetParam().arrange(root_);
    }
    fs::path run_root() const { return runs_ / "ws"; }
    void prepare() const {
        fs::remove_all(run_root());
        fs::copy(root_, run_root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    qov_test::TempDir runs_{qov_test::memory_temp_base()};
};

TEST_P(WorkspaceCommandCrash, EveryStepLeavesOldOrNewRecordsAndTheNextCommandRecovers) {
    const WorkspaceCommandCase& command = GetParam();
    const auto next = command.next ? command.next : command.run;
    const auto faulty = FaultyFileSystem::make();
    const auto over_faults = Grounds::over(faulty, faulty);
    const auto native = Grounds::native(true);
    const fs::path root = run_root();

    prepare();
    const WorkspaceRecords old_records = workspace_records_of(root, command.also);
    const auto clean = qov_test::run_with_fault(*faulty, 0, CallFault::Fail, [&] { return command.run(over_faults, root); });
    ASSERT_TRUE(clean.succeeded) << clean.failure.value_or("");
    const WorkspaceRecords new_records = workspace_records_of(root, command.also);
    ASSERT_NE(new_records.files, old_records.files) << "the command records nothing";

    for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail}) {
        std::map<std::string, int> record_outcomes;
        std::map<std::string, int> next_outcomes;
        std::map<std::string, int> again_outcomes;
        const auto enumeration = qov_test::enumerate_faults(
            *faulty, fault,
            {.prepare = [&] { prepare(); },
             .operation = [&] { return command.run(over_faults, root); },
             .check =
                 [&](const FaultRun& run) {
                     if (fault == CallFault::Fail) {
                         EXPECT_FALSE(run.succeeded) << "a failed step was reported as success";
                     }
                     ++record_outcomes[judge(root, workspace_records_of(root, command.also), old_records, new_records)];
                     // A checkout writes each file in place, so one of the root that is cut short
                     // leaves records that look edited by hand until the next command puts them back.
                     const bool inside_a_checkout = run.call && run.call->operation == "git checkout file";
                     const auto verdict = qov_core::artifact::inspect_conf_integrity(root);
                     if (!inside_a_checkout) {
                         EXPECT_FALSE(std::holds_alternative<ConfIntegrityVerdict::HandEdited>(verdict.value));
                     }

                     const bool left = !workspace_records_of(root, command.also).temporaries.empty();
                     auto recovered = next(native, root);
                     ++next_outcomes[(recovered ? "refused: " + *recovered : "done") +
                                     (left ? " (a temporary file left)" : "")];
                     if (recovered) says_how_to_recover(*recovered);
                     // A Git lock file the kill left is named with the way on; followed, the
                     // command completes.
                     if (const auto lock = recovered ? lock_file_to_remove(*recovered) : std::nullopt) {
                         ASSERT_TRUE(fs::remove(*lock)) << *lock;
                         recovered = next(native, root);
                         ++next_outcomes[recovered ? "after removing a lock file, refused: " + *recovered
                                                   : "after removing a lock file, done"];
                     }
                     if (!recovered || command.completes) {
                         SCOPED_TRACE(testing::Message() << "killed after " << run.call->operation << "; next: "
                                                         << recovered.value_or("done"));
                         command.goal(root);
                     }
                     command.kept(root);
                     journal_settled(root);
                     EXPECT_FALSE(std::holds_alternative<ConfIntegrityVerdict::HandEdited>(
                         qov_core::artifact::inspect_conf_integrity(root).value))
                         << "the records still look edited by hand after the next command";
                     const WorkspaceRecords after = workspace_records_of(root, command.also);
                     if (!recovered) {
                         EXPECT_THAT(after.temporaries, testing::IsEmpty());
                     }
                     // Whatever it answered, the root repository shows no leftover as work.
                     for (const auto& temporary : after.temporaries) {
                         EXPECT_FALSE(temporary.starts_with("qov.conf/")) << temporary;
                     }
                     const auto again = next(native, root);
                     const WorkspaceRecords after_again = workspace_records_of(root, command.also);
                     EXPECT_EQ(after_again.files, after.files) << "once more changed the records";
                     ++again_outcomes[again ? "refused: " + *again : "done"];
                     const std::string staged = git_ok(root, {"diff", "--cached", "--name-only"});
                     EXPECT_THAT(staged, testing::Not(testing::HasSubstr(".tmp"))) << staged;
                     command.kept(root);
                 },
             .limit = 400});
        EXPECT_FALSE(enumeration.clean.failure) << *enumeration.clean.failure;
        std::cout << "[ matrix   ] " << command.name << ", " << qov_test::fault_name(fault) << ": "
                  << enumeration.steps << " steps;";
        for (const auto& [outcome, count] : record_outcomes) std::cout << " records " << outcome << " " << count << ";";
        std::cout << "\n";
        for (const auto& [outcome, count] : next_outcomes) {
            std::cout << "[ matrix   ]   next: " << count << " x " << outcome << "\n";
        }
        for (const auto& [outcome, count] : again_outcomes) {
            std::cout << "[ matrix   ]   once more: " << count << " x " << outcome << "\n";
        }
        if (testing::Test::HasFatalFailure()) return;
    }
    // The steps themselves, for the reader of the matrix.
    prepare();
    faulty->restart_numbering();
    ASSERT_FALSE(command.run(over_faults, root));
    for (const auto& call : faulty->mutating_log()) {
        std::cout << "[ matrix   ]   " << call.number << " " << call.operation << " "
                  << fs::relative(call.places.substr(0, call.places.find(" -> ")), root).string() << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, WorkspaceCommandCrash, testing::ValuesIn(workspace_command_cases),
                         [](const auto& info) { return info.param.name; });

// A pull killed while the root's checkout writes the lock: the checkout writes each file in place,
// the integrity marker first, so the kill leaves the marker of the incoming commit beside a lock
// cut short (empty, as the kill right after the file is opened leaves it). The next pull puts
// the root back and pulls again, instead of calling those bytes the user's hand edit.
class RootCheckoutCrash : public CrashPullTest {};

// The pull command, under a name the fixture's own pull does not hide.
Outcome pull_outcome(const Grounds& git, const fs::path& root) { return pull(git, root); }

TEST_F(RootCheckoutCrash, ALockTornByTheRootsCheckoutIsPutBackAndTheNextPullFinishes) {
    another_users_pull_pushed();
    namespace artifact = qov_core::artifact;
    const auto faulty = FaultyFileSystem::make();
    const auto over_faults = Grounds::over(faulty, faulty);
    const fs::path saved = dir("saved");
    fs::copy(root_, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto clean = qov_test::run_with_fault(*faulty, 0, CallFault::Fail, [&] { return pull_outcome(over_faults, root_); });
    ASSERT_TRUE(clean.succeeded) << clean.failure.value_or("");
    const auto first_file =
        std::ranges::find(clean.log, std::string("git checkout file"), &qov_test::MutatingCall::operation);
    ASSERT_NE(first_file, clean.log.end());
    fs::remove_all(root_);
    fs::copy(saved, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    const auto killed = qov_test::run_with_fault(*faulty, first_file->number, CallFault::StopAfter,
                                                 [&] { return pull_outcome(over_faults, root_); });
    ASSERT_TRUE(killed.killed);
    const std::string incoming_marker =
        git_ok(root_, {"show", "origin/main:" + std::string(artifact::conf_integrity_file)}) + "\n";
    ASSERT_EQ(read_file(root_ / artifact::conf_integrity_file), incoming_marker) << "the marker comes first";
    fs::resize_file(root_ / artifact::lock_file, 0);
    ASSERT_EQ(git_ok(root_, {"status", "--porcelain"}),
              " M qov.conf/markers/conf-integrity.yml\n M qov.conf/qov.lock.yml");

    const auto next = pull_outcome(Grounds::native(true), root_);
    EXPECT_EQ(next, std::nullopt);
    EXPECT_FALSE(std::holds_alternative<ConfIntegrityVerdict::HandEdited>(artifact::inspect_conf_integrity(root_).value));
    root_and_members_at_remote_heads(root_);
    EXPECT_EQ(read_file(root_ / artifact::lock_file),
              git_ok(root_, {"show", "origin/main:" + std::string(artifact::lock_file)}) + "\n");
}

// A materialize killed while a member is being cloned: the next one clones that member afresh and
// completes. The killed run takes one member at a time, so the kill cannot also land inside another
// member's checkout (that interruption is the matrix's, and is refused with its recovery text).
class MaterializeCloneCrash : public qov_workspace_ops_test::PullTest {};

TEST_F(MaterializeCloneCrash, KilledInTheMiddleOfACloneLeavesNoPartialMember) {
    const auto& materialize_case =
        *std::ranges::find(workspace_command_cases, "materialize", &WorkspaceCommandCase::name);
    materialize_case.arrange(root_);
    ASSERT_FALSE(fs::exists(root_ / "libs/b"));

    const auto lines = qov_test::run_in_child([&] {
        // Dies as soon as the clone of `b` has made its directory, long before its objects are in.
        std::thread watcher([&] {
            for (;;) {
                std::error_code in_place;
                std::error_code staged;
                const bool cloning_in_place = fs::exists(root_ / "libs/b/.git", in_place);
                const bool cloning_staged = !fs::is_empty(root_ / ".qov/clones", staged) && !staged;
                if (cloning_in_place || cloning_staged) ::raise(SIGKILL);
            }
        });
        watcher.detach();
        CollectingSink sink;
        auto request = qov_workspace_ops_test::materialize_request(msg::MaterializeTargetKind::snapshot, "s1");
        request.meta.policy = one_at_a_time();
        const auto done =
            run_command(msg::ActionKind::Materialize, qov_core::workspace_ops::handle_materialize::handle_materialize,
                        with_events(Grounds::native(true), sink), root_, request);
        return std::vector<std::string>{done ? "finished" : "failed: " + done.error().message};
    });
    ASSERT_FALSE(lines.empty());
    ASSERT_THAT(lines.back(), testing::Not(testing::StartsWith("finished"))) << "the clone was not cut short";

    EXPECT_FALSE(fs::exists(root_ / "libs/b/.git")) << "a partial clone stands at the member path";
    EXPECT_FALSE(materialize(Grounds::native(true), root_));
    EXPECT_EQ(git_ok(root_ / "libs/b", {"status", "--porcelain"}), "");
    git_ok(root_ / "libs/b", {"fsck", "--no-progress"});
    EXPECT_FALSE(fs::exists(root_ / ".qov/clones") && !fs::is_empty(root_ / ".qov/clones"))
        << "the staging directory of the killed clone is left";
}

}  // namespace
