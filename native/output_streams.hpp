#pragma once

// The bridges between the output-stream module functions and the process's two output
// registries: diff output logs (records left by a diff) and commit-log outputs (left by a log).
// Each registry is made on first use, by whichever needs it first, and lives until the process
// ends. Nothing here touches Python, so the reads run without the interpreter lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "codec.hpp"
#include "diff/log_service.hpp"
#include "operation/commit_log/output_registry.hpp"

namespace qov_core::native {

// A batch as the read functions hand it to Python: the records, where to resume, the state token.
struct StreamBatch {
    std::vector<cbor::Bytes> records;
    std::uint64_t next_cursor = 0;
    std::string state;
};

namespace diff_logs {

diff::log_service::DiffLogRegistry& registry();

// "data", "would_block", "eof", "closed", "failed" or "expired".
std::string_view state_token(diff::log_service::DeliveryState state);

// The payloads of the records, in order.
std::vector<cbor::Bytes> project(std::vector<diff::log_service::LogRecord> records);

// A refusal is a plain runtime error with the model error's display text. `timeout_ms` is absent
// for a read that may wait.
codec::Outcome<StreamBatch> read(std::string_view log_id, std::string_view stream_id,
                                 std::optional<std::uint64_t> cursor, std::optional<std::uint32_t> max_records,
                                 std::optional<std::uint64_t> max_bytes, std::optional<std::uint64_t> timeout_ms);

// Ends one reader's stream; an unknown log id is no error, so a cancel path never fails.
void end_stream(std::string_view log_id, std::string_view stream_id);

}  // namespace diff_logs

namespace log_outputs {

operation::commit_log::handler::CommitLogOutputRegistry& registry();

// A refusal keeps the model error's fields for the exception's attributes.
codec::Outcome<StreamBatch> read(std::string_view log_id, std::optional<std::uint64_t> cursor,
                                 std::optional<std::uint32_t> max_records);

// An unknown or released id changes nothing.
void release(std::string_view log_id);

}  // namespace log_outputs

}  // namespace qov_core::native
