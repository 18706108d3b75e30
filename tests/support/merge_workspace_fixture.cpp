/*
 * Sets up a real workspace on disk, with a root repository and member repositories whose main and
 * feature branches have a chosen relation, and derives merge records from it. The constructor
 * creates the workspace and adds the members through the real handlers, then commits the root and
 * remembers its head. Records take their baseline texts from the files and their commits from what
 * the constructor and commit_earlier_marker stored. They can then be given a candidate and written
 * to the open or done place, while separate methods run the actual git merges in the members.
 * Those merges do not update a record, so the test must enter their results itself.
 */
#include "support/merge_workspace_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "git/libgit2_init.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "support/git_fixture.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/run_operation.hpp"
#include "workspace_runtime/merge_record/version.hpp"
#include "yaml/bind.hpp"

namespace qov_test::merge_workspace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using merge::model::common::MergeParticipantRecord;

namespace {

msg::RequestMeta meta_at(const fs::path& caller) {
    // The process id separates test processes running side by side and the atomic counter
    // separates calls within one, so request ids do not repeat among them: the first call in
    // process 4242 gives "mw-4242-1".
    static std::atomic<int> counter{0};
    msg::RequestMeta meta;
    meta.request_id = "mw-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    meta.schema_version = "qov.protocol/v0";
    meta.invocation = msg::InvocationContext{caller.native()};
    return meta;
}

// Runs a handler through the same run_operation entry point for each setup step and turns a
// failure into an exception, so the constructor never goes on with a half-made workspace.
template <class Handler, class Request>
void run_ok(msg::ActionKind action, const Handler& handler, const fs::path& dir, Request request) {
    auto grounds = qov_core::workspace_ops::run_operation::Grounds::native(true);
    auto done = qov_core::workspace_ops::run_operation::run(action, grounds, dir, std::move(request), "op", handler);
    if (!done) throw std::runtime_error("merge workspace fixture: " + done.error().message);
}

// Reads in binary so that digests cover the exact bytes. A file that cannot be opened gives an
// empty string, not an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// main and feature as the shape says, main checked out.
void shape_source(const fs::path& repo, SourceShape shape) {
    // Each case starts from a repository with one commit on main and must end with main checked
    // out, because the merge methods merge feature into whatever is checked out. For UpToDate both
    // branches name the same commit.
    switch (shape) {
        case SourceShape::UpToDate: git_ok(repo, {"branch", "feature"}); break;
        case SourceShape::FastForward:
            git_ok(repo, {"checkout", "-q", "-b", "feature"});
            commit_file(repo, "feature.txt", "feature\n", "feature work");
            git_ok(repo, {"checkout", "-q", "main"});
            break;
        // Both sides get a commit of their own, so a fast-forward is impossible, but they touch
        // different files, so the merge has no conflict.
        case SourceShape::CleanMerge:
            git_ok(repo, {"checkout", "-q", "-b", "feature"});
            commit_file(repo, "feature.txt", "feature\n", "feature work");
            git_ok(repo, {"checkout", "-q", "main"});
            commit_file(repo, "main.txt", "main\n", "main work");
            break;
        case SourceShape::Conflict: {
            // Writes the same text to a top-level and a nested file, so a conflict covers two
            // paths, one of them in a subdirectory.
            const auto both = [&](std::string_view text, const std::string& message) {
                write_file(repo / "conflict.txt", text);
                write_file(repo / "nested" / "conflict.txt", text);
                git_ok(repo, {"add", "-A"});
                git_ok(repo, {"commit", "-q", "-m", message});
            };
            // The base commit comes before the branch point so that both sides change an existing
            // line. Without it the files would have no common ancestor version and git would
            // report a different kind of conflict, both added.
            both("base\n", "base");
            git_ok(repo, {"checkout", "-q", "-b", "feature"});
            both("theirs\n", "theirs");
            git_ok(repo, {"checkout", "-q", "main"});
            both("ours\n", "ours");
            break;
        }
    }
}

// Leaves resulting_commit unset. The message uses the ids of merge_fixture, the same ones that
// record() stores, so the two stay consistent.
MergeParticipantRecord planned(std::string path, lifecycle::MergeTargetKind kind, std::string before,
                               std::string source) {
    MergeParticipantRecord p;
    p.path = std::move(path);
    p.target_kind = kind;
    p.target_branch = "main";
    p.before_commit = std::move(before);
    p.source_commit = std::move(source);
    p.commit_message = *merge::acceptance::final_member_commit_message(
        std::nullopt, merge_fixture::source_ref, p.target_branch, merge_fixture::merge_id, merge_fixture::operation_id);
    p.state = lifecycle::ParticipantState::Planned;
    return p;
}

}  // namespace

