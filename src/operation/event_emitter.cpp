/*
 * Every event method packs its arguments into a payload and ends in `emit_with_payload`, which
 * adds the run's ids and attribution, a sequence number and the time, then calls the sink on the
 * caller's thread. Only member progress can be dropped on the way, by a throttle that remembers
 * one time per member path under its own mutex. The ids and the attribution are only read after
 * construction and the counter is atomic, so worker threads need no common lock.
 */
#include "operation/event_emitter.hpp"

#include <fmt/format.h>

#include "operation/wall_clock.hpp"

namespace qov_core::operation::eventemitter {

namespace msg = protocol::messages;

// The sink is kept by reference and must outlive the emitter. A negative interval becomes 0, the
// value that `member_progress` takes as no throttling. An empty clock is replaced here because
// calling an empty `std::function` throws. A supplied clock must accept concurrent calls, since it
// is called without a lock.
EventEmitter::EventEmitter(std::string operation_id, std::string request_id,
                           std::optional<msg::OperationAttribution> attribution, EventSink& sink,
                           std::int64_t progress_interval_ms, Clock clock)
    : attribution_(std::move(attribution)),
      operation_id_(std::move(operation_id)),
      request_id_(std::move(request_id)),
      sink_(sink),
      progress_interval_ms_(progress_interval_ms < 0 ? 0 : progress_interval_ms),
      clock_(clock ? std::move(clock) : Clock(wall_clock_ms)) {}

EventEmitter::EventEmitter(const OperationContext& context, EventSink& sink, std::int64_t progress_interval_ms,
                           Clock clock)
    : EventEmitter(context.operation_id, context.request_id,
                   context.attribution ? std::optional(model::to_protocol(*context.attribution)) : std::nullopt, sink,
                   progress_interval_ms, std::move(clock)) {}

EventEmitter EventEmitter::from_request_meta(std::string operation_id, const RequestMeta& meta, EventSink& sink,
                                             std::int64_t progress_interval_ms, Clock clock) {
    // The class can be neither copied nor moved, so this has to return the constructed temporary
    // directly; a named local would not compile.
    return EventEmitter(std::move(operation_id), meta.request_id, meta.attribution, sink, progress_interval_ms,
                        std::move(clock));
}

void EventEmitter::emit_with_payload(EventKind kind, EventLevel level, EventPayload payload) {
    // Numbered before the time is read, without a lock: concurrent events get distinct numbers
    // but may reach the sink out of order.
    const std::uint64_t sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    msg::OperationEvent event;
    // The ids and the attribution are copied, not moved, because later events need them again.
    event.operation_id = operation_id_;
    event.request_id = request_id_;
    event.sequence = static_cast<std::int64_t>(sequence);
    event.timestamp_ms = clock_();
    event.kind = static_cast<std::int64_t>(kind);
    event.level = static_cast<std::int64_t>(level);
    // Unlike an error's target kind, an event's says only that a member id is given: the root's
    // "@root" counts as one, so a reader never meets the root kind in an event.
    if (payload.member_id) event.target_kind = msg::TargetKind::Member;
    event.member_id = std::move(payload.member_id);
    event.member_path = std::move(payload.member_path);
    event.message = std::move(payload.message);
    event.attribution = attribution_;
    event.progress = std::move(payload.progress);
    event.merge_state = payload.merge_state;
    event.merge_summary = std::move(payload.merge_summary);
    event.artifact_path = std::move(payload.artifact_path);
    // No lock of the emitter is held during delivery, so a slow sink delays only the thread that
    // calls it.
    sink_.deliver(std::move(event));
}

void EventEmitter::operation_started() {
    emit_with_payload(EventKind::OperationStarted, EventLevel::Ordinary, {.message = "operation started"});
}

void EventEmitter::operation_finished() {
    emit_with_payload(EventKind::OperationFinished, EventLevel::Ordinary, {.message = "operation finished"});
}

void EventEmitter::member_started(std::string member_id, std::string member_path) {
    emit_with_payload(EventKind::MemberStarted, EventLevel::Ordinary,
                      {.member_id = std::move(member_id), .member_path = std::move(member_path)});
}

void EventEmitter::member_finished(std::string member_id, std::string member_path) {
    emit_with_payload(EventKind::MemberFinished, EventLevel::Ordinary,
                      {.member_id = std::move(member_id), .member_path = std::move(member_path)});
}

bool EventEmitter::progress_due(const std::string& member_path) {
    // Read before the lock is taken, so the clock never runs under the mutex. Of two threads on
    // one path, the one that read earlier may lock later; it then sees a negative distance and its
    // event is dropped.
    const std::int64_t now = clock_();
    std::lock_guard lock(progress_mutex_);
    auto found = last_progress_.find(member_path);
    // A clock that stepped back gives a negative distance, which holds events back until the
    // clock has passed the remembered time by a whole interval again.
    if (found != last_progress_.end() && now - found->second < progress_interval_ms_) return false;
    // Only an event that passes moves the remembered time. With an interval of 100, events at 0,
    // 60 and 120 give pass, drop, pass; if the drop at 60 counted, 120 would be dropped too, and a
    // steady stream would stay silent after its first event.
    last_progress_.insert_or_assign(member_path, now);
    return true;
}

void EventEmitter::member_progress(std::string member_id, std::string member_path,
                                   msg::GitTransferProgress progress) {
    // An interval of 0 skips both the clock reading and the lock. A dropped event returns before a
    // sequence number is taken, so throttling leaves no gaps in the numbering.
    if (progress_interval_ms_ != 0 && !progress_due(member_path)) return;
    emit_with_payload(EventKind::MemberProgress, EventLevel::Ordinary,
                      {.member_id = std::move(member_id),
                       .member_path = std::move(member_path),
                       .progress = std::move(progress)});
}

void EventEmitter::merge_member_finished(msg::MergeRepoSummary summary) {
    // Id and path are copied out because the summary itself moves whole into the payload. The
    // event has the same kind as that of `member_finished`; the merge summary tells them apart.
    std::string member_id = summary.member_id;
    std::string member_path = summary.path;
    emit_with_payload(EventKind::MemberFinished, EventLevel::Ordinary,
                      {.member_id = std::move(member_id),
                       .member_path = std::move(member_path),
                       .merge_summary = std::move(summary)});
}

void EventEmitter::artifact_written(std::string_view path) {
    emit_with_payload(EventKind::ArtifactWritten, EventLevel::Ordinary,
                      {.message = fmt::format("artifact written: {}", path), .artifact_path = std::string(path)});
}

}  // namespace qov_core::operation::eventemitter
