#pragma once

// The two roads from the bytes of a merge record file to a typed record. Both take the same
// first steps in the same order (strict YAML, then the header and its classification) and end,
// for version 1, in the same tail: the typed document, its validation, its unknown keys, its
// canonical form. The production road accepts only version 1 (the open record the engine is about
// to drive); the archive road accepts version 0 as well and keeps only the version-independent
// part. The first step that fails ends the road and is the one reported; the messages for the user
// are the engine's. Pure.

#include <string>
#include <string_view>
#include <variant>

#include "model/error.hpp"
#include "workspace_ops/merge/record_wire/canonical.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"
#include "workspace_runtime/merge_record/header.hpp"
#include "yaml/strict.hpp"

namespace qov_core::workspace_ops::merge::record_wire {

using header::MergeRecordHeader;

struct RecordDecodeError {
    // The text is not a strict record document.
    struct Raw {
        yaml::StrictYamlError error;
    };
    struct Header {
        header::HeaderClassificationError error;
    };
    // The typed document could not be read; `detail` is the reader's message.
    struct Body {
        MergeRecordHeader header;
        std::string detail;
    };
    struct Validation {
        MergeRecordHeader header;
        qov_core::model::ModelError error;
    };
    struct UnknownFields {
        MergeRecordHeader header;
        unknown_fields::UnknownFieldManifestError error;
    };

    std::variant<Raw, Header, Body, Validation, UnknownFields> value;
};

template <class T>
using DecodeResult = std::expected<T, RecordDecodeError>;

struct DecodedV1Record {
    MergeRecordHeader header;
    model::v1::MergeOperationRecordV1 record;  // as read, and valid
    CanonicalMergeRecord canonical;
    yaml::Value tree;  // the whole file as the strict reader gave it
    unknown_fields::UnknownFieldManifest manifest;

    model::v1::MergeOperationRecordV1 into_record() && { return std::move(record); }
};

// A legacy record as the archive road reads it on the way.
struct DecodedV0Record {
    MergeRecordHeader header;
    v0::MergeOperationRecordV0 record;
    yaml::Value tree;
    unknown_fields::UnknownFieldManifest manifest;
};

// What the archive road keeps of a record of either version: the part both versions share (for
// version 1, its first fifteen keys and its unknown top-level keys).
struct DecodedCommonRecord {
    MergeRecordHeader header;
    yaml::Value tree;
    v0::MergeOperationRecordV0 record;
};

DecodeResult<DecodedV1Record> decode_production_v1(std::string_view bytes);
DecodeResult<DecodedCommonRecord> decode_archived_common(std::string_view bytes);
// The version 1 tail, for a tree whose header classified as version 1: Body, Validation or
// UnknownFields.
DecodeResult<DecodedV1Record> decode_v1_body(yaml::Value tree, const MergeRecordHeader& header);

// The project's debug form of a decode failure, which the engine puts into its refusal of an
// undecodable open record: `Raw { error: StrictYamlError { kind: DuplicateKey, line: Some(3), ... } }`,
// `Header { error: Malformed(MissingSchema) }`, `Body { header: MergeRecordHeader { ... }, detail: "..." }`,
// `Validation { header: ..., error: ModelError { ... } }`, `UnknownFields { header: ..., error:
// UnknownFieldManifestError { detail: "..." } }`.
std::string debug_string(const RecordDecodeError& error);

}  // namespace qov_core::workspace_ops::merge::record_wire
