/*
 * Turns failures to read a merge record into ModelError values with a code, a message and, where
 * the header is known, a record context. decode_error is the entry for decoding failures and picks
 * a renderer by the kind of failure; the smaller builders can also be called directly. Where the
 * record was found matters: for an archived one most failures collapse into a single fixed
 * message, while one outside the archive is reported with its path and the precise detail.
 */
#include "workspace_ops/merge/record_wire/compatibility_errors.hpp"

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::store::compatibility_errors {

namespace {

namespace gen = protocol::generated;
namespace header = record_wire::header;
using qov_core::model::ModelError;

constexpr std::string_view contradictory = "archive envelope or terminal state is contradictory";

std::string raw_detail(const yaml::StrictYamlError& error) {
    if (error.line && error.column) {
        return fmt::format("invalid YAML: {} at line {}, column {}", error.detail, *error.line, *error.column);
    }
    if (error.line) return fmt::format("invalid YAML: {} at line {}", error.detail, *error.line);
    return fmt::format("invalid YAML: {}", error.detail);
}

// The visitor needs an overload for each alternative of the reason, so a new alternative without
// one fails to compile instead of going unreported.
std::string malformed_detail(const header::HeaderMalformedReason& reason) {
    struct Detail {
        std::string operator()(header::MissingSchema) const { return "missing schema"; }
        std::string operator()(header::SchemaNotString) const { return "schema is not a string"; }
        std::string operator()(header::MissingVersion) const { return "missing record_schema_version"; }
        std::string operator()(header::VersionNotInteger) const { return "record_schema_version is not an integer"; }
        std::string operator()(header::VersionNegative) const { return "record_schema_version is negative"; }
        std::string operator()(header::VersionOutOfRange) const { return "record_schema_version exceeds u32"; }
        std::string operator()(const header::RecognizedSchemaVersionMismatch& m) const {
            return fmt::format("recognized schema '{}' is allocated version {}, not {}", m.schema, m.allocated,
                               m.actual);
        }
    };
    return std::visit(Detail{}, reason);
}

ModelError header_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                        const header::HeaderClassificationError& error) {
    // Tested before the archive flag plays any part, so an unsupported version keeps its own error
    // code and its advice to use a newer program even for an archived record.
    if (const auto* refused = std::get_if<header::Unsupported>(&error)) {
        return unsupported_record(merge_id, refused->header, refused->required_wave);
    }
    const auto& reason = std::get<header::Malformed>(error).reason;
    auto out = location_unreadable(path, merge_id, archived, malformed_detail(reason));
    // Of the malformed reasons, only a mismatch carries both a schema and a version number, so
    // only it can give the error a record context.
    if (const auto* mismatch = std::get_if<header::RecognizedSchemaVersionMismatch>(&reason)) {
        return std::move(out).with_record_context(
            record_context(merge_id, MergeRecordHeader{mismatch->schema, mismatch->actual}));
    }
    return out;
}

}  // namespace

// Leaves the last two fields empty; unsupported_record fills in the required wave afterwards.
gen::MergeRecordCompatibilityContext record_context(std::string_view merge_id, const MergeRecordHeader& header) {
    return {std::string(merge_id), header.schema, static_cast<std::int64_t>(header.record_schema_version),
            std::nullopt, std::nullopt};
}

// A known wave is named in the message. Without one the schema is called unrecognized, and the
// context carries an empty wave.
ModelError unsupported_record(std::string_view merge_id, const MergeRecordHeader& header,
                              std::optional<gen::MergeRecordRequiredWave> wave) {
    std::string message =
        wave ? fmt::format("merge record '{}' uses schema '{}' version {}, which requires {}; use a compatible newer QOV",
                           merge_id, header.schema, header.record_schema_version, gen::required_wave_label(*wave))
             : fmt::format("merge record '{}' uses unrecognized schema '{}' version {}; use a compatible newer QOV",
                           merge_id, header.schema, header.record_schema_version);
    auto context = record_context(merge_id, header);
    context.required_wave = wave;
    return ModelError(ErrorCode::UnsupportedRecordVersion, std::move(message)).with_record_context(std::move(context));
}

// The context is attached only when a header could be read; the message names the merge id either
// way.
ModelError archived_unreadable(std::string_view merge_id, const std::optional<MergeRecordHeader>& header,
                               std::string_view reason) {
    ModelError error(ErrorCode::ArchivedRecordUnreadable,
                     fmt::format("archived merge record '{}' is unreadable: {}", merge_id, reason));
    if (header) return std::move(error).with_record_context(record_context(merge_id, *header));
    return error;
}

ModelError archived_contradiction(std::string_view merge_id, const std::optional<MergeRecordHeader>& header) {
    return archived_unreadable(merge_id, header, contradictory);
}

// For an archived record the path and the detail are dropped and the fixed contradiction text is
// used, without a header. Callers that know the header attach the context to the returned error
// themselves.
ModelError location_unreadable(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                               std::string_view detail) {
    if (archived) return archived_contradiction(merge_id, std::nullopt);
    return ModelError(ErrorCode::MergeRecordUnreadable,
                      fmt::format("merge record at '{}' is unreadable: {}", path.native(), detail));
}

ModelError decode_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                        const record_wire::RecordDecodeError& error) {
    using E = record_wire::RecordDecodeError;
    // Holds references and views to the arguments of decode_error, which is enough because the
    // visit ends before that function returns.
    struct Render {
        const std::filesystem::path& path;
        std::string_view merge_id;
        bool archived;

        ModelError operator()(const E::Raw& raw) const {
            return location_unreadable(path, merge_id, archived, raw_detail(raw.error));
        }
        ModelError operator()(const E::Header& h) const { return header_error(path, merge_id, archived, h.error); }
        // The header was read before the body failed, so the context is added here for archived
        // and other records alike.
        ModelError operator()(const E::Body& body) const {
            return location_unreadable(path, merge_id, archived, fmt::format("invalid record: {}", body.detail))
                .with_record_context(record_context(merge_id, body.header));
        }
        // Outside the archive the validation error keeps its own code and message and gains only
        // the context. It is copied first because the visited value is const.
        ModelError operator()(const E::Validation& v) const {
            if (archived) return archived_contradiction(merge_id, v.header);
            return ModelError(v.error).with_record_context(record_context(merge_id, v.header));
        }
        ModelError operator()(const E::UnknownFields& u) const {
            if (archived) return archived_contradiction(merge_id, u.header);
            // The archived case has already returned, hence the literal false, which keeps the
            // path and detail in the message.
            return location_unreadable(path, merge_id, false,
                                       fmt::format("invalid unknown-field manifest: {}", u.error.detail))
                .with_record_context(record_context(merge_id, u.header));
        }
    };
    return std::visit(Render{path, merge_id, archived}, error.value);
}

}  // namespace qov_core::workspace_ops::merge::store::compatibility_errors
