#pragma once

// The operation store: for the life of the process, one record per operation id holding the
// events the operation emitted, in arrival order, and once it is over its final result (and, for
// a merge, its final response). Runs write through an OperationRecorder; the front end reads.
//
// Locking: the store lock and a record lock are never held together; waiting happens only on a
// record's condition variable with that record's lock, and every change wakes all waiters.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/events.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::operation::operations {

namespace msg = protocol::messages;

struct OperationState {
    // Absent while the operation runs; set at most once.
    std::optional<msg::OperationResult> result;
    // Only a merge that ended with a response; written together with `result`.
    std::optional<msg::MergeResponse> merge_response;
    // Events may still arrive after the result.
    std::vector<msg::OperationEvent> events;
};

struct EventBatch {
    std::vector<msg::OperationEvent> events;
    bool finished = false;
};

class OperationRecord {
  public:
    explicit OperationRecord(std::int64_t started_at_ms) : started_at_ms_(started_at_ms) {}

    std::int64_t started_at_ms() const { return started_at_ms_; }

    // The one writer of the result: a second completion is refused and changes nothing.
    Result<void> complete(msg::OperationResult result, std::optional<msg::MergeResponse> merge_response);
    void append(msg::OperationEvent event);

    std::vector<msg::OperationEvent> events() const;
    // Events with a sequence at or after `after_sequence`; waits up to `timeout` while there are
    // none and the operation runs.
    EventBatch wait_events(std::int64_t after_sequence, std::chrono::milliseconds timeout) const;
    // Waits until the result exists.
    msg::OperationResult result() const;
    std::optional<msg::OperationResult> try_result() const;
    // Waits until the operation is over; refused when it ended without a merge response.
    Result<msg::MergeResponse> merge_response(std::string_view operation_id) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    OperationState state_;
    const std::int64_t started_at_ms_;
};

// The handle through which one run writes to its operation's record, and the event sink of that
// run. Moved, never copied.
class OperationRecorder final : public eventemitter::EventSink {
  public:
    OperationRecorder(std::string operation_id, std::shared_ptr<OperationRecord> record)
        : operation_id_(std::move(operation_id)), record_(std::move(record)) {}
    OperationRecorder(OperationRecorder&&) noexcept = default;
    OperationRecorder& operator=(OperationRecorder&&) noexcept = default;
    OperationRecorder(const OperationRecorder&) = delete;
    OperationRecorder& operator=(const OperationRecorder&) = delete;

    const std::string& operation_id() const { return operation_id_; }

    // Another handle on this run's record, for the dispatch that a submitted operation's thread
    // performs under the registration its submission made. Nothing else shares a record.
    OperationRecorder rejoin() const { return OperationRecorder(operation_id_, record_); }

    // The result of the handler's answer; refused when its meta names no operation id.
    Result<void> finish(const msg::ResponseEnvelope& envelope);
    // The result of a merge's answer and the whole answer; refused unless the answer names this
    // operation.
    Result<void> finish_merge(const msg::MergeResponse& response);
    // A failed result carrying the error as its one error.
    Result<void> finish_model_error(const msg::RequestMeta& meta, msg::ActionKind action, const ModelError& error);
    // A failed result with one InternalError carrying `message`.
    Result<void> finish_error(std::string_view request_id, std::string_view schema_version, msg::ActionKind action,
                              std::string message);

    // Appends the event (with this operation's id when it names none). After an "operation
    // started" event, pauses as long as the test delay variable asks, outside every lock.
    void deliver(msg::OperationEvent event) override;

  private:
    std::string operation_id_;
    std::shared_ptr<OperationRecord> record_;
};

class OperationStore {
  public:
    // Registers a new record; an id that exists is refused and its record is left untouched.
    Result<OperationRecorder> begin_exclusive(std::string_view operation_id);

    Result<std::shared_ptr<OperationRecord>> record(std::string_view operation_id) const;

    Result<std::vector<msg::OperationEvent>> events(std::string_view operation_id) const;
    Result<EventBatch> wait_events(std::string_view operation_id, std::int64_t after_sequence,
                                   std::chrono::milliseconds timeout) const;
    Result<msg::OperationResult> result(std::string_view operation_id) const;
    Result<std::optional<msg::OperationResult>> try_result(std::string_view operation_id) const;
    Result<msg::MergeResponse> merge_response(std::string_view operation_id) const;

  private:
    mutable std::mutex mutex_;
    // Entries are only ever inserted.
    std::map<std::string, std::shared_ptr<OperationRecord>, std::less<>> records_;
};

// The process-wide store, made on first use and never destroyed.
OperationStore& store();

// The events of a log whose sequence is at or after `after_sequence`, in log order.
std::vector<msg::OperationEvent> unseen_events(const std::vector<msg::OperationEvent>& events,
                                               std::int64_t after_sequence);

}  // namespace qov_core::operation::operations
