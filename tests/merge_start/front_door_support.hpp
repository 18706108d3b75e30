#pragma once

// What the front door's tests share: a live workspace (tests/support/merge_workspace_fixture) whose
// root can merge "feature" too, requests made as a front end makes them, and one call of the front
// door with the events it sent.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "checked_artifact/merge_start/crash_recovery_decision.hpp"
#include "git/backend.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/merge.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_front_door.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/run_command.hpp"

namespace merge_start_test {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// Keeps every event of one call.
class EventList final : public qov_core::operation::eventemitter::EventSink {
  public:
    void deliver(msg::OperationEvent event) override {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<msg::OperationEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<msg::OperationEvent> events_;
};

// One answer of the front door and the events around it.
struct Answer {
    qov_core::Result<msg::MergeResponse> result;
    std::vector<msg::OperationEvent> events;

    std::vector<std::int64_t> kinds() const {
        std::vector<std::int64_t> out;
        for (const auto& event : events) out.push_back(event.kind);
        return out;
    }
    int count(std::int64_t kind) const {
        int n = 0;
        for (const auto& event : events) n += event.kind == kind ? 1 : 0;
        return n;
    }
    // Exactly one started event first and one finished event last.
    bool framed() const {
        return !events.empty() && events.front().kind == 0 && events.back().kind == 5 && count(0) == 1 &&
               count(5) == 1;
    }
};

// Every file below the directory with its bytes (directories with an empty text and a final "/"),
// so that two listings compare what was written.
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).generic_string();
        if (entry.is_directory())
            out[name + "/"] = "";
        else
            out[name] = qov_test::read_file(entry.path());
    }
    return out;
}

class FrontDoorTest : public ::testing::Test {
  protected:
    // A workspace with these members ("mem_<path>" at "<path>"); its root has a "feature" branch
    // at its head, so the root takes part up to date.
    MergeWorkspace& workspace(const std::vector<std::pair<std::string, SourceShape>>& members) {
        ws_ = std::make_unique<MergeWorkspace>(members);
        qov_test::git_ok(root(), {"branch", "feature"});
        return *ws_;
    }
    const fs::path& root() const { return ws_->root(); }
    fs::path repo(const std::string& id) const { return ws_->member(id).repo; }

    // A request of the command made in the workspace root, under a fresh request id.
    static msg::MergeRequest request(msg::MergeOp op, std::optional<std::string> request_id = std::nullopt) {
        static std::atomic<int> counter{0};
        msg::MergeRequest r;
        r.meta.request_id =
            request_id.value_or("fd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        r.meta.schema_version = "qov.protocol/v0";
        r.op = op;
        if (op == msg::MergeOp::start) r.source_ref = "feature";
        return r;
    }
    msg::MergeRequest in_root(msg::MergeRequest r) const {
        r.meta.invocation = msg::InvocationContext{root().native()};
        return r;
    }
    msg::MergeRequest start() const { return in_root(request(msg::MergeOp::start)); }
    msg::MergeRequest command(msg::MergeOp op, std::optional<std::string> merge_id = std::nullopt) const {
        auto r = in_root(request(op));
        r.merge_id = std::move(merge_id);
        return r;
    }

    // The operation id the module gives a request, and the id of the merge its start mints.
    static std::string operation_id_of(const msg::MergeRequest& r) { return "op_" + r.meta.request_id; }
    static std::string merge_id_of(const msg::MergeRequest& r) { return "merge_" + operation_id_of(r) + "_0001"; }

    // The front door over the backend, called from the root, with operation id "op_<request id>".
    Answer call(msg::MergeRequest r, const qov_core::git::Git2Repository& backend) const {
        EventList sink;
        const std::string operation_id = operation_id_of(r);
        auto result = qov_test::merge_front_door(backend, root(), std::move(r), operation_id, sink);
        return Answer{std::move(result), sink.events()};
    }
    Answer call(msg::MergeRequest r) const { return call(std::move(r), backend_); }

    // What this workspace's volume allows, as the start decides it.
    qov_core::checked_artifact::entry::CrashRecoveryDecision decision() const {
        auto decided = qov_core::checked_artifact::entry::crash_recovery_decision_in(qov_test::services_of(backend_),
                                                                                     root());
        if (!decided) throw std::logic_error("crash recovery decision: " + decided.error().message);
        return *decided;
    }

    fs::path open_path(const std::string& merge_id) const { return root() / ".qov/merge" / (merge_id + ".yaml"); }
    fs::path archived_path(const std::string& merge_id) const {
        return root() / ".qov/merge/done" / (merge_id + ".yaml");
    }
    std::string head(const std::string& id) const { return qov_test::rev_parse(repo(id), "HEAD"); }
    std::string parents(const std::string& id) const {
        return qov_test::git_ok(repo(id), {"show", "-s", "--format=%P", "HEAD"});
    }
    std::string message(const std::string& id) const {
        return qov_test::git_ok(repo(id), {"show", "-s", "--format=%B", "HEAD"});
    }

    qov_core::git::Git2Repository backend_ = qov_core::git::Git2Repository::make();
    std::unique_ptr<MergeWorkspace> ws_;
};

}  // namespace merge_start_test
