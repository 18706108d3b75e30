/*
 * Checks how a request becomes an OperationContext or a refusal, how a response envelope is built
 * from a request's meta, and how the workspace lock excludes a second holder.
 * OperationRequest::context checks the target selection, the SSH identity options and the
 * attribution in that order and reports the first failure; it can look at the request body, while
 * OperationContext::from_meta has just the action and the meta. outcome() turns either result into
 * text, so that the tables can hold "ok" or the exact refusal. The lock test works on a repository
 * from its fixture.
 */
#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "support/git_fixture.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
using msg::ActionKind;
using qov_core::ErrorCode;
using qov_core::operation::OperationContext;
using qov_core::operation::OperationRequest;

const std::string long_refusal =
    "SSH identity options require a network operation; this operation does not use network credentials";
const std::string short_refusal = "SSH identity options require a network operation";

msg::RequestMeta meta_with(std::optional<std::string> identity, std::vector<msg::RemoteSshIdentity> per_remote = {},
                           std::optional<msg::UrlScheme> scheme = std::nullopt) {
    msg::RequestMeta meta;
    meta.request_id = "r1";
    meta.schema_version = "v0";
    // The transport object is present in each meta built here, even with its fields empty, so an
    // "ok" shows that its presence alone is not what gets refused.
    meta.transport = msg::TransportOptions{std::move(identity), std::move(per_remote), scheme};
    return meta;
}

msg::TagRequest tag_request(msg::TagOp op, std::optional<std::string> remote, msg::RequestMeta meta) {
    msg::TagRequest request;
    request.meta = std::move(meta);
    request.op = op;
    request.remote = std::move(remote);
    return request;
}

msg::MaterializeRequest materialize_request(msg::MaterializeTargetKind kind, msg::RequestMeta meta) {
    msg::MaterializeRequest request;
    request.meta = std::move(meta);
    request.target.kind = kind;
    return request;
}

std::string outcome(const qov_core::Result<OperationContext>& r) { return r ? "ok" : r.error().message; }

// An identity is accepted just where the operation may reach a remote. For tags this depends on op
// and remote: list needs a remote named, push does not, and create is refused even with one. For
// materialize it depends on the target kind: lock passes, branch does not.
TEST(OperationContext, SshIdentityOptionRules) {
    const auto key = meta_with("/home/u/.ssh/id");
    const struct {
        const char* name;
        OperationRequest request;
        std::string expected;
    } cases[] = {
        {"status with url scheme only", OperationRequest(ActionKind::Status, meta_with(std::nullopt, {}, msg::UrlScheme::ssh)), "ok"},
        {"status with an empty per-remote list", OperationRequest(ActionKind::Status, meta_with(std::nullopt)), "ok"},
        {"status with a key", OperationRequest(ActionKind::Status, key), long_refusal},
        {"status with a per-remote key", OperationRequest(ActionKind::Status, meta_with(std::nullopt, {{"origin", "/k"}})), long_refusal},
        {"push with a key", OperationRequest(ActionKind::Push, key), "ok"},
        {"tag list without remote", OperationRequest::tag(tag_request(msg::TagOp::list, std::nullopt, key)), long_refusal},
        {"tag list with remote", OperationRequest::tag(tag_request(msg::TagOp::list, "origin", key)), "ok"},
        {"tag delete with remote", OperationRequest::tag(tag_request(msg::TagOp::delete_, "origin", key)), "ok"},
        {"tag create with remote", OperationRequest::tag(tag_request(msg::TagOp::create, "origin", key)), long_refusal},
        {"tag push", OperationRequest::tag(tag_request(msg::TagOp::push, std::nullopt, key)), "ok"},
        {"materialize branch", OperationRequest::materialize(materialize_request(msg::MaterializeTargetKind::branch, key)), long_refusal},
        {"materialize lock", OperationRequest::materialize(materialize_request(msg::MaterializeTargetKind::lock, key)), "ok"},
        {"snapshot", OperationRequest(ActionKind::Snapshot, key), long_refusal},
    };
    for (const auto& c : cases) {
        const auto r = c.request.context("op_r1");
        EXPECT_EQ(outcome(r), c.expected) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().code, ErrorCode::UnsupportedOperation) << c.name;
        }
    }
    // The meta-only form looks at the action alone.
    EXPECT_EQ(outcome(OperationContext::from_meta("op_r1", ActionKind::Forall, key)), short_refusal);
    // Accepted here although the branch target above is refused: without the body the target kind
    // is unknown, and the action as such can use the network.
    EXPECT_EQ(outcome(OperationContext::from_meta("op_r1", ActionKind::Materialize, key)), "ok");
}

