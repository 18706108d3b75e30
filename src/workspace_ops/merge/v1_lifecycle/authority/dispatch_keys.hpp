#pragma once

// The words of the lifecycle dispatcher: what a merge command asks for, which exact observation
// the engine wants next, and which physical action an observation authorises. The keys are bound
// into authority digests (binding.hpp), so their YAML forms are fixed: enumerations as the
// variant's name ("ResumeStart", "EvidenceCommit"), variants with data as a value tagged with
// "!" and the variant's name, structures as mappings in field order.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "model/error_code.hpp"
#include "workspace_ops/merge/model/common/pending_action.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"
#include "yaml/bind.hpp"
#include "yaml/error_code_words.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

// What one merge command asks of the open record.
#define QOV_WORDS_V1LifecycleRequest(V)                                                                  \
    V(ResumeStart, ResumeStart, 0) V(Continue, Continue, 1) V(Abort, Abort, 2) V(Preserve, Preserve, 3) \
    V(Status, Status, 4) V(Archive, Archive, 5)
QOV_YAML_WORD_ENUM(V1LifecycleRequest)

// The kinds of exact observation, in their numbered order.
#define QOV_WORDS_ObservationKindName(V)                                                           \
    V(ParticipantPreparation, ParticipantPreparation, 0) V(ParticipantAction, ParticipantAction, 1) \
    V(ParticipantsComplete, ParticipantsComplete, 2) V(Acceptance, Acceptance, 3)                 \
    V(Publication, Publication, 4) V(PreservationEntry, PreservationEntry, 5)                     \
    V(PreservationCursor, PreservationCursor, 6) V(RollbackEntry, RollbackEntry, 7)               \
    V(RollbackCursor, RollbackCursor, 8) V(Recovery, Recovery, 9) V(Archive, Archive, 10)
QOV_YAML_WORD_ENUM(ObservationKindName)

// The lane of each kind that has a fixed one, by kind number; the two participant kinds (empty
// here) take their member id.
inline constexpr std::string_view observation_lanes[] = {
    "",           "",           "@operation", "@operation", "@publication", "@operation",
    "@preservation", "@operation", "@rollback", "@operation", "@operation",
};
static_assert(std::size(observation_lanes) == std::size(ObservationKindName_yaml_words));

// One kind of exact observation; the two participant kinds name their member.
struct ObservationKind {
    ObservationKindName name = ObservationKindName::Archive;
    std::string member_id;  // only for ParticipantPreparation and ParticipantAction

    static ObservationKind of(ObservationKindName name) { return {name, {}}; }
    static ObservationKind participant_preparation(std::string member_id) {
        return {ObservationKindName::ParticipantPreparation, std::move(member_id)};
    }
    static ObservationKind participant_action(std::string member_id) {
        return {ObservationKindName::ParticipantAction, std::move(member_id)};
    }

    bool names_participant() const {
        return name == ObservationKindName::ParticipantPreparation || name == ObservationKindName::ParticipantAction;
    }
    // Whose observation it is: the member id, or the kind's fixed lane.
    std::string lane() const;

    // The name, or for a participant kind `!Name {member_id: ...}`.
    yaml::Value to_yaml() const;
    friend bool operator==(const ObservationKind&, const ObservationKind&) = default;
};

// What the dispatcher asks a runtime to observe; `owner` is always the kind's lane.
struct ObservationKey {
    V1LifecycleRequest request = V1LifecycleRequest::Status;
    ObservationKind kind;
    std::string owner;

    static ObservationKey make(V1LifecycleRequest request, ObservationKind kind) {
        std::string owner = kind.lane();
        return {request, std::move(kind), std::move(owner)};
    }

    static constexpr std::string_view yaml_name = "struct ObservationKey";
    static constexpr auto yaml_fields() {
        using R = ObservationKey;
        return std::tuple(yaml::field("request", &R::request), yaml::field("kind", &R::kind),
                          yaml::field("owner", &R::owner));
    }
    friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
};

// The five writes of the root publication, in their order.
#define QOV_WORDS_PublicationPhysicalAction(V)                                                     \
    V(EvidenceCommit, EvidenceCommit, 0) V(WriteMarker, WriteMarker, 1) V(WriteLock, WriteLock, 2) \
    V(WriteBoundary, WriteBoundary, 3) V(StageIndex, StageIndex, 4)
QOV_YAML_WORD_ENUM(PublicationPhysicalAction)

// The one physical action an observation may authorise.
struct PhysicalActionKind {
    struct Participant {
        std::string member_id;
        model::common::PendingMergeAction action;  // the participant's frozen step
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    struct Publication {
        PublicationPhysicalAction action = PublicationPhysicalAction::EvidenceCommit;
        friend bool operator==(const Publication&, const Publication&) = default;
    };
    struct Preservation {
        model::v1::journal::PendingPreservationActionV1 action;
        friend bool operator==(const Preservation&, const Preservation&) = default;
    };
    struct Rollback {
        model::v1::journal::PendingRollbackActionV1 action;
        friend bool operator==(const Rollback&, const Rollback&) = default;
    };
    struct Archive {
        friend bool operator==(const Archive&, const Archive&) = default;
    };

    std::variant<Participant, Publication, Preservation, Rollback, Archive> value;

    // "Archive"; `!Participant {member_id, action}`; `!Publication EvidenceCommit`; the journal
    // actions tagged over their record form.
    yaml::Value to_yaml() const;
    friend bool operator==(const PhysicalActionKind&, const PhysicalActionKind&) = default;
};

struct PhysicalActionKey {
    ObservationKey observation;
    PhysicalActionKind action;

    static constexpr std::string_view yaml_name = "struct PhysicalActionKey";
    static constexpr auto yaml_fields() {
        using R = PhysicalActionKey;
        return std::tuple(yaml::field("observation", &R::observation), yaml::field("action", &R::action));
    }
    friend bool operator==(const PhysicalActionKey&, const PhysicalActionKey&) = default;
};

// What an executed physical action reported.
struct ExecutionDiagnostic {
    struct Success {
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Failed {
        qov_core::model::ErrorCode code = qov_core::model::ErrorCode::InternalError;
        std::string message;
        std::optional<std::string> detail;

        static constexpr std::string_view yaml_name = "struct Failed";
        static constexpr auto yaml_fields() {
            using R = Failed;
            return std::tuple(yaml::field("code", &R::code), yaml::field("message", &R::message),
                              yaml::field_or_null("detail", &R::detail));
        }
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Success, Failed> value;

    static ExecutionDiagnostic success() { return {Success{}}; }
    static ExecutionDiagnostic failed(qov_core::model::ErrorCode code, std::string message,
                                      std::optional<std::string> detail = std::nullopt) {
        return {Failed{code, std::move(message), std::move(detail)}};
    }

    // "Success", or `!Failed {code: io_error, message: ..., detail: null}`.
    yaml::Value to_yaml() const;
    friend bool operator==(const ExecutionDiagnostic&, const ExecutionDiagnostic&) = default;
};

// An executed action with its result, bound as the two-element sequence [key, diagnostic].
struct ExecutionAttemptPayload {
    PhysicalActionKey key;
    ExecutionDiagnostic diagnostic;

    yaml::Value to_yaml() const { return yaml::Value(yaml::Sequence{yaml::encode(key), yaml::encode(diagnostic)}); }
    friend bool operator==(const ExecutionAttemptPayload&, const ExecutionAttemptPayload&) = default;
};

// A unit variant written as its name; a variant with data as the data tagged "!Name".
inline yaml::Value variant_value(std::string_view name) { return yaml::Value(name); }
inline yaml::Value variant_value(std::string_view name, yaml::Value data) {
    return yaml::Value::tagged("!" + std::string(name), std::move(data));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
