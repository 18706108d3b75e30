/*
 * Builds status answers for a merge from its version 1 record, open or archived. Control runs from
 * open_status through acquire_open_status, which reads and decodes the canonical copies, to
 * observe_status_view, which gathers participant rows and operation drift; observed_response then
 * lays those over the answer made from the record alone. committed_status skips the observation,
 * and archived_status works purely from the record it is given. Consistency comes from comparing
 * two acquisitions by location and source, so an observation counts only when it is bracketed by
 * equal reads. Nothing is cached between calls.
 */
#include "workspace_ops/merge/v1_lifecycle/status/open_status.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/repository.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"
#include "workspace_ops/merge/response/responses.hpp"
#include "workspace_ops/merge/root/finalization.hpp"
#include "workspace_ops/merge/root/publication_views.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/status/observe.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"
#include "workspace_ops/merge/status/snapshot.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::status {

namespace {

namespace msg = protocol::messages;
namespace merge_status = merge::status;
namespace snapshot = merge::status::snapshot;
using model::common::OperationDriftKind;
using model::lifecycle::MergeTargetKind;
using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;

// Relative to the workspace root, as is the manifest path below; both are passed to compare_digest
// together with the root.
constexpr std::string_view lock_path = "qov.conf/qov.lock.yml";
constexpr std::string_view manifest_path = "qov.conf/qov.yml";

// The merge has touched the root once its participant left planned and unattempted; until then
// the root's manifest and lock must still be the baseline's.
bool root_started(const open_record::MergeStatusRecordView& view) {
    // Judged from recorded states, not from the files. With no root participant in the record this
    // is false, so the baseline checks stay in force for the whole merge.
    return std::ranges::any_of(view.participants, [](const auto& entry) {
        const auto& participant = entry.second;
        return participant.target_kind == MergeTargetKind::Root && participant.state != ParticipantState::Planned &&
               participant.state != ParticipantState::Unattempted;
    });
}

// The view borrows the buffer, so the bytes must outlive every use of it.
std::string_view text_of(const filesystem::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Two absent leaves are equal, and one absent leaf differs from any present one. The path alone
// does not suffice: a leaf at the same path with another identity counts as a change.
bool same_location(const record_locations::CanonicalRecordLeaf& a, const record_locations::CanonicalRecordLeaf& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->path == b->path && a->identity == b->identity);
}

// The record's answer with what the live workspace shows now.
Result<msg::MergeResponse> observed_response(const operation::OperationServices& services,
                                             const StoredV1Record& stored,
                                             const operation::OperationContext& context) {
    auto response = QOV_TRY(response::to_v1_response(stored.record, context));
    // The view is taken from the same stored record as the response, so rows and observation
    // describe one snapshot of it.
    const auto observation = QOV_TRY(observe_status_view(services, stored.root, open_record::view_of(stored.record)));
    for (auto& row : response.repos) {
        const auto found = observation.participants.find(row.member_id);
        // One row without an observation refuses the whole answer, so recorded values are never
        // mixed with live ones.
        if (found == observation.participants.end()) return fail(snapshot::unreadable("selected participant is missing"));
        const auto& seen = found->second;
        row.live_head = seen.live_head;
        row.conflict_paths = seen.conflict_paths;
        row.continuable = seen.continue_ready;
        row.abortable = seen.exact_ready;
        // Cleared first, because the rows still hold the drift made from the record and appending
        // would mix old entries with observed ones.
        row.drift.clear();
        for (const auto& drift : seen.drift) row.drift.push_back(msg::MergeParticipantDrift::from(drift));
        row.pending_action = seen.pending ? std::optional(msg::MergePendingActionSummary::from(*seen.pending))
                                          : std::nullopt;
    }
    // The observation already starts with the recorded drift rows, so keeping the response's own
    // would list them twice.
    response.operation_drift.clear();
    for (const auto& drift : observation.operation_drift) {
        response.operation_drift.push_back(msg::MergeOperationDrift::from(drift));
    }
    return response;
}

}  // namespace