TEST(OperationContext, ChecksRunSelectionThenSshThenAttribution) {
    msg::RequestMeta meta = meta_with("/k");
    // The meta now breaks three rules at once, and the test lifts them one by one; the refusal
    // seen at each step shows which check comes next.
    meta.selection = msg::Selection{true, {}, {}, {}, {}};
    msg::OperationAttribution bad;
    bad.actor = msg::OperationActor{" ", {}, {}, {}};
    meta.attribution = bad;
    const OperationRequest create_repo(ActionKind::CreateRepo, meta);
    EXPECT_EQ(outcome(create_repo.context("op_r1")),
              "CreateRepo uses its explicit operands and does not accept target selection");

    // A selection object with its fields empty counts as no selection, so the check moves on to
    // the SSH options.
    meta.selection = msg::Selection{std::nullopt, {}, {}, {}, {}};
    EXPECT_EQ(outcome(OperationRequest(ActionKind::CreateRepo, meta).context("op_r1")), long_refusal);

    meta.transport.reset();
    const auto r = OperationRequest(ActionKind::CreateRepo, meta).context("op_r1");
    EXPECT_EQ(outcome(r), "actor.actor_id must not be empty");
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);

    meta.attribution.reset();
    meta.dry_run = true;
    const auto ok = OperationRequest(ActionKind::CreateRepo, meta).context("op_r1");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->operation_id, "op_r1");
    EXPECT_EQ(ok->request_id, "r1");
    EXPECT_EQ(ok->action, ActionKind::CreateRepo);
    EXPECT_TRUE(ok->dry_run);
    EXPECT_FALSE(ok->attribution);
}

TEST(OperationContext, StructuralSelectionOnlyForExplicitOperandKinds) {
    msg::RequestMeta meta = meta_with(std::nullopt);
    meta.selection = msg::Selection{std::nullopt, {"mem_a"}, {}, {}, {}};
    EXPECT_EQ(outcome(OperationRequest(ActionKind::Status, meta).context("op")), "ok");
    // Same meta as for Status above: the refusal comes from the action, which takes explicit
    // operands, and not from the member id.
    EXPECT_EQ(outcome(OperationRequest(ActionKind::CloneRepoMember, meta).context("op")),
              "CloneRepoMember uses its explicit operands and does not accept target selection");
    // A first field of false counts as unset here, unlike the true that was refused for
    // CreateRepo.
    meta.selection = msg::Selection{false, {}, {}, {}, {}};
    EXPECT_EQ(outcome(OperationRequest(ActionKind::CreateWorkspace, meta).context("op")), "ok");
}

