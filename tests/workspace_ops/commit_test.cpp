/*
 * Runs the commit command against real git repositories in a temporary tree and checks what it
 * leaves in commits, index, lock, marker files and response. The first tests cover the pure parts,
 * message trailers and commit ids, with fixed tables. The fixture then builds a root repository
 * with two cloned members; a test stages files with stage_in, calls commit, and compares git's own
 * output with the state it saved beforehand. One commit id ties a run together: it names the
 * marker file and appears in the trailers of the member and root messages. The last tests call the
 * marker helpers directly.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "artifact/lock.hpp"
#include "artifact/marker.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "materialize_fixture.hpp"
#include "workspace_ops/ids/commit_ids.hpp"
#include "workspace_ops/handle_commit.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_commit;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace_ops::commit_ids::format_uuid_v7;
using qov_core::workspace_ops::commit_ids::new_uuid_v7;

// Only line feeds are cut from the end. A carriage return or a space stays, so "subject\r\n"
// becomes "subject\r" before the trailers, and blank lines inside the message are kept.
TEST(CommitMessage, TrailersFollowTheMessageWithoutItsTrailingLineFeeds) {
    const CommitMarkerContext with_origin{"id-1", "ws_a", "sha256:ab"};
    const CommitMarkerContext without_origin{"id-1", "ws_a", std::nullopt};
    // The two leading line feeds form the blank line that git needs to see the trailers as a
    // paragraph of their own. For the message "\n\n" nothing is kept, so the result starts with
    // that blank line.
    const std::string trailers = "\n\nQOV-Commit-ID: id-1\nQOV-Workspace-ID: ws_a";
    const struct {
        std::string_view message;
        std::string kept;
    } cases[] = {
        {"subject", "subject"},
        {"subject\n", "subject"},
        {"subject\n\n\n", "subject"},
        {"subject\r\n", "subject\r"},
        {"subject \n", "subject "},
        {"subject\n\nbody\n", "subject\n\nbody"},
        {"\n\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message));
        EXPECT_EQ(without_origin.commit_message(c.message), c.kept + trailers);
        EXPECT_EQ(with_origin.commit_message(c.message), c.kept + trailers + "\nQOV-Origin-URL-Hash: sha256:ab");
    }
}

// The first 48 bits are the time in milliseconds, and the rest is random except for the version
// nibble and the two variant bits. With fill 0x5a, byte 6 keeps its low nibble and becomes 7a,
// while byte 8 keeps its low six bits (1a) and gains 80, giving 9a. The last row is the largest
// time that fits, 2^48 - 1.
TEST(CommitIds, TheLayoutCarriesTheTimeVersionAndVariant) {
    const struct {
        std::uint64_t millis;
        std::uint8_t fill;
        std::string text;
    } cases[] = {
        {0, 0x00, "00000000-0000-7000-8000-000000000000"},
        {0, 0xff, "00000000-0000-7fff-bfff-ffffffffffff"},
        {0x0123456789ab, 0x5a, "01234567-89ab-7a5a-9a5a-5a5a5a5a5a5a"},
        {(std::uint64_t{1} << 48) - 1, 0x00, "ffffffff-ffff-7000-8000-000000000000"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 16> random;
        random.fill(c.fill);
        EXPECT_EQ(format_uuid_v7(c.millis, random), c.text);
    }
}

TEST(CommitIds, FreshIdsAreValidVersion7IdsInTimeOrder) {
    const auto first = new_uuid_v7();
    const auto second = new_uuid_v7();
    ASSERT_TRUE(first && second);
    for (const auto& id : {*first, *second}) {
        EXPECT_TRUE(qov_core::artifact::require_uuid_v7("id", id)) << id;
        // Index 19 is the first digit of the fourth group (8+1+4+1+4+1). The variant bits 10 leave
        // only 8, 9, a or b there.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    }
    EXPECT_NE(*first, *second);
    // The first 13 characters are the 12 time digits and one dash. Both ids may fall in the same
    // millisecond, so equal prefixes are allowed and nothing is required of the order of the
    // random digits.
    EXPECT_LE(first->substr(0, 13), second->substr(0, 13));
}

// Works out the expected origin hash separately from the code under test. Each byte is padded to
// two lower-case digits, so 0x0a gives "0a" and the text is always "sha256:" plus 64 digits.
std::string sha256_text(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return "sha256:" + hex;
}

// %B prints the whole message, trailers included. The expected texts carry no final line feed
// because git_ok hands back the output without it.
std::string last_message(const fs::path& repo) { return qov_test::git_ok(repo, {"log", "-1", "--format=%B"}); }
std::string commit_count(const fs::path& repo) { return qov_test::git_ok(repo, {"rev-list", "--count", "HEAD"}); }

// A committed workspace whose members a and libs/b are cloned from bare remotes.
class Committing : public MaterializeTest {
protected:
    // The bare remotes must exist before the workspace that refers to them, and the root before
    // the clones placed inside it. Each clone starts with a single commit, which is the baseline
    // for the later counts of "1" and "2".
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 1);
        b_ = remote_member("mem_b", "libs/b", 1);
        root_ = remote_workspace("ws", {a_, b_});
        for (const auto& m : {a_, b_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
        }
    }

    // Leaves the file staged but uncommitted. The content is fixed, so staging the same file again
    // in a repository that has already committed it yields no change; a second commit there needs
    // another file name.
    void stage_in(const fs::path& repo, const std::string& file = "new.txt") {
        qov_test::write_file(repo / file, "content\n");
        qov_test::git_ok(repo, {"add", file});
    }

    // Builds a request and runs it through the same support code for every test. An unset marker
    // leaves the choice to the command, which is different from passing false, and an unset
    // selection means the default one.
    qov_core::Result<msg::CommitResponse> commit(std::string message, std::optional<bool> marker = {},
                                                 std::optional<msg::Selection> selection = {}, bool all = false,
                                                 bool dry_run = false) {
        msg::CommitRequest request;
        request.meta = request_meta();
        // Has to come after request_meta() is assigned, which would otherwise overwrite the flag.
        request.meta.dry_run = dry_run;
        request.meta.selection = std::move(selection);
        request.message = std::move(message);
        if (all) request.all = true;
        request.marker = marker;
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Commit, handle_commit, qov_test::grounds_of(git), root_, request, "op_" + request.meta.request_id);
    }

    // Lists the commit markers on disk in whatever order the directory yields them, so callers may
    // rely on files[0] only after checking that there is exactly one.
    std::vector<std::string> marker_files() const {
        std::vector<std::string> names;
        // Iterating a missing directory would throw; a workspace without the directory simply has
        // no markers.
        if (!fs::exists(root_ / "qov.conf/markers")) return names;
        for (const auto& entry : fs::directory_iterator(root_ / "qov.conf/markers")) {
            const auto name = entry.path().filename().string();
            // 36 characters of id plus 5 for ".yaml" make 41, while "conf-integrity.yml" has 18.
            if (name.size() == 41) names.push_back(name);  // "<uuid>.yaml"; the integrity marker is not one
        }
        return names;
    }

    RemoteMember a_, b_;
    fs::path root_;
};

// Only member a has staged work, yet the root commits too, because it has to record the new lock
// and the marker. Members go first since the lock inside the root commit must name the commits
// they have just received.
TEST_F(Committing, TheDefaultSelectionCommitsMembersThenTheRootWithTrailersAndTheMarker) {
    const std::string url = "https://example.com/team/ws.git";
    // The origin remote is what brings in the third trailer; its hash is taken over the URL text
    // exactly as configured here.
    qov_test::git_ok(root_, {"remote", "add", "origin", url});
    const auto root_before = qov_test::rev_parse(root_, "HEAD");
    stage_in(root_ / "a");

    const auto answer = commit("Add the thing\n");
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);

    const auto files = marker_files();
    ASSERT_EQ(files.size(), 1u);
    // Dropping ".yaml" leaves the id. It is generated during the run, so the expected message can
    // only be built afterwards.
    const std::string id = files[0].substr(0, 36);
    const std::string expected = "Add the thing\n\nQOV-Commit-ID: " + id + "\nQOV-Workspace-ID: ws_ws" +
                                 "\nQOV-Origin-URL-Hash: " + sha256_text(url);
    EXPECT_EQ(last_message(root_ / "a"), expected);
    EXPECT_EQ(last_message(root_), expected);
    EXPECT_EQ(commit_count(root_ / "libs/b"), "1");  // nothing staged there

    const auto marker = qov_core::artifact::MarkerArtifact::from_yaml(
        qov_test::git_ok(root_, {"show", "HEAD:qov.conf/markers/" + files[0]}) + "\n");
    ASSERT_TRUE(marker) << marker.error().debug();
    // Committed targets are in commit order, with the root last, and leave out mem_b. Selected
    // targets put the root first and include mem_b although it had nothing to commit.
    EXPECT_EQ(marker->committed_targets, (std::vector<std::string>{"mem_a", "@root"}));
    EXPECT_EQ(marker->selected_targets, (std::vector<std::string>{"@root", "mem_a", "mem_b"}));
    EXPECT_EQ(marker->origin_url_hash, sha256_text(url));
    // The marker is part of the root commit and so cannot contain that commit's own hash; it
    // records the one before it instead.
    EXPECT_EQ(marker->root.before_commit, root_before);
    EXPECT_EQ(marker->root.branch, "main");
    EXPECT_EQ(marker->members.at("mem_a").commit, qov_test::rev_parse(root_ / "a", "HEAD"));
    EXPECT_EQ(marker->members.at("mem_b").materialized, true);

    // The root commit carries the lock at the members' new commits, and nothing is left over.
    const auto lock = qov_core::artifact::read_lock(root_);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->members.at("mem_a").commit, qov_test::rev_parse(root_ / "a", "HEAD"));
    EXPECT_EQ(qov_test::git_ok(root_, {"status", "--porcelain"}), "");

    // The response has a row for each selected target, even the uncommitted mem_b, in member order
    // with the root at the end.
    const auto& rows = answer->envelope.members;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].member_id, "mem_a");
    EXPECT_EQ(rows[1].member_id, "mem_b");
    EXPECT_EQ(rows[2].member_id, "@root");
    EXPECT_EQ(rows[2].target_kind, msg::TargetKind::Root);
    ASSERT_TRUE(rows[2].resolved_state);
    EXPECT_EQ(rows[2].resolved_state->commit, qov_test::rev_parse(root_, "HEAD"));
    EXPECT_EQ(rows[2].resolved_state->branch, "main");
    EXPECT_TRUE(rows[2].resolved_state->materialized);

    // The next workspace commit passes the configuration gate: the lock was written by the system.
    stage_in(root_ / "libs/b");
    const auto again = commit("second");
    ASSERT_TRUE(again) << again.error().debug();
    // The first marker stays in place, and the second commit adds its own under a new id.
    EXPECT_EQ(marker_files().size(), 2u);
}

// An untracked file does not count as a change, with or without the all flag. The marker is left
// at its default here, so this also shows that a marker alone is no reason to commit the root.
TEST_F(Committing, NothingStagedIsANoopThatWritesNothing) {
    qov_test::write_file(root_ / "a/untracked.txt", "x\n");
    const auto before = qov_test::rev_parse(root_, "HEAD");
    for (bool all : {false, true}) {
        const auto answer = commit("msg", {}, {}, all);
        ASSERT_TRUE(answer) << answer.error().debug();
        EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
        EXPECT_EQ(answer->envelope.meta.message, "No commit was created because no selected changes were staged.");
        EXPECT_TRUE(answer->envelope.members.empty());
    }
    EXPECT_EQ(qov_test::rev_parse(root_, "HEAD"), before);
    EXPECT_TRUE(marker_files().empty());
}

TEST_F(Committing, WithTheMarkerOffOnlyStagedMembersCommitWithTheMessageAsGiven) {
    stage_in(root_ / "a");
    const auto before = qov_test::rev_parse(root_, "HEAD");
    const auto answer = commit("exact message\n\n", false);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(qov_test::git_ok(root_ / "a", {"log", "-1", "--format=%s"}), "exact message");
    // Without trailers the body equals the subject; the contrast is with the default case, where
    // an id would follow.
    EXPECT_EQ(last_message(root_ / "a"), "exact message");
    EXPECT_EQ(qov_test::rev_parse(root_, "HEAD"), before);
    EXPECT_TRUE(marker_files().empty());
    // The rewritten lock (with its integrity marker) is staged in the root but not committed.
    EXPECT_EQ(qov_test::git_ok(root_, {"diff", "--cached", "--name-only"}),
              "qov.conf/markers/conf-integrity.yml\nqov.conf/qov.lock.yml");
    // Two rows here, against three when the root is committed as well.
    ASSERT_EQ(answer->envelope.members.size(), 2u);
}

// The trailers depend on the marker setting and the marker file on the root being selected. The
// file staged in the root proves that staged work there is not swept into a run that selects
// members only. Just the start of the message is compared because the id differs on each run.
TEST_F(Committing, AMemberSelectionCarriesTrailersButWritesNoMarkerAndLeavesTheRoot) {
    stage_in(root_ / "a");
    stage_in(root_, "root.txt");
    const auto before = qov_test::rev_parse(root_, "HEAD");
    const auto answer = commit("members only", {}, members_selection({"mem_a"}));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_TRUE(last_message(root_ / "a").starts_with("members only\n\nQOV-Commit-ID: "));
    EXPECT_EQ(qov_test::rev_parse(root_, "HEAD"), before);
    EXPECT_TRUE(marker_files().empty());
}

// f0 is already tracked in the clone, so the flag commits its change without an earlier add.
// libs/b has nothing but an untracked file and keeps its single commit.
TEST_F(Committing, TheAllFlagCountsModifiedTrackedFilesButNeverUntrackedOnes) {
    qov_test::write_file(root_ / "a/f0", "changed\n");
    qov_test::write_file(root_ / "libs/b/untracked.txt", "x\n");
    const auto answer = commit("all", false, {}, true);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(commit_count(root_ / "a"), "2");
    EXPECT_EQ(commit_count(root_ / "libs/b"), "1");
    EXPECT_EQ(qov_test::git_ok(root_ / "a", {"status", "--porcelain"}), "");
}

TEST_F(Committing, RefusalsBeforeAnyCommitAndDryRunsWriteNothing) {
    stage_in(root_ / "a");
    const auto root_before = qov_test::rev_parse(root_, "HEAD");
    // Compares with the state after staging but before the first call. Member a has staged work
    // throughout, so a count of 1 means that a possible commit was really held back.
    const auto check_untouched = [&] {
        EXPECT_EQ(commit_count(root_ / "a"), "1");
        EXPECT_EQ(qov_test::rev_parse(root_, "HEAD"), root_before);
        EXPECT_TRUE(marker_files().empty());
    };
    // White space alone counts as empty. Both marker settings are tried because the trailers must
    // not turn a blank message into an acceptable one.
    for (const std::string blank : {"", "\n\n", " \t\r\n"}) {
        for (std::optional<bool> marker : {std::optional<bool>{}, std::optional<bool>{false}}) {
            const auto answer = commit(blank, marker);
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, ErrorCode::InvalidRequest);
            EXPECT_EQ(answer.error().message, "commit message is empty; pass a message to commit with");
        }
    }
    check_untouched();

    const auto dry = commit("dry", {}, {}, false, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    // Status Ok rather than Noop, because staged work exists, but no member rows since nothing was
    // committed.
    EXPECT_EQ(dry->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(dry->envelope.members.empty());
    check_untouched();

    // Member a comes first and is ready to commit, yet it stays untouched: the check that each
    // selected member is present runs before the first commit, not member by member.
    fs::rename(root_ / "libs/b", root_ / "libs/b-away");
    const auto missing = commit("msg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              qov_core::model::member_not_found("mem_b", "member 'mem_b' is not materialized; cannot commit"));
    check_untouched();
}

// Commits are not rolled back across repositories. When the second member fails, the first keeps
// its new commit while the lock still holds its old row, and neither marker nor root commit is
// made.
TEST_F(Committing, AFailingSecondMemberKeepsTheFirstCommitAndWritesNothingElse) {
    stage_in(root_ / "a");
    stage_in(root_ / "libs/b");
    qov_test::write_file(root_ / "libs/b/.git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
    // Git skips a hook that is not executable, and libs/b would then commit normally.
    fs::permissions(root_ / "libs/b/.git/hooks/pre-commit", fs::perms::owner_all);
    const auto lock_before = qov_test::read_file(root_ / "qov.conf/qov.lock.yml");
    const auto root_before = qov_test::rev_parse(root_, "HEAD");

    const auto answer = commit("two");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(commit_count(root_ / "a"), "2");
    EXPECT_EQ(commit_count(root_ / "libs/b"), "1");
    EXPECT_EQ(qov_test::read_file(root_ / "qov.conf/qov.lock.yml"), lock_before);
    EXPECT_EQ(qov_test::rev_parse(root_, "HEAD"), root_before);
    EXPECT_TRUE(marker_files().empty());
}

// Rows come from three sources: the live repository for mem_a, the lock for mem_b whose directory
// is moved away, and the manifest for mem_n, which is in neither place. Four members go in and
// three rows come out, because mem_i gets none.
TEST_F(Committing, MarkerRowsFallBackToTheLockThenToTheManifest) {
    const auto manifest = qov_core::artifact::read_manifest(root_);
    const auto lock = qov_core::artifact::read_lock(root_);
    ASSERT_TRUE(manifest && lock);
    auto members = manifest->members;
    members.push_back(member("mem_n", "never"));
    members.push_back(member("mem_i", "inactive", false));
    fs::rename(root_ / "libs/b", root_ / "libs/b-away");
    const auto git = qov_core::git::Git2Repository::make();
    const auto rows = marker_member_map(*qov_core::filesystem::native::NativeFileSystem::shared(), git, root_, members,
                                        lock->members);
    ASSERT_TRUE(rows) << rows.error().debug();
    EXPECT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->at("mem_a").materialized, true);
    auto locked = lock->members.at("mem_b");
    // The lock row is reused as it is except for this flag, which has to reflect that the
    // directory is gone now.
    locked.materialized = false;
    EXPECT_EQ(rows->at("mem_b"), locked);
    const auto& never = rows->at("mem_n");
    EXPECT_EQ(never.path, "never");
    EXPECT_EQ(never.source_id, "src_n");
    EXPECT_FALSE(never.commit || never.materialized || never.dirty);

    // The root is put in front and the members keep the order given; mem_b before mem_a shows that
    // they are not sorted.
    EXPECT_EQ(selected_marker_targets(std::vector<std::string>{"mem_b", "mem_a"}, true),
              (std::vector<std::string>{"@root", "mem_b", "mem_a"}));
    EXPECT_EQ(selected_marker_targets(std::vector<std::string>{"mem_a"}, false), (std::vector<std::string>{"mem_a"}));
}

// The preflight also ensures that the markers directory is there, so the marker can be written
// straight after it.
TEST_F(Committing, AnExistingMarkerFileRefusesItsId) {
    const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
    ASSERT_TRUE(preflight_marker_path(*qov_core::filesystem::native::NativeFileSystem::shared(), root_, id));
    EXPECT_TRUE(fs::is_directory(root_ / "qov.conf/markers"));
    // The mere presence of the file is enough to refuse the id; "x" is not a valid marker.
    qov_test::write_file(qov_core::artifact::marker_path(root_, id), "x");
    EXPECT_EQ(preflight_marker_path(*qov_core::filesystem::native::NativeFileSystem::shared(), root_, id).error(),
              ModelError(ErrorCode::InvalidRequest, "commit marker '" + id + "' already exists"));
}

}  // namespace
