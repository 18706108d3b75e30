/*
 * Builds record snapshots along one route: check the location, obtain the record by decoding or
 * from the caller, check the file name against the merge id, then assemble. The first refusal ends
 * the call, so a snapshot is either complete or not made at all. The two comparisons at the end
 * tell whether a later reading still matches a snapshot, as a whole or by its bytes.
 */
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

#include <utility>

#include "artifact/durable_write.hpp"
#include "model/text.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle {

namespace {

std::unexpected<ModelError> unreadable(std::string message) {
    return fail(ErrorCode::MergeRecordUnreadable, std::move(message));
}

}  // namespace

namespace {

// The canonical root, once the record path is known to stand at its open location.
Result<std::filesystem::path> open_location_root(const operation::OperationServices& services,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& record_path) {
    // Only the root is canonicalised, the record path is compared as given. If `/link` resolves to
    // `/repo`, a record path under `/link/.qov/merge` is refused although it reaches the same
    // file; callers must build it from the canonical root.
    auto canonical_root = services.fs->canonical_path(root);
    if (!canonical_root) return fail(artifact::io_error(canonical_root.error()));
    if (record_path.parent_path() != *canonical_root / ".qov" / "merge") {
        return unreadable("v1 record is not at its canonical open location");
    }
    return std::move(*canonical_root);
}

Result<void> require_named_by(const std::filesystem::path& record_path, std::string_view merge_id) {
    // Only the last extension is dropped, so `a.b.yaml` belongs to the id `a.b`.
    const std::string stem = record_path.stem().native();
    if (!qov_core::model::is_valid_utf8(stem) || stem != merge_id) {
        return unreadable("v1 record id does not match its file name");
    }
    return {};
}

// The digest is computed here from the very bytes handed in, never taken from a caller.
// `derivations` stays null, so a fresh snapshot has no kept bytes to compare with.
StoredV1Record assemble(operation::OperationServices services, std::filesystem::path canonical_root,
                        const std::filesystem::path& record_path, std::string_view bytes,
                        model::v1::MergeOperationRecordV1 record, yaml::Value tree,
                        record_wire::unknown_fields::UnknownFieldManifest unknown_fields) {
    StoredV1Record stored;
    stored.source_sha256 = qov_core::model::sha256(bytes);
    stored.record = std::move(record);
    stored.value = std::move(tree);
    stored.unknown_fields = std::move(unknown_fields);
    stored.services = std::move(services);
    stored.root = std::move(canonical_root);
    stored.record_path = record_path;
    return stored;
}

}  // namespace

Result<StoredV1Record> StoredV1Record::from_open_bytes_in(operation::OperationServices services,
                                                          const std::filesystem::path& root,
                                                          const std::filesystem::path& record_path,
                                                          std::string_view bytes) {
    // The location comes before decoding, so a misplaced file is refused for its place even when
    // its content is also bad. `services` is only borrowed here and moved in the last step.
    auto canonical_root = QOV_TRY(open_location_root(services, root, record_path));
    auto decoded = record_wire::decode_production_v1(bytes);
    if (!decoded) return unreadable("v1 decode failed: " + record_wire::debug_string(decoded.error()));
    // Has to run before the record is moved out of `decoded` below, since it reads the id from it.
    QOV_TRY(require_named_by(record_path, decoded->record.merge_id));
    return assemble(std::move(services), std::move(canonical_root), record_path, bytes, std::move(decoded->record),
                    std::move(decoded->tree), std::move(decoded->manifest));
}

// Nothing here compares `bytes` with `record`, `tree` or `unknown_fields`. The caller must pass
// parts that belong together, or the digest would name other content than the snapshot holds.
Result<StoredV1Record> StoredV1Record::from_serialized_bytes_in(
    operation::OperationServices services, const std::filesystem::path& root, const std::filesystem::path& record_path,
    std::string_view bytes, model::v1::MergeOperationRecordV1 record, yaml::Value tree,
    record_wire::unknown_fields::UnknownFieldManifest unknown_fields) {
    auto canonical_root = QOV_TRY(open_location_root(services, root, record_path));
    QOV_TRY(require_named_by(record_path, record.merge_id));
    return assemble(std::move(services), std::move(canonical_root), record_path, bytes, std::move(record),
                    std::move(tree), std::move(unknown_fields));
}

Result<StoredV1Record> StoredV1Record::from_open_bytes_in(operation::OperationServices services,
                                                          const std::filesystem::path& root,
                                                          const std::filesystem::path& record_path,
                                                          std::span<const std::uint8_t> bytes) {
    // The view covers the same memory without a copy and selects the text overload, which does the
    // work.
    return from_open_bytes_in(std::move(services), root, record_path,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool StoredV1Record::same_source_as(const StoredV1Record& other) const {
    return source_sha256 == other.source_sha256 && root == other.root && record_path == other.record_path &&
           record == other.record && value == other.value && unknown_fields == other.unknown_fields;
}

// `source_sha256` is a public field and may have been changed since the bytes were kept. In that
// case the kept digest differs from it, the shortcut is passed over and the hash decides.
bool StoredV1Record::has_source_bytes(std::string_view bytes) const {
    // The kept bytes stand for the digest only while the snapshot still names their digest.
    if (derivations && derivations->bytes_sha256 == source_sha256 && bytes == derivations->bytes) return true;
    // Bytes that differ from the kept ones also end here rather than being answered with false at
    // once, because the kept bytes may not be those the digest names.
    return qov_core::model::sha256(bytes) == source_sha256;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle
