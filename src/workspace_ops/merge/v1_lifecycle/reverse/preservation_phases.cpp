/*
 * Judges how far a pending preservation action has got in the live repositories and builds the
 * fact that moves the record on. An observation reads Git through a memory that lives as long as
 * its LiveOwners, and classifies the state as before the step, after it, interrupted or neither.
 * Before yields a not-started fact with the same action, after yields a token with the successor
 * action or the final evidence, and neither yields an ambiguity. The phase tables near the end are
 * shared with the executor, so that the step which is run and the step which is observed are the
 * same.
 */
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_phases.hpp"

#include <utility>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "git/forwarding.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"
#include "workspace_ops/merge/preserve/artifacts.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_cursor.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

namespace {

namespace journal = model::v1::journal;
namespace plan_ns = preserve::plan;
using authority::AuthorityIssuer;
using resolve::CompletedObservation;
using resolve::NotStartedObservation;
using resolve::PreservationObservation;
using authority::PreservationPayload;
using resolve::PreservationStepFact;
using git::GitStepObservation;
using Pending = PendingPreservationActionV1;
using Position = authority::PreservationCursorPosition;
using Managed = git::GitRootPreservationStep::ManagedObject;
using SP = PreservationStashPhaseV1;
using RP = PreservationRefResetPhaseV1;

// The forms of a root description and the managed objects, as the Git layer numbers them.
constexpr std::uint8_t clean_form = 0;
// This form occurs as the source of the restore phases of a reset. A stash takes the managed
// objects from handoff to clean and back from clean, but a reset takes them back from protected.
constexpr std::uint8_t protected_form = 1;
constexpr std::uint8_t handoff_form = 2;
// Objects are numbered apart from the forms, so marker and clean_form are both 0 and a mix-up of
// the two would still compile.
constexpr std::uint8_t marker = 0;
constexpr std::uint8_t lock = 1;
constexpr std::uint8_t index = 2;
constexpr std::uint8_t parent = 3;

// Used where the structure of a request is wrong and no owner is at fault; owner_refusal is for
// live state that can be pinned to one owner.
std::unexpected<ModelError> refuse(std::string message) {
    return fail(ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

std::unexpected<ModelError> owner_refusal(const V1PreservationOwnerPlan& plan, std::string message) {
    return fail(plan_ns::owner_error(plan.owner, plan.member_path, std::move(message)));
}

// Adds the owner to an error that came from Git, which knows a repository path but not the
// participant it stands for. A success passes through unchanged.
template <class T>
Result<T> attached(Result<T> result, const V1PreservationOwnerPlan& plan) {
    if (!result) return fail(plan_ns::attach_v1(std::move(result).error(), plan));
    return result;
}

// All three arguments have the same type, so their order matters: the form the object is in, the
// form it should get, then the object.
git::GitRootPreservationStep managed(std::uint8_t from, std::uint8_t to, std::uint8_t object) {
    return {Managed{from, to, object}};
}

// A step of the preservation lane as the Completed fact the reducer takes.
template <class Token>
Result<ExactObservationFact> step_fact(Result<Token> token) {
    if (!token) return std::unexpected(std::move(token).error());
    return ExactObservationFact{CompletedObservation{PreservationStepFact{std::move(*token)}}};
}

// Lane and status are derived from the owner and the token type, so a caller cannot pair a token
// with another's status. A pending value is the successor action to journal, and its absence ends
// the action. Absent evidence means that this step brings no evidence row with it.
template <class Token>
Result<ExactObservationFact> issue_step(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan,
                                        std::string step, Position position, std::optional<Pending> pending,
                                        std::optional<PreservationEvidence> evidence,
                                        const VerifiedPreservationCursorPrefix& prefix) {
    const auto& slot = authority::slot_of(Token::id);
    PreservationPayload payload{plan.owner, std::move(position), std::move(pending), std::move(evidence), std::nullopt};
    return step_fact(Token::issue(AuthorityIssuer(stored), authority::preservation_owner_lane(plan.owner),
                                  std::move(step), std::string(slot.status), std::move(payload), prefix));
}

bool has_changes(const git::GitPreimageDigest& image) { return image.staged || image.unstaged || image.untracked; }

// ------------------------------------------------------------------ the three actions

Result<ExactObservationFact> observe_backup(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                            const Pending& action, const Pending::BackupRef& backup,
                                            const VerifiedPreservationCursorPrefix& prefix) {
    const auto& git = *live.services().git;
    const auto ref = QOV_TRY(attached(git.observe_direct_ref(plan.repository_path, backup.name), plan));
    // A ref that exists but is symbolic, or that points at another commit, was not made by this
    // step, so it is ambiguous and not overwritten. An absent ref counts as not started while HEAD
    // is still attached at the target. If HEAD has moved, the action is refused with an error,
    // because running it would back up a state the journal does not describe.
    switch (ref.kind) {
        case git::GitDirectRefObservation::Kind::NotDirect: return ambiguous(live.stored(), prefix);
        case git::GitDirectRefObservation::Kind::Absent:
            if (QOV_TRY(exact_attached_head(git, plan, backup.target_commit))) return not_started(action, prefix);
            return owner_refusal(plan, "persisted backup-ref action no longer has its recorded attached HEAD");
        case git::GitDirectRefObservation::Kind::Direct:
            // The ref alone proves the step. HEAD is not consulted here, since a backup that
            // points at the journalled commit is complete wherever the branch stands.
            if (ref.target == backup.target_commit) return backup_done(live.stored(), plan, action, prefix);
            return ambiguous(live.stored(), prefix);
    }
    return ambiguous(live.stored(), prefix);
}

// A plain owner's stash: the Git layer has no root step to ask, so the state is read from the
// owner's stashes, HEAD and live image.
Result<GitStepObservation> plain_stash_state(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                             const Pending::Stash& stash) {
    // Three cases by number of stashes: one may be this step's own, none means the step has yet to
    // run, and two or more cannot be told apart and give Neither.
    const auto stashes = QOV_TRY(live.stashes(plan));
    const auto image = QOV_TRY(live.image(plan, stash.head_commit));
    const bool exact_head = QOV_TRY(exact_attached_head(*live.services().git, plan, stash.head_commit));
    if (stashes.size() == 1) {
        const auto& made = stashes.front();
        // All four must hold for the stash to be this step's: HEAD attached at the journalled
        // commit, and the message, base and preimage digest of the stash equal to the journal's. A
        // stash with the right message on another base is therefore Neither.
        const bool ours = exact_head && made.message == stash.message && made.base_oid == stash.head_commit &&
                          made.preimage.digest == stash.preimage_sha256;
        // With its own stash present and a clean checkout the step is complete. If a staged file
        // is still there, the step counts as Prior when Git confirms a stop part way, and as
        // Neither otherwise.
        if (ours && !has_changes(image)) return GitStepObservation::Completed;
        // Killed inside the stash's own reset: the work is in the stash and the checkout part way
        // back, which the step run again finishes.
        if (ours && QOV_TRY(attached(live.services().git->stash_stopped_part_way(plan.repository_path, made.stash_oid),
                                     plan))) {
            return GitStepObservation::Prior;
        }
        return GitStepObservation::Neither;
    }
    if (stashes.empty()) {
        // With no stash the work must still be in the checkout exactly as journalled. A file
        // edited after the journal was written changes the digest, and the step is refused so that
        // the edit is not stashed under the old digest.
        if (!exact_head || image.digest != stash.preimage_sha256) {
            return owner_refusal(plan, "persisted stash action no longer has its recorded HEAD and preimage");
        }
        // Work that vanished without a stash is no state this step can leave behind.
        return has_changes(image) ? GitStepObservation::Prior : GitStepObservation::Neither;
    }
    return GitStepObservation::Neither;
}

Result<ExactObservationFact> observe_stash(LiveOwners& live, const V1PreservationOwnerPlan& plan, const Pending& action,
                                           const Pending::Stash& stash, const VerifiedPreservationCursorPrefix& prefix) {
    const auto& services = live.services();
    const auto& stored = live.stored();
    if (stash.phase == SP::WriteBundle) {
        // After does not end the stash action: it advances the journal from WriteBundle to the
        // next phase, and the completed state is then checked on its own.
        switch (QOV_TRY(live.bundle_observation(plan))) {
            case preserve::checked_bundle::BundleObservation::Before: return not_started(action, prefix);
            case preserve::checked_bundle::BundleObservation::After:
                return stash_completion(live, plan, action, prefix);
            case preserve::checked_bundle::BundleObservation::Neither: break;
        }
        return ambiguous(stored, prefix);
    }
    if (stash.phase == SP::Complete) {
        // Complete has no mutation behind it and the executor refuses to run it, so a failed check
        // cannot be reported as not started. It is ambiguous instead.
        if (QOV_TRY(stash_complete(live, plan))) return stash_completion(live, plan, action, prefix);
        return ambiguous(stored, prefix);
    }
    const auto spec = QOV_TRY(
        preserve::artifacts::v1_root_preservation_spec(*services.git, stored.record, plan, stash.head_commit));
    if (spec) {
        const auto step = QOV_TRY(stash_step(stash.phase, stored.record.merge_id));
        // The guard passed here is the one the executor passes for the same phase, so the
        // observation and the mutation are held to the same image.
        const auto state = QOV_TRY(attached(services.git->observe_root_preservation_step(
                                                plan.repository_path, *spec, step,
                                                stash_guard(stash.phase, stash.preimage_sha256)),
                                            plan));
        return classify_phase(live, plan, state, action, prefix);
    }
    // This mirrors the executor's refusal: without a spec, CreateStash is the one phase that
    // plain_stash_state can judge.
    if (stash.phase != SP::CreateStash) return owner_refusal(plan, "non-root stash carries a root-only phase");
    return classify_phase(live, plan, QOV_TRY(plain_stash_state(live, plan, stash)), action, prefix);
}

Result<ExactObservationFact> observe_reset(LiveOwners& live, const V1PreservationOwnerPlan& plan, const Pending& action,
                                           const Pending::ResetAttachedRef& reset,
                                           const VerifiedPreservationCursorPrefix& prefix) {
    const auto& services = live.services();
    const auto& stored = live.stored();
    // As with a stash, the final phase either proves itself or is ambiguous; there is nothing that
    // could be run again.
    if (reset.phase == RP::Complete) {
        if (QOV_TRY(reset_complete(live, plan))) return reset_completion(live, plan, action, prefix);
        return ambiguous(stored, prefix);
    }
    const auto spec = QOV_TRY(
        preserve::artifacts::v1_root_preservation_spec(*services.git, stored.record, plan, reset.expected_commit));
    if (spec) {
        const auto step = QOV_TRY(reset_step(reset.phase));
        const auto state = QOV_TRY(attached(
            services.git->observe_root_preservation_step(plan.repository_path, *spec, step, std::nullopt), plan));
        return classify_phase(live, plan, state, action, prefix);
    }
    const auto& git = *services.git;
    GitStepObservation state = GitStepObservation::Neither;
    // The restored state is tested first. If restore_commit equals expected_commit, both tests
    // would match, and this order reports the reset as complete instead of sending it to run
    // again.
    if (QOV_TRY(attached(git.checkout_matches_commit(plan.repository_path, reset.branch, reset.restore_commit), plan))) {
        state = GitStepObservation::Completed;
    } else if (QOV_TRY(attached(git.checkout_matches_commit(plan.repository_path, reset.branch, reset.expected_commit),
                                plan)) ||
               QOV_TRY(attached(git.checkout_stopped_between(plan.repository_path, reset.branch, reset.expected_commit,
                                                             reset.restore_commit),
                                plan))) {
        // A reset killed inside its checkout, before the branch moved, is not done yet: it runs again.
        state = GitStepObservation::Prior;
    }
    return classify_phase(live, plan, state, action, prefix);
}

// Reached from classify_phase, which has already refused a backup ref, so an action that is not a
// stash is a reset.
Result<ExactObservationFact> completion(LiveOwners& live, const V1PreservationOwnerPlan& plan, const Pending& action,
                                        const VerifiedPreservationCursorPrefix& prefix) {
    if (std::holds_alternative<Pending::Stash>(action.value)) return stash_completion(live, plan, action, prefix);
    return reset_completion(live, plan, action, prefix);
}

}  // namespace

// ------------------------------------------------------------------ the observation's memory

namespace {

// The backend of one observation: the read-only answers an observation asks most often are asked
// of the operation's backend once. The owners are planned side by side, so the answers are kept
// under a lock; each is asked outside it (two threads asking the same is the same answer twice).
class ObservationGit final : public git::forwarding::ForwardingGit {
  public:
    using ForwardingGit::ForwardingGit;

    Result<std::vector<git::GitPreservationStashEvidence>> preservation_stashes(
        const git::Path& repo, const std::string& merge_id) const override {
        // The merge id is part of the key because the same repository can be asked about the
        // stashes of different merges.
        auto key = std::make_pair(repo.string(), merge_id);
        {
            const std::lock_guard lock(mutex_);
            if (const auto found = stashes_.find(key); found != stashes_.end()) return found->second;
        }
        // A failed listing returns here before anything is stored, so an error is not remembered
        // and the next caller asks again.
        auto listed = QOV_TRY(ForwardingGit::preservation_stashes(repo, merge_id));
        const std::lock_guard lock(mutex_);
        // If two threads both missed, the first to store wins: emplace leaves an existing entry
        // alone, and both callers return the same stored list.
        return stashes_.emplace(std::move(key), std::move(listed)).first->second;
    }

    Result<git::GitPreimageDigest> preservation_image(const git::Path& repo, bool include_untracked) const override {
        // An image with untracked files and one without are different answers, so the flag belongs
        // to the key.
        auto key = std::make_pair(repo.string(), include_untracked);
        {
            const std::lock_guard lock(mutex_);
            if (const auto found = images_.find(key); found != images_.end()) return found->second;
        }
        auto image = QOV_TRY(ForwardingGit::preservation_image(repo, include_untracked));
        const std::lock_guard lock(mutex_);
        return images_.emplace(std::move(key), std::move(image)).first->second;
    }
    // HEAD and its branch in one look, as the operation's backend gives them.
    Result<git::GitAttachedHead> attached_head(const git::Path& repo, const std::string& branch) const override {
        // Asked of the backend each time and not kept, unlike the stash lists and images.
        return inner().attached_head(repo, branch);
    }

    Result<git::GitPreimageDigest> prepare_root_preservation_stash(const git::Path& repo,
                                                                   const git::GitRootPreservationSpec& spec) const override {
        {
            const std::lock_guard lock(mutex_);
            // A linear search needs no more than equality on the spec. Two threads that both miss
            // may each append an entry; the duplicate does no harm, because the search stops at
            // the first match.
            for (const auto& [path, described, image] : root_images_) {
                if (path == repo && described == spec) return image;
            }
        }
        auto image = QOV_TRY(ForwardingGit::prepare_root_preservation_stash(repo, spec));
        const std::lock_guard lock(mutex_);
        root_images_.emplace_back(repo, spec, image);
        return image;
    }

  private:
    // One lock guards all three stores. It is mutable, as they are, because the backend's read
    // methods are const.
    mutable std::mutex mutex_;
    mutable std::map<std::pair<std::string, std::string>, std::vector<git::GitPreservationStashEvidence>> stashes_;
    mutable std::map<std::pair<std::string, bool>, git::GitPreimageDigest> images_;
    mutable std::vector<std::tuple<git::Path, git::GitRootPreservationSpec, git::GitPreimageDigest>> root_images_;
};

}  // namespace

// services_ is this object's own copy, so wrapping its backend leaves the caller's services as
// they were. The wrapper does not expire its answers: after a mutation a new LiveOwners is needed,
// or the state from before the step would be read again.
LiveOwners::LiveOwners(const OperationServices& services, const StoredV1Record& stored)
    : services_(services), stored_(stored) {
    services_.git = std::make_shared<ObservationGit>(services.git);
}

// For callers that already have the plans. They must belong to the given record, because the
// bundle check compares against this list as a whole.
LiveOwners::LiveOwners(const OperationServices& services, const StoredV1Record& stored,
                       std::vector<V1PreservationOwnerPlan> owners)
    : LiveOwners(services, stored) {
    owners_ = std::move(owners);
}

Result<LiveOwners> LiveOwners::planned(const OperationServices& services, const StoredV1Record& stored) {
    LiveOwners live(services, stored);
    // The observation's backend only keeps the answers of the operation's: it reads side by side
    // where that one does.
    live.owners_ = QOV_TRY(plan_ns::v1_preservation_owners(*services.fs, live.git(), stored.root, stored.record,
                                                           operation::reads_side_by_side(*services.git, *services.fs)));
    return live;
}

Result<git::GitPreimageDigest> LiveOwners::image(const V1PreservationOwnerPlan& plan, std::string_view commit) const {
    return preserve::artifacts::v1_preservation_image(git(), stored_.record, plan, commit);
}

Result<std::vector<git::GitPreservationStashEvidence>> LiveOwners::stashes(const V1PreservationOwnerPlan& plan) const {
    return attached(git().preservation_stashes(plan.repository_path, stored_.record.merge_id), plan);
}

Result<preserve::checked_bundle::BundleObservation> LiveOwners::bundle_observation(const V1PreservationOwnerPlan& plan) {
    // One slot is kept, for the owner asked about last. Asking for A, then B, then A again
    // observes A twice. A failed observation leaves the slot as it was.
    if (bundle_ && bundle_->first == plan.owner) return bundle_->second;
    const auto observed = preserve::checked_bundle::v1_bundle_observation(*services_.fs, git(), stored_.root,
                                                                          stored_.record, owners_, plan.owner);
    if (!observed) return fail(plan_ns::attach_v1(observed.error(), plan));
    bundle_.emplace(plan.owner, *observed);
    return *observed;
}

// ------------------------------------------------------------------ observation

Result<ExactObservationFact> observe_pending(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                             const PendingPreservationActionV1& action,
                                             const VerifiedPreservationCursorPrefix& prefix) {
    // The last arm takes the reset without a test, and std::get throws if the action has a further
    // alternative.
    if (const auto* backup = std::get_if<Pending::BackupRef>(&action.value)) {
        return observe_backup(live, plan, action, *backup, prefix);
    }
    if (const auto* stash = std::get_if<Pending::Stash>(&action.value)) {
        return observe_stash(live, plan, action, *stash, prefix);
    }
    return observe_reset(live, plan, action, std::get<Pending::ResetAttachedRef>(action.value), prefix);
}

Result<ExactObservationFact> classify_phase(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                            git::GitStepObservation state, const PendingPreservationActionV1& action,
                                            const VerifiedPreservationCursorPrefix& prefix) {
    // A backup ref has no phases, and completion() would treat it as a reset, so it is turned away
    // before the state is looked at.
    if (std::holds_alternative<Pending::BackupRef>(action.value)) {
        return refuse(std::string("stash phase observer received another action"));
    }
    // Prior hands the same action back to be run, and Completed moves the journal on. Interrupted
    // does both: it builds the completion and keeps the action beside it.
    switch (state) {
        case GitStepObservation::Prior: return not_started(action, prefix);
        case GitStepObservation::Completed: return completion(live, plan, action, prefix);
        case GitStepObservation::Interrupted: {
            // The completion gets a prefix of its own: the fact keeps the one it was given for
            // the engine to execute the step again under, when this invocation did not run it.
            auto fresh = QOV_TRY(issue_prefix(live.stored(), plan, position_of(action)));
            auto done = QOV_TRY(completion(live, plan, action, fresh));
            return durability_fact(std::move(done), action, prefix);
        }
        case GitStepObservation::Neither: break;
    }
    // Neither becomes a fact and not an error, which leaves the engine with evidence it can bind
    // to the record.
    return ambiguous(live.stored(), prefix);
}

// False means that the repository was read and stands elsewhere, while an error means that it
// could not be read. Callers rely on the difference, since false may lead to a refusal that names
// the owner.
Result<bool> exact_attached_head(const git::GitRepository& git, const V1PreservationOwnerPlan& plan,
                                 std::string_view commit) {
    const auto& repo = plan.repository_path;
    // A repository in the middle of an operation of its own, such as a rebase, fails here even if
    // HEAD happens to show the right commit.
    if (QOV_TRY(attached(git.repository_state(repo), plan)) != git::GitRepositoryState::Clean) return false;
    const auto head = QOV_TRY(attached(git.head(repo), plan));
    if (head.detached || head.branch != plan.recorded_branch || head.oid != commit) return false;
    // The branch ref is read by its full name as well, so the answer rests on the ref itself and
    // not just on what HEAD resolved to.
    const auto branch = QOV_TRY(attached(git.read_ref(repo, "refs/heads/" + plan.recorded_branch), plan));
    return branch == commit;
}

Result<StashEvidence> stash_evidence(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                     const PendingPreservationActionV1& action) {
    const auto* stash = std::get_if<Pending::Stash>(&action.value);
    if (stash == nullptr) return refuse("stash evidence received another action");
    const auto stashes = QOV_TRY(live.stashes(plan));
    // Exactly one stash is accepted. With none there is nothing to record, and with two the object
    // id written to the record could be the wrong one.
    if (stashes.size() != 1) return owner_refusal(plan, "completed stash has missing or duplicate native evidence");
    const auto& made = stashes.front();
    // Compared again at the moment the evidence is built, since this object id is what later
    // phases and the record will refer to.
    if (made.message != stash->message || made.base_oid != stash->head_commit ||
        made.preimage.digest != stash->preimage_sha256) {
        return owner_refusal(plan, "completed stash does not match its persisted preimage");
    }
    const auto row = QOV_TRY(plan_ns::v1_owner_evidence(live.record(), plan.owner));
    PreservationEvidence evidence;
    // The evidence starts from the row already recorded for this owner, so the backup ref and the
    // markers are carried along with the new stash fields instead of being left out.
    if (row) {
        evidence.backup_ref = row->backup_ref;
        evidence.backup_commit = row->backup_commit;
        evidence.noop_commit = row->noop_commit;
        evidence.reset_commit = row->reset_commit;
    }
    // The stash id is derived from the merge id, while the object id is what Git reported. The
    // first is the same for each owner of a merge, the second tells their stashes apart.
    evidence.stash_id = journal::preservation_stash_id(live.record().merge_id);
    evidence.stash_object_id = made.stash_oid;
    auto object_id = QOV_TRY(oid(made.stash_oid));
    // The successor is taken from CreateStash whatever phase the action holds, so this function is
    // meant for that phase. A journalled publication hand-off selects the longer root sequence.
    const auto next = QOV_TRY(next_stash(SP::CreateStash, stash->root_publication_handoff.has_value()));
    return StashEvidence{std::move(evidence), std::move(object_id), next};
}

// Text from Git becomes a typed id here, and a value that the type does not accept ends the
// observation with an error.
Result<GitObjectIdV1> oid(std::string_view hex) { return GitObjectIdV1::from_observed(hex); }

// ------------------------------------------------------------------ completions

Result<ExactObservationFact> backup_done(const StoredV1Record& stored, const V1PreservationOwnerPlan& plan,
                                         const PendingPreservationActionV1& action,
                                         const VerifiedPreservationCursorPrefix& prefix) {
    const auto* backup = std::get_if<Pending::BackupRef>(&action.value);
    if (backup == nullptr) return refuse("backup completion received another action");
    const auto row = QOV_TRY(plan_ns::v1_owner_evidence(stored.record, plan.owner));
    PreservationEvidence evidence;
    evidence.backup_ref = backup->name;
    evidence.backup_commit = backup->target_commit;
    // The two markers of an earlier row are kept. The stash fields are left unset, since a backup
    // completion has no stash to report.
    if (row) {
        evidence.noop_commit = row->noop_commit;
        evidence.reset_commit = row->reset_commit;
    }
    // No successor action is given: one ref is the whole of a backup action, so the pending entry
    // is cleared with this step.
    return issue_step<authority::VerifiedBackupRef>(stored, plan, "finish_backup_ref", Position{Position::BackupRef{}},
                                                    std::nullopt, std::move(evidence), prefix);
}

Result<ExactObservationFact> stash_completion(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                              const PendingPreservationActionV1& action,
                                              const VerifiedPreservationCursorPrefix& prefix) {
    const auto* stash = std::get_if<Pending::Stash>(&action.value);
    if (stash == nullptr) return refuse("stash completion received another action");
    const auto& stored = live.stored();
    const Position at{Position::Stash{stash->phase}};
    // CreateStash is the one phase that brings new evidence, because the stash object does not
    // exist before it. The phases after it move the journal forward and carry no evidence.
    if (stash->phase == SP::CreateStash) {
        auto made = QOV_TRY(stash_evidence(live, plan, action));
        auto next = QOV_TRY(with_stash_phase(action, made.next_phase, std::move(made.object_id)));
        // with_stash_phase sets the phase and the object id but not the stash id, so the id is
        // filled in here. It has to be read before the evidence is moved into the token below.
        std::get<Pending::Stash>(next.value).stash_id = made.evidence.stash_id;
        return issue_step<authority::VerifiedStashPhase>(stored, plan, "advance_stash", at, std::move(next),
                                                         std::move(made.evidence), prefix);
    }
    // The evidence was recorded when the stash was made, so finishing clears the pending action
    // and adds nothing.
    if (stash->phase == SP::Complete) {
        return issue_step<authority::VerifiedStashCompletion>(stored, plan, "finish_stash", at, std::nullopt,
                                                              std::nullopt, prefix);
    }
    // For a root owner this walks one managed object at a time, and each phase is journalled
    // before the next is run, so a kill costs at most one step.
    const auto phase = QOV_TRY(next_stash(stash->phase, stash->root_publication_handoff.has_value()));
    auto next = QOV_TRY(with_stash_phase(action, phase, std::nullopt));
    return issue_step<authority::VerifiedStashPhase>(stored, plan, "advance_stash", at, std::move(next), std::nullopt,
                                                     prefix);
}

Result<ExactObservationFact> reset_completion(LiveOwners& live, const V1PreservationOwnerPlan& plan,
                                              const PendingPreservationActionV1& action,
                                              const VerifiedPreservationCursorPrefix& prefix) {
    const auto* reset = std::get_if<Pending::ResetAttachedRef>(&action.value);
    if (reset == nullptr) return refuse("reset completion received another action");
    const auto& stored = live.stored();
    const Position at{Position::ResetAttachedRef{reset->phase}};
    if (reset->phase == RP::Complete) {
        const auto row = QOV_TRY(plan_ns::v1_owner_evidence(stored.record, plan.owner));
        // The no-op marker is asked for when the owner has no row, or a row with neither a marker
        // nor a stash. An owner with just a backup ref gives true; an owner whose work was stashed
        // gives false.
        const bool set_noop = !row || (!row->noop_commit && !row->stash_id);
        auto evidence = QOV_TRY(marker_row(stored, plan, set_noop, true));
        return issue_step<authority::VerifiedRefResetCompletion>(stored, plan, "finish_reset_attached_ref", at,
                                                                 std::nullopt, std::move(evidence), prefix);
    }
    // The successor comes from the journal's own table. ResetRef leads into the restore phases
    // when a publication hand-off is journalled, and a phase without a successor is refused.
    const auto following = journal::next_reset_phase(reset->phase, reset->root_publication_handoff.has_value());
    if (!following) return refuse("reset phase has no legal successor");
    auto next = QOV_TRY(with_reset_phase(action, *following));
    return issue_step<authority::VerifiedRefResetPhase>(stored, plan, "advance_reset_attached_ref", at,
                                                        std::move(next), std::nullopt, prefix);
}

// ------------------------------------------------------------------ the other arms

ExactObservationFact not_started(const PendingPreservationActionV1& action,
                                 const VerifiedPreservationCursorPrefix& prefix) {
    // The action is returned unchanged, so what the engine runs is the journalled step, under the
    // prefix that was verified for it.
    return ExactObservationFact{NotStartedObservation{NotStartedObservation::Preservation{action, prefix}}};
}

Result<ExactObservationFact> durability_fact(ExactObservationFact completion, const PendingPreservationActionV1& action,
                                             const VerifiedPreservationCursorPrefix& prefix) {
    auto* completed = std::get_if<CompletedObservation>(&completion.value);
    auto* step = completed ? std::get_if<PreservationStepFact>(&completed->value) : nullptr;
    // The fact pairs a finished step with the action that may be run again, so it needs a real
    // step of a stash or a reset. A prepared rollback entry is no step of this kind, and a backup
    // ref has no interrupted state.
    if (step == nullptr || std::holds_alternative<authority::PreparedRollbackEntry>(step->value) ||
        std::holds_alternative<Pending::BackupRef>(action.value)) {
        return refuse("preservation durability fact requires exact final-only pending structure");
    }
    return ExactObservationFact{PreservationObservation{std::move(*step), action, prefix}};
}

Result<ExactObservationFact> ambiguous(const StoredV1Record& stored, const VerifiedPreservationCursorPrefix& prefix) {
    // The origin bound here is the one that the recovery observation requires, so a record sent to
    // recovery by this fact can later be resumed in the same lane.
    auto evidence =
        QOV_TRY(authority::BoundAmbiguityEvidence::issue(AuthorityIssuer(stored), journal::RecoveryOriginStateV1::Preserving));
    return ExactObservationFact{ExactObservationFact::PreservationAmbiguous{std::move(evidence), prefix}};
}

// ------------------------------------------------------------------ phase tables

Result<PreservationStashPhaseV1> next_stash(PreservationStashPhaseV1 phase, bool root_phases) {
    // The table reports the end of the sequence as an empty result; here that is an error, because
    // a caller asks for a successor when it has one to journal.
    const auto next = journal::next_stash_phase(phase, root_phases);
    if (!next) return refuse("stash phase has no legal successor");
    return *next;
}

// The normalise phases bring each managed object into its clean form around the stash, and the
// restore phases bring it back to the handoff form. The merge id is used by CreateStash alone.
Result<git::GitRootPreservationStep> stash_step(PreservationStashPhaseV1 phase, std::string_view merge_id) {
    switch (phase) {
        case SP::NormalizeParent: return managed(handoff_form, clean_form, parent);
        case SP::NormalizeMarker: return managed(handoff_form, clean_form, marker);
        case SP::NormalizeLock: return managed(handoff_form, clean_form, lock);
        case SP::NormalizeIndex: return managed(handoff_form, clean_form, index);
        case SP::CreateStash:
            return git::GitRootPreservationStep{git::GitRootPreservationStep::CreateStash{std::string(merge_id)}};
        case SP::RestoreIndex: return managed(clean_form, handoff_form, index);
        case SP::RestoreLock: return managed(clean_form, handoff_form, lock);
        case SP::RestoreParent: return managed(clean_form, handoff_form, parent);
        case SP::RestoreMarker: return managed(clean_form, handoff_form, marker);
        case SP::WriteBundle:
        // Observer and executor both deal with these two phases before they ask for a Git step, so
        // arriving here means that the phase was routed wrongly.
        case SP::Complete: break;
    }
    return refuse("bundle phase has no root Git step");
}

std::optional<std::string> stash_guard(PreservationStashPhaseV1 phase, std::string_view preimage_sha256) {
    // This compares the declared order of the phases: those up to and including CreateStash carry
    // the digest. After that the work it describes is in the stash, so the checkout can no longer
    // match it. Reordering the enum or inserting a phase would change which steps are guarded.
    if (static_cast<int>(phase) <= static_cast<int>(SP::CreateStash)) return std::string(preimage_sha256);
    return std::nullopt;
}

// The restore phases start from the protected form, not the clean one that the prepare phases
// leave behind, because ResetRef stands between them. Copying the stash table here would describe
// the wrong starting state.
Result<git::GitRootPreservationStep> reset_step(PreservationRefResetPhaseV1 phase) {
    switch (phase) {
        case RP::PrepareParent: return managed(handoff_form, clean_form, parent);
        case RP::PrepareMarker: return managed(handoff_form, clean_form, marker);
        case RP::PrepareLock: return managed(handoff_form, clean_form, lock);
        case RP::PrepareIndex: return managed(handoff_form, clean_form, index);
        case RP::ResetRef: return git::GitRootPreservationStep{git::GitRootPreservationStep::ResetRef{}};
        case RP::RestoreIndex: return managed(protected_form, handoff_form, index);
        case RP::RestoreLock: return managed(protected_form, handoff_form, lock);
        case RP::RestoreParent: return managed(protected_form, handoff_form, parent);
        case RP::RestoreMarker: return managed(protected_form, handoff_form, marker);
        case RP::Complete: break;
    }
    return refuse("complete reset has no Git step");
}

Result<PendingPreservationActionV1> with_stash_phase(const PendingPreservationActionV1& action,
                                                     PreservationStashPhaseV1 phase,
                                                     std::optional<GitObjectIdV1> stash_object_id) {
    const auto* stash = std::get_if<Pending::Stash>(&action.value);
    if (stash == nullptr) return refuse("stash successor received another action");
    Pending::Stash next = *stash;
    next.phase = phase;
    // An absent id keeps the one already in the action instead of clearing it, so the id set after
    // CreateStash lasts through the restore and bundle phases.
    if (stash_object_id) next.stash_object_id = std::move(stash_object_id);
    return Pending{std::move(next)};
}

Result<PendingPreservationActionV1> with_reset_phase(const PendingPreservationActionV1& action,
                                                     PreservationRefResetPhaseV1 phase) {
    const auto* reset = std::get_if<Pending::ResetAttachedRef>(&action.value);
    if (reset == nullptr) return refuse("reset successor received another action");
    // The copy keeps the branch and both commits, and the phase alone changes. Each phase of a
    // reset is thus judged against the same pair of commits that was journalled at the start.
    Pending::ResetAttachedRef next = *reset;
    next.phase = phase;
    return Pending{std::move(next)};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
