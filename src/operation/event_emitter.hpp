#pragma once

// Turns what a running operation does into numbered, time-stamped events for its sink. One
// emitter serves one operation run and is shared by reference between that run's worker threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "operation/event_sink.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/events.hpp"

namespace qov_core::operation::eventemitter {

// The wire numbers of `OperationEvent::kind`. 4 is both "artifact written" and, at the warning
// level, a member warning; 6 is never used.
enum class EventKind : std::int64_t {
    OperationStarted = 0,
    MemberStarted = 1,
    MemberProgress = 2,
    MemberFinished = 3,
    ArtifactWritten = 4,
    OperationFinished = 5,
    MergeStateChanged = 7,
    MergeWarning = 8,
};

enum class EventLevel : std::int64_t { Ordinary = 1, Warning = 2 };

// What an event says beyond its kind and level; everything left empty stays absent on the wire.
struct EventPayload {
    std::optional<std::string> member_id{};
    std::optional<std::string> member_path{};
    std::optional<std::string> message{};
    std::optional<protocol::messages::GitTransferProgress> progress{};
    std::optional<protocol::messages::MergeOperationState> merge_state{};
    std::optional<protocol::messages::MergeRepoSummary> merge_summary{};
    std::optional<std::string> artifact_path{};
};

// Milliseconds since the Unix epoch; the wall clock unless a test supplies its own.
using Clock = std::function<std::int64_t()>;

class EventEmitter {
  public:
    // Ids and the validated attribution come from the context; a negative interval means none.
    EventEmitter(const OperationContext& context, EventSink& sink, std::int64_t progress_interval_ms,
                 Clock clock = {});

    // For a run that has no context: the request's attribution is copied as the request carried it.
    static EventEmitter from_request_meta(std::string operation_id, const RequestMeta& meta, EventSink& sink,
                                          std::int64_t progress_interval_ms, Clock clock = {});

    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;

    void emit_with_payload(EventKind kind, EventLevel level, EventPayload payload = {});

    void operation_started();
    void operation_finished();
    void member_started(std::string member_id, std::string member_path);
    void member_finished(std::string member_id, std::string member_path);
    // Dropped when the same member path delivered progress less than the interval ago.
    void member_progress(std::string member_id, std::string member_path,
                         protocol::messages::GitTransferProgress progress);
    void merge_member_finished(protocol::messages::MergeRepoSummary summary);
    void artifact_written(std::string_view path);

  private:
    EventEmitter(std::string operation_id, std::string request_id,
                 std::optional<protocol::messages::OperationAttribution> attribution, EventSink& sink,
                 std::int64_t progress_interval_ms, Clock clock);

    // Whether a progress event of this member passes the throttle now; remembers the time if so.
    bool progress_due(const std::string& member_path);

    std::optional<protocol::messages::OperationAttribution> attribution_;
    std::string operation_id_;
    std::string request_id_;
    EventSink& sink_;
    std::atomic<std::uint64_t> next_sequence_{0};
    std::int64_t progress_interval_ms_;
    Clock clock_;
    std::mutex progress_mutex_;
    std::map<std::string, std::int64_t> last_progress_;
};

}  // namespace qov_core::operation::eventemitter
