/*
 * Decides whether a version 1 merge record is consistent with itself and hands back the wrapped
 * record only if it is. Control enters through validate_v1_record, which runs the checks in a
 * fixed order and stops at the first refusal. The pending actions are tested against a small
 * matrix, the participant rows first each alone and then together against the operation state.
 * Field, acceptance, publication and journal rules are called from sibling namespaces. No state is
 * kept between calls; what the checks share is the record, which they read by const reference.
 */
#include "workspace_ops/merge/v1_validate/record.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "model/text.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/v1_validate/acceptance.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_ops/merge/v1_validate/journal.hpp"
#include "workspace_ops/merge/v1_validate/publication.hpp"

namespace qov_core::workspace_ops::merge::v1_validate {

namespace {

using Record = MergeOperationRecordV1;
using merge::model::common::MergeParticipantRecord;
using merge::model::common::PendingMergeAction;
using Kind = merge::model::common::PendingMergeActionKind;
using Expected = merge::model::common::PendingMergeExpectedResult;
using lifecycle::MergeExecutionMode;
using lifecycle::OperationState;
using lifecycle::ParticipantState;
using qov_core::model::ModelError;

// ------------------------------------------------------------------ pending actions

Result<void> action_invalid(const Record& record, std::string_view key, std::string_view detail) {
    // Pending-action refusals share this code, so the detail text is what tells a caller which
    // test failed.
    return fail(ErrorCode::MergeRecordUnreadable,
                fmt::format("merge record '{}' participant '{}' action is invalid: {}", record.merge_id, key, detail));
}

// One row of the frozen-action matrix: what an action of `kind` promising `result` needs.
struct ActionRule {
    // Kind and result together are the lookup key of a row; the remaining fields are the
    // conditions tested once the row is found.
    Kind kind;
    Expected result;
    // Must equal the presence of a commit specification: a missing one and a superfluous one are
    // both refused.
    bool commit_spec;
    bool needs_conflicted;  // else the participant is planned, failed or unattempted
    // Empty when the mode does not matter: an empty optional never equals an actual mode, so the
    // test in fits_matrix then passes.
    std::optional<MergeExecutionMode> forbidden_mode;
};

// A key pair appears once, which lets fits_matrix stop at the first match. A pair that is absent
// is refused: FastForward promising Commit has no row. TrueMerge has two rows because only a merge
// that promises a commit carries a commit specification. When adding a row, keep the pair unique
// and raise the array size.
constexpr std::array<ActionRule, 5> action_matrix{{
    {Kind::VerifyUpToDate, Expected::Unchanged, false, false, std::nullopt},
    {Kind::FastForward, Expected::FastForward, false, false, MergeExecutionMode::NoFf},
    {Kind::TrueMerge, Expected::ExpectedConflict, false, false, MergeExecutionMode::FfOnly},
    {Kind::TrueMerge, Expected::Commit, true, false, MergeExecutionMode::FfOnly},
    {Kind::ResolveConflict, Expected::Commit, true, true, MergeExecutionMode::FfOnly},
}};

// Finds the row for the action's kind and promised result, then demands its three conditions
// together. For example, FastForward promising FastForward on a Planned participant passes without
// a commit specification, but the same action fails in NoFf mode, and also if the participant is
// Conflicted.
bool fits_matrix(const Record& record, const PendingMergeAction& action, ParticipantState state) {
    // An action without a promised result has no key to look up; this test also guards the
    // dereference in the loop.
    if (!action.expected_result) return false;
    for (const ActionRule& rule : action_matrix) {
        if (rule.kind != action.kind || rule.result != *action.expected_result) continue;
        const bool state_fits = rule.needs_conflicted ? state == ParticipantState::Conflicted
                                                      : state == ParticipantState::Planned ||
                                                            state == ParticipantState::Failed ||
                                                            state == ParticipantState::Unattempted;
        return rule.commit_spec == action.commit_spec.has_value() && state_fits && rule.forbidden_mode != record.mode;
    }
    return false;
}

// ------------------------------------------------------------------ lifecycle

bool no_conflict_lists(const MergeParticipantRecord& p) { return p.conflict_paths.empty() && p.conflict_snapshot.empty(); }

// Judges one row without looking at the others or at the operation state. The switch has no
// default, so a new participant state needs its own case or it falls through to the refusal at the
// end.
bool row_fits_own_state(const MergeParticipantRecord& p) {
    const bool clean = !p.expected_merge_head && no_conflict_lists(p);
    switch (p.state) {
        case ParticipantState::Planned:
        case ParticipantState::Unattempted: return !p.resulting_commit && clean && !p.error;
        // An up-to-date participant did not move: its result is the commit it started from.
        case ParticipantState::UpToDate: return p.resulting_commit == p.before_commit && clean && !p.error;
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued:
        case ParticipantState::RolledBack:
            // A rolled-back row still names the commit the merge had produced, so it obeys the
            // same rule as a merged one: a result that differs from the starting commit.
            return p.resulting_commit && *p.resulting_commit != p.before_commit && clean && !p.error;
        // Conflict lists and an error are left open here. The error matters later: states_fit
        // refuses it while awaiting resolution and accepts it as a reason to be halted.
        case ParticipantState::Conflicted: return !p.resulting_commit && p.expected_merge_head == p.source_commit;
        case ParticipantState::Failed: return !p.resulting_commit && clean && p.error;
        case ParticipantState::Aborted:
            // An aborted row may have no result or one equal to its starting commit. With
            // before_commit A, a result of A passes and a result of B is refused.
            if (p.resulting_commit && *p.resulting_commit != p.before_commit) return false;
            // With a merge head still recorded, the conflict lists may stay filled; without one,
            // they must be empty.
            if (p.expected_merge_head) return *p.expected_merge_head == p.source_commit;
            return no_conflict_lists(p);
    }
    return false;
}

// Both helpers test the rows and ignore their keys. With no participants any_of is false and
// all_of is true, so AwaitingResolution and Halted, which need a witness row, cannot hold for an
// empty record.
template <class Test>
bool any_of(const Record& record, Test test) {
    return std::any_of(record.participants.begin(), record.participants.end(),
                       [&](const auto& entry) { return test(entry.second); });
}
template <class Test>
bool all_of(const Record& record, Test test) {
    return std::all_of(record.participants.begin(), record.participants.end(),
                       [&](const auto& entry) { return test(entry.second); });
}

bool is(const MergeParticipantRecord& p, std::initializer_list<ParticipantState> states) {
    return std::find(states.begin(), states.end(), p.state) != states.end();
}

// Takes the effective state, which for a record in recovery is the state it came from, not
// RecoveryRequired itself.
bool states_fit(const Record& record, OperationState effective) {
    using S = ParticipantState;
    switch (effective) {
        case OperationState::Executing:
        case OperationState::Preserving:
            return !any_of(record, [](const auto& p) { return is(p, {S::Aborted, S::RolledBack}); });
        case OperationState::AwaitingResolution:
            // One open conflict is required, and the other rows must have finished their
            // integration: a Planned, Failed or Unattempted row beside the conflict is refused.
            return any_of(record, [](const auto& p) { return p.state == S::Conflicted; }) &&
                   all_of(record, [](const auto& p) {
                       return !p.error && is(p, {S::UpToDate, S::FastForwarded, S::Merged, S::Conflicted, S::Continued});
                   });
        case OperationState::Halted:
            // Needs a cause for the halt: a failed row, or a conflicted one carrying an error.
            // Rows not reached must be Unattempted, since Planned is refused here.
            return any_of(record, [](const auto& p) { return p.state == S::Failed || (p.state == S::Conflicted && p.error); }) &&
                   !any_of(record, [](const auto& p) { return is(p, {S::Planned, S::Aborted, S::RolledBack}); });
        case OperationState::Finalizing:
        case OperationState::Completed:
            return all_of(record, [](const auto& p) { return lifecycle::acceptance_ready(p.state); });
        // Any mix of rows passes, because some may be rolled back while others still hold their
        // merge result; the journal rules that run last look at the rollback itself.
        case OperationState::RollingBack: return true;
        case OperationState::Aborted: return all_of(record, [](const auto& p) { return is(p, {S::Aborted, S::RolledBack}); });
        // The caller has already replaced this state by the recovery origin, so arriving here
        // means no usable origin state was found.
        case OperationState::RecoveryRequired: return false;
    }
    return false;
}

// Keeps participant actions, rollback and preservation mutually exclusive. An action may be
// pending only while executing or halted. Preserving and RollingBack each tolerate their own
// pending entry but do not require it; the other states, with no action pending, must have neither
// entry.
bool pending_work_fits(const Record& record, OperationState effective) {
    const auto holders = std::count_if(record.participants.begin(), record.participants.end(),
                                       [](const auto& entry) { return entry.second.pending_action.has_value(); });
    if (holders > 1) return false;
    if (holders == 1) {
        return (effective == OperationState::Executing || effective == OperationState::Halted) &&
               !record.pending_rollback && !record.pending_preservation;
    }
    if (effective == OperationState::Preserving) return !record.pending_rollback;
    if (effective == OperationState::RollingBack) return !record.pending_preservation;
    return !record.pending_rollback && !record.pending_preservation;
}

// Chooses the code by the recorded state, not the effective one: a record in recovery whose origin
// is Halted reports RecoveryEvidenceMismatch, not MergeRecordUnreadable.
Result<void> lifecycle_error(const Record& record) {
    switch (record.state) {
        case OperationState::Completed:
            return fail(ErrorCode::TerminalEvidenceMismatch,
                        fmt::format("merge record '{}' is invalid: completed record retains an unfinished participant "
                                    "or action",
                                    record.merge_id));
        case OperationState::Aborted:
            return fail(ErrorCode::TerminalRollbackMismatch,
                        fmt::format("merge record '{}' is invalid: aborted record retains an unfinished participant "
                                    "or action",
                                    record.merge_id));
        case OperationState::RecoveryRequired:
            return fail(ErrorCode::RecoveryEvidenceMismatch,
                        fmt::format("merge record '{}' is invalid: recovery origin does not match participant or "
                                    "action state",
                                    record.merge_id));
        default:
            return fail(ErrorCode::MergeRecordUnreadable,
                        fmt::format("merge record '{}' is invalid: operation state does not match participant or "
                                    "action state",
                                    record.merge_id));
    }
}

Result<void> validate_acceptance_presence(const Record& record) {
    if (record.accepted_workspace &&
        (record.state == OperationState::Executing || record.state == OperationState::AwaitingResolution ||
         record.state == OperationState::Halted))
        return fail(common::finding(record, ErrorCode::UnexpectedAcceptanceEvidence, "has unexpected acceptance evidence",
                                    "accepted workspace is present before complete participant validation"));
    // Holds in every state: publication evidence has nothing to refer to without an accepted
    // workspace.
    if (!record.accepted_workspace && record.publication)
        return fail(common::finding(record, ErrorCode::UnexpectedAcceptanceEvidence, "has unexpected acceptance evidence",
                                    "publication evidence exists without accepted workspace"));
    return {};
}

}  // namespace

bool action::valid_signature(const merge::model::common::PendingGitSignature& signature) {
    const auto single_line = [](std::string_view text) {
        // The explicit length 3 is needed: built from the bare literal, the view would end at its
        // leading NUL and the search would find nothing.
        return !qov_core::model::is_blank(text) && text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
    };
    return single_line(signature.name) && single_line(signature.email) && signature.timezone_offset_minutes >= -1440 &&
           signature.timezone_offset_minutes <= 1440;
}

namespace {

// Walks the rows in map order and returns the first refusal. Rows that common::row_accepted_before
// recognises are skipped along with rows that have no pending action.
Result<void> validate_actions(const Record& record, const Record* accepted) {
    for (const auto& [key, participant] : record.participants) {
        if (!participant.pending_action || common::row_accepted_before(accepted, record, key, participant)) continue;
        const PendingMergeAction& action = *participant.pending_action;
        if (!v1::decode_for_participant(action, participant))
            return action_invalid(record, key, "pending integration intent does not equal the frozen participant");
        if (!fits_matrix(record, action, participant.state))
            return action_invalid(record, key, "pending action violates the frozen mode, result, commit-spec, or state matrix");
        // The matrix has already settled whether a specification must exist, so an absent one is
        // legitimate here and only the form of a present one is tested.
        if (action.commit_spec &&
            (!common::is_object_id(action.commit_spec->tree_oid) || !action::valid_signature(action.commit_spec->author) ||
             !action::valid_signature(action.commit_spec->committer)))
            return action_invalid(record, key, "pending commit specification is not canonical");
    }
    return {};
}

}  // namespace

// Passes no earlier record, so there is no accepted row to compare with.
Result<void> validate_v1_actions(const Record& record) { return validate_actions(record, nullptr); }

// Rows are judged first, so states_fit can rely on each row being coherent. Unlike the action
// check, this takes no earlier record and examines every row on each call.
Result<void> validate_v1_lifecycle(const Record& record) {
    if (!all_of(record, row_fits_own_state)) return lifecycle_error(record);
    OperationState effective = record.state;
    if (record.state == OperationState::RecoveryRequired) {
        // Must precede the dereference below. A recovery record without its context cannot name an
        // origin and is refused.
        if (!record.recovery_context) return lifecycle_error(record);
        effective = v1::journal::operation_state_of(record.recovery_context->origin_state);
    }
    if (!states_fit(record, effective) || !pending_work_fits(record, effective)) return lifecycle_error(record);
    return {};
}

Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record) {
    return validate_v1_record(std::move(record), nullptr);
}

// Takes the record by value, so a refusal never leaves the caller with a half-validated wrapper.
Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record, const ValidatedV1Record* accepted) {
    const Record* before = accepted != nullptr ? &accepted->record() : nullptr;
    QOV_TRY(common::validate_common_v1_record(record, before));
    QOV_TRY(validate_actions(record, before));
    QOV_TRY(validate_v1_lifecycle(record));
    // Runs before the accepted workspace is examined, so evidence that came too early is reported
    // as unexpected and not as a mismatch in its content.
    QOV_TRY(validate_acceptance_presence(record));
    if (record.accepted_workspace) QOV_TRY(acceptance::validate_accepted_workspace(record));
    QOV_TRY(publication::validate_v1_publication(record));
    QOV_TRY(journal::validate_v1_journal(record));
    // The move comes last because every check above reads the record. The constructor is private,
    // and this overload is the friend that may call it.
    return ValidatedV1Record(std::move(record));
}

}  // namespace qov_core::workspace_ops::merge::v1_validate
