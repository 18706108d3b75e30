/*
 * Checks the live repositories against a merge record before each finalization step and turns the
 * result into a fact bound to that record and request. observe_finalization dispatches on the
 * observation kind: participant completion verifies the outcomes, acceptance verifies them and
 * then builds the accepted workspace from the root's result commit or the recorded baseline, and
 * publication goes to the publication observer. A thread-local setting, held by WitnessedOutcomes
 * while one observation runs, decides whether a participant's full status read may be skipped. The
 * live checks and error builders further down are shared by these paths, and mismatches come back
 * as errors that name the member concerned.
 */
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "git/checkout_witness.hpp"
#include "git/repository_support.hpp"
#include "model/text.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization {

namespace {

using model::common::MergeParticipantRecord;
using model::common::OperationDrift;
using model::common::OperationDriftKind;
using model::lifecycle::MergeTargetKind;
using model::lifecycle::ParticipantState;
using model::v1::acceptance::AcceptedRootBaseV1;
using K = ObservationKindName;

constexpr std::string_view root_id = qov_core::model::root_member_id;
constexpr std::string_view root_path = qov_core::model::root_member_path;

// Repository and file reads know nothing of members, so a failure on the workspace root passes
// through here to be labelled with the root's id and path.
template <class T>
Result<T> at_root(Result<T> result) {
    if (!result) return fail(attach(std::move(result).error(), root_id, root_path));
    return result;
}

// Walks each chain from the root; a missing component ends that chain.
Result<void> verify_real_directory_chains(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          std::initializer_list<std::string_view> chains) {
    for (const auto chain : chains) {
        // Each chain starts again from the root and is checked one level at a time:
        // "qov.conf/markers" tests qov.conf, then qov.conf/markers. A plain file at either level
        // is drift, while an absent qov.conf is accepted and nothing below it is looked at.
        std::filesystem::path path = root;
        for (const auto& component : std::filesystem::path(chain)) {
            path /= component;
            const auto found = QOV_TRY(artifact::metadata_if_present(fs, path));
            if (!found) break;
            if (found->kind != filesystem::FsKind::Directory) {
                return fail(root_drift(fmt::format("QOV-owned path parent '{}' is not a real directory", path.string())));
            }
        }
    }
    return {};
}

// A successful state is not enough: a Merged participant that still has a pending action or a
// recorded error is not settled. A state not listed here counts as unsuccessful, so a new
// successful state has to be added by hand.
bool settled_successfully(const MergeParticipantRecord& participant) {
    switch (participant.state) {
        case ParticipantState::UpToDate:
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued: return !participant.pending_action && !participant.error;
        default: return false;
    }
}

// Either mark suffices, the reserved id or the target kind.
bool is_root(std::string_view id, const MergeParticipantRecord& participant) {
    return id == root_id || participant.target_kind == MergeTargetKind::Root;
}

// How the outcome checks this thread starts use witnesses: none without a value.
thread_local std::optional<git::CheckoutProof> outcome_witnesses;

// The live repository shows exactly the settled outcome.
Result<bool> outcome_in_full(const OperationServices& services, const std::filesystem::path& repository,
                             const MergeParticipantRecord& participant) {
    const auto& git = *services.git;
    // A repository in the middle of a native merge, rebase or the like is not live, whatever its
    // HEAD says.
    if (QOV_TRY(git.repository_state(repository)) != git::GitRepositoryState::Clean) return false;
    const auto head = QOV_TRY(git.head(repository));
    // The commit must be reached through the target branch: a detached HEAD at the very same
    // commit is a mismatch, and so is another branch pointing to it.
    if (head.detached || head.branch != participant.target_branch || head.oid != participant.resulting_commit) {
        return false;
    }
    const auto status = QOV_TRY(git.status(repository));
    // Untracked files count too, so one stray file makes the outcome not live.
    return status.staged == 0 && status.unstaged == 0 && status.untracked == 0 && status.conflicted == 0;
}

// A witness stands only for a checkout that is exactly its commit's tree with nothing untracked,
// whose status, attached to that branch at that commit, is always clean; and it is kept only
// while the full check that followed its setting found the outcome live.
Result<bool> outcome_is_live(const OperationServices& services, const std::filesystem::path& repository,
                             const MergeParticipantRecord& participant, std::optional<git::CheckoutProof> witnesses) {
    // Without a setting the check is always full and leaves the witness store alone, neither
    // using, renewing nor forgetting a witness.
    if (!witnesses) return outcome_in_full(services, repository, participant);
    const auto& branch = participant.target_branch;
    // The dereference relies on verify_outcome having refused a participant without a resulting
    // commit.
    const auto& commit = *participant.resulting_commit;
    // Under Full this shortcut is skipped but the witness is still renewed below, so a full pass
    // prepares the shortcut for a later Witnessed one.
    if (*witnesses == git::CheckoutProof::Witnessed &&
        git::finished_checkout_witnessed(services.git, *services.fs, repository, branch, commit)) {
        return true;
    }
    // Set before the full check reads anything, so that every change after its reading is seen.
    git::renew_finished_checkout_witness(services.git, *services.fs, repository, branch, commit);
    auto live = outcome_in_full(services, repository, participant);
    // A check that failed with an error proves as little as a mismatch, so both drop the witness
    // set just above.
    if (!live || !*live) git::forget_finished_checkout_witness(services.git, *services.fs, repository);
    return live;
}

// Tests the durable record first and opens the repository only when that is settled and names a
// commit. A false answer from the live check becomes drift here, while a read that failed keeps
// its own error.
Result<void> verify_outcome(const OperationServices& services, const StoredV1Record& stored, const std::string& id,
                            const MergeParticipantRecord& participant, std::optional<git::CheckoutProof> witnesses) {
    if (!settled_successfully(participant)) {
        return fail(member_drift(id, participant.path, "durable participant outcome is not successful and settled"));
    }
    if (!participant.resulting_commit) {
        return fail(member_drift(id, participant.path, "durable resulting commit is missing"));
    }
    // The reads run inside a lambda so that QOV_TRY leaves only the lambda, and a failure in any
    // of them gets the member's id and path in one place below.
    auto checked = [&]() -> Result<bool> {
        // Its state, HEAD and status from one opening, on whichever thread reads it.
        const git::RepositoryReuse reuse;
        const auto repository =
            QOV_TRY(status::validated_participant_path(*services.fs, stored.root, id, participant));
        return outcome_is_live(services, repository, participant, witnesses);
    }();
    if (!checked) return fail(attach(std::move(checked).error(), id, participant.path));
    if (!*checked) {
        return fail(member_drift(id, participant.path, "live repository no longer exactly matches the successful outcome"));
    }
    return {};
}

// Shared by the baseline and the accepted-root checks, both of which compare HEAD and files that a
// half-finished native operation could still be changing.
Result<void> refuse_native_operation(const git::GitRepository& git, const std::filesystem::path& root) {
    if (QOV_TRY(at_root(git.repository_state(root))) != git::GitRepositoryState::Clean) {
        return fail(root_drift("workspace root has a native operation in progress"));
    }
    return {};
}

// HEAD is where the operation baseline recorded it.
bool head_matches_baseline(const git::GitHeadState& head, const model::common::MergeBaseline& baseline) {
    // The two optional baseline fields encode three shapes of HEAD. Commit and branch together
    // mean attached at that commit, a commit alone means detached, and a branch alone means a
    // branch with no commit yet. With neither recorded there is nothing to match, and the answer
    // is false.
    if (baseline.root_head && baseline.root_branch) {
        return !head.detached && head.branch == baseline.root_branch && head.oid == baseline.root_head;
    }
    if (baseline.root_head) return head.detached && head.oid == baseline.root_head;
    if (baseline.root_branch) return !head.detached && head.branch == baseline.root_branch && !head.oid;
    return false;
}

// HEAD is at the accepted root base.
bool head_matches_base(const git::GitHeadState& head, const AcceptedRootBaseV1& base) {
    // The same three shapes as in the baseline comparison, but held as a variant, so exactly one
    // applies.
    if (const auto* attached = std::get_if<AcceptedRootBaseV1::BornAttached>(&base.value)) {
        return !head.detached && head.branch == attached->symbolic_branch && head.oid == attached->commit;
    }
    if (const auto* detached = std::get_if<AcceptedRootBaseV1::BornDetached>(&base.value)) {
        return head.detached && head.oid == detached->commit;
    }
    // std::get throws if the variant holds something else, so a fourth alternative needs its own
    // branch before this line.
    const auto& unborn = std::get<AcceptedRootBaseV1::UnbornAttached>(base.value);
    return !head.detached && head.branch == unborn.symbolic_branch && !head.oid;
}

// The last step of both acceptance routes: the block is wrapped in a token issued for this stored
// record, and a refusal to issue it is returned instead of a fact.
Result<ExactObservationFact> accepted(const StoredV1Record& stored, model::v1::acceptance::AcceptedWorkspaceV1 block) {
    auto token = QOV_TRY(PreparedAcceptedWorkspace::issue(AuthorityIssuer(stored), std::move(block)));
    return ExactObservationFact{CompletedObservation{std::move(token)}};
}

// With the root among the participants, the manifest and lock are read from its resulting commit
// and not from the working tree, so uncommitted edits cannot enter the accepted workspace.
Result<ExactObservationFact> selected_root_acceptance(const OperationServices& services, const StoredV1Record& stored,
                                                      const MergeParticipantRecord& root) {
    const auto& record = stored.record;
    if (!root.resulting_commit) return fail(acceptance_error(record, "selected root has no resulting commit"));
    const auto& commit = *root.resulting_commit;
    auto manifest = QOV_TRY(committed_text(*services.git, stored.root, commit, manifest_path));
    auto lock = QOV_TRY(committed_text(*services.git, stored.root, commit, lock_path));
    auto built = acceptance::v1::build_v1_acceptance(
        record, acceptance::v1::CommittedRootMetadata{commit, std::move(manifest), std::move(lock)});
    if (!built) {
        auto failure = std::move(built).error();
        // Invalid metadata inside the commit may have to be recorded as drift, so it takes a
        // separate route; other build failures are returned directly.
        if (failure.metadata_drift) return root_metadata_invalid(stored, std::move(failure.error));
        return fail(std::move(failure.error));
    }
    return accepted(stored, std::move(*built));
}

// Used when the root took no part in the merge. HEAD, index and files must then still be as they
// were when the operation began, and the acceptance is built from the record alone.
Result<ExactObservationFact> baseline_acceptance(const OperationServices& services, const StoredV1Record& stored) {
    const auto& record = stored.record;
    const auto& git = *services.git;
    QOV_TRY(refuse_native_operation(git, stored.root));
    const auto head = QOV_TRY(at_root(git.head(stored.root)));
    // The result is kept and not acted on yet, so missing baseline bytes and failed file reads are
    // reported ahead of a plain HEAD mismatch.
    const bool head_matches = head_matches_baseline(head, record.baseline);
    if (!record.baseline.manifest_yaml) return fail(acceptance_error(record, "operation baseline manifest bytes are missing"));
    if (!record.baseline.lock_yaml) return fail(acceptance_error(record, "operation baseline lock bytes are missing"));
    const bool files = QOV_TRY(at_root(exact_files(
        *services.fs, git, stored.root,
        {{std::string(manifest_path), *record.baseline.manifest_yaml}, {std::string(lock_path), *record.baseline.lock_yaml}})));
    if (!head_matches || !files) {
        return fail(root_drift("workspace root no longer exactly matches the accepted operation baseline"));
    }
    // No committed metadata is passed, which is what tells this route from the selected-root one.
    auto built = acceptance::v1::build_v1_acceptance(record, std::nullopt);
    if (!built) return fail(std::move(built).error().error);
    return accepted(stored, std::move(*built));
}

Result<ExactObservationFact> participants_complete(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(verify_metadata_path_parent(*services.fs, stored.root));
    QOV_TRY(verify_participant_outcomes(services, stored, true));
    auto token = QOV_TRY(VerifiedParticipants::issue(AuthorityIssuer(stored), EmptyPayload{}));
    return ExactObservationFact{CompletedObservation{std::move(token)}};
}

// Both codes mean that the workspace or the record's input differs from what was expected, as
// opposed to a read that failed.
bool drift_class(const ModelError& error) {
    return error.code == ErrorCode::MergeDrift || error.code == ErrorCode::AcceptanceInputDrift;
}

}  // namespace

