#pragma once

// The pause that tests ask for after an operation's "operation started" event, so that they can
// observe the operation while it runs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qov_core::operation::operations {

inline constexpr const char* event_delay_variable = "QOV_PY_TEST_EVENT_DELAY_MS";

// An optional single "+" and one or more ASCII digits that fit 64 unsigned bits; anything else
// is no pause.
std::optional<std::uint64_t> parse_event_delay_ms(std::string_view text);

// The pause the environment asks for now; read afresh at every call.
std::optional<std::uint64_t> event_delay_ms_from_environment();

}  // namespace qov_core::operation::operations
