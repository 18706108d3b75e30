#pragma once

// The rollback journal: the record's `pending_rollback`, at most one rollback step in flight.
// A rollback undoes a merge in a fixed order (the root publication's evidence, then the
// participants from the last selected target to the first, then the selected root's manifest and
// lock); each step is written before it is carried out, advanced as its sub-steps complete and
// cleared when done, so an interrupted rollback resumes at the exact step. The entry is bound into
// transition digests: `kind` first, then the variant's fields in declared order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

// How a participant is undone: abort its unfinished conflicted merge, or reset an integrated
// result to the state before the merge.
#define QOV_WORDS_ParticipantRollbackKindV1(V) V(AbortConflict, abort_conflict, 0) V(ResetIntegrated, reset_integrated, 1)
QOV_YAML_WORD_ENUM(ParticipantRollbackKindV1)

// The sub-step of the publication evidence rollback still to do.
#define QOV_WORDS_EvidenceRollbackStepV1(V)                                                         \
    V(EvidenceCommit, evidence_commit, 0) V(Boundary, boundary, 1) V(Lock, lock, 2) V(Marker, marker, 3) \
    V(Index, index, 4) V(Complete, complete, 5)
QOV_YAML_WORD_ENUM(EvidenceRollbackStepV1)

// The sub-step of the selected root's metadata rollback still to do.
#define QOV_WORDS_RootMetadataRollbackStepV1(V) V(Manifest, manifest, 0) V(Lock, lock, 1) V(Complete, complete, 2)
QOV_YAML_WORD_ENUM(RootMetadataRollbackStepV1)

struct PendingRollbackActionV1 {
    // Undo the merge in one participant, which then ends in `terminal_state`.
    struct Participant {
        std::string member_id;  // the participant's key ("@root" for the workspace root)
        ParticipantRollbackKindV1 action;
        lifecycle::ParticipantState terminal_state;

        static constexpr std::string_view yaml_kind = "participant";
        static constexpr std::string_view yaml_name = "struct variant PendingRollbackActionV1::Participant";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            using R = Participant;
            return std::tuple(yaml::field("member_id", &R::member_id),
                              yaml::word_form(yaml::WordForm::Buffered, yaml::field("action", &R::action)),
                              yaml::word_form(yaml::WordForm::Buffered, yaml::field("terminal_state", &R::terminal_state)));
        }
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    // Undo the root publication's evidence.
    struct PublicationEvidence {
        EvidenceRollbackStepV1 next_step;

        static constexpr std::string_view yaml_kind = "publication_evidence";
        static constexpr std::string_view yaml_name = "struct variant PendingRollbackActionV1::PublicationEvidence";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            return std::tuple(
                yaml::word_form(yaml::WordForm::Buffered, yaml::field("next_step", &PublicationEvidence::next_step)));
        }
        friend bool operator==(const PublicationEvidence&, const PublicationEvidence&) = default;
    };
    // Restore the selected root's manifest and lock to the operation baseline.
    struct SelectedRootMetadata {
        RootMetadataRollbackStepV1 next_step;

        static constexpr std::string_view yaml_kind = "selected_root_metadata";
        static constexpr std::string_view yaml_name = "struct variant PendingRollbackActionV1::SelectedRootMetadata";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            return std::tuple(
                yaml::word_form(yaml::WordForm::Buffered, yaml::field("next_step", &SelectedRootMetadata::next_step)));
        }
        friend bool operator==(const SelectedRootMetadata&, const SelectedRootMetadata&) = default;
    };

    std::variant<Participant, PublicationEvidence, SelectedRootMetadata> value;

    yaml::Value to_yaml() const;
    static yaml::YamlResult<PendingRollbackActionV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const PendingRollbackActionV1&, const PendingRollbackActionV1&) = default;
};

// The sub-step after `step`; none after `complete`. No sub-step is skipped.
std::optional<EvidenceRollbackStepV1> next_evidence_rollback_step(EvidenceRollbackStepV1 step);
std::optional<RootMetadataRollbackStepV1> next_root_metadata_rollback_step(RootMetadataRollbackStepV1 step);

// The transitions of the rollback journal. Every one is allowed only in `rolling_back`.
enum class RollbackJournalTransition : std::uint8_t {
    BeginParticipant,
    CompleteParticipant,          // the participant's record is replaced by the one the step carries
    BeginPublicationEvidence,
    PublicationEvidenceStep,
    CompletePublicationEvidence,  // the publication's `evidence_rolled_back` becomes true
    BeginSelectedRootMetadata,
    SelectedRootMetadataStep,
    CompleteSelectedRootMetadata,
};

// What a transition is asked on: the record's state, its open entry, the entry the transition
// names (the new entry of a begin or a step; the finished entry of a complete, of which a
// participant's only needs its member id) and whether the record holds a publication block.
struct RollbackTransitionRequest {
    lifecycle::OperationState state = lifecycle::OperationState::RollingBack;
    std::optional<PendingRollbackActionV1> open;
    RollbackJournalTransition transition = RollbackJournalTransition::BeginParticipant;
    PendingRollbackActionV1 named;
    bool has_publication = false;
};

// The journal after an allowed transition: the entry left open, none once it is cleared.
struct RollbackJournalAfter {
    std::optional<PendingRollbackActionV1> entry;
    friend bool operator==(const RollbackJournalAfter&, const RollbackJournalAfter&) = default;
};

// The journal after the transition, or nothing when its requirement does not hold; the caller
// refuses that with its own words and leaves the record as it was.
std::optional<RollbackJournalAfter> apply_rollback_transition(const RollbackTransitionRequest& request);

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
