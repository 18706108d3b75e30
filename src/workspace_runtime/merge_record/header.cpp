/*
 * Reads the schema and version from a parsed record and maps them to a version this program can
 * read or to a reason for refusal. Reading checks only presence, type and range; classification
 * then compares the header with the version table and the caller's two permissions. A known schema
 * with the wrong version is malformed, while an unknown schema or a version that is not permitted
 * is unsupported. The debug functions nest in the same way as the types they print.
 */
#include "workspace_runtime/merge_record/header.hpp"

#include <limits>

#include "protocol/wire.hpp"
#include "yaml/decode.hpp"

namespace qov_core::workspace_ops::merge::record_wire::header {

namespace version = merge::model::version;

std::expected<MergeRecordHeader, HeaderMalformedReason> read_merge_record_header(const yaml::Value& root) {
    // The checks run in a fixed order and the first failure is the one reported: a mapping with
    // neither key gives MissingSchema, not MissingVersion.
    const yaml::Mapping* map = yaml::untagged(root).get_if<yaml::Mapping>();
    if (map == nullptr) return std::unexpected(MissingSchema{});
    const yaml::Value* schema = map->find("schema");
    if (schema == nullptr) return std::unexpected(MissingSchema{});
    const std::string* schema_text = yaml::untagged(*schema).get_if<std::string>();
    if (schema_text == nullptr) return std::unexpected(SchemaNotString{});
    const yaml::Value* number = map->find("record_schema_version");
    if (number == nullptr) return std::unexpected(MissingVersion{});
    // The sign is tested before the type, so that a negative number gets its own reason and not
    // VersionNotInteger.
    if (number->kind() == yaml::Value::Kind::Negative) return std::unexpected(VersionNegative{});
    const std::uint64_t* version = number->get_if<std::uint64_t>();
    if (version == nullptr) return std::unexpected(VersionNotInteger{});
    // 4294967295 still passes; 4294967296 would become 0 in the cast below.
    if (*version > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(VersionOutOfRange{});
    return MergeRecordHeader{*schema_text, static_cast<std::uint32_t>(*version)};
}

std::expected<RecognizedRecordVersion, HeaderClassificationError>
classify_merge_record_header(const MergeRecordHeader& header, bool allow_v0, bool allow_v1) {
    // The row is found by the schema alone, so a wrong version under a known schema is a mismatch
    // and not an unknown record.
    const version::RecordVersion* row = version::find_record_version(header.schema);
    if (row == nullptr) return std::unexpected(Unsupported{header, std::nullopt});
    // Agreement is settled before support: a row of version 1 and a header of version 2 give
    // allocated 1, actual 2, whatever the two permissions say.
    if (row->version != header.record_schema_version) {
        return std::unexpected(
            Malformed{RecognizedSchemaVersionMismatch{header.schema, row->version, header.record_schema_version}});
    }
    switch (row->support) {
        case version::RecordSupport::Legacy:
            if (allow_v0) return RecognizedRecordVersion::V0;
            // This refusal carries no wave, unlike the two below, which pass on what the row
            // holds.
            return std::unexpected(Unsupported{header, std::nullopt});
        case version::RecordSupport::Current:
            if (allow_v1) return RecognizedRecordVersion::V1;
            return std::unexpected(Unsupported{header, row->required_wave});
        // Leaves the switch for the return below, so neither permission opens a refused row.
        case version::RecordSupport::Refused: break;
    }
    return std::unexpected(Unsupported{header, row->required_wave});
}

std::string debug_string(const MergeRecordHeader& header) {
    return protocol::debug_struct("MergeRecordHeader", {{"schema", protocol::debug_string(header.schema)},
                                                        {"record_schema_version",
                                                         protocol::debug_string(header.record_schema_version)}});
}

std::string debug_string(const HeaderMalformedReason& reason) {
    // std::visit needs an overload for each alternative, so a reason added to the variant without
    // one here does not compile.
    struct Visit {
        std::string operator()(MissingSchema) const { return "MissingSchema"; }
        std::string operator()(SchemaNotString) const { return "SchemaNotString"; }
        std::string operator()(MissingVersion) const { return "MissingVersion"; }
        std::string operator()(VersionNotInteger) const { return "VersionNotInteger"; }
        std::string operator()(VersionNegative) const { return "VersionNegative"; }
        std::string operator()(VersionOutOfRange) const { return "VersionOutOfRange"; }
        std::string operator()(const RecognizedSchemaVersionMismatch& m) const {
            return protocol::debug_struct("RecognizedSchemaVersionMismatch",
                                          {{"schema", protocol::debug_string(m.schema)},
                                           {"allocated", protocol::debug_string(m.allocated)},
                                           {"actual", protocol::debug_string(m.actual)}});
        }
    };
    return std::visit(Visit{}, reason);
}

std::string debug_string(const HeaderClassificationError& error) {
    if (const Malformed* malformed = std::get_if<Malformed>(&error)) {
        return protocol::debug_tuple("Malformed", debug_string(malformed->reason));
    }
    // The variant has two alternatives, so what is not Malformed is Unsupported; with a third,
    // std::get could throw here.
    const Unsupported& unsupported = std::get<Unsupported>(error);
    return protocol::debug_struct("Unsupported", {{"header", debug_string(unsupported.header)},
                                                  {"required_wave", protocol::debug_string(unsupported.required_wave)}});
}

}  // namespace qov_core::workspace_ops::merge::record_wire::header
