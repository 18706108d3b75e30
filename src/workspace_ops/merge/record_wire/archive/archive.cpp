#include "workspace_ops/merge/record_wire/archive/archive.hpp"

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "artifact/marker.hpp"
#include "protocol/messages/response_meta.hpp"
#include "workspace_ops/merge/model/v1/validate/record.hpp"
#include "workspace_ops/merge/record_wire/archive/v0.hpp"
#include "workspace_ops/merge/record_wire/archive/v0_evidence.hpp"
#include "yaml/strict.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive {

namespace {

namespace projection = merge::model::archive_projection;
using header::MergeRecordHeader;
using merge::model::lifecycle::OperationState;
using qov_core::model::ModelError;

protocol::messages::MergeRecordCompatibilityContext context_of(std::string_view merge_id, const MergeRecordHeader& header,
                                                                std::optional<protocol::messages::MergeRecordRequiredWave> wave) {
    return {std::string(merge_id), header.schema, static_cast<std::int64_t>(header.record_schema_version), wave,
            std::nullopt};
}

ModelError unsupported(std::string_view merge_id, const header::Unsupported& refused) {
    const MergeRecordHeader& h = refused.header;
    std::string message =
        refused.required_wave
            ? fmt::format("merge record '{}' uses schema '{}' version {}, which requires {}; use a compatible newer QOV",
                          merge_id, h.schema, h.record_schema_version,
                          protocol::messages::required_wave_label(*refused.required_wave))
            : fmt::format("merge record '{}' uses unrecognized schema '{}' version {}; use a compatible newer QOV",
                          merge_id, h.schema, h.record_schema_version);
    return ModelError(ErrorCode::UnsupportedRecordVersion, std::move(message))
        .with_record_context(context_of(merge_id, h, refused.required_wave));
}

// The body steps both versions share once the typed record is read and its own projection made.
template <class Record>
Result<ValidatedArchivedRecord> assemble(std::string_view merge_id, const MergeRecordHeader& header, const Record& record,
                                         projection::ArchivedMergeProjection projected,
                                         std::expected<cleanup::ArchivedCleanupWorklist, std::size_t> worklist) {
    if (!worklist) return fail(archived_unreadable_reason(merge_id, header, cleanup::reasons[worklist.error()]));
    auto rows = response::record_rows(record.selected_targets, record.participants, record.publication, record.source_ref);
    if (!rows) return std::unexpected(std::move(rows).error());
    ValidatedArchivedRecord out{std::move(*worklist), std::move(*rows), {}, std::move(projected)};
    for (const auto& drift : record.operation_drift)
        out.operation_drift.push_back(protocol::messages::MergeOperationDrift::from(drift));
    return out;
}

}  // namespace

ModelError archived_unreadable_reason(std::string_view merge_id, const std::optional<MergeRecordHeader>& header,
                                      std::string_view reason) {
    ModelError error(ErrorCode::ArchivedRecordUnreadable,
                     fmt::format("archived merge record '{}' is unreadable: {}", merge_id, reason));
    if (header) return std::move(error).with_record_context(context_of(merge_id, *header, std::nullopt));
    return error;
}

Result<ValidatedArchivedRecord> decode_archived(std::string_view text, std::string_view expected_merge_id) {
    const auto contradictory = [&](const std::optional<MergeRecordHeader>& header) {
        return fail(archived_unreadable_reason(expected_merge_id, header, cleanup::reasons[0]));
    };
    auto tree = yaml::parse_strict_yaml(text);
    if (!tree) return contradictory(std::nullopt);
    auto read = header::read_merge_record_header(*tree);
    if (!read) return contradictory(std::nullopt);
    const MergeRecordHeader& h = *read;
    auto version = header::classify_merge_record_header(h, true, true);
    if (!version) {
        if (const auto* refused = std::get_if<header::Unsupported>(&version.error())) return fail(unsupported(expected_merge_id, *refused));
        return contradictory(h);
    }

    if (*version == header::RecognizedRecordVersion::V1) {
        auto record = merge::model::v1::read_merge_record_v1(*tree);
        if (!record || record->merge_id != expected_merge_id) return contradictory(h);
        auto validated = merge::model::v1::validate::validate_v1_record(std::move(*record));
        if (!validated) return contradictory(h);
        const auto& valid = validated->record();
        auto projected = v1::project(valid);
        if (!projected) return contradictory(h);
        return assemble(expected_merge_id, h, valid, std::move(*projected), cleanup::from_v1(valid));
    }
    auto record = record_wire::v0::read_merge_record_v0(*tree);
    if (!record || record->merge_id != expected_merge_id) return contradictory(h);
    auto projected = v0::project(*record);
    if (!projected) return contradictory(h);
    return assemble(expected_merge_id, h, *record, std::move(*projected), cleanup::from_v0(*record));
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive

namespace qov_core::workspace_ops::merge::record_wire::archive::v1 {

std::optional<merge::model::archive_projection::ArchivedMergeProjection> project(
    const merge::model::v1::MergeOperationRecordV1& record) {
    using Acceptance = merge::model::archive_projection::ArchivedAcceptanceProjection;
    const bool completed = record.state == OperationState::Completed;
    if (!completed && record.state != OperationState::Aborted) return std::nullopt;
    if (completed && !record.accepted_workspace) return std::nullopt;
    Acceptance acceptance = record.accepted_workspace ? Acceptance{Acceptance::InstalledV1{*record.accepted_workspace}}
                                                      : Acceptance{Acceptance::NotAccepted{}};
    if (record.publication && record.publication->candidate) {
        const auto& candidate = *record.publication->candidate;
        auto marker = artifact::MarkerArtifact::from_yaml(candidate.marker_yaml);
        auto lock = artifact::LockArtifact::from_yaml(candidate.lock_yaml);
        if (!marker || !lock) return std::nullopt;
        const v0_evidence::MarkerMergeView view{record.created_at,       record.merge_id,     record.operation_id,
                                                record.source_ref,       record.selected_targets, record.participants,
                                                record.baseline};
        if (!v0_evidence::validate_marker_merge_view(view, *record.publication, *marker, *lock)) return std::nullopt;
    }
    return merge::model::archive_projection::ArchivedMergeProjection{std::move(acceptance), 1,
                                                                     static_cast<std::uint8_t>(completed ? 0 : 1)};
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v1
