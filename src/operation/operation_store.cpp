/*
 * Registers operations by id, collects what their runs write and hands it to readers that may
 * block for it. `begin_exclusive` puts a record in the store and returns a recorder sharing it;
 * the recorder appends events and turns an answer or error into the one result passed to
 * `complete`. Readers go through the store, which finds the record under its own lock, lets that
 * lock go, and then copies or waits under the record's lock. Results and events share one
 * condition variable, so each waiter checks its own condition again after a wake.
 */
#include "operation/operation_store.hpp"

#include <thread>

#include <fmt/format.h>

#include "operation/event_delay.hpp"
#include "operation/wall_clock.hpp"

namespace qov_core::operation::operations {

namespace {

// Store refusals reach Python as runtime errors with their text alone, tagged with the code.
std::unexpected<ModelError> refuse(std::string message, ErrorCode code = ErrorCode::InternalError) {
    return fail(code, std::move(message));
}

// When a wait of `timeout` from `start` ends, or nothing when it outlasts the clock.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::chrono::milliseconds timeout) {
    // Rounded down to milliseconds so the comparison stays in the timeout's own unit: converting a
    // huge timeout to the clock's finer ticks could overflow. With 5.7 ms of room, a timeout of 5
    // gives no deadline and 4 gives one.
    const auto room = std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
    if (timeout >= room) return std::nullopt;
    return start + timeout;
}

// The final result of an answer whose meta names its operation.
msg::OperationResult result_of(const msg::ResponseEnvelope& envelope, std::int64_t started_at_ms) {
    const msg::ResponseMeta& meta = envelope.meta;
    msg::OperationResult result;
    // Dereferenced without a check: `finish` refuses an empty id first, and `finish_merge` refuses
    // an id unlike its own, which covers an empty one.
    result.operation_id = *meta.operation_id;
    result.request_id = meta.request_id;
    result.action = meta.action;
    result.aggregate_status = meta.aggregate_status;
    result.started_at_ms = started_at_ms;
    result.finished_at_ms = wall_clock_ms();
    result.members = envelope.members;
    result.errors = envelope.errors;
    result.attribution = meta.attribution;
    result.transport = meta.transport;
    return result;
}

}  // namespace

std::vector<msg::OperationEvent> unseen_events(const std::vector<msg::OperationEvent>& events,
                                               std::int64_t after_sequence) {
    std::vector<msg::OperationEvent> out;
    for (const auto& event : events) {
        // The bound is inclusive: for sequences 2, 3, 4 and a bound of 3, events 3 and 4 come
        // back. A reader that has handled 4 asks from 5 next. The whole log is scanned, so it need
        // not be sorted by sequence.
        if (event.sequence >= after_sequence) out.push_back(event);
    }
    return out;
}

// ------------------------------------------------------------------ record

Result<void> OperationRecord::complete(msg::OperationResult result, std::optional<msg::MergeResponse> merge_response) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the writes below, so of two racing completions exactly
        // one succeeds.
        if (state_.result) return refuse(fmt::format("operation {} is already complete", result.operation_id));
        // Both fields change under one lock, so a waiter in `merge_response` never sees the result
        // of a merge without its response.
        state_.merge_response = std::move(merge_response);
        state_.result = std::move(result);
    }
    changed_.notify_all();
    return {};
}

void OperationRecord::append(msg::OperationEvent event) {
    {
        std::lock_guard lock(mutex_);
        state_.events.push_back(std::move(event));
    }
    changed_.notify_all();
}

std::vector<msg::OperationEvent> OperationRecord::events() const {
    std::lock_guard lock(mutex_);
    return state_.events;
}

EventBatch OperationRecord::wait_events(std::int64_t after_sequence, std::chrono::milliseconds timeout) const {
    // Fixed once, before the lock is taken, so time spent getting the lock and wakes that bring
    // nothing new all count against the same timeout.
    const auto deadline = deadline_after(std::chrono::steady_clock::now(), timeout);
    std::unique_lock lock(mutex_);
    while (true) {
        // Rebuilt after every wake, because an append may bring an event below the bound: waiting
        // from 10, the arrival of 7 wakes this thread, leaves the batch empty and sends it back to
        // wait.
        EventBatch batch{unseen_events(state_.events, after_sequence), state_.result.has_value()};
        if (batch.finished || !batch.events.empty()) return batch;
        if (!deadline) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            // Read once more, since an event or the result may have arrived while the timed-out
            // wait was getting the lock back.
            return EventBatch{unseen_events(state_.events, after_sequence), state_.result.has_value()};
        }
    }
}

msg::OperationResult OperationRecord::result() const {
    std::unique_lock lock(mutex_);
    // Appended events wake this wait too; only a stored result ends it, and there is no time
    // limit.
    changed_.wait(lock, [&] { return state_.result.has_value(); });
    return *state_.result;
}

std::optional<msg::OperationResult> OperationRecord::try_result() const {
    std::lock_guard lock(mutex_);
    return state_.result;
}