// ------------------------------------------------------------------ the observer

Result<BoundExactObservation> observe_finalization(const OperationServices& services,
                                                   const operation::OperationContext& context,
                                                   const StoredV1Record& stored, const BoundObservationRequest& request) {
    const auto kind = request.key().kind.name;
    const auto& publication = stored.record.publication;
    // Publication is observed at several steps, and only the one whose recorded step is Complete
    // counts as the check before the merge completes.
    const bool completes = kind == K::Publication && publication && publication->step == model::lifecycle::PublicationStep::Complete;
    // The lane's first observation and the one before the merge completes check in full.
    std::optional<WitnessedOutcomes> witnesses;
    if (!completes) {
        // The guard is emplaced into an optional outside this block, so it lives until the
        // function returns and is in force while the lambda below runs. For example,
        // ParticipantsComplete sets Full, which ignores old witnesses but leaves new ones;
        // Acceptance then sets Witnessed and may accept those.
        witnesses.emplace(kind == K::ParticipantsComplete ? git::CheckoutProof::Full : git::CheckoutProof::Witnessed);
    }
    auto fact = [&]() -> Result<ExactObservationFact> {
        switch (kind) {
            case K::ParticipantsComplete: return participants_complete(services, stored);
            case K::Acceptance: return acceptance(services, stored);
            case K::Publication: return publication::observe(services, context, stored);
            default:
                return fail(ErrorCode::MergePhaseUnsupported,
                            "v1 finalization runtime received a non-finalization observation");
        }
    }();
    if (!fact) return std::unexpected(std::move(fact).error());
    // Binding the fact to both record and request is done in this one place for all three kinds.
    return BoundExactObservation::issue(stored, request, std::move(*fact));
}

// Outcomes are verified again, root included, before anything is built, because the repositories
// may have changed since an earlier observation.
Result<ExactObservationFact> acceptance(const OperationServices& services, const StoredV1Record& stored) {
    QOV_TRY(verify_metadata_path_parent(*services.fs, stored.root));
    QOV_TRY(verify_participant_outcomes(services, stored, true));
    const auto* root = model::common::find_participant(stored.record.participants, std::string(root_id));
    if (root != nullptr) return selected_root_acceptance(services, stored, *root);
    return baseline_acceptance(services, stored);
}

// Which state the ambiguity arose in is part of the evidence. A state for which recovery_origin_of
// gives no origin is refused and yields no token.
Result<ExactObservationFact> ambiguity(const StoredV1Record& stored) {
    const auto origin = model::v1::journal::recovery_origin_of(stored.record.state);
    if (!origin) return std::unexpected(authority_error("terminal/recovery state has no new ambiguity origin"));
    auto evidence = QOV_TRY(BoundAmbiguityEvidence::issue(AuthorityIssuer(stored), *origin));
    return ExactObservationFact{std::move(evidence)};
}

// Picks the proof by how far the record had got. Without an accepted workspace the acceptance
// observation is repeated and its fact discarded; with one, the publication state is compared.
Result<void> verify_finalization_recovery_origin(const OperationServices& services, const StoredV1Record& stored) {
    if (!stored.record.accepted_workspace) {
        auto done = acceptance(services, stored);
        if (done) return {};
        auto error = std::move(done).error();
        // Drift found during recovery means the evidence no longer fits the record, so its code is
        // changed to RecoveryEvidenceMismatch and the message kept. An I/O or other failure says
        // nothing about the evidence and keeps its own code.
        if (drift_class(error)) return fail(ErrorCode::RecoveryEvidenceMismatch, std::move(error.message));
        return fail(std::move(error));
    }
    if (!QOV_TRY(publication::recovery_origin_is_exact(services, stored))) {
        return fail(ErrorCode::RecoveryEvidenceMismatch,
                    "live publication state does not exactly match the recorded finalizing origin");
    }
    return {};
}

// ------------------------------------------------------------------ live checks

Result<void> verify_metadata_path_parent(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    return verify_real_directory_chains(fs, root, {"qov.conf"});
}

// Covers the parents of more paths than the metadata check does; both chains are walked from the
// root, and the first obstacle found ends the check.
Result<void> verify_publication_path_parents(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    return verify_real_directory_chains(fs, root, {"qov.conf/markers", ".git/info"});
}

// Every finalization step repeats these checks, and each reads a whole repository's status, so
// the participants are read side by side where the services allow it.
Result<void> verify_participant_outcomes(const OperationServices& services, const StoredV1Record& stored,
                                         bool include_root) {
    const auto& record = stored.record;
    const auto& targets = record.selected_targets;
    // Copied before the work is spread out: the setting is thread-local, so a worker thread
    // reading it directly would see its own empty value and fall back to the full check.
    const auto witnesses = outcome_witnesses;
    return operation::check_repositories(services, targets.size(), [&](std::size_t i) -> Result<void> {
        const auto& id = targets[i];
        const auto* participant = model::common::find_participant(record.participants, id);
        if (participant == nullptr) {
            // A selected target without a participant is a fault in the record, not in a
            // repository, hence the acceptance error.
            return fail(acceptance_error(record, fmt::format("selected participant '{}' is missing", id)));
        }
        // Callers pass false when the root is not expected to stand at its merge outcome; it then
        // passes without being opened.
        if (!include_root && is_root(id, *participant)) return {};
        return verify_outcome(services, stored, id, *participant, witnesses);
    });
}