Result<MergeStatusViewObservation> observe_status_view(const operation::OperationServices& services,
                                                       const std::filesystem::path& root,
                                                       const open_record::MergeStatusRecordView& view) {
    // Every participant's path is validated, selected or not, before the first one is observed: a
    // bad path on an unselected participant still fails the status.
    for (const auto& [id, participant] : view.participants) {
        QOV_TRY(merge_status::validated_participant_path(*services.fs, root, id, participant));
    }
    MergeStatusViewObservation observation;
    for (const auto& id : view.selected_targets) {
        const auto* participant = model::common::find_participant(view.participants, id);
        if (!participant) return fail(snapshot::unreadable(fmt::format("merge record is missing participant '{}'", id)));
        // A target listed twice is observed twice but keeps one entry, the later observation.
        observation.participants.insert_or_assign(
            id, QOV_TRY(merge_status::observe_participant(services, root, id, *participant)));
    }
    const bool started = root_started(view);
    auto& drift = observation.operation_drift;
    // Seeded with the recorded rows before any check runs, so the checks below add to them.
    drift = view.operation_drift;
    const auto& fs = *services.fs;
    const auto& git = *services.git;
    constexpr auto state_changed = OperationDriftKind::RootCandidateStateChanged;

    // A candidate changes which baseline checks apply: the lock is then judged through the
    // publication prefix, no longer by its baseline digest.
    const bool candidate = view.publication && view.publication->candidate.has_value();
    if (candidate) {
        const auto prefix = QOV_TRY(publication::classify_candidate_publication_view(fs, root, view));
        // An unclassifiable state short-circuits here, so the prefix is dereferenced only when
        // there is one.
        if (!prefix || !QOV_TRY(publication::publication_prefix_allowed_view(view, *prefix))) {
            merge_status::push_operation_drift(
                drift, state_changed, "workspace root candidate artifacts do not match an allowed publication prefix");
        }
        // A candidate does not excuse a changed manifest while the root participant is still
        // planned or unattempted.
        if (!started) {
            merge_status::compare_digest(fs, root, manifest_path, view.baseline.manifest_sha256,
                                         OperationDriftKind::BaselineManifestChanged, drift);
        }
    } else if (!started) {
        merge_status::compare_digest(fs, root, lock_path, view.baseline.lock_sha256,
                                     OperationDriftKind::BaselineLockChanged, drift);
        merge_status::compare_digest(fs, root, manifest_path, view.baseline.manifest_sha256,
                                     OperationDriftKind::BaselineManifestChanged, drift);
    }

    constexpr std::string_view head_moved = "workspace root HEAD does not match the recorded merge publication state";
    // HEAD is compared only while finalizing and with a publication recorded; in other states a
    // moved HEAD adds no row here.
    if (view.publication && view.state == OperationState::Finalizing) {
        const auto& composition = view.publication->composition_commit;
        if (candidate) {
            const auto evidence = QOV_TRY(publication::observe_root_evidence_view(git, root, view));
            const auto* commit = evidence.evidence();
            // Worked cases: composition A recorded and commit B found is a mismatch, as is A
            // recorded with no commit found. A commit found with no composition recorded is not,
            // nor is neither being present, unless the evidence is NotExact.
            const bool mismatch = std::holds_alternative<publication::RootEvidenceObservation::NotExact>(evidence.value) ||
                                  (!commit && composition) || (commit && composition && commit->commit.commit != *composition);
            if (mismatch) merge_status::push_operation_drift(drift, state_changed, std::string(head_moved));
        } else if (!started) {
            const auto head = QOV_TRY(git.head(root));
            // A detached HEAD counts as moved even at the baseline commit. The branch is compared
            // only if the baseline recorded one; otherwise the commit and detachment decide.
            const bool moved = head.detached || head.oid != view.baseline.root_head ||
                               (view.baseline.root_branch && head.branch != view.baseline.root_branch);
            if (moved) merge_status::push_operation_drift(drift, state_changed, std::string(head_moved));
        }
    }

    const std::string root_id(qov_core::model::root_member_id);
    // These last two steps adjust results already gathered, so they must follow the participant
    // loop and the drift checks. The root's row is absent when the root is not selected, hence the
    // lookup.
    if (QOV_TRY(root::finalization::root_finalization_is_exact_view(fs, git, root, view))) {
        const auto found = observation.participants.find(root_id);
        if (found != observation.participants.end()) merge_status::apply_exact_root_finalization_override(found->second);
    }
    if (QOV_TRY(root::finalization::interrupted_evidence_rollback_is_exact_view(fs, git, root, view))) {
        QOV_TRY(merge_status::normalize_interrupted_root_rollback(view, observation.participants, drift));
    }
    return observation;
}

