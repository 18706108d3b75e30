#pragma once

// Where a coordinated merge and each of its participants stand, how far the root publication
// has got, what a participant is and how the merge may integrate. The numbers are the values'
// positions; merge responses and events carry them unchanged (a participant's target kind
// excepted, see common/participant.hpp). The words are the durable record's YAML form.

#include <cstdint>
#include <string_view>

#include "yaml/error.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::lifecycle {

// The whole merge: the record's `state`. 0 to 5 are the working states, the only ones a record
// can leave for `recovery_required`; `completed` and `aborted` end a merge.
#define QOV_WORDS_OperationState(V)                                                              \
    V(Executing, executing, 0) V(AwaitingResolution, awaiting_resolution, 1) V(Halted, halted, 2) \
    V(Finalizing, finalizing, 3) V(Preserving, preserving, 4) V(RollingBack, rolling_back, 5)     \
    V(Completed, completed, 6) V(Aborted, aborted, 7) V(RecoveryRequired, recovery_required, 8)
QOV_YAML_WORD_ENUM(OperationState)

// One selected target: a participant record's `state`.
#define QOV_WORDS_ParticipantState(V)                                                               \
    V(Planned, planned, 0) V(UpToDate, up_to_date, 1) V(FastForwarded, fast_forwarded, 2)           \
    V(Merged, merged, 3) V(Conflicted, conflicted, 4) V(Failed, failed, 5)                          \
    V(Unattempted, unattempted, 6) V(Continued, continued, 7) V(Aborted, aborted, 8)                \
    V(RolledBack, rolled_back, 9)
QOV_YAML_WORD_ENUM(ParticipantState)

// How far the root publication has got: the publication block's `step`.
#define QOV_WORDS_PublicationStep(V)                                                                \
    V(NotStarted, not_started, 0) V(ValidatingResults, validating_results, 1)                       \
    V(PreparingCandidate, preparing_candidate, 2) V(CommittingEvidence, committing_evidence, 3)     \
    V(PublishingCandidate, publishing_candidate, 4) V(VerifyingPublication, verifying_publication, 5) \
    V(Complete, complete, 6)
QOV_YAML_WORD_ENUM(PublicationStep)

// What a participant is: a member repository or the workspace root ("@root").
#define QOV_WORDS_MergeTargetKind(V) V(Member, member, 0) V(Root, root, 1)
QOV_YAML_WORD_ENUM(MergeTargetKind)

// How participants may be integrated: the record's `mode`.
#define QOV_WORDS_MergeExecutionMode(V) V(Normal, normal, 0) V(FfOnly, ff_only, 1) V(NoFf, no_ff, 2)
QOV_YAML_WORD_ENUM(MergeExecutionMode)

// The names put into messages ("RecoveryRequired", "FastForwarded").
constexpr std::string_view display_name(OperationState value) {
    return yaml::display_name_of(value, OperationState_display_names);
}
constexpr std::string_view display_name(ParticipantState value) {
    return yaml::display_name_of(value, ParticipantState_display_names);
}

// A participant that settled with a result the merge can accept.
constexpr bool acceptance_ready(ParticipantState state) {
    return state == ParticipantState::UpToDate || state == ParticipantState::FastForwarded ||
           state == ParticipantState::Merged || state == ParticipantState::Continued;
}

// A participant's state as a rollback journal entry holds it. Its reader buffers the entry
// (refusing tags) before it knows the entry's variant, so the state arrives as plain content: a
// word, or a mapping with exactly one pair that names the state by word or by position (0 to
// 9) and holds null or an empty mapping. The writer never produces the mapping form.
yaml::YamlResult<ParticipantState> participant_state_from_buffered(const yaml::Value& value);

}  // namespace qov_core::workspace_ops::merge::model::lifecycle
