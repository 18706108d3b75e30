/*
 * Carries out one authorised publication action on the workspace root, working from the stored
 * record and the live state. Control enters through `publication`, which calls `verify_action` and
 * moves on to a write only if that proof succeeds. The commit's files and message, the marker,
 * lock and boundary bytes and the paths to stage are all derived from the record, so nothing is
 * composed from the live tree here. No state is kept between calls; a failed step returns its
 * error at once.
 */
#include "workspace_ops/merge/v1_lifecycle/finalization/execute.hpp"

#include <span>
#include <string>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "git/repository.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/integrity.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute {

namespace {

namespace observed = observe::finalization;
namespace live = observed::publication::live;
using authority::PublicationPhysicalAction;
using operation::OperationServices;
using Step = model::lifecycle::PublicationStep;

// Shared by the failed proof and the fall-through after the switch in `publication`, so both
// report the same drift.
ModelError changed_since_authorization() {
    return observed::root_drift("workspace root changed after publication action authorization");
}

// A view without a copy: `text` must outlive the span. The callers here pass strings held by the
// record's candidate, which stay in place for the whole write.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The recorded evidence still stands and the live root asks for exactly `action` next.
Result<bool> publishing_asks_for(const OperationServices& services, const StoredV1Record& stored,
                                 PublicationPhysicalAction action) {
    // An error from these checks reaches the caller as it is, while a plain `false` from this
    // function becomes the drift error in `verify_action`.
    QOV_TRY(observed::publication::post_evidence_checks(services, stored));
    if (!QOV_TRY(observed::publication::recorded_evidence_is_live(services, stored))) return false;
    const auto snapshot = QOV_TRY(live::snapshot(services, stored));
    const auto next = QOV_TRY(live::publication_resolution(stored.record, snapshot));
    // If the snapshot resolves to `WriteLock` while `action` is `WriteMarker`, this is false and
    // the marker is not written.
    return live::physical_action(next) == action;
}

// On success the pointer is never null and points into `progress`, so it is valid only while the
// record is.
Result<const std::string*> marker_path_of(const model::common::PublicationProgress& progress) {
    if (!progress.candidate_marker_path) {
        return fail(ErrorCode::MergeRecordUnreadable, "candidate marker path is missing");
    }
    return &*progress.candidate_marker_path;
}

Result<void> commit_evidence(const OperationServices& services, const StoredV1Record& stored) {
    // The base comes from the record rather than from the current HEAD, so a repeated call with
    // the same record asks for the same commit.
    const auto base = QOV_TRY(acceptance::v1_candidate::publication_base(stored.record));
    const auto files = QOV_TRY(acceptance::v1_candidate::candidate_files(stored.record));
    QOV_TRY(services.git->commit_qov_paths_checked(stored.root, base.commit, files,
                                                  acceptance::v1_candidate::composition_message(stored.record)));
    return {};
}

Result<void> stage_index(const OperationServices& services, const StoredV1Record& stored,
                         const model::common::PublicationCandidate& candidate) {
    // Has to succeed before staging: an error here returns with `stage_paths` not yet called.
    QOV_TRY(integrity::publish(*services.fs, stored.root, candidate));
    // The same list that `commit_evidence` commits, reduced here to its paths.
    const auto files = QOV_TRY(acceptance::v1_candidate::candidate_files(stored.record));
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& file : files) paths.push_back(file.path);
    QOV_TRY(services.git->stage_paths(stored.root, paths));
    return {};
}

}  // namespace

Result<void> verify_action(const OperationServices& services, const StoredV1Record& stored,
                           PublicationPhysicalAction action) {
    const auto& progress = stored.record.publication;
    if (!progress) return fail(ErrorCode::MergeRecordUnreadable, "publication progress is missing");
    // Starts as unproved, so a combination of step and action that neither branch accepts ends as
    // drift. For example, `WriteLock` during `CommittingEvidence` is refused without any live
    // check.
    bool proved = false;
    // Once `composition_commit` is recorded, a second evidence commit is refused, even if the step
    // has not advanced.
    if (progress->step == Step::CommittingEvidence && !progress->composition_commit &&
        action == PublicationPhysicalAction::EvidenceCommit) {
        proved = QOV_TRY(observed::publication::evidence_base_is_live(services, stored));
    } else if (progress->step == Step::PublishingCandidate) {
        proved = QOV_TRY(publishing_asks_for(services, stored, action));
    }
    if (!proved) return fail(changed_since_authorization());
    return {};
}

Result<void> publication(const OperationServices& services, const StoredV1Record& stored,
                         PublicationPhysicalAction action) {
    {
        // The action is no terminal transition: the participants finished earlier may answer
        // from their witnesses. Ends before anything is written.
        const observed::WitnessedOutcomes witnesses(git::CheckoutProof::Witnessed);
        QOV_TRY(verify_action(services, stored, action));
    }
    const auto& progress = stored.record.publication;
    if (!progress) return fail(ErrorCode::MergeRecordUnreadable, "publication progress is missing");
    // Required for each action, including `EvidenceCommit`, which does not read it, so a record
    // without a candidate fails before any write.
    if (!progress->candidate) return fail(ErrorCode::MergeRecordUnreadable, "publication candidate is missing");
    const auto& candidate = *progress->candidate;
    const auto& fs = *services.fs;

    switch (action) {
        case PublicationPhysicalAction::EvidenceCommit: return commit_evidence(services, stored);
        case PublicationPhysicalAction::WriteMarker: {
            const std::string* marker_path = QOV_TRY(marker_path_of(*progress));
            return artifact::write_atomic_bytes_in(fs, stored.root / *marker_path, bytes_of(candidate.marker_yaml));
        }
        case PublicationPhysicalAction::WriteLock:
            return artifact::write_atomic_bytes_in(fs, stored.root / artifact::lock_file, bytes_of(candidate.lock_yaml));
        case PublicationPhysicalAction::WriteBoundary:
            return sync_workspace_boundary::publish_workspace_exclude_candidate_in(fs, stored.root,
                                                                                  bytes_of(candidate.boundary_text));
        case PublicationPhysicalAction::StageIndex:
            // Only the presence of the path matters here: the pointer is dropped, and a record
            // without a marker path fails before anything is published or staged.
            QOV_TRY(marker_path_of(*progress));
            return stage_index(services, stored, candidate);
    }
    // Each case above returns, so this is reached only by an action value that none of them names.
    return fail(changed_since_authorization());
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute
