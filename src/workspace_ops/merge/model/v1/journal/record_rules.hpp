#pragma once

// What the rest of a record allows of its journal: where a rollback stands, which recovery origin
// a record in recovery_required may carry, which journal blocks each state holds, when recovery
// may be entered and resumed, when the rollback state may be entered or left, and when
// preservation may begin. Pure functions over the record's parts; each answers allowed (or the
// value due) or nothing, and the caller words the refusal ("v1 journal transition predecessor or
// authority mismatch", ...).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "workspace_ops/merge/model/v1/journal/handoff.hpp"
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

// ------------------------------------------------------------------ rollback order

// Where a rollback stands.
struct RollbackCursor {
    // The root publication's evidence is undone first.
    struct PublicationEvidence {
        friend bool operator==(const PublicationEvidence&, const PublicationEvidence&) = default;
    };
    // The last selected target not yet undone has merge effects: a conflicted merge to abort
    // (ends aborted) or an integrated result to reset (ends rolled_back).
    struct Participant {
        std::string target_id;
        lifecycle::ParticipantState terminal_state;
        bool reset;
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    // The last selected target not yet undone changed nothing (or has no participant record): the
    // rollback stands there and no rollback step may be open.
    struct NoMutationParticipant {
        std::string target_id;
        friend bool operator==(const NoMutationParticipant&, const NoMutationParticipant&) = default;
    };
    // Every target is undone and the root was selected: its manifest and lock are restored last.
    struct SelectedRootMetadata {
        friend bool operator==(const SelectedRootMetadata&, const SelectedRootMetadata&) = default;
    };
    struct Complete {
        friend bool operator==(const Complete&, const Complete&) = default;
    };

    std::variant<PublicationEvidence, Participant, NoMutationParticipant, SelectedRootMetadata, Complete> value;
    friend bool operator==(const RollbackCursor&, const RollbackCursor&) = default;
};

RollbackCursor rollback_cursor(const std::optional<common::PublicationProgress>& publication,
                               std::span<const std::string> selected_targets,
                               const common::MergeParticipants& participants);

// The rollback step the cursor names, at its first sub-step; none where no step may be open.
std::optional<PendingRollbackActionV1> due_rollback_entry(const RollbackCursor& cursor);

// Whether an open entry is the step the cursor names: the same kind, and for a participant the
// same member, action and terminal state. Its sub-step is not compared.
bool rollback_entry_is_due(const PendingRollbackActionV1& entry, const RollbackCursor& cursor);

// ------------------------------------------------------------------ recovery

// The facts of a record the recovery origin follows from. `finalization_resumes_uniquely` is the
// caller's answer to whether a finalizing merge could resume in exactly one way.
struct RecoveryOriginFacts {
    const common::MergeParticipants& participants;
    bool has_publication = false;
    bool has_accepted_workspace = false;
    bool rollback_open = false;
    bool preservation_open = false;
    bool finalization_resumes_uniquely = true;
};

// The one origin a record in recovery_required may carry, or none when no origin is legal.
std::optional<RecoveryOriginStateV1> legal_recovery_origin(const RecoveryOriginFacts& facts);

// The origin recorded when recovery is entered from `state`, or none when it may not be:
// preserving and rolling_back only while their journal entry is open.
std::optional<RecoveryOriginStateV1> recovery_entry_origin(lifecycle::OperationState state, bool rollback_open,
                                                           bool preservation_open);

// Whether recovery may resume to `origin`: in recovery_required, with a context naming it.
bool recovery_resume_allowed(lifecycle::OperationState state, const std::optional<RecoveryContextV1>& context,
                             RecoveryOriginStateV1 origin);

// ------------------------------------------------------------------ which blocks a state holds

enum class BlockPresence : std::uint8_t { Forbidden, Allowed, Required };

// Which journal blocks a record may hold in its state. `origin` is its recovery context's origin,
// none when it has no context (a record in recovery_required without one is invalid anyway, and
// may then hold none of the three).
struct JournalPresence {
    BlockPresence pending_rollback = BlockPresence::Forbidden;
    BlockPresence pending_preservation = BlockPresence::Forbidden;
    BlockPresence handoff = BlockPresence::Forbidden;  // a present hand-off must also fit the publication
    friend bool operator==(const JournalPresence&, const JournalPresence&) = default;
};

JournalPresence journal_presence(lifecycle::OperationState state, std::optional<RecoveryOriginStateV1> origin);

// Whether a block's presence is what the rule asks.
bool presence_holds(BlockPresence rule, bool present);

// ------------------------------------------------------------------ rollback and preservation states

// Whether the merge may enter rolling_back, or leave it for aborted once the rollback is
// exhausted: no participant holds a pending action and no journal entry is open.
bool rollback_state_change_allowed(const common::MergeParticipants& participants, bool rollback_open,
                                   bool preservation_open);

struct BeginPreservationFacts {
    lifecycle::OperationState state = lifecycle::OperationState::Executing;
    const common::MergeParticipants& participants;
    bool rollback_open = false;
    bool preservation_open = false;
    bool handoff_recorded = false;  // the record already holds a hand-off
    const std::optional<common::PublicationProgress>& publication;
};

// Whether preservation may begin by installing `handoff` (the state then becomes preserving):
// from executing, awaiting_resolution, halted or finalizing, with no participant holding a pending
// action, no journal entry open, no hand-off recorded yet, and a hand-off that fits the
// publication progress.
bool begin_preservation_allowed(const BeginPreservationFacts& facts, const PreservationPublicationHandoffV1& handoff);

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
