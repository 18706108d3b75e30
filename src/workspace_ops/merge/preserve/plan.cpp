/*
 * Works out which repositories a merge must preserve and whether each still agrees with the
 * record. v1_preservation_owners first lists the owners from the record alone, then v1_owner_plan
 * compares each with its live HEAD and branch, and finally the backup ref and native stashes are
 * compared with the recorded evidence or the pending step. Planning and checking both read
 * evidence through v1_owner_evidence, so a recorded backup commit serves as rollback anchor in one
 * and as the required ref target in the other. Owners may be read one by one or side by side; the
 * refusal reported is chosen in the same order either way.
 */
#include "workspace_ops/merge/preserve/plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/preservation.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "operation/par_map.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

namespace qov_core::workspace_ops::merge::preserve::plan {

namespace {

namespace lifecycle = model::lifecycle;
namespace journal = model::v1::journal;
using model::common::MergeParticipantRecord;

constexpr std::string_view root_id = qov_core::model::root_member_id;
constexpr std::string_view root_path = qov_core::model::root_member_path;

// An owner's plan reads a few refs and Git state files, far less than a worktree: a spare thread
// takes on several before it outweighs starting one.
constexpr std::size_t owner_reads_per_thread = 6;

// Decides which selected targets become owners: v1_preservation_owners passes over a target in
// another state without a refusal. A new state that leaves a merge result must be added here, or
// its repository would get no plan.
bool has_merge_result(lifecycle::ParticipantState state) {
    using S = lifecycle::ParticipantState;
    return state == S::FastForwarded || state == S::Merged || state == S::Continued;
}

// Null when the record has no such participant; the lookup itself does not refuse, so each caller
// words its own error.
const MergeParticipantRecord* participant_of(const Record& record, std::string_view id) {
    return model::common::find_participant(record.participants, std::string(id));
}

// The journal's one step, when it is of kind `Step` and belongs to `owner`.
template <class Step>
const Step* pending_step_of(const Record& record, const Owner& owner) {
    // Null also covers a pending step of another kind or for another owner, so callers treat those
    // cases as no step at all. The pointer returned points into the record and must not outlive
    // it.
    if (!record.pending_preservation) return nullptr;
    const Step* step = std::get_if<Step>(&record.pending_preservation->value);
    return step != nullptr && step->owner == owner ? step : nullptr;
}

// Compares the numeric values of the phases, so it depends on their order in the enum: a phase
// inserted there changes the answer by its position. RestoreIndex itself does not count as before.
bool stash_phase_before_restore(journal::PreservationStashPhaseV1 phase) {
    return static_cast<int>(phase) < static_cast<int>(journal::PreservationStashPhaseV1::RestoreIndex);
}

// Takes the id and path separately because v1_owner_plan calls it while its plan is still being
// filled.
template <class T>
Result<T> attached(Result<T> result, std::string_view id, std::string_view member_path) {
    if (!result) return fail(attach_v1_parts(std::move(result).error(), id, member_path));
    return result;
}

// The backup ref must be exactly what the evidence or the pending step accounts for.
Result<void> validate_backup_ref(const git::GitRepository& git, const Record& record,
                                 const V1PreservationOwnerPlan& plan, const std::optional<Evidence>& row) {
    using Kind = git::GitDirectRefObservation::Kind;
    const git::GitDirectRefObservation ref =
        QOV_TRY(attached(git.observe_direct_ref(plan.repository_path, plan.backup_ref_name), plan.owner_id,
                         plan.member_path));
    const auto* step = pending_step_of<PendingPreservation::BackupRef>(record, plan.owner);
    // A pending step for a ref of another name explains nothing about this one, so it is dropped
    // and the strictest case below applies.
    if (step != nullptr && step->name != plan.backup_ref_name) step = nullptr;

    // Recorded evidence takes precedence over a pending step, and without either the ref must not
    // exist.
    bool accepted = false;
    if (row && row->backup_commit) {
        accepted = ref.kind == Kind::Direct && ref.target == *row->backup_commit;
    } else if (step != nullptr) {
        // A step may have stopped before or after its write, so both sides are accepted. With
        // target C, an absent ref or a direct ref to C passes, while a ref to D is refused.
        accepted = ref.kind == Kind::Absent || (ref.kind == Kind::Direct && ref.target == step->target_commit);
    } else {
        accepted = ref.kind == Kind::Absent;
    }
    if (accepted) return {};
    return fail(owner_error(plan.owner, plan.member_path,
                            "preservation backup ref is missing, foreign, or attached to the wrong commit"));
}

// The merge's native stashes in the owner's repository must be exactly what the evidence or the
// pending step accounts for.
Result<void> validate_stashes(const git::GitRepository& git, const Record& record, const V1PreservationOwnerPlan& plan,
                              const std::optional<Evidence>& row) {
    const std::vector<git::GitPreservationStashEvidence> stashes = QOV_TRY(
        attached(git.preservation_stashes(plan.repository_path, record.merge_id), plan.owner_id, plan.member_path));
    const auto* step = pending_step_of<PendingPreservation::Stash>(record, plan.owner);
    // Dereferences the pending action, so it may be called only where step is not null; each use
    // below tests that first.
    const auto matches_step = [&](const git::GitPreservationStashEvidence& stash) {
        return v1_stash_matches_action(stash, *record.pending_preservation);
    };

    bool accepted = false;
    // Once the evidence names a stash, exactly one must be listed, with that id. A stash step
    // still pending for the owner must describe the same stash too.
    if (row && row->stash_object_id) {
        accepted = stashes.size() == 1 && stashes.front().stash_oid == *row->stash_object_id &&
                   (step == nullptr || matches_step(stashes.front()));
    } else if (stashes.size() == 1) {
        // One stash without a recorded id is explained only by a CreateStash step: the stash was
        // made, but the evidence does not hold it yet.
        accepted = step != nullptr && step->phase == journal::PreservationStashPhaseV1::CreateStash &&
                   matches_step(stashes.front());
    } else if (stashes.empty()) {
        // No stash is fine when nothing is pending or the step has not reached RestoreIndex; from
        // that phase on the stash must exist. Two or more stashes match no branch and leave
        // accepted false.
        accepted = step == nullptr || stash_phase_before_restore(step->phase);
    }
    if (accepted) return {};
    return fail(owner_error(plan.owner, plan.member_path,
                            "native preservation stash is missing, duplicated, or has a foreign identity"));
}

// Looks the evidence up once for both checks, so they judge the same row. The ref goes first, so
// its refusal is the one reported when both would fail.
Result<void> validate_existing_evidence(const git::GitRepository& git, const Record& record,
                                        const V1PreservationOwnerPlan& plan) {
    const std::optional<Evidence> row = QOV_TRY(v1_owner_evidence(record, plan.owner));
    QOV_TRY(validate_backup_ref(git, record, plan, row));
    return validate_stashes(git, record, plan, row);
}

// The commit a selected target's preservation must keep: the root keeps the composition commit
// when the publication recorded one, since that commit is what the merge left on its branch.
std::optional<std::string> protected_commit_of(const Record& record, std::string_view target,
                                               const MergeParticipantRecord& participant) {
    // Applies to a root that is itself a selected participant; a root that is not one gets its
    // composition commit directly in v1_preservation_owners.
    if (target == root_id && record.publication && record.publication->composition_commit) {
        return record.publication->composition_commit;
    }
    // May be empty; v1_preservation_owners turns that into a refusal.
    return participant.resulting_commit;
}

}  // namespace

// The publication root and a participant with the root's id give the same text, so the id alone
// does not tell the two kinds of owner apart.
std::string owner_id(const Owner& owner) {
    if (const auto* participant = std::get_if<Owner::Participant>(&owner.value)) return participant->member_id;
    return std::string(root_id);
}

// For the root's id the path passed in is ignored in favour of the fixed root path, so root errors
// read the same from each caller.
ModelError owner_error(const Owner& owner, std::string_view member_path, std::string message) {
    const std::string id = owner_id(owner);
    return ModelError(ErrorCode::PreservationEvidenceMismatch, std::move(message))
        .with_member(id, id == root_id ? root_path : member_path);
}

// The member named first wins: an error that already carries one comes from closer to the cause
// and is not relabelled.
ModelError attach_v1_parts(ModelError error, std::string_view id, std::string_view member_path) {
    if (error.member_id) return error;
    return std::move(error).with_member(id, member_path);
}

ModelError attach_v1(ModelError error, const V1PreservationOwnerPlan& plan) {
    return attach_v1_parts(std::move(error), plan.owner_id, plan.member_path);
}

// Matches by kind as well as by id. A PublicationRoot owner does not find the plan of a
// participant that has the root's id, although owner_id gives the same text for both.
std::optional<std::size_t> find_owner_plan(std::span<const V1PreservationOwnerPlan> plans, const Owner& owner) {
    const auto found = std::ranges::find_if(plans, [&](const V1PreservationOwnerPlan& plan) {
        if (std::holds_alternative<Owner::PublicationRoot>(owner.value)) {
            return std::holds_alternative<Owner::PublicationRoot>(plan.owner.value);
        }
        const auto* participant = std::get_if<Owner::Participant>(&plan.owner.value);
        return participant != nullptr && participant->member_id == std::get<Owner::Participant>(owner.value).member_id;
    });
    if (found == plans.end()) return std::nullopt;
    return static_cast<std::size_t>(found - plans.begin());
}

// Root evidence lives in the publication and participant evidence in the participant's row, so a
// missing container is an error, while an empty list means only that nothing has been recorded
// yet.
Result<std::optional<Evidence>> v1_owner_evidence(const Record& record, const Owner& owner) {
    const std::vector<Evidence>* rows = nullptr;
    if (std::holds_alternative<Owner::PublicationRoot>(owner.value)) {
        if (!record.publication) return fail(owner_error(owner, root_path, "publication progress is missing"));
        rows = &record.publication->root_preservation;
    } else {
        const std::string& id = std::get<Owner::Participant>(owner.value).member_id;
        const MergeParticipantRecord* participant = participant_of(record, id);
        // With its participant gone the owner has no recorded path left to name.
        if (participant == nullptr) return fail(owner_error(owner, "", "preservation participant is missing"));
        rows = &participant->preservation;
    }
    if (rows->empty()) return std::optional<Evidence>();
    // There is no rule for choosing between several rows, so more than one is refused instead of
    // taking the first.
    if (rows->size() > 1) {
        // The participant can be dereferenced here without a test, since a missing one was refused
        // above.
        const std::string_view member_path = std::holds_alternative<Owner::PublicationRoot>(owner.value)
                                                 ? root_path
                                                 : std::string_view(participant_of(record, owner_id(owner))->path);
        return fail(owner_error(owner, member_path, "preservation owner has multiple evidence rows"));
    }
    return std::optional<Evidence>(rows->front());
}

// Tells whether a live stash is the one the pending action describes; an action of another kind
// matches none.
bool v1_stash_matches_action(const git::GitPreservationStashEvidence& stash, const PendingPreservation& action) {
    const auto* step = std::get_if<PendingPreservation::Stash>(&action.value);
    if (step == nullptr) return false;
    // The object id is compared only when the step has recorded it. Until then the message, base
    // commit and preimage digest must identify the stash, which lets a stash made just before an
    // interruption be recognised.
    if (step->stash_object_id && stash.stash_oid != step->stash_object_id->digest_hex) return false;
    return stash.message == step->message && stash.base_oid == step->head_commit &&
           stash.preimage.digest == step->preimage_sha256;
}

// Builds the plan from live Git state and refuses at the first disagreement with the record. The
// checks build on each other: the path comes first, then the integration state, then HEAD and its
// branch, and only then the commits.
Result<V1PreservationOwnerPlan> v1_owner_plan(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                              const std::filesystem::path& root, const Record& record,
                                              const Owner& owner, std::string_view member_path,
                                              std::string_view recorded_branch, std::string_view protected_commit) {
    V1PreservationOwnerPlan plan;
    plan.owner_id = owner_id(owner);
    plan.member_path = std::string(member_path);
    plan.recorded_branch = std::string(recorded_branch);
    plan.protected_commit = std::string(protected_commit);
    plan.owner = owner;
    const auto refuse = [&](std::string message) { return fail(owner_error(owner, member_path, std::move(message))); };

    // Goes by id, so a participant with the root's id also gets the workspace root as its
    // repository, without the participant path validation.
    if (plan.owner_id == root_id) {
        plan.repository_path = root;
    } else {
        const MergeParticipantRecord* participant = participant_of(record, plan.owner_id);
        if (participant == nullptr) return refuse("preservation participant disappeared");
        plan.repository_path = QOV_TRY(status::validated_participant_path(fs, root, plan.owner_id, *participant));
    }
    const std::filesystem::path& repo = plan.repository_path;

    // Asked before HEAD is read, so an unfinished native integration is reported as such and not
    // as a wrong branch or commit.
    const git::GitRepositoryState state =
        QOV_TRY(attached(git.repository_state(repo), plan.owner_id, plan.member_path));
    if (state != git::GitRepositoryState::Clean) {
        return refuse("preservation requires a clean native Git integration state");
    }
    // HEAD and the branch it stands on, read in one look: nothing writes between the two.
    const git::GitAttachedHead attachment =
        QOV_TRY(attached(git.attached_head(repo, plan.recorded_branch), plan.owner_id, plan.member_path));
    const git::GitHeadState& head = attachment.head;
    if (!head.oid) return refuse("preservation owner has no attached commit");
    if (head.detached || head.branch != plan.recorded_branch) {
        return refuse("preservation owner is not attached to its recorded branch");
    }
    if (attachment.branch_target != head.oid) return refuse("preservation branch does not point to live HEAD");
    plan.head_commit = *head.oid;

    const std::optional<Evidence> row = QOV_TRY(v1_owner_evidence(record, owner));
    // Before a backup commit is recorded the anchor is the live HEAD. Afterwards it stays at the
    // recorded commit, even when HEAD has moved back to the protected commit.
    plan.rollback_anchor = row && row->backup_commit ? *row->backup_commit : plan.head_commit;
    // Can refuse only once a backup commit is recorded, as the anchor otherwise equals HEAD. With
    // protected commit P and backup B, HEAD at P or B passes and HEAD at another commit is
    // refused.
    if (plan.head_commit != plan.protected_commit && plan.head_commit != plan.rollback_anchor) {
        return refuse("preservation owner is neither at its protected commit nor its rollback anchor");
    }
    // Commits made after the merge are allowed, but only on top of its result. In a history P, A,
    // B with P protected, anchor B passes because P is its ancestor; an anchor from before P or on
    // another line is refused. Equal commits need no question to Git.
    if (plan.protected_commit != plan.rollback_anchor) {
        const bool below = QOV_TRY(attached(git.is_ancestor(repo, plan.protected_commit, plan.rollback_anchor),
                                            plan.owner_id, plan.member_path));
        if (!below) return refuse("preservation owner was rewound or diverged from its immutable anchor");
    }

    // Only an owner standing for the root receives the hand-off. Its presence in the plan is what
    // makes the artifacts module build a root description instead of taking a plain image.
    if (owner.stands_for_root() && record.preservation_publication_handoff) {
        plan.root_publication_handoff = record.preservation_publication_handoff->candidate_part();
    }
    // Derived from the merge id and the owner, not stored with the evidence, so each new plan
    // looks for the same ref.
    plan.backup_ref_name = journal::backup_ref_name(record.merge_id, owner);
    return plan;
}

// Chooses the reading mode from what the backend and file system support; the other overload lets
// the caller choose.
Result<std::vector<V1PreservationOwnerPlan>> v1_preservation_owners(const filesystem::FileSystem& fs,
                                                                    const git::GitRepository& git,
                                                                    const std::filesystem::path& root,
                                                                    const Record& record) {
    return v1_preservation_owners(fs, git, root, record, operation::reads_side_by_side(git, fs));
}

// Returns plans in the order of the selected targets, with a publication root that is not a
// participant last. Any refusal discards the whole list, so a caller never gets a partial set.
Result<std::vector<V1PreservationOwnerPlan>> v1_preservation_owners(const filesystem::FileSystem& fs,
                                                                    const git::GitRepository& git,
                                                                    const std::filesystem::path& root,
                                                                    const Record& record, bool side_by_side) {
    // What the record alone says of each owner, in owner order, up to the first owner the record
    // cannot name, whose refusal comes after those of the owners planned before it.
    struct Asked {
        Owner owner;
        std::string member_path;
        std::string branch;
        std::string protected_commit;
    };
    std::vector<Asked> asked;
    std::optional<ModelError> unnamed;
    for (const std::string& target : record.selected_targets) {
        const MergeParticipantRecord* participant = participant_of(record, target);
        if (participant == nullptr) {
            // Kept instead of returned at once, because an owner listed earlier may have a refusal
            // of its own that must be reported first.
            unnamed = ModelError(ErrorCode::MergeRecordUnreadable,
                                 fmt::format("merge record is missing participant '{}'", target));
            break;
        }
        // A target without a merge result has nothing to protect and takes no place in the list.
        if (!has_merge_result(participant->state)) continue;
        const Owner owner = Owner::participant(target);
        const std::optional<std::string> protected_commit = protected_commit_of(record, target, *participant);
        if (!protected_commit) {
            unnamed = owner_error(owner, participant->path, "owner has no merge result");
            break;
        }
        asked.push_back({owner, participant->path, participant->target_branch, *protected_commit});
    }
    // A participant row for the root rules out a second owner for the same repository. The root is
    // then handled by the loop above, where protected_commit_of already prefers the composition
    // commit.
    const bool root_participates = participant_of(record, root_id) != nullptr;
    // Skipped once a refusal is held: the list ended at that owner, and a later root error must
    // not replace it.
    if (!unnamed && record.publication && record.publication->composition_commit && !root_participates) {
        const Owner owner = Owner::publication_root();
        if (!record.publication->candidate) {
            unnamed = owner_error(owner, root_path, "root composition evidence has no publication candidate");
        } else {
            asked.push_back({owner, std::string(root_path), record.publication->candidate->root_branch,
                             *record.publication->composition_commit});
        }
    }

    // Derived again at every observation, an owner's plan asks its repository many questions:
    // they share one open repository, and nothing here writes.
    const auto plan_of = [&](const Asked& owner) {
        const git::RepositoryReuse reuse;
        return v1_owner_plan(fs, git, root, record, owner.owner, owner.member_path, owner.branch,
                             owner.protected_commit);
    };
    const auto validated = [&](const V1PreservationOwnerPlan& plan) {
        const git::RepositoryReuse reuse;
        return validate_existing_evidence(git, record, plan);
    };
    std::vector<V1PreservationOwnerPlan> plans;
    plans.reserve(asked.size());
    // Two passes on purpose: all owners are planned before any evidence is checked, so a planning
    // refusal of the last owner comes before an evidence refusal of the first.
    if (!side_by_side) {
        for (const Asked& owner : asked) plans.push_back(QOV_TRY(plan_of(owner)));
        if (unnamed) return fail(std::move(*unnamed));
        for (const V1PreservationOwnerPlan& plan : plans) QOV_TRY(validated(plan));
        return plans;
    }
    // Each owner is its own repository, read only: the owners are planned and their evidence
    // checked side by side, and the answers are taken as the one-by-one order meets them (every
    // plan, then the record's refusal, then every owner's evidence).
    std::vector<std::optional<Result<V1PreservationOwnerPlan>>> planned(asked.size());
    // One slot per owner, in the order of asked. Each index is written by a single run, so the
    // runs need no lock, and the results keep their order whichever finishes first.
    std::vector<std::optional<Result<void>>> checked(asked.size());
    operation::side_by_side_runs(asked.size(), owner_reads_per_thread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // The owner's plan and its evidence borrow its repository once between them.
            const git::RepositoryReuse reuse;
            planned[i].emplace(plan_of(asked[i]));
            // Evidence can be checked only against a finished plan, so after a failed one the slot
            // stays empty.
            if (*planned[i]) checked[i].emplace(validated(**planned[i]));
        }
    });
    // Must come before the loop over checked: it returns at the first failed plan, so when that
    // loop runs each slot is filled. If the plan of owner 2 fails and so does the evidence of
    // owner 0, the refusal of owner 2 is returned, as in the one-by-one walk.
    for (auto& plan : planned) plans.push_back(QOV_TRY(std::move(*plan)));
    if (unnamed) return fail(std::move(*unnamed));
    for (auto& check : checked) QOV_TRY(std::move(*check));
    return plans;
}

}  // namespace qov_core::workspace_ops::merge::preserve::plan
