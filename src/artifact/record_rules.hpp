#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::artifact {

// The field rules shared by the workspace records. Each names the field by the label its record
// passes in; every refusal carries a code and a message only.

// The version of a schema id: the text after the last "/v", read as an unsigned 32-bit decimal
// number (one optional leading "+", leading zeros allowed). Nothing when there is none.
std::optional<std::uint32_t> schema_major(std::string_view schema);

// The actual schema id must be the expected one, byte for byte. A versionless expected id is a
// fault of the caller (InvalidRequest); a versionless actual id is ManifestInvalid; any other
// difference is SchemaUnsupported.
Result<void> require_schema(std::string_view actual, std::string_view expected);

// The value is the prefix followed by at least one more character, all of them portable (ASCII
// letters, digits, ".", "_", "-").
Result<void> parse_id(std::string_view label, std::string_view prefix, std::string_view value);

// A snapshot id: not blank, and only portable characters as given (not trimmed).
Result<void> require_slug(std::string_view value);

// Exactly 36 bytes: "-" at 8, 13, 18 and 23, "7" at 14, lower-case hexadecimal elsewhere.
Result<void> require_uuid_v7(std::string_view label, std::string_view value);

// Not blank (empty once Unicode white space is trimmed from both ends).
Result<void> require_non_empty(std::string_view label, std::string_view value);

// Absent, or present and not blank.
Result<void> validate_optional_text(std::string_view label, const std::optional<std::string>& value);

}  // namespace qov_core::artifact