// The order matters: the workspace must exist before members are added, and each member needs its
// commits and branches before its tips can be read. The root is committed last, so its head
// includes what adding the members wrote to the configuration.
MergeWorkspace::MergeWorkspace(const std::vector<std::pair<std::string, SourceShape>>& members, const fs::path& base)
    : dir_(base) {
    // Comes before the first git command, so that the commands below already run in the isolated
    // environment.
    isolate_git_environment();
    if (!qov_core::git::ensure_libgit2_initialized()) throw std::runtime_error("libgit2 did not initialise");
    // Only the temporary directory is resolved, since "ws" does not exist yet and canonical fails
    // on a missing path. Resolving links here keeps the paths built from root_ in one form.
    root_ = fs::canonical(dir_.path()) / "ws";
    workspace_id_ = "ws_live";
    msg::CreateWorkspaceRequest create;
    // The caller's directory is the parent, because the workspace itself is still to be created.
    create.meta = meta_at(root_.parent_path());
    create.path = root_.native();
    create.workspace_id = workspace_id_;
    run_ok(msg::ActionKind::CreateWorkspace, qov_core::workspace_ops::handle_create_repo::handle_create_workspace,
           root_.parent_path(), create);
    for (const auto& [path, shape] : members) {
        LiveMember member;
        member.path = path;
        member.id = "mem_" + path;
        // Slashes become underscores, so "libs/core" gets the id "mem_libs_core". Paths such as
        // "a/b" and "a_b" would give the same id and must not be used together.
        std::replace(member.id.begin(), member.id.end(), '/', '_');
        member.repo = root_ / path;
        member.shape = shape;
        fs::create_directories(member.repo);
        init_repo(member.repo);
        commit_file(member.repo, "README", "member " + path + "\n", "first");
        shape_source(member.repo, shape);
        // Read after shaping, so they are the final tips: equal for UpToDate, different for the
        // other shapes.
        member.before = rev_parse(member.repo, "main");
        member.source = rev_parse(member.repo, "feature");
        msg::AddExistingRepoRequest add;
        add.meta = meta_at(root_);
        add.repository_path = member.repo.native();
        add.member_id = member.id;
        run_ok(msg::ActionKind::AddExistingRepo, qov_core::workspace_ops::handle_create_repo::handle_add_existing_repo,
               root_, add);
        members_.push_back(std::move(member));
    }
    // The root publication's evidence commit takes its identity from the root's configuration.
    git_ok(root_, {"config", "user.name", "Workspace Keeper"});
    git_ok(root_, {"config", "user.email", "keeper@example.invalid"});
    git_ok(root_, {"add", "-A"});
    git_ok(root_, {"commit", "-q", "-m", "workspace members"});
    // Records use this stored head rather than asking git, so it has to be renewed after each
    // commit in the root.
    root_head_ = rev_parse(root_, "HEAD");
}

// Moves the root's head, so call it before record(); a record made earlier keeps the old head as
// its baseline. The path returned is relative to the root, and its id differs from marker_id, so
// the candidate's marker is a different one.
std::string MergeWorkspace::commit_earlier_marker() {
    const std::string path = "qov.conf/markers/01900000-0000-7000-8000-000000000001.yaml";
    write_file(root_ / path, "schema: qov.commit-marker/v0\nworkspace_commit: earlier\n");
    git_ok(root_, {"add", path});
    git_ok(root_, {"commit", "-q", "-m", "an earlier workspace commit"});
    root_head_ = rev_parse(root_, "HEAD");
    return path;
}

// The reference points into members_, so it must not outlive the workspace object.
const LiveMember& MergeWorkspace::member(std::string_view id) const {
    const auto found = std::ranges::find(members_, id, &LiveMember::id);
    if (found == members_.end()) throw std::logic_error("no live member " + std::string(id));
    return *found;
}

// Describes a merge that has been planned but has done nothing: the participants are Planned and
// there is no publication or acceptance. An empty selection means every member.
Record MergeWorkspace::record(const std::vector<std::string>& selected, bool with_root) const {
    Record r;
    const auto& version = merge::model::version::current_record_version;
    r.schema = std::string(version.schema);
    r.record_schema_version = version.version;
    r.writer_version = "1.0.12";
    r.workspace_id = workspace_id_;
    r.merge_id = merge_fixture::merge_id;
    r.operation_id = merge_fixture::operation_id;
    r.state = lifecycle::OperationState::Executing;
    r.source_ref = merge_fixture::source_ref;
    r.created_at = "1765900000000";
    // Each file is read once and the same string is stored and digested, so the digest matches the
    // text. The files must still be as the merge should find them when this is called.
    const std::string manifest = file_text(root_ / "qov.conf" / "qov.yml");
    const std::string lock = file_text(root_ / "qov.conf" / "qov.lock.yml");
    r.baseline.manifest_yaml = manifest;
    r.baseline.lock_yaml = lock;
    r.baseline.manifest_sha256 = merge::acceptance::digest(manifest);
    r.baseline.lock_sha256 = merge::acceptance::digest(lock);
    r.baseline.manifest_commit_sha256 = r.baseline.manifest_sha256;
    r.baseline.lock_commit_sha256 = r.baseline.lock_sha256;
    r.baseline.root_head = root_head_;
    r.baseline.root_branch = "main";
    for (const auto& member : members_) {
        // Targets follow the order in which the members were created, not the order of `selected`,
        // and a selected id that matches no member is passed over without an error.
        if (!selected.empty() && std::ranges::find(selected, member.id) == selected.end()) continue;
        r.selected_targets.push_back(member.id);
        r.participants.emplace(member.id,
                               planned(member.path, lifecycle::MergeTargetKind::Member, member.before, member.source));
    }
    if (with_root) {
        r.selected_targets.push_back("@root");
        // Before and source are both the current head, so the root takes part without having
        // anything to merge.
        r.participants.emplace("@root", planned(".", lifecycle::MergeTargetKind::Root, root_head_, root_head_));
    }
    return r;
}