// Saves the setting in force before replacing it, so scopes can nest: a Full scope inside a
// Witnessed one gives way to Witnessed again when it ends.
WitnessedOutcomes::WitnessedOutcomes(git::CheckoutProof proof) : previous_(outcome_witnesses) {
    outcome_witnesses = proof;
}

// Must run on the thread that constructed the object, and in reverse order of construction;
// otherwise the wrong thread or an outdated value is restored.
WitnessedOutcomes::~WitnessedOutcomes() { outcome_witnesses = previous_; }

// Compares the root with the accepted workspace frozen in the record, where baseline_acceptance
// compares it with the state from before the merge. HEAD, manifest and lock all have to match.
Result<void> verify_accepted_root(const OperationServices& services, const StoredV1Record& stored) {
    const auto& record = stored.record;
    QOV_TRY(verify_metadata_path_parent(*services.fs, stored.root));
    if (!record.accepted_workspace) return fail(acceptance_error(record, "accepted workspace is missing"));
    const auto& block = *record.accepted_workspace;
    const auto& git = *services.git;
    QOV_TRY(refuse_native_operation(git, stored.root));
    const auto head = QOV_TRY(at_root(git.head(stored.root)));
    const bool files =
        QOV_TRY(at_root(exact_files(*services.fs, git, stored.root,
                                    {{std::string(manifest_path), block.metadata_base.manifest_exact_yaml},
                                     {std::string(lock_path), block.metadata_base.lock_exact_yaml}})));
    if (!head_matches_base(head, block.root.base) || !files) {
        return fail(root_drift("workspace root no longer exactly matches the frozen accepted input"));
    }
    return {};
}

// Narrower than verify_accepted_root: HEAD, the lock file and a native operation in progress are
// not looked at, so it can still pass once those have moved on.
Result<void> verify_frozen_manifest(const OperationServices& services, const StoredV1Record& stored) {
    const auto& record = stored.record;
    if (!record.accepted_workspace) return fail(acceptance_error(record, "accepted workspace is missing"));
    const bool exact = QOV_TRY(
        at_root(exact_files(*services.fs, *services.git, stored.root,
                            {{std::string(manifest_path), record.accepted_workspace->metadata_base.manifest_exact_yaml}})));
    if (!exact) return fail(root_drift("workspace manifest no longer matches the frozen accepted input"));
    return {};
}

// True only if each file matches both in the index and on disk. A staged edit with the old text
// restored on disk fails the first test, and an unstaged edit fails the second.
Result<bool> exact_files(const filesystem::FileSystem& fs, const git::GitRepository& git,
                         const std::filesystem::path& root, const std::vector<ExpectedFile>& files) {
    std::vector<git::GitCandidateFile> rows;
    rows.reserve(files.size());
    // The index comparison takes raw bytes, so the text is copied as it is, with no line-ending or
    // encoding change.
    for (const auto& [path, text] : files) rows.push_back(git::GitCandidateFile{path, git::Bytes(text.begin(), text.end())});
    if (!QOV_TRY(git.index_entries_match_candidate_files(root, rows, {}))) return false;
    for (const auto& [path, text] : files) {
        if (!QOV_TRY(regular_file_equals(fs, root / path, text))) return false;
    }
    return true;
}

