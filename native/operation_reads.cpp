/*
 * Reads an operation's record from the operation store and hands it on as encoded messages. Each
 * function asks the store by operation id first and encodes only after the store has answered; a
 * store refusal and an encoding failure both leave through the same Outcome. Nothing is cached
 * here, so two calls may see different states of the same operation. A refused merge response
 * costs a second store read, which looks for the error recorded in the operation's result.
 */
#include "operation_reads.hpp"

#include <chrono>
#include <limits>

#include "operation/operation_store.hpp"

namespace qov_core::native::operation_reads {

namespace {

namespace msg = protocol::messages;
namespace ops = operation::operations;

// Stops at the first event that does not encode: no partial list.
codec::Outcome<std::vector<cbor::Bytes>> encode_events(const std::vector<msg::OperationEvent>& events) {
    std::vector<cbor::Bytes> out;
    out.reserve(events.size());
    for (const auto& event : events) {
        auto bytes = codec::encode_message(event, "encode OperationEvent");
        if (!bytes) return std::unexpected(std::move(bytes).error());
        out.push_back(std::move(*bytes));
    }
    return out;
}

}  // namespace

codec::Outcome<std::vector<cbor::Bytes>> subscribe_events(std::string_view operation_id) {
    auto events = ops::store().events(operation_id);
    if (!events) return std::unexpected(BoundaryError::store_refusal(std::move(events).error()));
    return encode_events(*events);
}

codec::Outcome<EncodedEvents> wait_events(std::string_view operation_id, std::int64_t after_sequence,
                                          std::uint64_t timeout_ms) {
    // Milliseconds beyond the signed range wait as long as the longest signed wait.
    constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    // The min must come before the cast: 2^64 - 1 becomes the signed maximum, whereas a bare cast
    // to a 64-bit rep would turn it into -1 ms. A value such as 5000 passes unchanged.
    const std::chrono::milliseconds timeout(static_cast<std::chrono::milliseconds::rep>(std::min(timeout_ms, longest)));
    auto batch = ops::store().wait_events(operation_id, after_sequence, timeout);
    if (!batch) return std::unexpected(BoundaryError::store_refusal(std::move(batch).error()));
    auto events = encode_events(batch->events);
    if (!events) return std::unexpected(std::move(events).error());
    // Events and flag come from the same store answer; fetching the flag separately could pair it
    // with an older list. A batch without events is still a success and carries its flag.
    return EncodedEvents{std::move(*events), batch->finished};
}

codec::Outcome<cbor::Bytes> operation_result(std::string_view operation_id) {
    auto result = ops::store().result(operation_id);
    if (!result) return std::unexpected(BoundaryError::store_refusal(std::move(result).error()));
    return codec::encode_message(*result, "encode OperationResult");
}

codec::Outcome<std::optional<cbor::Bytes>> try_operation_result(std::string_view operation_id) {
    auto result = ops::store().try_result(operation_id);
    if (!result) return std::unexpected(BoundaryError::store_refusal(std::move(result).error()));
    // The check above is for the store call, this one for the optional inside it. A store that
    // answers without a result gives a success holding an empty optional, which callers must tell
    // apart from a refusal.
    if (!*result) return std::optional<cbor::Bytes>();
    auto bytes = codec::encode_message(**result, "encode OperationResult");
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return std::optional<cbor::Bytes>(std::move(*bytes));
}

namespace {

// A merge that failed stored its error in the result only: the refusal names it and carries its
// code and member, so that a front end need not read the result to learn why.
BoundaryError failed_merge(std::string_view operation_id, ModelError refusal) {
    auto result = ops::store().try_result(operation_id);
    // The order of these tests matters: each makes the next one valid, and the last makes front()
    // below valid. If any fails, the original refusal goes out unchanged.
    if (!result || !*result || (*result)->errors.empty()) return BoundaryError::store_refusal(std::move(refusal));
    const msg::QovError& first = (*result)->errors.front();
    ModelError error(first.code, first.message);
    error.member_id = first.member_id;
    error.member_path = first.member_path;
    BoundaryError failure = BoundaryError::from_model(std::move(error));
    // Only the text is rewritten, so the code and member of the recorded error stay. A refusal
    // message "R" and a failure text "T" give "R: T".
    failure.text = fmt::format("{}: {}", refusal.message, failure.text);
    return failure;
}

}  // namespace

codec::Outcome<cbor::Bytes> merge_operation_response(std::string_view operation_id) {
    auto response = ops::store().merge_response(operation_id);
    if (!response) return std::unexpected(failed_merge(operation_id, std::move(response).error()));
    return codec::encode_message(*response, "encode MergeResponse");
}

}  // namespace qov_core::native::operation_reads