Result<msg::MergeResponse> OperationRecord::merge_response(std::string_view operation_id) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_.merge_response.has_value() || state_.result.has_value(); });
    // Looked at before refusing, because a completed merge has both fields set. A result alone
    // means the operation failed or was not finished as a merge.
    if (state_.merge_response) return *state_.merge_response;
    return refuse(fmt::format("operation {} completed without a successful merge response", operation_id));
}

// ------------------------------------------------------------------ recorder

Result<void> OperationRecorder::finish(const msg::ResponseEnvelope& envelope) {
    // The answer's own operation id is recorded, even when it is not this recorder's.
    if (!envelope.meta.operation_id) return refuse("response is missing operation_id");
    return record_->complete(result_of(envelope, record_->started_at_ms()), std::nullopt);
}

Result<void> OperationRecorder::finish_merge(const msg::MergeResponse& response) {
    // An absent id also compares unequal. A refusal leaves the record open, so its readers keep
    // waiting until another finish succeeds.
    if (response.envelope.meta.operation_id != operation_id_) {
        return refuse(fmt::format("merge response operation_id does not match {}", operation_id_));
    }
    return record_->complete(result_of(response.envelope, record_->started_at_ms()), response);
}

Result<void> OperationRecorder::finish_model_error(const msg::RequestMeta& meta, msg::ActionKind action,
                                                   const ModelError& error) {
    msg::OperationResult result;
    result.operation_id = operation_id_;
    result.request_id = meta.request_id;
    result.action = action;
    result.aggregate_status = msg::AggregateStatus::Failed;
    result.started_at_ms = record_->started_at_ms();
    result.finished_at_ms = wall_clock_ms();
    result.errors.push_back(msg::QovError::from(error));
    result.attribution = meta.attribution;
    // Transport details exist only when the error carries the meta of a response; otherwise the
    // field keeps its default.
    if (error.response_meta) result.transport = error.response_meta->transport;
    return record_->complete(std::move(result), std::nullopt);
}

Result<void> OperationRecorder::finish_error(std::string_view request_id, std::string_view /*schema_version*/,
                                             msg::ActionKind action, std::string message) {
    msg::OperationResult result;
    result.operation_id = operation_id_;
    result.request_id = std::string(request_id);
    result.action = action;
    result.aggregate_status = msg::AggregateStatus::Failed;
    result.started_at_ms = record_->started_at_ms();
    result.finished_at_ms = wall_clock_ms();
    msg::QovError error;
    error.code = ErrorCode::InternalError;
    error.message = std::move(message);
    result.errors.push_back(std::move(error));
    return record_->complete(std::move(result), std::nullopt);
}

void OperationRecorder::deliver(msg::OperationEvent event) {
    if (event.operation_id.empty()) event.operation_id = operation_id_;
    std::optional<std::uint64_t> pause;
    // Decided before the event is moved away, but slept only after the append, so readers can
    // already see the event during the pause.
    if (event.kind == 0) pause = event_delay_ms_from_environment();
    record_->append(std::move(event));
    if (pause && *pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*pause));
}

// ------------------------------------------------------------------ store

Result<OperationRecorder> OperationStore::begin_exclusive(std::string_view operation_id) {
    std::lock_guard lock(mutex_);
    // Lookup and insertion share one lock hold, so two callers racing with the same id cannot both
    // get a recorder.
    if (records_.contains(operation_id)) return refuse(fmt::format("operation {} already exists", operation_id), ErrorCode::InvalidRequest);
    auto record = std::make_shared<OperationRecord>(wall_clock_ms());
    // The map and the recorder share ownership, so the record stays readable after the recorder is
    // gone.
    records_.emplace(std::string(operation_id), record);
    return OperationRecorder(std::string(operation_id), std::move(record));
}

Result<std::shared_ptr<OperationRecord>> OperationStore::record(std::string_view operation_id) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(operation_id);
    if (found == records_.end()) return refuse(fmt::format("operation {} not found", operation_id), ErrorCode::OperationNotFound);
    // The caller gets its own share and the store lock ends here, so a long wait on one record
    // does not hold up registering or finding others.
    return found->second;
}

Result<std::vector<msg::OperationEvent>> OperationStore::events(std::string_view operation_id) const {
    return QOV_TRY(record(operation_id))->events();
}

Result<EventBatch> OperationStore::wait_events(std::string_view operation_id, std::int64_t after_sequence,
                                               std::chrono::milliseconds timeout) const {
    return QOV_TRY(record(operation_id))->wait_events(after_sequence, timeout);
}

Result<msg::OperationResult> OperationStore::result(std::string_view operation_id) const {
    return QOV_TRY(record(operation_id))->result();
}

Result<std::optional<msg::OperationResult>> OperationStore::try_result(std::string_view operation_id) const {
    return QOV_TRY(record(operation_id))->try_result();
}

Result<msg::MergeResponse> OperationStore::merge_response(std::string_view operation_id) const {
    return QOV_TRY(record(operation_id))->merge_response(operation_id);
}

OperationStore& store() {
    // Never destroyed: submitted operations' threads may outlive static destruction.
    static OperationStore* const process_store = new OperationStore();
    return *process_store;
}

}  // namespace qov_core::operation::operations