// Both copies are decoded before a source is chosen, so an unreadable archived copy fails the call
// even when the open one is good.
Result<OpenStatusAcquisition> acquire_open_status(const operation::OperationServices& services,
                                                  const std::filesystem::path& root, std::string_view merge_id) {
    auto locations = QOV_TRY(record_locations::acquire_canonical_merge_locations_in(*services.fs, root, merge_id));
    std::optional<StoredV1Record> open;
    if (locations.open) {
        open = QOV_TRY(StoredV1Record::from_open_bytes_in(services, root, locations.open->path,
                                                          text_of(*locations.open->content)));
    }
    // Only the success of this decoding matters; the decoded record is dropped.
    if (locations.done) {
        QOV_TRY(record_wire::archive::decode_archived(text_of(*locations.done->content), merge_id));
    }
    // False when there is no open copy, as well as when the open merge is still running.
    const bool terminal = open && (open->record.state == OperationState::Completed ||
                                   open->record.state == OperationState::Aborted);
    const auto source = QOV_TRY(snapshot::select_canonical_status_source(locations, merge_id, terminal));
    if (source == snapshot::StatusSource::Archived) {
        return fail(ErrorCode::OperationNotFound, fmt::format("open merge record '{}' was not found", merge_id));
    }
    // Dereferencing the open record relies on every source other than Archived implying that an
    // open copy was decoded above.
    return OpenStatusAcquisition{std::move(locations), std::move(*open)};
}

Result<StoredV1Record> acquire_open_status_v1(const operation::OperationServices& services,
                                              const std::filesystem::path& root, std::string_view merge_id) {
    auto acquired = QOV_TRY(acquire_open_status(services, root, merge_id));
    return std::move(acquired.stored);
}

Result<msg::MergeResponse> open_status(const operation::OperationServices& services,
                                       const std::filesystem::path& root, std::string_view merge_id,
                                       const operation::OperationContext& context) {
    // An error of this first read reaches the caller unchanged, for instance when the merge is not
    // found; later failed reads become contention instead.
    auto first = QOV_TRY(acquire_open_status(services, root, merge_id));
    for (int attempt = 0;; ++attempt) {
        // An observation that fails is returned at once, without checking whether the record
        // changed under it.
        auto response = QOV_TRY(observed_response(services, first.stored, context));
        // Kept as a result rather than unwrapped, since a record that moved or vanished during the
        // observation is a change to retry, not an error to report.
        auto second = acquire_open_status(services, root, merge_id);
        if (second && same_location(second->locations.open, first.locations.open) &&
            same_location(second->locations.done, first.locations.done) &&
            second->stored.same_source_as(first.stored)) {
            return response;
        }
        // Attempt 0 that sees a change falls through to a fresh read; attempt 1 that sees one ends
        // here, so the loop observes at most twice.
        if (attempt > 0) return fail(snapshot::status_contention(merge_id));
        // Read afresh instead of reusing the second acquisition, which may have failed and so hold
        // no record.
        auto again = acquire_open_status(services, root, merge_id);
        if (!again) return fail(snapshot::status_contention(merge_id));
        first = std::move(*again);
    }
}

// No retry here, and unlike in open_status an error of the second read is returned as it is, not
// turned into contention.
Result<msg::MergeResponse> committed_status(const operation::OperationServices& services,
                                            const std::filesystem::path& root, std::string_view merge_id,
                                            const operation::OperationContext& context) {
    const auto first = QOV_TRY(acquire_open_status(services, root, merge_id));
    const auto second = QOV_TRY(acquire_open_status(services, root, merge_id));
    if (!same_location(second.locations.open, first.locations.open) ||
        !same_location(second.locations.done, first.locations.done) || !second.stored.same_source_as(first.stored)) {
        return fail(snapshot::status_contention(merge_id));
    }
    return response::to_v1_response(first.stored.record, context);
}

// Needs neither services nor root: the answer depends on the arguments alone.
Result<msg::MergeResponse> archived_status(std::string_view merge_id,
                                           const archive_result::ValidatedArchivedMerge& archived,
                                           const operation::OperationContext& context) {
    return response::archived_terminal_response(merge_id, archived.record, context);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::status
