#pragma once

// The two keys that decide how a merge record is read (`schema`, `record_schema_version`), read
// from a strictly parsed record and classified against the record version table before any
// typed reader runs. Pure values; the callers turn refusals into their own messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "workspace_runtime/merge_record/version.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::record_wire::header {

using merge::model::version::MergeRecordRequiredWave;

struct MergeRecordHeader {
    std::string schema;
    std::uint32_t record_schema_version = 0;

    friend bool operator==(const MergeRecordHeader&, const MergeRecordHeader&) = default;
};

// Why the two keys could not be read or do not agree.
struct MissingSchema {  // the root is not a mapping, or it has no `schema`
    friend bool operator==(MissingSchema, MissingSchema) = default;
};
struct SchemaNotString {
    friend bool operator==(SchemaNotString, SchemaNotString) = default;
};
struct MissingVersion {
    friend bool operator==(MissingVersion, MissingVersion) = default;
};
struct VersionNotInteger {  // a float, a text, a tagged value, ...
    friend bool operator==(VersionNotInteger, VersionNotInteger) = default;
};
struct VersionNegative {
    friend bool operator==(VersionNegative, VersionNegative) = default;
};
struct VersionOutOfRange {  // above 4294967295
    friend bool operator==(VersionOutOfRange, VersionOutOfRange) = default;
};
// A known schema id with a version other than the one it allocates.
struct RecognizedSchemaVersionMismatch {
    std::string schema;
    std::uint32_t allocated = 0;
    std::uint32_t actual = 0;

    friend bool operator==(const RecognizedSchemaVersionMismatch&, const RecognizedSchemaVersionMismatch&) = default;
};
using HeaderMalformedReason = std::variant<MissingSchema, SchemaNotString, MissingVersion, VersionNotInteger,
                                           VersionNegative, VersionOutOfRange, RecognizedSchemaVersionMismatch>;

struct Malformed {
    HeaderMalformedReason reason;

    friend bool operator==(const Malformed&, const Malformed&) = default;
};
// A record this program must not touch, and the wave it needs (none for an unknown schema id and
// for a version 0 record where version 0 is not allowed).
struct Unsupported {
    MergeRecordHeader header;
    std::optional<MergeRecordRequiredWave> required_wave;

    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
using HeaderClassificationError = std::variant<Malformed, Unsupported>;

enum class RecognizedRecordVersion : std::uint8_t { V0, V1 };

// The header of a parsed record's root value (tags on the root and on `schema` are looked
// through; `record_schema_version` is taken as it stands, so a tagged number is not an integer).
std::expected<MergeRecordHeader, HeaderMalformedReason> read_merge_record_header(const yaml::Value& root);

// The version a header names, compared byte for byte with the record version table.
std::expected<RecognizedRecordVersion, HeaderClassificationError>
classify_merge_record_header(const MergeRecordHeader& header, bool allow_v0, bool allow_v1);

// Debug forms: `MergeRecordHeader { schema: "…", record_schema_version: 1 }`, `MissingSchema`,
// `Malformed(RecognizedSchemaVersionMismatch { schema: "…", allocated: 1, actual: 2 })`,
// `Unsupported { header: …, required_wave: Some(A3) }`.
std::string debug_string(const MergeRecordHeader& header);
std::string debug_string(const HeaderMalformedReason& reason);
std::string debug_string(const HeaderClassificationError& error);

}  // namespace qov_core::workspace_ops::merge::record_wire::header
