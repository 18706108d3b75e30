/*
 * Turns a failed record decode into the error shown to the user. One visitor picks the wording by
 * the stage that failed: raw YAML, header, body, validation or unknown fields. Stages that got as
 * far as a header attach it as record context or hand it to the contradiction error. For the last
 * two stages the archived flag replaces the specific detail with the archive's contradiction
 * error.
 */
#include "workspace_ops/merge/store/decode_error.hpp"

#include <fmt/format.h>

#include "workspace_runtime/merge_record/compatibility_errors.hpp"

namespace qov_core::workspace_ops::merge::store::compatibility_errors {

namespace {

namespace header = record_wire::header;
using qov_core::model::ModelError;

std::string raw_detail(const yaml::StrictYamlError& error) {
    if (error.line && error.column) {
        return fmt::format("invalid YAML: {} at line {}, column {}", error.detail, *error.line, *error.column);
    }
    if (error.line) return fmt::format("invalid YAML: {} at line {}", error.detail, *error.line);
    return fmt::format("invalid YAML: {}", error.detail);
}

std::string malformed_detail(const header::HeaderMalformedReason& reason) {
    // std::visit needs an overload for every alternative, so a reason added to the variant without
    // one here does not compile.
    struct Detail {
        std::string operator()(header::MissingSchema) const { return "missing schema"; }
        std::string operator()(header::SchemaNotString) const { return "schema is not a string"; }
        std::string operator()(header::MissingVersion) const { return "missing record_schema_version"; }
        std::string operator()(header::VersionNotInteger) const { return "record_schema_version is not an integer"; }
        std::string operator()(header::VersionNegative) const { return "record_schema_version is negative"; }
        std::string operator()(header::VersionOutOfRange) const { return "record_schema_version exceeds u32"; }
        // A schema "s" allocated version 1 but recorded with 2 reads "recognized schema 's' is
        // allocated version 1, not 2".
        std::string operator()(const header::RecognizedSchemaVersionMismatch& m) const {
            return fmt::format("recognized schema '{}' is allocated version {}, not {}", m.schema, m.allocated,
                               m.actual);
        }
    };
    return std::visit(Detail{}, reason);
}

ModelError header_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                        const header::HeaderClassificationError& error) {
    // An unsupported header is answered first and in the same way for open and archived records,
    // since neither the path nor the archived flag is used.
    if (const auto* refused = std::get_if<header::Unsupported>(&error)) {
        return unsupported_record(merge_id, refused->header, refused->required_wave);
    }
    const auto& reason = std::get<header::Malformed>(error).reason;
    auto out = location_unreadable(path, merge_id, archived, malformed_detail(reason));
    // A mismatch carries the schema and the version that was found, enough to form a header for
    // the context. The other malformed reasons return without one.
    if (const auto* mismatch = std::get_if<header::RecognizedSchemaVersionMismatch>(&reason)) {
        return std::move(out).with_record_context(
            record_context(merge_id, MergeRecordHeader{mismatch->schema, mismatch->actual}));
    }
    return out;
}

}  // namespace

ModelError decode_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                        const record_wire::RecordDecodeError& error) {
    using E = record_wire::RecordDecodeError;
    // Holds the path by reference and the id as a view, so a Render must not outlive the
    // decode_error call that creates it.
    struct Render {
        const std::filesystem::path& path;
        std::string_view merge_id;
        bool archived;

        ModelError operator()(const E::Raw& raw) const {
            return location_unreadable(path, merge_id, archived, raw_detail(raw.error));
        }
        ModelError operator()(const E::Header& h) const { return header_error(path, merge_id, archived, h.error); }
        ModelError operator()(const E::Body& body) const {
            return location_unreadable(path, merge_id, archived, fmt::format("invalid record: {}", body.detail))
                .with_record_context(record_context(merge_id, body.header));
        }
        ModelError operator()(const E::Validation& v) const {
            // An archived record that decodes but breaks a rule is reported as a contradiction,
            // and the validation detail is left out.
            if (archived) return archived_contradiction(merge_id, v.header);
            // The visited value is const, so the context is added to a new ModelError built from
            // it.
            return ModelError(v.error).with_record_context(record_context(merge_id, v.header));
        }
        ModelError operator()(const E::UnknownFields& u) const {
            if (archived) return archived_contradiction(merge_id, u.header);
            // The flag is a plain false because the archived case has already returned.
            return location_unreadable(path, merge_id, false,
                                       fmt::format("invalid unknown-field manifest: {}", u.error.detail))
                .with_record_context(record_context(merge_id, u.header));
        }
    };
    return std::visit(Render{path, merge_id, archived}, error.value);
}

}  // namespace qov_core::workspace_ops::merge::store::compatibility_errors
