#pragma once

// The native halves of the module functions that read an operation's record: each answers the
// encoded events, result or merge response, or the store's refusal as a plain runtime error.
// None of them touches Python, so the waiting ones run without the interpreter lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "codec.hpp"

namespace qov_core::native::operation_reads {

struct EncodedEvents {
    std::vector<cbor::Bytes> events;
    bool finished = false;
};

codec::Outcome<std::vector<cbor::Bytes>> subscribe_events(std::string_view operation_id);
codec::Outcome<EncodedEvents> wait_events(std::string_view operation_id, std::int64_t after_sequence,
                                          std::uint64_t timeout_ms);
codec::Outcome<cbor::Bytes> operation_result(std::string_view operation_id);
codec::Outcome<std::optional<cbor::Bytes>> try_operation_result(std::string_view operation_id);
codec::Outcome<cbor::Bytes> merge_operation_response(std::string_view operation_id);

}  // namespace qov_core::native::operation_reads
