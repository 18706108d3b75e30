/*
 * Implements the text checks from which the workspace records build their own validation. Each
 * function judges the value as given, without trimming or changing it, and leaves it to the caller
 * to pass a refusal on. Ids and slugs share one portable-character test and required texts share
 * one blank test, while schema ids must yield a version number before they are compared.
 */
#include "artifact/record_rules.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "model/ids.hpp"
#include "model/text.hpp"

namespace qov_core::artifact {

std::optional<std::uint32_t> schema_major(std::string_view schema) {
    // The last "/v" counts: "a/v1/v2" gives 2, and "a/v1.2" gives nothing because "." is not a
    // digit.
    const std::size_t at = schema.rfind("/v");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = schema.substr(at + 2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit stops long input before the 64-bit value can wrap: 4294967295
        // is accepted, 4294967296 is not.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Result<void> require_schema(std::string_view actual, std::string_view expected) {
    if (!schema_major(expected)) return fail(ErrorCode::InvalidRequest, "invalid expected schema");
    if (!schema_major(actual)) return fail(ErrorCode::ManifestInvalid, fmt::format("invalid schema {}", actual));
    // The texts are compared, not the versions: "qov.marker/v00" also reads as version 0 but is
    // refused against "qov.marker/v0".
    if (actual == expected) return {};
    return fail(ErrorCode::SchemaUnsupported, fmt::format("unsupported schema {}; expected {}", actual, expected));
}

Result<void> parse_id(std::string_view label, std::string_view prefix, std::string_view value) {
    // The strict size test refuses a bare prefix: "mem_" fails, "mem_a" passes.
    if (value.size() > prefix.size() && value.starts_with(prefix) &&
        std::all_of(value.begin(), value.end(), model::is_portable_char)) {
        return {};
    }
    return fail(ErrorCode::InvalidRequest,
                fmt::format("{} must start with {} and contain only portable characters", label, prefix));
}

Result<void> require_slug(std::string_view value) {
    constexpr std::string_view label = "snapshot_id";
    // Needed before the character test, which is true for an empty range and would let an empty id
    // through.
    if (model::is_blank(value)) return fail(ErrorCode::InvalidRequest, fmt::format("{} must not be empty", label));
    if (!std::all_of(value.begin(), value.end(), model::is_portable_char)) {
        return fail(ErrorCode::InvalidRequest, fmt::format("{} must contain only portable slug characters", label));
    }
    return {};
}

Result<void> require_uuid_v7(std::string_view label, std::string_view value) {
    bool ok = value.size() == 36;
    // The loop also tests `ok`, so the first mismatch ends it and a later good character cannot
    // overwrite the failure.
    for (std::size_t i = 0; ok && i < value.size(); ++i) {
        const char c = value[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) ok = c == '-';
        else if (i == 14) ok = c == '7';
        else ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (ok) return {};
    return fail(ErrorCode::InvalidRequest, fmt::format("{} must be a canonical UUIDv7", label));
}

Result<void> require_non_empty(std::string_view label, std::string_view value) {
    if (model::is_blank(value)) return fail(ErrorCode::InvalidRequest, fmt::format("{} must not be empty", label));
    return {};
}

Result<void> validate_optional_text(std::string_view label, const std::optional<std::string>& value) {
    if (!value) return {};
    return require_non_empty(label, *value);
}

}  // namespace qov_core::artifact
