/*
 * Sends encoded requests through the native dispatcher and checks both the answer and what the
 * operation store keeps. One table pairs each method outside the workspace family with an encoder
 * for its request type and the action its operation should record. A request goes from that table
 * through find_method and input_for into dispatch::call, and its record is then looked up under
 * "op_" plus the request id. The store outlives a single test, so each request that reaches
 * registration takes a unique id, except where the merge test repeats one on purpose.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "methods.hpp"
#include "operation/operation_store.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/local_family.hpp"
#include "support/request_ids.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace ops = qov_core::operation::operations;
namespace dispatch = qov_core::native::dispatch;
using qov_core::ErrorCode;
using qov_core::native::BoundaryError;
using qov_core::native::Family;
using qov_core::native::find_method;
using qov_core::native::MethodSpec;
using qov_core::native::methods;
using dispatch::CallInput;

using Encoder = qov_core::cbor::Bytes (*)(const std::string& request_id);

// Sets just the id and the schema version and leaves the other fields at their defaults, so the
// bytes decode but name nothing to work on. Each instantiation has the plain function type
// Encoder, which lets one table hold encoders for unrelated request types.
template <class Request>
qov_core::cbor::Bytes encoded_request(const std::string& request_id) {
    Request request{};
    request.meta.request_id = request_id;
    request.meta.schema_version = "qov.protocol/v0";
    return qov_core::cbor::encode(request.to_cbor());
}

// The request type of every method outside the workspace family, and what its operation records.
struct Row {
    std::string_view method;
    Encoder request;
    msg::ActionKind action;
};

// Rows are found by name, so their order carries no meaning. A new method outside the workspace
// family needs a row here, or the first test below fails.
const Row rows[] = {
    {"tag", encoded_request<msg::TagRequest>, msg::ActionKind::Tag},
    {"capture", encoded_request<msg::CaptureRequest>, msg::ActionKind::Capture},
    {"snapshot", encoded_request<msg::SnapshotRequest>, msg::ActionKind::Snapshot},
    {"materialize", encoded_request<msg::MaterializeRequest>, msg::ActionKind::Materialize},
    {"clone_workspace", encoded_request<msg::CloneWorkspaceRequest>, msg::ActionKind::CloneWorkspace},
    {"clone_repo_member", encoded_request<msg::CloneRepoMemberRequest>, msg::ActionKind::CloneRepoMember},
    {"attach_repo_member", encoded_request<msg::AttachRepoMemberRequest>, msg::ActionKind::AttachRepoMember},
    {"push", encoded_request<msg::PushRequest>, msg::ActionKind::Push},
    {"stage", encoded_request<msg::StageRequest>, msg::ActionKind::Stage},
    {"commit", encoded_request<msg::CommitRequest>, msg::ActionKind::Commit},
    {"pull_head", encoded_request<msg::PullHeadRequest>, msg::ActionKind::PullHead},
    {"pull_snapshot", encoded_request<msg::PullSnapshotRequest>, msg::ActionKind::PullSnapshot},
    {"stash", encoded_request<msg::StashRequest>, msg::ActionKind::Stash},
    {"branch", encoded_request<msg::BranchRequest>, msg::ActionKind::Branch},
    {"merge", encoded_request<msg::MergeRequest>, msg::ActionKind::Merge},
    {"log", encoded_request<msg::LogRequest>, msg::ActionKind::Log},
    {"diff", encoded_request<msg::DiffRequest>, msg::ActionKind::Diff},
    {"local_family", encoded_request<msg::LocalFamilyRequest>, msg::ActionKind::LocalFamily},
    {"clone_local_workspace", encoded_request<msg::CloneLocalWorkspaceRequest>, msg::ActionKind::CloneLocalWorkspace},
};

// Copies the three names from the method's own spec, so the result passes the name checks unless a
// test then spoils a field.
CallInput input_for(const MethodSpec& spec, qov_core::cbor::Bytes bytes) {
    return CallInput{std::string(spec.name), std::string(spec.request), std::string(spec.response), std::move(bytes),
                     "/"};
}

TEST(FamilyDispatch, EveryMethodOutsideTheWorkspaceFamilyHasARow) {
    std::size_t outside = 0;
    for (const MethodSpec& spec : methods) {
        if (spec.family == Family::workspace) continue;
        ++outside;
        EXPECT_TRUE(std::ranges::any_of(rows, [&](const Row& row) { return row.method == spec.name; })) << spec.name;
    }
    // The loop shows that no method lacks a row; the equal counts show that no row is left over.
    // With 19 methods outside, a twentieth row that repeats a name or belongs to the workspace
    // family would pass the loop and fail here.
    EXPECT_EQ(outside, std::size(rows));
}

TEST(FamilyDispatch, NameChecksComeBeforeDecodingAndDecodingCarriesTheRequestLabel) {
    for (const Row& row : rows) {
        const MethodSpec& spec = *find_method(row.method);
        struct Case {
            CallInput in;
            std::string text;
        };
        // In CBOR 0xff is a break code and cannot start an item, so these bytes never decode. If
        // decoding ran before the name checks, the answer would be a decode error instead of the
        // expected name mismatch.
        CallInput wrong_request = input_for(spec, {0xff});
        wrong_request.request_message = "Wrong";
        // With both names wrong the text must still speak of the request, which fixes the order of
        // the two name checks.
        CallInput wrong_both = wrong_request;
        wrong_both.response_message = "Wrong";
        CallInput wrong_response = input_for(spec, {0xff});
        // Uses a real message name in the wrong place, so the check has to compare against this
        // method's response and not merely ask whether the name is known.
        wrong_response.response_message = std::string(spec.request);
        // The last two cases pass the name checks and fail at different depths. Empty input is no
        // CBOR item at all, so its error has no request label. 0x80 is a well-formed empty array,
        // so it fails only when read as the request's map, and that error names the request. The
        // doubled braces print as single ones.
        const Case cases[] = {
            {wrong_request, fmt::format("{} expects {}, got Wrong", spec.name, spec.request)},
            {wrong_both, fmt::format("{} expects {}, got Wrong", spec.name, spec.request)},
            {wrong_response, fmt::format("{} returns {}, got {}", spec.name, spec.response, spec.request)},
            {input_for(spec, {}), "decode CBOR failed"},
            {input_for(spec, {0x80}), fmt::format("decode {} failed: WrongType {{ expected: \"map\" }}", spec.request)},
        };
        for (const Case& c : cases) {
            auto answer = dispatch::call(c.in);
            // Must be ASSERT, because the lines after it read the error, which exists only when
            // the call failed.
            ASSERT_FALSE(answer.has_value()) << c.text;
            EXPECT_EQ(answer.error().cls, BoundaryError::Class::Value) << c.text;
            EXPECT_EQ(answer.error().text, c.text);
        }
    }
}

// Every row outside the workspace family reaches its own handler: given an empty request from "/",
// the handler refuses with its own model error, and an event method's operation record keeps
// exactly that error.
TEST(FamilyDispatch, ALandedHandlerAnswersAndRecordsItsOwnError) {
    for (const Row& row : rows) {
        // The merge has its own test at the end of this file, which also covers a repeated id and
        // a relative caller directory.
        if (row.method == "merge") continue;
        const MethodSpec& spec = *find_method(row.method);
        const std::string request_id = qov_test::unique_request_id("family", spec.name);
        auto answer = dispatch::call(input_for(spec, row.request(request_id)));
        ASSERT_FALSE(answer.has_value()) << spec.name;
        ASSERT_TRUE(answer.error().model) << spec.name << ": " << answer.error().text;

        // try_result answers without waiting for the operation to finish. The outer layer tells
        // whether the store knows the id, the inner one whether a result is there yet.
        auto result = ops::store().try_result("op_" + request_id);
        // A method without a recorder must leave the id unknown to the store, so even the outer
        // layer is empty.
        if (!spec.recorder) {
            EXPECT_FALSE(result.has_value()) << spec.name << " registers no operation";
            continue;
        }
        ASSERT_TRUE(result.has_value() && result->has_value()) << spec.name;
        const msg::OperationResult& recorded = **result;
        EXPECT_EQ(recorded.action, row.action) << spec.name;
        EXPECT_EQ(recorded.aggregate_status, msg::AggregateStatus::Failed) << spec.name;
        ASSERT_EQ(recorded.errors.size(), 1u) << spec.name;
        EXPECT_EQ(recorded.errors[0].code, answer.error().model->code) << spec.name;
        EXPECT_EQ(recorded.errors[0].message, answer.error().model->message) << spec.name;
    }
}

TEST(FamilyDispatch, EachMethodHasARoadOfItsOwnAndOnlyTheLongOnesASubmitRoad) {
    std::set<const qov_core::native::dispatch::MethodEntry*> entries;
    for (const MethodSpec& spec : methods) {
        ASSERT_NE(spec.entry, nullptr) << spec.name;
        // insert reports false when the pointer is already in the set, so two methods that share
        // one entry fail on the second of them.
        EXPECT_TRUE(entries.insert(spec.entry).second) << spec.name << " shares its road";
        EXPECT_NE(spec.entry->call, nullptr) << spec.name;
        // Compares two booleans, so it fails both for a submittable method with no submit function
        // and for a submit function on a method not marked submittable.
        EXPECT_EQ(spec.entry->submit != nullptr, spec.submittable) << spec.name;
    }
}

TEST(FamilyDispatch, AMergeIsRegisteredExclusivelyAndRecordsItsOwnFailure) {
    const MethodSpec& spec = *find_method("merge");
    const std::string request_id = qov_test::unique_request_id("family", "merge");
    // The first call is meant to fail too: its request is empty. What matters is that the failure
    // leaves a finished record to compare with later.
    ASSERT_FALSE(dispatch::call(input_for(spec, encoded_request<msg::MergeRequest>(request_id))).has_value());
    const auto first = ops::store().result("op_" + request_id);
    ASSERT_TRUE(first.has_value());

    // Same request id, hence the same operation id. The refusal now comes from registration and so
    // has a different text from the first failure.
    auto second = dispatch::call(input_for(spec, encoded_request<msg::MergeRequest>(request_id)));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, fmt::format("operation op_{} already exists", request_id));
    // Compares the whole result, so a second call that replaced the record or added an error to it
    // would show up.
    EXPECT_EQ(ops::store().result("op_" + request_id).value(), *first) << "the first record is unchanged";

    // A relative caller directory is refused before any handler, and the refusal is recorded.
    msg::MergeRequest relative{};
    // Needs a fresh id; with the earlier one the call would stop at "already exists" and never get
    // to the directory check.
    relative.meta.request_id = qov_test::unique_request_id("family", "merge");
    relative.meta.schema_version = "qov.protocol/v0";
    relative.meta.invocation = msg::InvocationContext{"relative/dir"};
    // A local source name makes this a family merge instead of a workspace merge.
    relative.local_source_name = "sibling";
    auto refused = dispatch::call(input_for(spec, qov_core::cbor::encode(relative.to_cbor())));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().model);
    EXPECT_EQ(refused.error().model->code, ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().model->message, "invocation caller_cwd must be an absolute path");
    const auto recorded = ops::store().result("op_" + relative.meta.request_id).value();
    EXPECT_EQ(recorded.action, msg::ActionKind::Merge);
    ASSERT_EQ(recorded.errors.size(), 1u);
    EXPECT_EQ(recorded.errors[0].code, ErrorCode::InvalidRequest);
    EXPECT_EQ(recorded.errors[0].message, "invocation caller_cwd must be an absolute path");
}

}  // namespace
