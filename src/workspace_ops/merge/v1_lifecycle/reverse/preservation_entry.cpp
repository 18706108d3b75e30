/*
 * Decides whether an aborting merge may enter preservation, and issues the preflight token if it
 * may. The visitor's inspect first matches the hand-off to the request, kind and digest it is
 * given, then checks operation drift and the record's evidence. Next it plans the owners from a
 * copy of the record that already carries the hand-off, and both remaining checks take that copy
 * and those owners. Selected participants without an owner plan are judged by their state, and
 * owners by whether their image can be read and their bundle is still unwritten. The first refusal
 * ends the whole check, so a token exists only when every step has passed.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_entry.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "operation/par_map.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/preserve/artifacts.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/rollback/step_observation.hpp"
#include "workspace_ops/merge/status/drift.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

namespace {

namespace lane = merge::rollback;
namespace plan = preserve::plan;
using authority::AuthorityIssuer;
using model::common::OperationDriftKind;
using model::common::MergeParticipantRecord;
using model::lifecycle::ParticipantState;
using Record = model::v1::MergeOperationRecordV1;
using Plans = std::span<const plan::V1PreservationOwnerPlan>;

std::unexpected<ModelError> mismatch(std::string message) {
    return std::unexpected(ModelError(ErrorCode::PreservationEvidenceMismatch, std::move(message)));
}

std::unexpected<ModelError> participant_refusal(ErrorCode code, std::string_view member_id,
                                                const MergeParticipantRecord& row, std::string message) {
    return std::unexpected(ModelError(code, std::move(message)).with_member(member_id, row.path));
}

// Matches on the plan's owner_id by linear scan, and decides which of the two preflights a
// selected target gets.
bool is_owner(Plans owners, std::string_view target) {
    return std::ranges::any_of(owners, [&](const plan::V1PreservationOwnerPlan& owner) { return owner.owner_id == target; });
}

// Judges a participant that has no owner plan, by its recorded state. States without a merge
// result must show no mutation, a conflict must have a recognisable rollback form, and the rest
// are refused.
Result<void> preflight_participant(const operation::OperationServices& services,
                                   const std::filesystem::path& root, const Record& record,
                                   const std::string& member_id, const MergeParticipantRecord& row) {
    switch (row.state) {
        case ParticipantState::Planned:
        case ParticipantState::UpToDate:
        case ParticipantState::Failed:
        case ParticipantState::Unattempted:
            return lane::verify_v1_no_mutation_participant(services, root, record, member_id, row);
        case ParticipantState::Conflicted: {
            const auto observed = QOV_TRY(lane::observe_v1_participant_rollback(
                services, root, record, member_id, row, model::v1::journal::ParticipantRollbackKindV1::AbortConflict));
            // Only an ambiguous observation refuses; any other answer lets the conflicted
            // participant through.
            if (observed != lane::StepObservation::Ambiguous) return {};
            return participant_refusal(ErrorCode::MergeRecoveryRequired, member_id, row,
                                       "conflicted participant has no exact preservable rollback form; " +
                                           merge::status::way_out(root, row, "abort --preserve"));
        }
        // Only non-owners reach this switch, so a successful state here means the record and the
        // planned owners disagree. Passing it would enter preservation with that participant's
        // result covered by no owner.
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued:
            return participant_refusal(ErrorCode::PreservationEvidenceMismatch, member_id, row,
                                       "successful participant is missing from the preservation owner set");
        // Leaves the switch for the refusal below it, which also catches a state value that
        // matches no case.
        case ParticipantState::Aborted:
        case ParticipantState::RolledBack: break;
    }
    return participant_refusal(ErrorCode::PreservationEvidenceMismatch, member_id, row,
                               "rollback-terminal participant cannot enter preservation");
}

// Every owner's image can be captured at its rollback anchor, and no bundle of this merge is on
// disk: the first stash step writes it from nothing. The images only read, each its own owner's
// repository: where the backend reads side by side they are captured so, and every answer is still
// taken in the owners' order, each before that owner's bundle, so the first refusal is the one
// the reads in order meet. Any other backend is asked in that order, one read after another.
Result<void> preflight_owners(const operation::OperationServices& services, const std::filesystem::path& root,
                              const Record& anticipated, Plans owners) {
    // Shared by both read orders, so an owner gets the same question either way. The record passed
    // in is the copy with the hand-off installed, the one the owners were planned from.
    const auto image_of = [&](std::size_t i) {
        return preserve::artifacts::v1_preservation_image(*services.git, anticipated, owners[i], owners[i].rollback_anchor);
    };
    // One slot per owner, where empty means not read yet. Each index writes only its own slot and
    // the vector is never resized, so parallel runs do not touch each other's results.
    std::vector<std::optional<Result<git::GitPreimageDigest>>> images(owners.size());
    if (operation::reads_side_by_side(*services.git, *services.fs)) {
        operation::side_by_side_runs(owners.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) images[i].emplace(image_of(i));
        });
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const auto& owner = owners[i];
        // Fills the slot only if the parallel pass did not. Without that pass, a refusal at owner
        // 0 returns before owner 1 is read at all. The digest itself is dropped: only the success
        // of the read matters here.
        if (!images[i]) images[i].emplace(image_of(i));
        (void)QOV_TRY(std::move(*images[i]));
        auto bundle = preserve::checked_bundle::v1_bundle_observation(*services.fs, *services.git, root, anticipated,
                                                                      owners, owner.owner);
        if (!bundle) return std::unexpected(plan::attach_v1(std::move(bundle).error(), owner));
        // Anything but Before refuses, including a bundle that is already complete, because entry
        // expects no stash step to have run.
        if (*bundle != preserve::checked_bundle::BundleObservation::Before) {
            return std::unexpected(plan::owner_error(owner.owner, owner.member_path,
                                                     "preservation bundle path is not an exact empty entry prefix"));
        }
    }
    return {};
}

}  // namespace

// Walks the selected targets in record order, skips the owners and returns the first refusal. With
// targets a, b, c and b an owner, only a and c are checked here. An empty selection passes.
Result<void> preflight_non_preservation_participants(const operation::OperationServices& services,
                                                     const std::filesystem::path& root, const Record& record,
                                                     Plans owners) {
    for (const auto& target : record.selected_targets) {
        if (is_owner(owners, target)) continue;
        const auto* row = model::common::find_participant(record.participants, target);
        // A selected target without a participant row is refused here, before the row is
        // dereferenced below.
        if (row == nullptr) return mismatch(fmt::format("selected preservation participant '{}' is missing", target));
        auto checked = preflight_participant(services, root, record, target, *row);
        if (!checked) return std::unexpected(plan::attach_v1_parts(std::move(checked).error(), target, row->path));
    }
    return {};
}

Result<authority::VerifiedPreservationEntryPreflight> PreservationEntryVisitor::inspect(
    const StoredV1Record& stored, const Record& anticipated, authority::V1LifecycleRequest request,
    authority::ReverseEntryKind kind, const authority::PayloadDigest& anticipated_sha256) const {
    const auto& offered = handoff_.payload();
    // The hand-off must be for preservation, as must the kind asked for, and its request and model
    // digest must equal the caller's. This ties the token to the exact record that was previewed.
    if (offered.kind != authority::ReverseEntryKind::Preservation || kind != authority::ReverseEntryKind::Preservation ||
        offered.request != request || offered.anticipated_model_sha256.bytes != anticipated_sha256) {
        return mismatch("preservation handoff does not match its preview");
    }
    for (const auto& drift : anticipated.operation_drift) {
        // Only these two root candidate kinds are tolerated. A record with one of them and one
        // drift of another kind is still refused, when the loop reaches the other.
        if (drift.kind != OperationDriftKind::RootCandidateMetadataInvalid &&
            drift.kind != OperationDriftKind::RootCandidateStateChanged) {
            return fail(ErrorCode::MergeDrift, "operation drift prevents coordinated preservation entry");
        }
    }
    QOV_TRY(lane::preflight_v1_evidence(services_, stored.root, anticipated));

    // The owners are those of the record as the entry writes it: with the hand-off installed, a
    // root owner runs its root phases.
    Record entered = anticipated;
    // Set on a copy because the anticipated record is const and is the one the digest was matched
    // for. Planning from it without the hand-off could give a root owner different phases from
    // those the entry will run.
    entered.preservation_publication_handoff = transition::reduce::record_handoff(offered.publication);
    const auto owners = QOV_TRY(plan::v1_preservation_owners(*services_.fs, *services_.git, stored.root, entered));
    // Must follow planning, since the owner set decides who is skipped here. The plans stay in
    // this local vector, which the spans passed to both checks point into.
    QOV_TRY(preflight_non_preservation_participants(services_, stored.root, entered, owners));
    QOV_TRY(preflight_owners(services_, stored.root, entered, owners));

    const auto& slot = authority::slot_of(authority::TokenId::VerifiedPreservationEntryPreflight);
    // The token carries the offered hand-off payload; the copied record and the owner plans are
    // discarded on return.
    return authority::VerifiedPreservationEntryPreflight::issue(AuthorityIssuer(stored), std::string(slot.lane),
                                                                std::string(slot.step), std::string(slot.status),
                                                                offered);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
