/*
 * Checks the building blocks of a push one at a time: planning a row for a member or for the root,
 * turning a push result into the final row, and summing rows up into one status. Planning answers
 * with a row in every case, so refusals are read from its status and error and not from a failed
 * result. The planning tests use a real clone, while the aggregate and the finishing step work on
 * rows made by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "materialize_fixture.hpp"
#include "workspace_ops/push_member.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::push_member;
using qov_core::ErrorCode;
using qov_core::ModelError;
using Status = msg::MemberStatus;

msg::MemberResponse row_with(Status status) {
    msg::MemberResponse row;
    row.status = status;
    return row;
}

TEST(PushAggregate, RowsDecideTheStatus) {
    using A = msg::AggregateStatus;
    // Success mixed with failed or skipped rows is partial, but skipped rows alone count as no-op.
    // Without any success, failed outweighs rejected, and rejected outweighs skipped.
    const struct {
        std::vector<Status> statuses;
        A expected;
    } cases[] = {
        {{}, A::Noop},
        {{Status::planned, Status::planned}, A::Ok},
        {{Status::noop, Status::noop}, A::Noop},
        {{Status::ok, Status::noop}, A::Ok},
        {{Status::ok, Status::skipped}, A::Partial},
        {{Status::ok, Status::failed}, A::Partial},
        {{Status::skipped}, A::Noop},
        {{Status::rejected, Status::skipped}, A::Rejected},
        {{Status::failed, Status::rejected, Status::planned}, A::Failed},
    };
    for (const auto& c : cases) {
        std::vector<msg::MemberResponse> rows;
        for (auto status : c.statuses) rows.push_back(row_with(status));
        EXPECT_EQ(push_aggregate_status(rows), c.expected) << c.statuses.size();
    }
}

// A workspace with member a cloned from its bare remote, member b declared but not cloned, and a
// root whose origin is a bare repository.
class PushRows : public MaterializeTest {
protected:
    // Only a is cloned. b stays in the manifest without a checkout, which gives the refusal test
    // its member that is not materialized.
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 1);
        b_ = remote_member("mem_b", "b", 1);
        root_ = remote_workspace("ws", {a_, b_});
        qov_test::git_ok(tmp_.path(), {"clone", "-q", a_.remote.string(), (root_ / "a").string()});
        manifest_ = *qov_core::artifact::read_manifest(root_);
    }

    // Returns a reference into manifest_, so it is valid as long as the fixture. The id must
    // exist, because the search result is dereferenced without a check.
    const qov_core::artifact::ManifestMember& entry(const std::string& id) const {
        return *std::ranges::find(manifest_.members, id, &qov_core::artifact::ManifestMember::id);
    }

    static msg::PushRequest request(std::optional<msg::UnsupportedMemberBehavior> behaviour = {}) {
        msg::PushRequest out;
        out.meta = request_meta();
        // Without a behaviour the request carries no policy at all, which is how the default
        // treatment is tested.
        if (behaviour) {
            out.meta.policy.emplace();
            out.meta.policy->unsupported_member = behaviour;
        }
        return out;
    }

    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
    RemoteMember a_, b_;
    fs::path root_;
    qov_core::artifact::ManifestArtifact manifest_;
};

TEST_F(PushRows, AMaterializedMemberIsPlannedWithItsBranchAndRemote) {
    const auto row = push_member(git_, root_, entry("mem_a"), request());
    EXPECT_EQ(row.status, Status::planned);
    EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
    EXPECT_FALSE(row.error);
    ASSERT_TRUE(row.planned_change);
    EXPECT_EQ(row.planned_change->kind, msg::PlannedChangeKind::push);
    EXPECT_EQ(row.planned_change->commit, a_.head);
    // With no refspec in the request, the checked-out branch is pushed to the branch of the same
    // name.
    EXPECT_EQ(row.planned_change->ref_name, "refs/heads/main:refs/heads/main");
    EXPECT_EQ(row.planned_change->message, "push to origin");

    auto named = request();
    named.remote = "upstream";
    named.refspec = "HEAD:refs/heads/topic";
    // The named remote is added to the clone only, not to the manifest. A refspec from the request
    // goes into the plan word for word.
    qov_test::git_ok(root_ / "a", {"remote", "add", "upstream", a_.remote.string()});
    const auto other = push_member(git_, root_, entry("mem_a"), named);
    ASSERT_TRUE(other.planned_change) << (other.error ? other.error->message : "");
    EXPECT_EQ(other.planned_change->message, "push to upstream");
    EXPECT_EQ(other.planned_change->ref_name, "HEAD:refs/heads/topic");
}

TEST_F(PushRows, RefusalsBecomeRowsAndAPolicyTurnsSomeIntoSkips) {
    // Detaching a affects every case below that uses its path. The archive and no-push copies
    // still report their own errors, so those conditions are reported ahead of the missing
    // refspec.
    qov_test::git_ok(root_ / "a", {"checkout", "-q", "--detach"});
    auto archive = entry("mem_a");
    archive.id = "mem_x";
    archive.type = qov_core::artifact::ArtifactSourceKind::Archive;
    auto no_push = entry("mem_a");
    no_push.remotes.front().push = false;

    const struct {
        const char* name;
        // A reference, so the changed copies above must outlive the table; the other entries refer
        // to the fixture's manifest.
        const qov_core::artifact::ManifestMember& member;
        std::optional<msg::UnsupportedMemberBehavior> behaviour;
        Status status;
        msg::SourceKind kind;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {"not materialized", entry("mem_b"), msg::UnsupportedMemberBehavior::skip, Status::rejected,
         msg::SourceKind::git, ErrorCode::MemberNotFound, "member is not materialized"},
        {"detached", entry("mem_a"), {}, Status::rejected, msg::SourceKind::git, ErrorCode::InvalidRequest,
         "push refspec is required for detached members"},
        {"detached, skipping", entry("mem_a"), msg::UnsupportedMemberBehavior::skip, Status::skipped,
         msg::SourceKind::git, ErrorCode::InvalidRequest, "push refspec is required for detached members"},
        {"not git, skipping", archive, msg::UnsupportedMemberBehavior::skip, Status::skipped,
         msg::SourceKind::archive, ErrorCode::UnsupportedSourceKind, "push supports git members only"},
        {"no push remote", no_push, msg::UnsupportedMemberBehavior::fail, Status::rejected, msg::SourceKind::git,
         ErrorCode::MissingRemote, "member has no push remote"},
    };
    // The row and its error both name the member, so the error can still be attributed when it is
    // read apart from its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = push_member(git_, root_, c.member, request(c.behaviour));
        EXPECT_EQ(row.member_id, c.member.id);
        EXPECT_EQ(row.member_path, c.member.path);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.source_kind, c.kind);
        EXPECT_FALSE(row.planned_change);
        ASSERT_TRUE(row.error);
        EXPECT_EQ(row.error->code, c.code);
        EXPECT_EQ(row.error->message, c.message);
        EXPECT_EQ(row.error->member_id, c.member.id);
        EXPECT_EQ(row.error->target_kind, msg::TargetKind::Member);
    }
}

TEST_F(PushRows, TheRootIsPlannedWithItsUnfrozenRefspecOrRefusedWithoutARemote) {
    // Called before any remote is added to the root; the same request succeeds further down once
    // origin exists.
    const auto missing = push_root(git_, root_, request());
    EXPECT_EQ(missing.status, Status::rejected);
    EXPECT_EQ(missing.member_id, "@root");
    EXPECT_EQ(missing.member_path, ".");
    EXPECT_EQ(missing.target_kind, msg::TargetKind::Root);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, ErrorCode::MissingRemote);
    EXPECT_EQ(missing.error->message, "workspace root has no push remote");

    const auto bare = dir("remotes/ws.git");
    qov_test::git_ok(tmp_.path(), {"init", "-q", "--bare", bare.string()});
    qov_test::git_ok(root_, {"remote", "add", "origin", bare.string()});
    const auto planned = push_root(git_, root_, request());
    EXPECT_EQ(planned.status, Status::planned) << (planned.error ? planned.error->message : "");
    ASSERT_TRUE(planned.planned_change);
    // The refspec names the branch and not a fixed commit; the commit it stands for is reported
    // separately.
    EXPECT_EQ(planned.planned_change->ref_name, "refs/heads/main:refs/heads/main");
    EXPECT_EQ(planned.planned_change->commit, qov_test::rev_parse(root_, "HEAD"));
    EXPECT_EQ(planned.planned_change->message, "push to origin");
}

TEST(FinishPreparedPush, APushedRowLosesItsPlanAndAFailureBecomesARemoteRejection) {
    msg::MemberResponse planned;
    planned.member_id = "mem_a";
    planned.member_path = "a";
    planned.status = Status::planned;
    planned.planned_change = msg::PlannedChange{msg::PlannedChangeKind::push, "c1", "r", "push to origin"};

    // A pushed row drops its planned change, since there is nothing left to do.
    const auto pushed = finish_prepared_push(qov_core::git::GitPushResult{"origin", "r"}, planned);
    EXPECT_EQ(pushed.status, Status::ok);
    EXPECT_FALSE(pushed.planned_change);
    EXPECT_FALSE(pushed.error);

    // A general git failure during the push is reported as a rejection by the remote, while a more
    // specific code such as a missing remote is kept.
    const struct {
        ErrorCode given;
        ErrorCode kept;
    } cases[] = {{ErrorCode::GitCommandFailed, ErrorCode::RemoteRejected},
                 {ErrorCode::MissingRemote, ErrorCode::MissingRemote}};
    for (const auto& c : cases) {
        const qov_core::Result<qov_core::git::GitPushResult> failure =
            std::unexpected(ModelError(c.given, "remote said no"));
        const auto failed = finish_prepared_push(failure, planned);
        EXPECT_EQ(failed.status, Status::failed);
        EXPECT_FALSE(failed.planned_change);
        ASSERT_TRUE(failed.error);
        EXPECT_EQ(failed.error->code, c.kept);
        // The text is the original message with the member's id and path, both taken from the
        // planned row, put in front.
        EXPECT_EQ(failed.error->message, "member 'mem_a' at 'a': remote said no");
        EXPECT_EQ(failed.error->member_id, "mem_a");
    }
}

}  // namespace
