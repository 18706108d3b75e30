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

Result<StoredV1Record> StoredV1Record::from_open_bytes_in(operation::OperationServices services,
                                                          const std::filesystem::path& root,
                                                          const std::filesystem::path& record_path,
                                                          std::string_view bytes) {
    auto canonical_root = services.fs->canonical_path(root);
    if (!canonical_root) return fail(artifact::io_error(canonical_root.error()));
    if (record_path.parent_path() != *canonical_root / ".qov" / "merge") {
        return unreadable("v1 record is not at its canonical open location");
    }
    auto decoded = record_wire::decode_production_v1(bytes);
    if (!decoded) return unreadable("v1 decode failed: " + record_wire::debug_string(decoded.error()));
    const std::string stem = record_path.stem().native();
    if (!qov_core::model::is_valid_utf8(stem) || stem != decoded->record.merge_id) {
        return unreadable("v1 record id does not match its file name");
    }
    StoredV1Record stored;
    stored.source_sha256 = qov_core::model::sha256(bytes);
    stored.record = std::move(decoded->record);
    stored.value = std::move(decoded->tree);
    stored.unknown_fields = std::move(decoded->manifest);
    stored.services = std::move(services);
    stored.root = std::move(*canonical_root);
    stored.record_path = record_path;
    return stored;
}

Result<StoredV1Record> StoredV1Record::from_open_bytes_in(operation::OperationServices services,
                                                          const std::filesystem::path& root,
                                                          const std::filesystem::path& record_path,
                                                          std::span<const std::uint8_t> bytes) {
    return from_open_bytes_in(std::move(services), root, record_path,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool StoredV1Record::same_source_as(const StoredV1Record& other) const {
    return source_sha256 == other.source_sha256 && root == other.root && record_path == other.record_path &&
           record == other.record && value == other.value && unknown_fields == other.unknown_fields;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle
