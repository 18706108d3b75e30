#pragma once

// What a record transition owns of the merge record, and the proof that it changed exactly that.
// A reducer declares an effect (the transition kind and its typed subject) beside the next record;
// the expected footprint follows from the effect alone, the actual footprint from comparing the
// two records, and a rewrite is published only when both sets are equal. The unknown-key overlay
// asks the same effect which containers the transition retired.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "model/result.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/drift_identity.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition {

// A group of one participant's fields.
enum class ParticipantField : std::uint8_t {
    PendingAction,  // pending_action
    Outcome,        // state, resulting_commit, expected_merge_head, conflict_paths, conflict_snapshot
    Error,          // error
    Preservation,   // the participant's preservation rows
    Drift,          // its drift rows
};

// A group of the publication progress.
enum class PublicationField : std::uint8_t {
    Decision,          // whether `publication` is present at all
    Candidate,         // candidate, candidate_marker_path, candidate_lock_sha256
    Evidence,          // composition_commit, composition_tree, root_merge_commit, candidate_hashes
    Step,              // step
    Preservation,      // root_preservation and preservation_prefix
    EvidenceRollback,  // evidence_rolled_back
};

// One field group of the record. The variants' order, then their content, is the set order.
struct KnownField {
    struct WriterVersion {
        auto operator<=>(const WriterVersion&) const = default;
    };
    struct OperationState {
        auto operator<=>(const OperationState&) const = default;
    };
    struct RecoveryContext {
        auto operator<=>(const RecoveryContext&) const = default;
    };
    struct Acceptance {
        auto operator<=>(const Acceptance&) const = default;
    };
    struct PendingRollback {
        auto operator<=>(const PendingRollback&) const = default;
    };
    struct PendingPreservation {
        auto operator<=>(const PendingPreservation&) const = default;
    };
    struct PreservationPublicationHandoff {
        auto operator<=>(const PreservationPublicationHandoff&) const = default;
    };
    struct Participant {
        std::string member_id;
        ParticipantField field = ParticipantField::PendingAction;
        auto operator<=>(const Participant&) const = default;
    };
    struct Publication {
        PublicationField field = PublicationField::Decision;
        auto operator<=>(const Publication&) const = default;
    };
    struct OperationDrift {
        auto operator<=>(const OperationDrift&) const = default;
    };
    std::variant<WriterVersion, OperationState, RecoveryContext, Acceptance, PendingRollback, PendingPreservation,
                 PreservationPublicationHandoff, Participant, Publication, OperationDrift>
        value;

    auto operator<=>(const KnownField&) const = default;
    bool operator==(const KnownField&) const = default;
};

using Footprint = std::set<KnownField>;

// `{A, Participant { member_id: "m", field: Outcome }, Publication(Step)}`.
std::string debug_string(const KnownField& field);
std::string debug_string(const Footprint& footprint);

