#pragma once

// The rollback of one participant of an aborted merge: the exact before/after look at its two
// physical actions (abort the expected native conflict; move the integrated branch back), their
// execution, the check that an untouched participant is still untouched, and the exactness of a
// participant already rolled back. Each compares the live repository with what the participant's
// row records and trusts no earlier look. Refusals carry MergeRecoveryRequired and name the
// participant.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/merge_support_records.hpp"
#include "git/checkout_proof.hpp"
#include "model/error.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/rollback/step_observation.hpp"

namespace qov_core::workspace_ops::merge::rollback {

using Services = operation::OperationServices;
using Record = model::v1::MergeOperationRecordV1;
using Participant = model::common::MergeParticipantRecord;
using ParticipantRollbackKind = model::v1::journal::ParticipantRollbackKindV1;

// Before when the participant stands exactly where the action starts (at the result commit, or
// in the expected native conflict), After when it stands exactly at its before commit, Ambiguous
// otherwise, also when it is both. Under `Witnessed` the checkout at the result commit may be
// proved by a witness that a full comparison of this invocation left (the rollback entry's check
// of every participant, or an earlier observation of this one); the before commit is always
// compared in full.
Result<StepObservation> observe_v1_participant_rollback(const Services& services, const std::filesystem::path& root,
                                                        const Record& record, std::string_view member_id,
                                                        const Participant& row, ParticipantRollbackKind action,
                                                        git::CheckoutProof proof = git::CheckoutProof::Full);

// Runs the action from an exact before state only: the checked branch move from the result
// commit back to the before commit, or the abort of exactly the expected native merge.
Result<void> execute_v1_participant_rollback(const Services& services, const std::filesystem::path& root,
                                             const Record& record, std::string_view member_id, const Participant& row,
                                             ParticipantRollbackKind action);

// A participant the merge never changed (planned, up to date, failed, unattempted) must still
// stand cleanly at its before commit.
Result<void> verify_v1_no_mutation_participant(const Services& services, const std::filesystem::path& root,
                                               const Record& record, std::string_view member_id,
                                               const Participant& row);

// An aborted or rolled-back participant still stands cleanly at its before commit, compared
// under the caller's overlay; a row in any other state is not. The comparison is full unless
// `proof` lets a witness of this invocation answer.
Result<bool> terminal_v1_participant_is_exact(const Services& services, const std::filesystem::path& root,
                                              std::string_view member_id, const Participant& row,
                                              const git::GitCheckoutOverlay& overlay,
                                              git::CheckoutProof proof = git::CheckoutProof::Full);

// No native operation in progress, HEAD attached to `branch` at `commit`, the branch ref at
// `commit`, and index and worktree equal to the commit's tree apart from `exclusions`.
Result<bool> clean_checkout(const Services& services, const std::filesystem::path& repository,
                            const std::string& branch, const std::string& commit,
                            const std::vector<std::string>& exclusions);

// The publication candidate's files for the root participant of a record with a candidate, in
// byte order without repeats (the publication-evidence rollback owns them); nothing otherwise.
Result<std::vector<std::string>> checkout_exclusions(const Record& record, std::string_view member_id);

// The live merge carries the expected merge head and exactly the recorded conflict paths, in
// their order.
bool exact_native_conflict(const std::string& expected_merge_head, const std::vector<std::string>& conflict_paths,
                           const std::optional<git::GitNativeMergeState>& live);

// MergeRecoveryRequired with `message`, naming the participant.
qov_core::model::ModelError member_error(std::string_view member_id, const Participant& row, std::string message);

// The error naming the participant, whatever member it named before.
qov_core::model::ModelError attach(qov_core::model::ModelError error, std::string_view member_id,
                                   std::string_view member_path);

}  // namespace qov_core::workspace_ops::merge::rollback
