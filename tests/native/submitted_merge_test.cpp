// A submitted merge runs on its operation's thread while another thread follows its events and then
// reads its merge response: the reads and the run share only the operation store.

#include <gtest/gtest.h>

#include <thread>

#include "operation/operation_store.hpp"
#include "protocol/messages/merge.hpp"
#include "submit.hpp"
#include "support/merge_workspace_fixture.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace ops = qov_core::operation::operations;
using qov_core::native::dispatch::CallInput;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// What the reader thread brings back. Either response or failure is filled; the failure is kept as
// text so that the main thread can print it in its assertion. Events read before a failure are
// kept.
struct Followed {
    std::vector<msg::OperationEvent> events;
    std::optional<msg::MergeResponse> response;
    std::string failure;
};

// Waits for every event of the operation, in order, then reads its merge response.
Followed follow(const std::string& operation_id) {
    Followed out;
    std::int64_t after = 0;
    // A wait that runs out after 30 seconds without the end simply starts the next round from the
    // same position, so the loop ends with the operation or with a store error.
    for (bool finished = false; !finished;) {
        auto batch = ops::store().wait_events(operation_id, after, std::chrono::seconds(30));
        if (!batch) {
            out.failure = batch.error().message;
            return out;
        }
        for (auto& event : batch->events) {
            // The sequence is read before the event is moved away on the next line.
            after = event.sequence + 1;
            out.events.push_back(std::move(event));
        }
        finished = batch->finished;
    }
    // Asked for only after the store has reported the end, when a successful merge has its
    // response.
    auto response = ops::store().merge_response(operation_id);
    if (!response) {
        out.failure = response.error().message;
        return out;
    }
    out.response = std::move(*response);
    return out;
}

// The two members take different routes, a fast-forward in "a" and a real merge in "b", so one run
// covers both kinds of resulting commit.
TEST(SubmittedMerge, AnotherThreadFollowsItsEventsAndReadsItsResponse) {
    const MergeWorkspace workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::CleanMerge}});
    msg::MergeRequest request;
    request.meta.request_id = "submitted-merge";
    request.meta.schema_version = "qov.protocol/v0";
    // The actor must not be blank: a merge request without one is accepted but then fails with
    // InvalidRequest.
    request.meta.attribution = msg::OperationAttribution{msg::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    request.meta.selection = msg::Selection{};
    request.meta.selection->members = {"mem_a", "mem_b"};
    request.op = msg::MergeOp::start;
    request.source_ref = "feature";
    const CallInput input{"merge", "MergeRequest", "MergeResponse", qov_core::cbor::encode(request.to_cbor()),
                          workspace.root().native(), nullptr};

    auto accepted = qov_core::native::dispatch::submit(input);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
    Followed followed;
    std::thread reader([&] { followed = follow("op_submitted-merge"); });
    // The join makes the reader's writes to followed visible here.
    reader.join();

    ASSERT_TRUE(followed.response) << followed.failure;
    const msg::MergeResponse& response = *followed.response;
    // The merge id is built from the operation id: "op_submitted-merge" gives
    // "merge_op_submitted-merge_0001".
    EXPECT_EQ(response.merge_id, "merge_op_submitted-merge_0001");
    EXPECT_EQ(response.state, msg::MergeOperationState::Completed);
    ASSERT_EQ(response.repos.size(), 2u);
    // A fast-forward creates no commit, so the member ends at the source commit itself. The clean
    // merge creates a new one, whose id can only be read back from the repository's HEAD.
    EXPECT_EQ(response.repos[0].resulting_commit, workspace.member("mem_a").source);
    EXPECT_EQ(response.repos[1].resulting_commit, qov_test::rev_parse(workspace.member("mem_b").repo, "HEAD"));

    ASSERT_GE(followed.events.size(), 2u);
    // Sequence numbers start at 0 and have no gaps, so an event's index equals its sequence.
    for (std::size_t i = 0; i < followed.events.size(); ++i) EXPECT_EQ(followed.events[i].sequence, std::int64_t(i));
    // Only the first and last kinds are fixed, which leaves the events in between free to change.
    EXPECT_EQ(followed.events.front().kind, 0);
    EXPECT_EQ(followed.events.back().kind, 5);
    EXPECT_EQ(followed.events, ops::store().events("op_submitted-merge").value()) << "the same log, whole";
    const auto result = ops::store().result("op_submitted-merge").value();
    EXPECT_EQ(result.aggregate_status, response.envelope.meta.aggregate_status);
    EXPECT_TRUE(result.errors.empty());
}

}  // namespace
