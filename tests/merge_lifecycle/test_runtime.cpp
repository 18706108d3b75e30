/*
 * Answers the engine loop's observations from files and carries out participant actions by writing
 * them. For a participant action, observe() reads the member's file and reports not started,
 * ambiguous or completed; execute() is what writes that file, so the loop learns of its effect
 * only by observing again. Both go through action_path() and action_text(), and must keep doing so
 * to agree on what a finished action looks like. Tokens are issued for the stored record passed
 * in, and the new participant rows travel inside them; nothing here writes the record.
 */
#include "test_runtime.hpp"

#include "artifact/durable_write.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/archive.hpp"
#include "yaml/word_enum.hpp"

namespace merge_lifecycle_test {

namespace merge = qov_core::workspace_ops::merge;
namespace a = authority;
namespace o = qov_core::workspace_ops::merge::v1_lifecycle::observe;
namespace r = resolve;
using merge::model::lifecycle::ParticipantState;
using K = a::ObservationKindName;

namespace {

// A view without a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The file's state: absent, written as the action writes it, or anything else.
enum class ActionFile { Absent, Written, Other };

// Only a complete match of the bytes counts as written. A partial file, foreign content or a file
// that cannot be read becomes Other, so it leads to recovery and not to a second execution.
ActionFile action_file(const StoredV1Record& stored, const std::string& member) {
    const auto& fs = *stored.services.fs;
    const auto path = FileRuntime::action_path(stored.root, member);
    const auto kind = fs.kind(path);
    if (!kind) return ActionFile::Absent;
    const auto bytes = fs.read(path);
    if (!bytes) return ActionFile::Other;
    return std::string(bytes->begin(), bytes->end()) == FileRuntime::action_text(member) ? ActionFile::Written
                                                                                          : ActionFile::Other;
}

// Forty hexadecimal digits, the length of a SHA-1 commit id. The value depends on the member
// alone, so observing a finished action again, even in another process, yields the same outcome.
std::string result_of(const std::string& member) {
    return std::string(40, member == "@root" ? 'b' : '2');
}

qov_core::Result<r::BoundExactObservation> issue(const StoredV1Record& stored, const a::BoundObservationRequest& request,
                                                 r::ExactObservationFact fact) {
    return r::BoundExactObservation::issue(stored, request, std::move(fact));
}

}  // namespace

std::filesystem::path FileRuntime::action_path(const std::filesystem::path& root, const std::string& member) {
    return root / "actions" / member;
}

// The text contains the member's name, so a file written for one member does not pass as the
// finished action of another.
std::string FileRuntime::action_text(const std::string& member) { return member + " integrated\n"; }

qov_core::Result<r::BoundExactObservation> FileRuntime::observe(const StoredV1Record& stored,
                                                                 const a::BoundObservationRequest& request) {
    const auto& kind = request.key().kind;
    // Noted before anything is decided, so a refused observation is in the list too. The member is
    // added only where there is one: "ParticipantAction mem_app", but plain "Acceptance".
    observed.push_back(std::string(qov_core::yaml::enum_word(kind.name).value_or("?")) +
                       (kind.member_id.empty() ? "" : " " + kind.member_id));
    const a::AuthorityIssuer issuer(stored);
    const auto& member = kind.member_id;
    switch (kind.name) {
        case K::ParticipantPreparation: {
            // A copy: the stored record stays as it is, and the changed row reaches the loop
            // inside the token. at() throws for a member the record does not have.
            auto row = stored.record.participants.at(member);
            merge::model::v1::PreparedIntegration step{merge::model::v1::IntegrationIntent::from_record(row),
                                                       merge::model::v1::PreparedIntegration::FastForward{}};
            // The frozen step goes into the row as its pending action, which a later
            // ParticipantAction observation reads back.
            row.pending_action = step.to_pending();
            auto token = QOV_TRY(a::PreparedParticipantAction::issue(issuer, member, "prepare_participant", "prepared",
                                                                     {member, std::move(row)}));
            return issue(stored, request, {r::CompletedObservation{r::ParticipantFact{r::ParticipantFact::PreparedAction{std::move(token)}}}});
        }
        case K::ParticipantAction: {
            // Drift is reported before the file is looked at, so it wins even over an action that
            // is already done.
            if (mode == Mode::Drift) {
                auto drift = QOV_TRY(a::BoundOperationDrift::issue(
                    issuer, "@operation", "record_drift", "observed",
                    {merge::model::common::OperationDriftKind::BaselineLockChanged, "the lock moved"}));
                return issue(stored, request,
                             {r::ExactObservationFact::Drift{std::move(drift), qov_core::ModelError(qov_core::ErrorCode::MergeDrift,
                                                                                                  "the lock moved")}});
            }
            // Ambiguous mode takes the path of unexpected content without needing such a file on
            // disk.
            const auto file = mode == Mode::Ambiguous ? ActionFile::Other : action_file(stored, member);
            const auto& row = stored.record.participants.at(member);
            if (file == ActionFile::Absent) {
                // Precondition: the row has a pending action. It is dereferenced unchecked, so a
                // participant must be prepared before its action is observed.
                return issue(stored, request,
                             {r::NotStartedObservation{r::NotStartedObservation::Participant{member, *row.pending_action}}});
            }
            if (file == ActionFile::Other) {
                // Dereferenced without a check as well: the state of the record must be one that
                // recovery can start from.
                const auto origin = *merge::model::v1::journal::recovery_origin_of(stored.record.state);
                auto evidence = QOV_TRY(a::BoundAmbiguityEvidence::issue(issuer, origin));
                return issue(stored, request, {std::move(evidence)});
            }
            // The settled row has no pending action any more; state and resulting commit take its
            // place together, in one token.
            auto settled = row;
            settled.pending_action.reset();
            settled.state = ParticipantState::FastForwarded;
            settled.resulting_commit = result_of(member);
            auto outcome = QOV_TRY(a::VerifiedParticipantOutcome::issue(issuer, member, "participant_outcome", "completed",
                                                                        {member, std::move(settled)}));
            return issue(stored, request,
                         {r::CompletedObservation{r::ParticipantFact{r::ParticipantFact::Outcome{std::move(outcome)}}}});
        }
        case K::ParticipantsComplete: {
            // The participants are not looked at again here; in a forward run the loop asks for
            // this after the last of them has settled.
            auto token = QOV_TRY(a::VerifiedParticipants::issue(issuer, {}));
            return issue(stored, request, {r::CompletedObservation{std::move(token)}});
        }
        case K::Archive: return o::observe_archive(stored, request);
        // Acceptance lands here and so does Recovery; both get the same error, whose text speaks
        // of acceptance.
        default: return std::unexpected(qov_core::ModelError(qov_core::ErrorCode::MergePhaseUnsupported, acceptance_stop));
    }
}

// The lease is not used, so the parameter has no name; taking it is the loop's business.
a::ExecutionDiagnostic FileRuntime::execute(const merge::v1_lifecycle::store::V1MutationLease&, const StoredV1Record& stored,
                                            const a::PhysicalActionKind& action) {
    const auto* participant = std::get_if<a::PhysicalActionKind::Participant>(&action.value);
    if (participant == nullptr) {
        return a::ExecutionDiagnostic::failed(qov_core::ErrorCode::MergePhaseUnsupported, "test runtime acts on participants only");
    }
    const auto& member = participant->member_id;
    // Counted before the mode is looked at, so an action that lies or fails shows up in the list
    // as an attempt.
    executed.push_back(member);
    if (mode == Mode::ClaimWithoutWriting) return a::ExecutionDiagnostic::success();
    if (mode == Mode::Fail) return a::ExecutionDiagnostic::failed(qov_core::ErrorCode::IoError, "injected action failure");
    const auto& fs = *stored.services.fs;
    const auto failed = [](const qov_core::filesystem::IoError& error) {
        return a::ExecutionDiagnostic::failed(qov_core::ErrorCode::IoError, qov_core::artifact::io_error(error).message);
    };
    const auto target = action_path(stored.root, member);
    // The temporary lies in the target's own directory, which keeps the rename within one file
    // system. A stop before the rename leaves only the temporary, and the next observation still
    // sees the action as not started.
    const auto temporary = target.parent_path() / (member + ".tmp");
    if (auto made = fs.create_directories(target.parent_path()); !made) return failed(made.error());
    if (fs.kind(temporary)) (void)fs.remove_file(temporary);  // left by a run that stopped
    {
        // The inner block ends the life of the file handle before the rename.
        auto file = fs.create_file(temporary);
        if (!file) return failed(file.error());
        // The text is a temporary string and the span points into it; it lives until the end of
        // this statement, which covers the write.
        auto written = fs.write_all(*file, bytes_of(action_text(member)));
        // The content is flushed before the file gets its final name, so that after a crash the
        // target does not appear with missing content.
        if (written) written = fs.sync_file(*file);
        if (!written) return failed(written.error());
    }
    if (auto renamed = fs.rename(temporary, target, true); !renamed) return failed(renamed.error());
    // Flushing the directory makes the rename itself durable. If this fails, the action is
    // reported as failed although the file may be in place; the next observation goes by the file.
    if (auto flushed = fs.sync_directory(target.parent_path()); !flushed) return failed(flushed.error());
    return a::ExecutionDiagnostic::success();
}

}  // namespace merge_lifecycle_test
