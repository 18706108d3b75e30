/*
 * Serves batches of output records from two process-wide registries, one for diff logs and one for
 * commit-log outputs. Both read functions pass the caller's cursor and limits to their registry
 * and reduce the answer to payloads, the next cursor and a state token. They differ in how they
 * refuse: the diff side keeps only the error's display text, the commit-log side converts the
 * whole model error.
 */
#include "output_streams.hpp"

namespace qov_core::native {

namespace diff_logs {

namespace service = diff::log_service;

service::DiffLogRegistry& registry() {
    // Never destroyed: reader threads may still hold it while the process exits.
    static service::DiffLogRegistry* const instance = new service::DiffLogRegistry();
    return *instance;
}

std::string_view state_token(service::DeliveryState state) {
    switch (state) {
        case service::DeliveryState::data: return "data";
        case service::DeliveryState::would_block: return "would_block";
        case service::DeliveryState::eof: return "eof";
        case service::DeliveryState::closed: return "closed";
        case service::DeliveryState::failed: return "failed";
        case service::DeliveryState::expired: return "expired";
    }
    // Reached only by a value outside the enumerators above. The switch has no default label, so a
    // compiler can warn when a new enumerator has no token.
    return "failed";
}

std::vector<cbor::Bytes> project(std::vector<service::LogRecord> records) {
    std::vector<cbor::Bytes> payloads;
    payloads.reserve(records.size());
    // Only the bytes are kept, moved out of records this function owns by value; the records'
    // other fields are dropped.
    for (service::LogRecord& record : records) payloads.push_back(std::move(record.bytes));
    return payloads;
}

codec::Outcome<StreamBatch> read(std::string_view log_id, std::string_view stream_id,
                                 std::optional<std::uint64_t> cursor, std::optional<std::uint32_t> max_records,
                                 std::optional<std::uint64_t> max_bytes, std::optional<std::uint64_t> timeout_ms) {
    // Filled by position: max_bytes and timeout_ms have the same type, so swapping them would
    // still compile. Absent values are passed on as absent, not as zero.
    const service::ReadRequest request{std::string(stream_id), cursor, max_records, max_bytes, timeout_ms};
    auto answer = registry().read(log_id, request);
    if (!answer) return std::unexpected(BoundaryError::bare_runtime(answer.error().display()));
    // A failed log's message stays inside: the token says enough.
    return StreamBatch{project(std::move(answer->records)), answer->next_cursor,
                       std::string(state_token(answer->state))};
}

void end_stream(std::string_view log_id, std::string_view stream_id) {
    auto log = registry().get(log_id);
    if (!log) return;
    log->end_stream(stream_id);
}

}  // namespace diff_logs

namespace log_outputs {

namespace handler = operation::commit_log::handler;

handler::CommitLogOutputRegistry& registry() {
    // First calls racing from several threads still make one registry, because a local static is
    // initialised once. Only the pointer is static, so no destructor runs at exit.
    static handler::CommitLogOutputRegistry* const instance = new handler::CommitLogOutputRegistry();
    return *instance;
}

codec::Outcome<StreamBatch> read(std::string_view log_id, std::optional<std::uint64_t> cursor,
                                 std::optional<std::uint32_t> max_records) {
    auto batch = registry().read_payloads(log_id, cursor, max_records);
    if (!batch) return std::unexpected(BoundaryError::from_model(std::move(batch).error()));
    StreamBatch out;
    out.records = std::move(batch->payloads);
    out.next_cursor = batch->next_cursor;
    // The token follows at_end alone, whatever the batch holds, so a reader should take the
    // records of an "eof" batch before stopping.
    out.state = batch->at_end ? "eof" : "data";
    return out;
}

void release(std::string_view log_id) { registry().release(log_id); }

}  // namespace log_outputs

}  // namespace qov_core::native
