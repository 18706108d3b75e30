/*
 * Builds ids from a sanitised operation id and a running counter, and reads the wall clock. The
 * constructor cleans the operation id once, and next_id reuses the result.
 */
#include "workspace_ops/merge/runtime/dispatch.hpp"

#include <fmt/format.h>

#include "operation/wall_clock.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

namespace {

bool kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The bytes a UTF-8 sequence starting with this byte spans; 1 for a byte that starts none, so a
// malformed text still advances.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

OperationScopedIds::OperationScopedIds(std::string_view operation_id) {
    for (std::size_t at = 0; at < operation_id.size();) {
        const auto c = static_cast<unsigned char>(operation_id[at]);
        if (kept(c)) {
            sanitised_.push_back(static_cast<char>(c));
            ++at;
            continue;
        }
        sanitised_.push_back('_');
        std::size_t next = at + 1;
        // The lead byte only sets an upper limit: the loop stops at the first byte that is no
        // continuation, or at the end of the text. "op/é1" becomes "op__1", one underscore for the
        // slash and one for both bytes of "é".
        const std::size_t end = std::min(operation_id.size(), at + sequence_length(c));
        while (next < end && continuation(static_cast<unsigned char>(operation_id[next]))) ++next;
        at = next;
    }
}

std::string OperationScopedIds::next_id(std::string_view prefix) {
    // Raised before use, so the first id ends in 0001; the counter is shared between prefixes.
    ++counter_;
    return fmt::format("{}_{}_{:04}", prefix, sanitised_, counter_);
}

std::int64_t SystemClock::now_ms() const { return operation::wall_clock_ms(); }

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