// Changes a copy and leaves the participants as the caller set them, so their states and resulting
// commits must be filled in first.
Record MergeWorkspace::with_candidate(Record r, bool boundary_changes) const {
    r.state = lifecycle::OperationState::Finalizing;
    r.publication.emplace();
    r.publication->step = lifecycle::PublicationStep::PreparingCandidate;
    std::optional<merge_fixture::CommittedRootMetadata> committed_root;
    if (const auto found = r.participants.find("@root"); found != r.participants.end()) {
        // A root participant straight from record() has no result yet; the stored head then
        // serves, which fits a root whose source equals its starting commit.
        const std::string result = found->second.resulting_commit.value_or(root_head_);
        committed_root = merge_fixture::CommittedRootMetadata{result, *r.baseline.manifest_yaml, *r.baseline.lock_yaml};
    }
    auto accepted = merge::acceptance::v1::build_v1_acceptance(r, committed_root);
    if (!accepted) throw std::logic_error("live acceptance refused: " + accepted.error().error.message);
    // Stored before the candidate is built, because the builder is given the whole record.
    r.accepted_workspace = std::move(*accepted);

    merge::acceptance::v1_candidate::CandidateInputs inputs;
    const fs::path integrity = root_ / "qov.conf" / "markers" / "conf-integrity.yml";
    // Without the file the baseline stays at its default, which keeps a missing marker apart from
    // an empty one.
    if (fs::exists(integrity)) inputs.conf_integrity_baseline = file_text(integrity);
    inputs.marker_id = merge_fixture::marker_id;
    inputs.actor_id = "unknown";
    inputs.root_head.branch = "main";
    inputs.root_head.oid = committed_root ? committed_root->commit : root_head_;
    inputs.baseline_boundary_text = file_text(qov_core::workspace::workspace_exclude_path(root_));
    // With boundary_changes false the two texts are identical and there is nothing to rewrite;
    // with true the new text has one more line, "# merged".
    inputs.boundary_text = inputs.baseline_boundary_text + (boundary_changes ? "# merged\n" : "");
    auto payload = merge::acceptance::v1_candidate::build_v1_candidate(r, inputs);
    if (!payload) throw std::logic_error("live candidate refused: " + payload.error().message);
    auto& publication = *r.publication;
    publication.candidate = std::move(payload->candidate);
    publication.candidate_marker_path = std::move(payload->marker_path);
    publication.candidate_lock_sha256 = std::move(payload->lock_sha256);
    return r;
}

std::string MergeWorkspace::text_of(const Record& record) {
    auto text = qov_core::yaml::to_text(record);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

fs::path MergeWorkspace::open_path(std::string_view merge_id) const {
    return root_ / ".qov" / "merge" / (std::string(merge_id) + ".yaml");
}

// An existing file for the same merge id is replaced. The stream is a temporary, so the file is
// closed before the path is returned and can be read at once.
fs::path MergeWorkspace::write_open(const Record& record) const {
    const fs::path path = open_path(record.merge_id);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text_of(record);
    return path;
}

// Does not remove the open record of the same merge, so a test can have both files in place.
fs::path MergeWorkspace::write_archived(const Record& record) const {
    const fs::path path = root_ / ".qov" / "merge" / "done" / (record.merge_id + ".yaml");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text_of(record);
    return path;
}

// Works for FastForward, where the result is the member's source, and for UpToDate, where HEAD
// stays put. With CleanMerge or Conflict main has commits of its own and git refuses.
std::string MergeWorkspace::fast_forward(std::string_view id) const {
    const auto& live = member(id);
    git_ok(live.repo, {"merge", "-q", "--ff-only", "feature"});
    return rev_parse(live.repo, "HEAD");
}

// --no-ff creates a merge commit even for the FastForward shape, so the result differs from the
// source. An UpToDate member gets no new commit. --no-edit keeps git from opening an editor.
std::string MergeWorkspace::merge(std::string_view id) const {
    const auto& live = member(id);
    git_ok(live.repo, {"merge", "-q", "--no-ff", "--no-edit", "feature"});
    return rev_parse(live.repo, "HEAD");
}

// Uses run_git_in because a failing exit code is the expected outcome here. The member is left in
// the middle of the merge, with conflict.txt and nested/conflict.txt unresolved; a merge that
// succeeds means the member has the wrong shape.
void MergeWorkspace::start_conflict(std::string_view id) const {
    const auto& live = member(id);
    const auto run = run_git_in(live.repo, {"merge", "-q", "--no-edit", "feature"});
    if (run.exit_code == 0) throw std::logic_error("merge of feature into " + live.id + " did not conflict");
}

}  // namespace qov_test::merge_workspace
