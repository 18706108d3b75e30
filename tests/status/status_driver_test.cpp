// The status command over real repositories: members are read side by side, yet the answer is
// the one a member-by-member walk gives. Run under ThreadSanitizer by `make test-tsan`.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "operation/operation_context.hpp"
#include "status/status_member.hpp"
#include "support/git_fixture.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::Result;
using qov_core::artifact::ArtifactSourceKind;
using qov_core::artifact::LockArtifact;
using qov_core::artifact::ManifestArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::artifact::ResolvedMemberArtifact;

constexpr int git_members = 10;
constexpr int broken_member = 3;  // its HEAD file holds garbage
// Large enough that its worktree is read on several threads while the other members are read.
constexpr int large_member = 6;
// Spread over directories of 100 files each, this gives d0 to d25.
constexpr int large_member_files = 2600;

// The "mem_" prefix is four characters long, and the substr(4) calls below depend on that.
std::string member_id(int i) { return "mem_" + std::to_string(i); }
std::string member_path(int i) { return "repos/m" + std::to_string(i); }
// True for members 0, 3, 6 and 9. Member 3 is also the broken one, so just three dirty members are
// ever reported as such.
bool dirty(int i) { return i % 3 == 0; }

class StatusDriver : public qov_test::GitTest {
  protected:
    // A committed root with `git_members` Git members (every third one dirty, one with a broken
    // HEAD, one large), an archive member and a member whose directory is missing, all of them locked.
    void SetUp() override {
        root_ = dir("ws");
        qov_test::init_repo(root_);
        // Both artifacts name the same workspace and are filled in step by declare, then written
        // together once all members are known.
        ManifestArtifact manifest{std::string(qov_core::artifact::manifest_schema), {"ws_status"}, {}};
        LockArtifact lock{std::string(qov_core::artifact::lock_schema), "ws_status",
                          std::string(qov_core::artifact::manifest_schema), {}};
        // Adds a member to the manifest and a matching row to the lock, so each declared member
        // has a lock row. The row is assigned whole, which replaces whatever was stored under that
        // id.
        auto declare = [&](const std::string& id, const std::string& path, ArtifactSourceKind kind) {
            ManifestMember member;
            member.id = id;
            member.path = path;
            member.type = kind;
            // Drops the "mem_" prefix: mem_zip becomes src_zip.
            member.source_id = "src_" + id.substr(4);
            member.active = true;
            manifest.members.push_back(member);
            ResolvedMemberArtifact row;
            row.path = path;
            row.source_id = member.source_id;
            row.source_kind = kind;
            row.branch = "main";
            lock.members[id] = row;
        };
        for (int i = 0; i < git_members; ++i) {
            const fs::path repo = root_ / member_path(i);
            qov_test::init_repo(repo);
            if (i == large_member) {
                for (int f = 0; f < large_member_files; ++f) {
                    qov_test::write_file(repo / ("tree/d" + std::to_string(f / 100)) / ("f" + std::to_string(f)), "x\n");
                }
                // Staged ahead of commit_file so that the files go into its commit. The member
                // must end with file.txt as its only change, since the first test expects a single
                // changed file from it.
                qov_test::git_ok(repo, {"add", "tree"});
            }
            heads_[member_id(i)] = qov_test::commit_file(repo, "file.txt", "one\n", "initial");
            // Written after the commit, so the head still equals the locked commit and only the
            // worktree differs.
            if (dirty(i)) qov_test::write_file(repo / "file.txt", "two\n");
            declare(member_id(i), member_path(i), ArtifactSourceKind::Git);
            // Has to follow declare, which stores a fresh row without a commit. Equal commits
            // leave the worktree change as the only reason for a dirty member to differ from its
            // lock.
            lock.members[member_id(i)].commit = heads_[member_id(i)];
        }
        declare("mem_zip", "vendor/zip", ArtifactSourceKind::Archive);
        // No directory is ever created for this member, nor for the archive one above.
        declare("mem_gone", "repos/gone", ArtifactSourceKind::Git);
        const auto written = qov_core::artifact::write_manifest_and_lock_in(
            *qov_core::filesystem::native::NativeFileSystem::shared(), root_, manifest, lock);
        ASSERT_TRUE(written) << written.error().debug();
        // Adds just the configuration directory, which keeps the member repositories out of the
        // root's commit.
        qov_test::git_ok(root_, {"add", "qov.conf"});
        qov_test::git_ok(root_, {"commit", "-q", "-m", "workspace"});
        // Comes last because the Git commands that set up this member need a readable HEAD.
        qov_test::write_file(root_ / member_path(broken_member) / ".git/HEAD", "garbage\n");
    }

    // Selects the members in the given order, and the root.
    msg::StatusRequest request(std::vector<std::string> members, std::optional<std::int64_t> concurrency = {}) const {
        msg::StatusRequest request;
        request.meta.request_id = "status-driver";
        request.meta.schema_version = "qov.protocol/v0";
        request.meta.workspace = msg::WorkspaceRef{root_.native(), std::nullopt};
        msg::Selection selection;
        selection.members = std::move(members);
        selection.selectors = {"@root"};
        request.meta.selection = selection;
        // Without a concurrency value the request carries no policy at all, which is the
        // "unlimited" run of the pool size test.
        if (concurrency) {
            msg::OperationPolicy policy;
            policy.concurrency = concurrency;
            request.meta.policy = policy;
        }
        request.mode = msg::StatusMode::full;
        return request;
    }

