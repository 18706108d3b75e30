#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/value.hpp"

namespace qov_core::yaml {

// The reader of the system's own durable records: a strict subset of YAML and nothing else.
// Exactly one document of UTF-8 text whose root is an untagged mapping; no anchors, no aliases,
// no merge keys, no key repeated within a mapping (keys compared as typed values, so true and
// True collide while 1, 1.0 and "1" do not); nesting bounded by max_document_depth. Plain
// scalars are typed as scalar.hpp says. Pure: no state, any thread.

enum class StrictYamlErrorKind : std::uint8_t {
    InvalidEncoding,
    InvalidSyntax,
    MultipleDocuments,
    RootNotMapping,
    DuplicateKey,
    Anchor,
    Alias,
    MergeKey,
};

// The first fault of a text; nothing of a partial tree is kept.
struct StrictYamlError {
    StrictYamlErrorKind kind = StrictYamlErrorKind::InvalidSyntax;
    std::optional<std::uint64_t> line;    // counted from 1
    std::optional<std::uint64_t> column;  // counted in characters from 0
    std::string detail;

    friend bool operator==(const StrictYamlError&, const StrictYamlError&) = default;
};

// The root mapping of a record file's bytes (the value always holds a Mapping), or the first
// fault.
std::expected<Value, StrictYamlError> parse_strict_yaml(std::string_view bytes);

}  // namespace qov_core::yaml