// The row with a forged second line shows the reason for the rule: an id written into line-based
// text could otherwise start a line of its own. The limits tried are 0x1f, the last of the low
// control characters, 0x7f and U+0085 on the refused side, and U+00A0 on the accepted side. An
// empty id passes.
TEST(OperationContext, RequestIdWithAControlCharacterIsAnInvalidRequest) {
    const std::string refusal = "request_id contains a control character; use an id of printable characters";
    const struct {
        std::string request_id;
        std::string expected;
    } cases[] = {
        {"r1", "ok"},
        {"", "ok"},
        {"r\xc3\xa9-1 with blanks", "ok"},
        {"r1\nQOV-Commit-ID: forged", refusal},
        {"r1\r", refusal},
        {std::string("r\0", 2), refusal},
        {"\x1f", refusal},
        {"r\x7f", refusal},
        {"r\xc2\x85", refusal},  // U+0085, next line
        {"r\xc2\xa0", "ok"},     // U+00A0 is printable
    };
    for (const auto& c : cases) {
        msg::RequestMeta meta = meta_with(std::nullopt);
        // The table holds std::string, and the row with a NUL states its length of 2, since a
        // plain literal would end at the NUL and become "r", which has no control character.
        meta.request_id = c.request_id;
        const auto context = OperationContext::from_meta("op_x", ActionKind::Push, meta);
        EXPECT_EQ(outcome(context), c.expected) << c.request_id;
        if (!context) {
            EXPECT_EQ(context.error().code, ErrorCode::InvalidRequest);
        }
        // Every handler builds its context this way, and so do answers built from the meta alone.
        EXPECT_EQ(outcome(OperationRequest(ActionKind::Status, meta).context("op_x")), c.expected);
    }
}

TEST(ResponseEnvelopeFor, NoRowsAndTheGivenErrorsInOrder) {
    msg::RequestMeta meta = meta_with(std::nullopt);
    msg::OperationAttribution attribution;
    attribution.actor = msg::OperationActor{"alice", {}, {}, {}};
    meta.attribution = attribution;
    std::vector<msg::QovError> errors{msg::QovError::from(qov_core::ModelError(ErrorCode::MergeDrift, "a")),
                                      msg::QovError::from(qov_core::ModelError(ErrorCode::IoError, "b"))};
    // Fills the envelope's meta from the request meta, the action, the id and the status, and
    // returns a Result because the request meta is checked first.
    auto envelope = qov_core::operation::response_envelope_for(meta, ActionKind::Merge, "op_r1",
                                                               msg::AggregateStatus::Rejected, errors);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_TRUE(envelope->members.empty());
    EXPECT_EQ(envelope->errors, errors);
    EXPECT_EQ(envelope->meta.operation_id, "op_r1");
    EXPECT_EQ(envelope->meta.action, ActionKind::Merge);
    EXPECT_EQ(envelope->meta.aggregate_status, msg::AggregateStatus::Rejected);
    EXPECT_EQ(envelope->meta.attribution, attribution);
    EXPECT_FALSE(envelope->meta.message || envelope->meta.transport);

    // An identity with Merge is refused with the short text, the one from the meta-only check,
    // since no request body is at hand.
    meta.transport = msg::TransportOptions{"/k", {}, std::nullopt};
    EXPECT_EQ(qov_core::operation::response_envelope_for(meta, ActionKind::Merge, "op", msg::AggregateStatus::Ok, {})
                  .error()
                  .message,
              short_refusal);
}

class MutatorLock : public qov_test::GitTest {};

TEST_F(MutatorLock, SecondAcquisitionIsRefusedUntilTheFirstIsGone) {
    using qov_core::operation::workspace_mutator_lock::WorkspaceMutatorLock;
    const auto root = repo_with_commit("ws");
    const auto services = qov_core::operation::OperationServices::native();
    {
        // The lock is held as long as first lives, and the inner block ends that life before the
        // next acquisition.
        auto first = WorkspaceMutatorLock::acquire_in(services, root);
        ASSERT_TRUE(first.has_value()) << first.error().display();
        auto second = WorkspaceMutatorLock::acquire_in(services, root);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().code, ErrorCode::UnsupportedOperation);
        EXPECT_EQ(second.error().message, "workspace mutator lock is already held");
        EXPECT_FALSE(second.error().member_id || second.error().member_path);
    }
    EXPECT_TRUE(WorkspaceMutatorLock::acquire_in(services, root).has_value());
    // A root that does not exist gives an error result rather than a lock.
    EXPECT_FALSE(WorkspaceMutatorLock::acquire_in(services, root / "missing").has_value());
}

}  // namespace