    Result<msg::StatusResponse> status(const msg::StatusRequest& request) const {
        // The operation id is built from the fixed request id, so it is the same for each run and
        // cannot make two answers differ.
        return qov_test::run_command(msg::ActionKind::Status, qov_core::status::status_member::handle_status,
                                     qov_test::grounds_of(backend_), root_, request, "op_" + request.meta.request_id);
    }

    // Every member, last declared first.
    static std::vector<std::string> reversed_selection() {
        std::vector<std::string> ids = {"mem_gone", "mem_zip"};
        for (int i = git_members - 1; i >= 0; --i) ids.push_back(member_id(i));
        return ids;
    }

    fs::path root_;
    // The commit made in each Git member by SetUp, keyed by member id; the expected value for the
    // commit in a status row.
    std::map<std::string, std::string> heads_;
    qov_core::git::Git2Repository backend_ = qov_core::git::Git2Repository::make();
};

// One answer holds all four row outcomes: failed, rejected, noop and ok. The command itself still
// succeeds, and the single broken member shows as a failed row and in the aggregate status.
TEST_F(StatusDriver, BrokenHeadFailsOnlyItsOwnRowAndRowsKeepSelectionOrder) {
    const auto answer = status(request(reversed_selection()));
    ASSERT_TRUE(answer) << answer.error().debug();
    const std::vector<msg::MemberResponse>& rows = answer->envelope.members;

    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.member_id);
    EXPECT_EQ(ids, reversed_selection());
    // The archive member's row is rejected as well, so this also shows that a failure outranks a
    // refusal.
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Failed);

    for (const msg::MemberResponse& row : rows) {
        SCOPED_TRACE(row.member_id);
        if (row.member_id == member_id(broken_member)) {
            EXPECT_EQ(row.status, msg::MemberStatus::failed);
            ASSERT_TRUE(row.error.has_value());
            EXPECT_EQ(row.error->code, ErrorCode::GitCommandFailed);
            // With members read side by side, the error has to land on the row of the member that
            // caused it.
            EXPECT_EQ(row.error->member_id, row.member_id);
            EXPECT_FALSE(row.git_status.has_value());
        } else if (row.member_id == "mem_zip") {
            EXPECT_EQ(row.status, msg::MemberStatus::rejected);
        } else if (row.member_id == "mem_gone") {
            EXPECT_EQ(row.status, msg::MemberStatus::noop);
        } else {
            EXPECT_EQ(row.status, msg::MemberStatus::ok);
            EXPECT_FALSE(row.error.has_value());
            ASSERT_TRUE(row.git_status.has_value());
            EXPECT_EQ(row.git_status->member_id, row.member_id);
            EXPECT_EQ(row.git_status->commit, heads_.at(row.member_id));
            // Reached only for ids that end in a number, as mem_zip and mem_gone are handled
            // above; std::stoi would throw on "zip".
            const int i = std::stoi(row.member_id.substr(4));
            EXPECT_EQ(row.git_status->dirty, dirty(i));
            // The commit matches the lock for each of these members, so "differs" here comes from
            // the changed worktree alone.
            EXPECT_EQ(row.lock_match, dirty(i) ? msg::LockMatchState::differs : msg::LockMatchState::matches);
        }
    }

    // The workspace part follows the same order: the changed files of the dirty members, the
    // branches of every observed member, and the root once.
    ASSERT_TRUE(answer->workspace.has_value());
    const msg::WorkspaceGitStatus& part = *answer->workspace;
    std::vector<std::string> changed, branched;
    for (const auto& file : part.files) changed.push_back(file.member_id);
    for (const auto& branch : part.member_branches) branched.push_back(branch.member_id);
    // Each dirty member has one changed file and so appears once. Member 3 was changed too, but
    // its HEAD cannot be read and it contributes no files.
    EXPECT_EQ(changed, (std::vector<std::string>{"mem_9", "mem_6", "mem_0"}));
    // Nine of the ten Git members: the broken one is left out, and so are the archive and the
    // missing member, which were never observed.
    EXPECT_EQ(branched, (std::vector<std::string>{"mem_9", "mem_8", "mem_7", "mem_6", "mem_5", "mem_4", "mem_2",
                                                  "mem_1", "mem_0"}));
    ASSERT_TRUE(part.root.has_value());
    EXPECT_EQ(part.root->branch, std::optional<std::string>("main"));
    EXPECT_FALSE(part.clean);
}

// A run with a concurrency of one sets the baseline. The others use 2 and 5, fewer than the twelve
// selected members, then 64, which is more, and then no limit. Whole responses are compared, so a
// row, file or branch placed in order of completion would fail the test.
TEST_F(StatusDriver, AnswerIsTheSameWhateverThePoolSize) {
    const auto one_by_one = status(request(reversed_selection(), 1));
    ASSERT_TRUE(one_by_one) << one_by_one.error().debug();
    for (const std::int64_t concurrency : {2, 5, 64}) {
        const auto side_by_side = status(request(reversed_selection(), concurrency));
        ASSERT_TRUE(side_by_side) << side_by_side.error().debug();
        EXPECT_EQ(*side_by_side, *one_by_one) << "concurrency " << concurrency;
    }
    const auto unlimited = status(request(reversed_selection()));
    ASSERT_TRUE(unlimited) << unlimited.error().debug();
    EXPECT_EQ(*unlimited, *one_by_one);
}

// None of the three selected members has a broken HEAD, so the error can only come from the root.
// Unlike a broken member, which costs one row, a broken root leaves no response at all.
TEST_F(StatusDriver, BrokenRootFailsTheCommandWhileMembersAreRead) {
    qov_test::write_file(root_ / ".git/HEAD", "garbage\n");
    const auto answer = status(request({member_id(0), member_id(1), member_id(2)}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::GitCommandFailed);
}

}  // namespace
