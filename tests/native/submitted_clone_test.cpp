/*
 * Submits a local clone of a fixture workspace, polls the operation store from a second thread
 * until the operation is finished, and then checks the event log, the stored result and the clone
 * on disk. The reader needs nothing but the operation id, and its findings are examined after it
 * has been joined.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "operation/operation_store.hpp"
#include "protocol/messages/local_family.hpp"
#include "submit.hpp"
#include "support/merge_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace ops = qov_core::operation::operations;
using qov_core::native::dispatch::CallInput;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// A local clone runs on its operation's thread while another thread follows its events as they
// come, as a front end does.
TEST(SubmittedClone, ItsEventsAreReadFromAnotherThreadWhileItRuns) {
    const MergeWorkspace workspace({{"a", SourceShape::UpToDate}, {"b/c", SourceShape::UpToDate}});
    msg::CloneLocalWorkspaceRequest request;
    // The process id makes the request id, and with it the operation id, differ between test
    // processes.
    request.meta.request_id = "submitted-clone-" + std::to_string(::getpid());
    request.meta.schema_version = "qov.protocol/v0";
    request.meta.invocation = msg::InvocationContext{workspace.root().native()};
    request.name = "review";
    const std::string operation_id = "op_" + request.meta.request_id;

    auto accepted = qov_core::native::dispatch::submit(CallInput{
        "clone_local_workspace", "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse",
        qov_core::cbor::encode(request.to_cbor()), workspace.root().native(), nullptr});
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text;

    std::vector<std::int64_t> kinds;
    std::vector<std::int64_t> sequences;
    bool finished = false;
    std::thread reader([&] {
        // The sequence number of the next event wanted: after event 0 it becomes 1, so an event is
        // not read twice.
        std::int64_t after = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Each wait lasts at most 200 ms and the loop at most about 120 seconds. A stuck clone
        // leaves finished false and fails the assertion below instead of hanging the test.
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            auto batch = ops::store().wait_events(operation_id, after, std::chrono::milliseconds(200));
            if (!batch) return;
            for (const auto& event : batch->events) {
                kinds.push_back(event.kind);
                sequences.push_back(event.sequence);
                after = event.sequence + 1;
            }
            // Set after the batch has been copied, so events that arrive together with the end are
            // still recorded.
            finished = batch->finished;
        }
    });
    // The vectors and the flag have no lock, so they may be read here only once the reader has
    // ended.
    reader.join();

    ASSERT_TRUE(finished);
    EXPECT_EQ(kinds, (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{0, 1}));
    const auto result = ops::store().result(operation_id).value();
    EXPECT_EQ(result.aggregate_status, msg::AggregateStatus::Ok)
        << (result.errors.empty() ? "" : result.errors[0].message);
    // The clone lies beside its source, named by the root path, a hyphen and the requested name:
    // "/tmp/ws" would give "/tmp/ws-review".
    const fs::path clone = fs::path(workspace.root().native() + "-review");
    EXPECT_TRUE(fs::is_regular_file(clone / ".qov" / "family-root"));
    // Member "b/c" checks that a nested path is cloned as a repository at the same relative place.
    EXPECT_TRUE(fs::is_directory(clone / "b" / "c" / ".git"));
}

}  // namespace
