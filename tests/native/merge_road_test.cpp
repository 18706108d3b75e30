#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "dispatch.hpp"
#include "methods.hpp"
#include "operation/operation_store.hpp"
#include "protocol/messages/merge.hpp"
#include "support/request_ids.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace ops = qov_core::operation::operations;
namespace dispatch = qov_core::native::dispatch;
using qov_core::ErrorCode;

std::vector<std::int64_t> event_kinds(const std::vector<msg::OperationEvent>& events) {
    std::vector<std::int64_t> kinds;
    for (const auto& event : events) kinds.push_back(event.kind);
    return kinds;
}

// A merge refused while its operation is built answers and records as the merge itself would
// have: the workspace merge says nothing of a request that cannot say where it was made and frames
// a refused context; the family merge judges the context before it announces itself and frames
// the refused invocation after its own fields. Nothing here reaches a workspace.
TEST(MergeRoad, ARequestRefusedBeforeItsOperationIsFramedAsItsMergeFramesIt) {
    const qov_core::native::MethodSpec& spec = *qov_core::native::find_method("merge");
    struct Case {
        std::string name;
        bool family;
        bool relative;
        ErrorCode code;
        std::vector<std::int64_t> kinds;
    };
    const std::vector<Case> cases{
        {"workspace merge, relative invocation", false, true, ErrorCode::InvalidRequest, {}},
        {"workspace merge, refused context", false, false, ErrorCode::UnsupportedOperation, {0, 5}},
        {"family merge, relative invocation", true, true, ErrorCode::InvalidRequest, {0, 5}},
        {"family merge, refused context", true, false, ErrorCode::UnsupportedOperation, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        msg::MergeRequest request{};
        request.meta.request_id = qov_test::unique_request_id("road", c.family ? "family" : "workspace");
        request.meta.schema_version = "qov.protocol/v0";
        request.meta.invocation = msg::InvocationContext{c.relative ? "relative/dir" : "/nonexistent-workspace"};
        if (!c.relative) {
            request.meta.transport = msg::TransportOptions{};
            request.meta.transport->ssh_identity = "id_test";
        }
        request.op = msg::MergeOp::start;
        request.source_ref = "feature";
        if (c.family) request.local_source_name = "sibling";

        const auto answer = dispatch::call(dispatch::CallInput{std::string(spec.name), std::string(spec.request),
                                                               std::string(spec.response),
                                                               qov_core::cbor::encode(request.to_cbor()), "/"});
        ASSERT_FALSE(answer.has_value());
        ASSERT_TRUE(answer.error().model);
        EXPECT_EQ(answer.error().model->code, c.code) << answer.error().model->message;

        const std::string operation_id = "op_" + request.meta.request_id;
        const auto recorded = ops::store().result(operation_id);
        ASSERT_TRUE(recorded.has_value());
        ASSERT_EQ(recorded->errors.size(), 1u);
        EXPECT_EQ(recorded->errors[0].code, c.code);
        const auto events = ops::store().events(operation_id);
        ASSERT_TRUE(events.has_value());
        EXPECT_EQ(event_kinds(*events), c.kinds);
    }
}

}  // namespace
