/*
 * Passes producer inputs and reader requests through one log node under the log's mutex, and turns
 * the node's outputs into read results or a remembered stop reason. Each feed wakes the blocked
 * readers, which put their request to the node again. The registry gives out copies of a log's
 * handle, so a log fetched by id works on the same state as the one its creator feeds.
 */
#include "diff/log_service.hpp"

#include <fmt/format.h>

namespace qov_core::diff::log_service {

namespace log_msg = velk_shape::log::msg;

namespace {

// Records the first producer stop; later ones change nothing.
void note_stops(Shared& shared, const std::vector<log_msg::Output>& outputs) {
    for (const log_msg::Output& output : outputs) {
        if (const auto* stop = std::get_if<log_msg::ProducerStop>(&output); stop && shared.stop == no_stop) {
            shared.stop = static_cast<std::uint8_t>(stop->reason);
        }
    }
}

}  // namespace

DiffLog::DiffLog() : state_(std::make_shared<State>()) {}

void DiffLog::feed(log_msg::Input input) const {
    {
        std::lock_guard lock(state_->mutex);
        // Answers released here are dropped: each woken reader asks again and gets its own.
        note_stops(state_->shared, state_->shared.node.handle(std::move(input)));
    }
    // Notified after the lock is released, so that a woken reader can take the mutex at once. All
    // are woken because readers of different streams and cursors share this one condition
    // variable.
    state_->changed.notify_all();
}

bool DiffLog::should_stop() const {
    std::lock_guard lock(state_->mutex);
    return state_->shared.stop != no_stop;
}

void DiffLog::end_stream(std::string_view stream) const {
    // Going through feed means that a producer stop the node answers with is recorded, and the
    // next should_stop sees it.
    feed(log_msg::EndStream{velk_shape::log::types::StreamId(std::string(stream))});
}

ReadResult DiffLog::read(const ReadRequest& request) const {
    const velk_shape::log::types::StreamId stream(request.stream);
    std::unique_lock lock(state_->mutex);
    for (;;) {
        // A time-out of any length reaches the node as a probe: no timer is ever armed here.
        std::optional<std::uint64_t> timeout;
        if (request.timeout_ms) timeout = 0;
        auto outputs = state_->shared.node.handle(
            log_msg::Read{request.cursor, request.max_bytes, request.max_records, timeout, stream});
        note_stops(state_->shared, outputs);
        std::optional<log_msg::Response> answer;
        for (log_msg::Output& output : outputs) {
            auto* response = std::get_if<log_msg::Response>(&output);
            // Responses for other streams are passed over; their readers ask again for themselves.
            if (response && (response->stream.same_handle(stream) || response->stream == stream)) {
                answer = std::move(*response);
            }
        }
        if (answer) {
            ReadResult result;
            result.records.reserve(answer->records.size());
            for (auto& record : answer->records) result.records.push_back(LogRecord{std::move(record.bytes), record.seq});
            if (answer->state == DeliveryState::failed) result.failure_message = std::move(answer->failure_message);
            result.next_cursor = answer->next_cursor;
            result.state = answer->state;
            return result;
        }
        // The mutex is held from the node's reply up to this wait, so no feed can slip in between
        // and have its wake-up lost. A spurious wake-up merely asks the node once more.
        state_->changed.wait(lock);
    }
}

std::pair<std::string, DiffLog> DiffLogRegistry::create() {
    std::string id;
    {
        std::lock_guard lock(counter_mutex_);
        id = fmt::format("difflog_{}", ++counter_);
    }
    DiffLog log;
    {
        std::lock_guard lock(map_mutex_);
        logs_.insert_or_assign(id, log);
    }
    return {std::move(id), std::move(log)};
}

Result<DiffLog> DiffLogRegistry::get(std::string_view log_id) const {
    std::lock_guard lock(map_mutex_);
    auto found = logs_.find(std::string(log_id));
    if (found == logs_.end()) {
        return fail(ErrorCode::InvalidRequest, fmt::format("unknown diff output log '{}'", log_id));
    }
    return found->second;
}

Result<ReadResult> DiffLogRegistry::read(std::string_view log_id, const ReadRequest& request) const {
    // The map mutex is released when get returns. Held across the read, which may block, it would
    // stop create and get for the other logs too.
    DiffLog log = QOV_TRY(get(log_id));
    return log.read(request);
}

}  // namespace qov_core::diff::log_service
