/*
 * Turns the text of one archived merge record into the data that status and garbage collection
 * use, or into a single refusal. The text passes through the strict YAML parser, the header reader
 * and the version choice, then through that version's own reader and projection. Both versions end
 * in the same assembly step, which adds the worklist, the rows and the drift. The order decides
 * what a refusal can carry, because no header is available until the second step has succeeded.
 */
#include "workspace_ops/merge/record_wire/archive/archive.hpp"

#include "artifact/lock.hpp"
#include "artifact/marker.hpp"
#include "protocol/messages/response_meta.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "workspace_ops/merge/record_wire/archive/v0.hpp"
#include "workspace_ops/merge/record_wire/archive/v0_evidence.hpp"
#include "workspace_runtime/merge_record/compatibility_errors.hpp"
#include "yaml/strict.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive {

namespace {

namespace projection = merge::model::archive_projection;
using header::MergeRecordHeader;
using merge::model::lifecycle::OperationState;
namespace compatibility_errors = merge::store::compatibility_errors;

// The body steps both versions share once the typed record is read and its own projection made.
template <class Record>
Result<ValidatedArchivedRecord> assemble(std::string_view merge_id, const MergeRecordHeader& header, const Record& record,
                                         projection::ArchivedMergeProjection projected,
                                         std::expected<cleanup::ArchivedCleanupWorklist, std::size_t> worklist) {
    // The caller built the worklist as an argument, so its failure is reported only here, after
    // the projection has succeeded. The error is an index: 1, for example, selects the reason
    // about a ref outside the merge-owned namespace.
    if (!worklist) {
        return fail(compatibility_errors::archived_unreadable(merge_id, header, cleanup::reasons[worklist.error()]));
    }
    // An error from the row builder is passed on unchanged instead of being turned into one of the
    // fixed reasons.
    auto rows = response::record_rows(record.selected_targets, record.participants, record.publication, record.source_ref);
    if (!rows) return std::unexpected(std::move(rows).error());
    // The values follow the field order of the struct; the empty braces stand for the drift list,
    // which the loop below fills.
    ValidatedArchivedRecord out{std::move(*worklist), std::move(*rows), {}, std::move(projected)};
    for (const auto& drift : record.operation_drift)
        out.operation_drift.push_back(protocol::messages::MergeOperationDrift::from(drift));
    return out;
}

}  // namespace

Result<ValidatedArchivedRecord> decode_archived(std::string_view text, std::string_view expected_merge_id) {
    // The same error serves every check in this function that finds the record inconsistent, so
    // the caller cannot tell which one failed.
    const auto contradictory = [&](const std::optional<MergeRecordHeader>& header) {
        return fail(compatibility_errors::archived_contradiction(expected_merge_id, header));
    };
    auto tree = yaml::parse_strict_yaml(text);
    if (!tree) return contradictory(std::nullopt);
    auto read = header::read_merge_record_header(*tree);
    if (!read) return contradictory(std::nullopt);
    const MergeRecordHeader& h = *read;
    auto version = header::classify_merge_record_header(h, true, true);
    if (!version) {
        // This is the one classification failure with its own error. It uses the header stored in
        // the refusal and names the wave the record needs.
        if (const auto* refused = std::get_if<header::Unsupported>(&version.error())) {
            return fail(compatibility_errors::unsupported_record(expected_merge_id, refused->header,
                                                                 refused->required_wave));
        }
        return contradictory(h);
    }

    if (*version == header::RecognizedRecordVersion::V1) {
        auto record = merge::model::v1::read_merge_record_v1(*tree);
        // A well-formed record is still refused when its own id differs from the one the caller
        // asked for.
        if (!record || record->merge_id != expected_merge_id) return contradictory(h);
        // The record is moved into the validator, so the steps below must read the validated
        // record and not the moved-from one.
        auto validated = merge::v1_validate::validate_v1_record(std::move(*record));
        if (!validated) return contradictory(h);
        const auto& valid = validated->record();
        auto projected = v1::project(valid);
        if (!projected) return contradictory(h);
        return assemble(expected_merge_id, h, valid, std::move(*projected), cleanup::from_v1(valid));
    }
    // A recognized version other than V1 ends up here. There is no separate validator call because
    // v0::project runs its own checks before it projects.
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
    // Acceptance follows the presence of an accepted workspace, not the state. A completed record
    // without one has already been refused, so NotAccepted can only come from an aborted record.
    Acceptance acceptance = record.accepted_workspace ? Acceptance{Acceptance::InstalledV1{*record.accepted_workspace}}
                                                      : Acceptance{Acceptance::NotAccepted{}};
    // Without a candidate there is no marker or lock text to compare, and the projection relies on
    // the record alone.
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
    // The last value is 0 for completed and 1 for aborted; the check at the top has ruled out the
    // other states.
    return merge::model::archive_projection::ArchivedMergeProjection{std::move(acceptance), 1,
                                                                     static_cast<std::uint8_t>(completed ? 0 : 1)};
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v1
