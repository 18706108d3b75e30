#pragma once

// The open version 1 merge record as the lifecycle engine holds it: the decoded record together
// with where and from which exact bytes it was read. Every authority the engine issues is bound to
// one such snapshot (authority/binding.hpp), and every physical step works against one; a rewrite
// of the file, even one that decodes to the same record, is another snapshot.
//
// A snapshot is made only from the bytes of a file at its canonical open location,
// `<canonical root>/.qov/merge/<merge id>.yaml`. What is refused, and with what:
//   - the root cannot be canonicalised: IoError with the I/O error's text;
//   - the record path's parent is not the canonical root's `.qov/merge`, compared component by
//     component: MergeRecordUnreadable "v1 record is not at its canonical open location";
//   - the bytes do not decode as a valid version 1 record: MergeRecordUnreadable
//     "v1 decode failed: {}" with the decode failure's debug form;
//   - the file stem is not the record's `merge_id`: MergeRecordUnreadable
//     "v1 record id does not match its file name".
// The canonical form decoding produces is not kept: the record, its value tree and its unknown
// keys are what a rewrite starts from.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "model/sha256.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "yaml/emit.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle {

// What a rewrite of a snapshot this process wrote may take from it instead of deriving it again,
// each part only where the next record holds the same: the record as the whole validation
// accepted it, each participant's entry as its bytes hold it, and the bytes written with their
// digest. Held apart from the snapshot's own fields, which callers may change, so that what is
// kept always describes what was derived.
struct StoredV1Derivations {
    std::shared_ptr<const v1_validate::ValidatedV1Record> validated;
    yaml::KeptEntries participant_entries;
    std::string bytes;
    qov_core::model::Sha256Digest bytes_sha256{};
};

struct StoredV1Record {
    model::v1::MergeOperationRecordV1 record;
    yaml::Value value;  // the file's parsed tree
    record_wire::unknown_fields::UnknownFieldManifest unknown_fields;
    operation::OperationServices services;
    std::filesystem::path root;         // canonical, through the services' FileSystem
    std::filesystem::path record_path;  // as given: its parent is `<root>/.qov/merge`
    qov_core::model::Sha256Digest source_sha256{};
    // Set by the store's commit on the snapshot of the bytes it wrote; no part of the snapshot's
    // identity (same_source_as leaves it out).
    std::shared_ptr<const StoredV1Derivations> derivations;

    // Reads the bytes of the file at `record_path` as the open record of `root` (refusals above).
    static Result<StoredV1Record> from_open_bytes_in(operation::OperationServices services,
                                                     const std::filesystem::path& root,
                                                     const std::filesystem::path& record_path,
                                                     std::span<const std::uint8_t> bytes);
    static Result<StoredV1Record> from_open_bytes_in(operation::OperationServices services,
                                                     const std::filesystem::path& root,
                                                     const std::filesystem::path& record_path, std::string_view bytes);
    // The snapshot of bytes this process has just serialized from `tree`, whose decoding is known
    // without reading them again: `record` (validated when it was composed) and `unknown_fields`
    // (what the tree carries beyond the model). The location and the file name are checked as for
    // bytes read, with the same refusals.
    static Result<StoredV1Record> from_serialized_bytes_in(operation::OperationServices services,
                                                           const std::filesystem::path& root,
                                                           const std::filesystem::path& record_path,
                                                           std::string_view bytes, model::v1::MergeOperationRecordV1 record,
                                                           yaml::Value tree,
                                                           record_wire::unknown_fields::UnknownFieldManifest unknown_fields);

    // Both were read from the same bytes at the same place and hold the same record: source
    // digest, root, record path, record, value tree and unknown keys, compared in this order (the
    // cheap digest first; paths by their components, as std::filesystem::path compares them). The
    // services take no part.
    bool same_source_as(const StoredV1Record& other) const;

    // Whether `bytes` (read afresh) have the source digest. Bytes equal to the ones this process
    // wrote for the snapshot have it without hashing them; any other bytes are hashed.
    bool has_source_bytes(std::string_view bytes) const;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle
