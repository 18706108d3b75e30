#pragma once

// One pending preservation step held against the live owner. While the record journals a step of
// an aborting merge's preservation (a backup ref, a stash with its root phases and bundle write, or
// the reset of the attached branch), every lifecycle step asks here where that one step stands:
// exactly before it (not started, so the engine may run it), exactly after it (the journal update
// that records it done or moves it to its next phase), done but not yet proven durable (taken only
// by the invocation that just ran it), or anything else, which is ambiguous and sends the record to
// recovery. Also the step tables: which root Git step each phase of a root owner runs, so that the
// executor performs exactly the step this observation classifies. Reads only.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/merge_support_records.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

using resolve::ExactObservationFact;
using authority::VerifiedPreservationCursorPrefix;
using model::common::PreservationEvidence;
using model::v1::journal::GitObjectIdV1;
using model::v1::journal::PendingPreservationActionV1;
using model::v1::journal::PreservationRefResetPhaseV1;
using model::v1::journal::PreservationStashPhaseV1;
using operation::OperationServices;
using preserve::plan::V1PreservationOwnerPlan;
using Plans = std::span<const V1PreservationOwnerPlan>;

// What one observation learns of the owners. Nothing writes while an observation runs, so every
// answer of the owners' repositories stays true for the whole of it: the Git backend it hands out
// lists an owner's preservation stashes and captures an owner's image at a commit once, however
// often the plan, the bundle, the cursor and the phases ask.
class LiveOwners {
  public:
    // The owners planned from the record through the observation's backend.
    static Result<LiveOwners> planned(const OperationServices& services, const StoredV1Record& stored);
    // Owners planned already.
    LiveOwners(const OperationServices& services, const StoredV1Record& stored,
               std::vector<V1PreservationOwnerPlan> owners);

    // The operation's services with the observation's backend.
    const OperationServices& services() const { return services_; }
    const git::GitRepository& git() const { return *services_.git; }
    const StoredV1Record& stored() const { return stored_; }
    const model::v1::MergeOperationRecordV1& record() const { return stored_.record; }
    Plans owners() const { return owners_; }

    // The owner's preservation image at `commit` (through its root description when it has one).
    Result<git::GitPreimageDigest> image(const V1PreservationOwnerPlan& plan, std::string_view commit) const;
    // The owner's native preservation stashes of this merge.
    Result<std::vector<git::GitPreservationStashEvidence>> stashes(const V1PreservationOwnerPlan& plan) const;
    // The bundle file against the owner's step of it. The pending prefix and the pending step
    // both ask while the step is under way; the file is read at the first of them.
    Result<preserve::checked_bundle::BundleObservation> bundle_observation(const V1PreservationOwnerPlan& plan);

  private:
    LiveOwners(const OperationServices& services, const StoredV1Record& stored);

    OperationServices services_;
    const StoredV1Record& stored_;
    std::vector<V1PreservationOwnerPlan> owners_;
    std::optional<std::pair<model::v1::journal::PreservationOwnerV1, preserve::checked_bundle::BundleObservation>>
        bundle_;
};

// The fact for the record's pending action of the owner `plan`, `prefix` being the verified cursor
// prefix at the action's position.
Result<ExactObservationFact> observe_pending(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                             const PendingPreservationActionV1& action,
                                             const VerifiedPreservationCursorPrefix& prefix);

// The fact for the observed state of a pending stash or reset step (the Git layer's words: Prior is
// before, Completed after, Interrupted done but not yet durable).
Result<ExactObservationFact> classify_phase(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                            git::GitStepObservation state, const PendingPreservationActionV1& action,
                                            const VerifiedPreservationCursorPrefix& prefix);

// No native operation in progress and HEAD attached to the owner's branch at `commit`, which the
// branch ref also names.
Result<bool> exact_attached_head(const git::GitRepository& git, const V1PreservationOwnerPlan& plan,
                                 std::string_view commit);

// What a completed `create_stash` leaves: the owner's evidence row with the stash recorded, the
// stash's object id and the phase the action moves to.
struct StashEvidence {
    PreservationEvidence evidence;
    GitObjectIdV1 object_id;
    PreservationStashPhaseV1 next_phase{};
};
Result<StashEvidence> stash_evidence(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                     const PendingPreservationActionV1& action);

// The object id of a hex text: 40 digits sha1, 64 sha256.
Result<GitObjectIdV1> oid(std::string_view hex);

// The completions of the three actions, as the cursor's step tokens.
Result<ExactObservationFact> backup_done(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan,
                                         const PendingPreservationActionV1& action,
                                         const VerifiedPreservationCursorPrefix& prefix);
Result<ExactObservationFact> stash_completion(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                              const PendingPreservationActionV1& action,
                                              const VerifiedPreservationCursorPrefix& prefix);
Result<ExactObservationFact> reset_completion(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                              const PendingPreservationActionV1& action,
                                              const VerifiedPreservationCursorPrefix& prefix);

// The three other arms: the step has not started, it took effect without proven durability, or the
// live state is neither (recovery with origin preserving).
ExactObservationFact not_started(const PendingPreservationActionV1& action, const VerifiedPreservationCursorPrefix& prefix);
Result<ExactObservationFact> durability_fact(ExactObservationFact completion, const PendingPreservationActionV1& action,
                                             const VerifiedPreservationCursorPrefix& prefix);
Result<ExactObservationFact> ambiguous(const StoredV1Record& stored, const VerifiedPreservationCursorPrefix& prefix);

// The phase tables. The successors come from the journal; these add the root Git step of a phase
// and the pre-image guard of the stash phases up to the stash itself.
Result<PreservationStashPhaseV1> next_stash(PreservationStashPhaseV1 phase, bool root_phases);
Result<git::GitRootPreservationStep> stash_step(PreservationStashPhaseV1 phase, std::string_view merge_id);
std::optional<std::string> stash_guard(PreservationStashPhaseV1 phase, std::string_view preimage_sha256);
Result<git::GitRootPreservationStep> reset_step(PreservationRefResetPhaseV1 phase);

// The pending action copied at a new phase (a stash copy also takes the stash object id).
Result<PendingPreservationActionV1> with_stash_phase(const PendingPreservationActionV1& action,
                                                     PreservationStashPhaseV1 phase,
                                                     std::optional<GitObjectIdV1> stash_object_id);
Result<PendingPreservationActionV1> with_reset_phase(const PendingPreservationActionV1& action,
                                                     PreservationRefResetPhaseV1 phase);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