Result<bool> regular_file_equals(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                 std::string_view expected) {
    const auto found = QOV_TRY(artifact::metadata_if_present(fs, path));
    // An absent path, or one that is not a regular file, is an ordinary "no"; the caller turns it
    // into drift. Only a failed metadata lookup or read is an error.
    if (!found || found->kind != filesystem::FsKind::File) return false;
    const auto bytes = fs.read(path);
    if (!bytes) return fail(artifact::io_error(bytes.error()));
    return artifact::same_bytes(*bytes, expected);
}

// Returns a file's text as it stands in one commit. A missing file and bytes that are not UTF-8
// are both input drift on the root, while a failed read passes through unchanged.
Result<std::string> committed_text(const git::GitRepository& git, const std::filesystem::path& root,
                                   const std::string& commit, std::string_view relative) {
    const auto bytes = QOV_TRY(git.read_file_at_commit(root, commit, std::string(relative)));
    const auto drift = [&](std::string message) {
        return fail(ModelError(ErrorCode::AcceptanceInputDrift, std::move(message)).with_member(root_id, root_path));
    };
    if (!bytes) return drift(fmt::format("selected-root result is missing '{}'", relative));
    std::string text(bytes->begin(), bytes->end());
    // Checked before the text is returned, so the acceptance builder is not handed malformed text.
    if (const auto fault = qov_core::model::utf8_fault_description(text)) {
        return drift(fmt::format("selected-root result '{}' is not UTF-8: {}", relative, *fault));
    }
    return text;
}

// ------------------------------------------------------------------ errors

ModelError root_drift(std::string message) {
    return ModelError(ErrorCode::MergeDrift, std::move(message)).with_member(root_id, root_path);
}

ModelError member_drift(std::string_view member_id, std::string_view path, std::string message) {
    return ModelError(ErrorCode::MergeDrift, std::move(message)).with_member(member_id, path);
}

// Names the merge but no member, which leaves a caller free to attach one.
ModelError acceptance_error(const MergeOperationRecordV1& record, std::string_view reason) {
    return ModelError(ErrorCode::AcceptanceInputDrift,
                      fmt::format("merge '{}' acceptance rejected: {}", record.merge_id, reason));
}

// The first label wins. An error already naming member "a" keeps it when it passes through
// at_root, so the more precise origin is not overwritten by an outer one.
ModelError attach(ModelError error, std::string_view member_id, std::string_view path) {
    if (error.member_id) return error;
    return std::move(error).with_member(member_id, path);
}

// Lets a given metadata fault be recorded once. The first time, the result is a Drift fact
// carrying both the row to record and the error; once a row with that kind and message is in the
// record, the same fault is a plain failure, so repeated attempts add no duplicate rows.
Result<ExactObservationFact> root_metadata_invalid(const StoredV1Record& stored, ModelError error) {
    const auto& rows = stored.record.operation_drift;
    // The message is part of the comparison, so a different fault of the same kind still gets a
    // row of its own.
    const bool recorded = std::ranges::any_of(rows, [&](const OperationDrift& row) {
        return row.kind == OperationDriftKind::RootCandidateMetadataInvalid && row.message == error.message;
    });
    if (recorded) return fail(std::move(error));
    // Lane, step and status come from the shared slot table, so the token names the transition the
    // table assigns to it.
    const TokenSlot& slot = slot_of(TokenId::RecordOperationDrift);
    auto drift = QOV_TRY(BoundOperationDrift::issue(AuthorityIssuer(stored), std::string(slot.lane), std::string(slot.step),
                                                    std::string(slot.status),
                                                    OperationDrift{OperationDriftKind::RootCandidateMetadataInvalid, error.message}));
    // The error is moved only here, after its message has been copied into the drift row above.
    return ExactObservationFact{ExactObservationFact::Drift{std::move(drift), std::move(error)}};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::finalization