// What a transition works on.
struct EffectSubject {
    struct Record {
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct Participant {
        std::string member_id;
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    // The failed participant of a failure batch and the later participants it made unattempted.
    struct ParticipantFailure {
        std::string member_id;
        std::vector<std::string> unattempted;
        friend bool operator==(const ParticipantFailure&, const ParticipantFailure&) = default;
    };
    // The preservation owner: a member id, or none for the publication root.
    struct Preservation {
        std::optional<std::string> owner;
        friend bool operator==(const Preservation&, const Preservation&) = default;
    };
    struct ParticipantDrift {
        std::string member_id;
        authority::ParticipantDriftIdentity identity;
        friend bool operator==(const ParticipantDrift&, const ParticipantDrift&) = default;
    };
    struct OperationDrift {
        model::common::OperationDriftKind kind{};
        friend bool operator==(const OperationDrift&, const OperationDrift&) = default;
    };
    std::variant<Record, Participant, ParticipantFailure, Preservation, ParticipantDrift, OperationDrift> value;
    friend bool operator==(const EffectSubject&, const EffectSubject&) = default;
};

// A container whose unrecognised keys a transition retires, in this order.
struct RetiredContainer {
    struct RecoveryContext {
        friend bool operator==(const RecoveryContext&, const RecoveryContext&) = default;
    };
    struct ParticipantPendingAction {
        std::string member_id;
        friend bool operator==(const ParticipantPendingAction&, const ParticipantPendingAction&) = default;
    };
    struct ParticipantConflictSnapshot {
        std::string member_id;
        friend bool operator==(const ParticipantConflictSnapshot&, const ParticipantConflictSnapshot&) = default;
    };
    struct ParticipantError {
        std::string member_id;
        friend bool operator==(const ParticipantError&, const ParticipantError&) = default;
    };
    struct PendingRollback {
        friend bool operator==(const PendingRollback&, const PendingRollback&) = default;
    };
    struct PendingPreservation {
        friend bool operator==(const PendingPreservation&, const PendingPreservation&) = default;
    };
    struct ParticipantDriftRow {
        std::string member_id;
        authority::ParticipantDriftIdentity identity;
        friend bool operator==(const ParticipantDriftRow&, const ParticipantDriftRow&) = default;
    };
    struct OperationDriftRow {
        model::common::OperationDriftKind kind{};
        friend bool operator==(const OperationDriftRow&, const OperationDriftRow&) = default;
    };
    std::variant<RecoveryContext, ParticipantPendingAction, ParticipantConflictSnapshot, ParticipantError,
                 PendingRollback, PendingPreservation, ParticipantDriftRow, OperationDriftRow>
        value;
    friend bool operator==(const RetiredContainer&, const RetiredContainer&) = default;
};

// What a reducer declares about the next record it built.
struct TransitionEffect {
    std::uint8_t kind = 0;  // 0 to 54
    EffectSubject subject;

    static TransitionEffect record(std::uint8_t kind) { return {kind, {EffectSubject::Record{}}}; }
    static TransitionEffect participant(std::uint8_t kind, std::string member_id) {
        return {kind, {EffectSubject::Participant{std::move(member_id)}}};
    }
    static TransitionEffect participant_drift(std::uint8_t kind, std::string member_id,
                                              authority::ParticipantDriftIdentity identity) {
        return {kind, {EffectSubject::ParticipantDrift{std::move(member_id), std::move(identity)}}};
    }

    // The next record differs from the source in exactly the fields the effect owns: the current
    // writer version installed, the immutable record and participant data unchanged, and the
    // actual footprint equal to the expected one. MergeRecoveryRequired "v1 transition effect
    // rejected: {}" otherwise.
    Result<void> verify_known_diff(const model::v1::MergeOperationRecordV1& source,
                                   const model::v1::MergeOperationRecordV1& next) const;

    // The containers whose unknown keys the transition retires (often none); a retiring kind with
    // another subject is refused.
    Result<std::vector<RetiredContainer>> retired() const;

    friend bool operator==(const TransitionEffect&, const TransitionEffect&) = default;
};

namespace footprint {

// MergeRecoveryRequired "v1 transition effect rejected: {text}".
qov_core::model::ModelError rejected(std::string_view text);

void mark(Footprint& set, bool condition, KnownField field);
KnownField participant(std::string member_id, ParticipantField field);
// Participant{owner, Preservation} for a member, Publication(Preservation) for the publication root.
KnownField preservation_owner(const std::optional<std::string>& owner);

// What really differs between the two records (the writer version included).
Footprint actual(const model::v1::MergeOperationRecordV1& source, const model::v1::MergeOperationRecordV1& next);

// What the effect allows, computed from its kind and subject and, for the participant results,
// failure batches and preservation steps, from the two records.
Result<Footprint> expected(const TransitionEffect& effect, const model::v1::MergeOperationRecordV1& source,
                           const model::v1::MergeOperationRecordV1& next);

}  // namespace footprint

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition
