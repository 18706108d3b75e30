/*
 * Works out which physical action an observed fact speaks about, then binds that answer, the
 * authority to run an action, and the attempt it leads to, to a stored record. Two tables drive
 * the choice: one picks a derivation by the arm of the fact, the other picks by requested kind
 * what the record itself expects, and serves as the fallback for the first. Each binding carries
 * an owner lane, a step and a state word, and its later checks must name the same three. An
 * authorized action is consumed when it becomes an attempt.
 */
#include <span>

#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

namespace {

using model::lifecycle::PublicationStep;
using Physical = std::optional<PhysicalActionKind>;
using K = ObservationKindName;

// ---- the action the record itself expects for a requested kind

Physical none_expected(const model::v1::MergeOperationRecordV1&, const ObservationKind&) { return std::nullopt; }

// Names the action only when the requested member exists in the record and has one pending. An
// unknown member gives the same empty answer as an idle one, so a caller cannot tell the two apart
// from the result.
Physical participant_pending(const model::v1::MergeOperationRecordV1& record, const ObservationKind& kind) {
    const auto it = record.participants.find(kind.member_id);
    if (it == record.participants.end() || !it->second.pending_action) return std::nullopt;
    return PhysicalActionKind{PhysicalActionKind::Participant{kind.member_id, *it->second.pending_action}};
}

// The evidence commit is due while the accepted merge commits evidence and none is recorded yet.
Physical evidence_commit_due(const model::v1::MergeOperationRecordV1& record, const ObservationKind&) {
    const auto& publication = record.publication;
    // All four conditions must hold. With a workspace accepted and the step at CommittingEvidence,
    // an empty composition_commit yields EvidenceCommit; once that commit is recorded, the same
    // step yields nothing.
    if (!record.accepted_workspace || !publication || publication->step != PublicationStep::CommittingEvidence ||
        publication->composition_commit) {
        return std::nullopt;
    }
    return PhysicalActionKind{PhysicalActionKind::Publication{PublicationPhysicalAction::EvidenceCommit}};
}

Physical pending_preservation(const model::v1::MergeOperationRecordV1& record, const ObservationKind&) {
    if (!record.pending_preservation) return std::nullopt;
    return PhysicalActionKind{PhysicalActionKind::Preservation{*record.pending_preservation}};
}

Physical pending_rollback(const model::v1::MergeOperationRecordV1& record, const ObservationKind&) {
    if (!record.pending_rollback) return std::nullopt;
    return PhysicalActionKind{PhysicalActionKind::Rollback{*record.pending_rollback}};
}

// The record is not consulted here: an archive request expects the archive action whatever state
// the record is in.
Physical archive_action(const model::v1::MergeOperationRecordV1&, const ObservationKind&) {
    return PhysicalActionKind{PhysicalActionKind::Archive{}};
}

// Pairs a requested kind with the function that reads its expected action from the record. Lookup
// takes the first row that matches, so a second row for the same kind would have no effect.
struct ExpectedRow {
    ObservationKindName kind;
    Physical (*expected)(const model::v1::MergeOperationRecordV1&, const ObservationKind&);
};
// Every kind not listed expects no physical action.
constexpr ExpectedRow expected_by_kind[] = {
    {K::ParticipantAction, &participant_pending},
    {K::Publication, &evidence_commit_due},
    {K::PreservationCursor, &pending_preservation},
    {K::RollbackCursor, &pending_rollback},
    {K::Archive, &archive_action},
};

// The fact goes unused; the parameter keeps the signature in line with the derivation functions,
// which delegate here with their own arguments.
Physical expected_by_record(const StoredV1Record& stored, const ObservationKind& kind, const ExactObservationFact&) {
    for (const ExpectedRow& row : expected_by_kind) {
        if (row.kind == kind.name) return row.expected(stored.record, kind);
    }
    return none_expected(stored.record, kind);
}

// ---- the action a fact names itself

Physical named_by_not_started(const StoredV1Record&, const ObservationKind&, const ExactObservationFact& fact) {
    // One overload for each alternative and no generic one, so a new family of not-started
    // observation fails to compile until its action is named here. The member and action come from
    // the fact, not from the record or the requested kind.
    struct Visit {
        PhysicalActionKind operator()(const NotStartedObservation::Participant& p) const {
            return {PhysicalActionKind::Participant{p.member_id, p.action}};
        }
        PhysicalActionKind operator()(const NotStartedObservation::Publication& p) const {
            return {PhysicalActionKind::Publication{p.authority.payload()}};
        }
        PhysicalActionKind operator()(const NotStartedObservation::Preservation& p) const {
            return {PhysicalActionKind::Preservation{p.action}};
        }
        PhysicalActionKind operator()(const NotStartedObservation::Rollback& p) const {
            return {PhysicalActionKind::Rollback{p.action}};
        }
        PhysicalActionKind operator()(const NotStartedObservation::Archive&) const {
            return {PhysicalActionKind::Archive{}};
        }
    };
    // The std::get cannot throw when reached through the derivation table, since this function is
    // listed for the NotStarted arm alone.
    return std::visit(Visit{}, std::get<NotStartedObservation>(fact.value).value);
}

// The last candidate write done names the index staging; every other completion names what the
// record expects.
Physical named_by_completion(const StoredV1Record& stored, const ObservationKind& kind, const ExactObservationFact& fact) {
    const auto& completed = std::get<CompletedObservation>(fact.value);
    // The record could not supply this answer: for a Publication request it names EvidenceCommit
    // or nothing, never StageIndex. A completed CandidatePublished fact therefore has to be caught
    // before the fallback.
    if (const auto* publication = std::get_if<PublicationFact>(&completed.value);
        publication && std::holds_alternative<PublicationFact::CandidatePublished>(publication->value)) {
        return PhysicalActionKind{PhysicalActionKind::Publication{PublicationPhysicalAction::StageIndex}};
    }
    return expected_by_record(stored, kind, fact);
}

// Takes the pending action the fact carries instead of record.pending_preservation, so the bound
// key describes what was actually observed.
Physical named_by_preservation(const StoredV1Record&, const ObservationKind&, const ExactObservationFact& fact) {
    return PhysicalActionKind{PhysicalActionKind::Preservation{std::get<PreservationObservation>(fact.value).pending}};
}

// Drift needs its own row although it names nothing. Left out of the table, it would fall through
// to the record and be bound to whatever action is pending there.
Physical named_by_drift(const StoredV1Record&, const ObservationKind&, const ExactObservationFact&) {
    return std::nullopt;
}

struct DerivationRow {
    FactArm arm;
    Physical (*derive)(const StoredV1Record&, const ObservationKind&, const ExactObservationFact&);
};
// Every arm not listed (entries, ambiguity) names what the record expects.
constexpr DerivationRow derivations[] = {
    {FactArm::NotStarted, &named_by_not_started},
    {FactArm::Completed, &named_by_completion},
    {FactArm::Preservation, &named_by_preservation},
    {FactArm::Drift, &named_by_drift},
};

}  // namespace

ModelError rejected() { return dispatch_error("observation authority does not match the checked record or request"); }

// Turns a plain check into a Result, so that a failed condition carries the same error as every
// other authority mismatch.
Result<void> require(bool condition) {
    if (!condition) return std::unexpected(rejected());
    return {};
}


// ------------------------------------------------------------------ execution authority

Result<BoundPhysicalAction> BoundPhysicalAction::issue(const StoredV1Record& stored, PhysicalActionKey key) {
    // The owner is copied out first because the key that holds it is moved into the binding below.
    std::string lane = key.observation.owner;
    auto bound = BoundValue<PhysicalActionKey>::make(stored, std::move(lane), std::string(execute_step),
                                                     std::string(execute_authorized), std::move(key));
    if (!bound) return std::unexpected(std::move(bound).error());
    return BoundPhysicalAction(std::move(*bound));
}

// The binding is checked on each call, and the action is handed out only if record, owner, step
// and state word still match. Holding the object is not enough once the record has changed.
Result<PhysicalActionKind> BoundPhysicalAction::authorize(const StoredV1Record& stored) const {
    if (!bound_.matches(stored, key().observation.owner, execute_step, execute_authorized)) {
        return std::unexpected(dispatch_error("physical action authority is stale"));
    }
    return key().action;
}

Result<BoundExecutionAttempt> BoundPhysicalAction::record_attempt(const StoredV1Record& stored,
                                                                  ExecutionDiagnostic diagnostic) && {
    // Checked before anything is moved, since into_value empties the binding that authorize reads.
    // The returned action is not needed here, only the refusal.
    QOV_TRY(authorize(stored));
    PhysicalActionKey key = std::move(bound_).into_value();
    // Copied again because the key now moves into the attempt payload. The new binding has the
    // same owner and step and differs in its state word, attempted instead of authorized, so
    // neither can pass for the other.
    std::string lane = key.observation.owner;
    auto bound = BoundValue<ExecutionAttemptPayload>::make(stored, std::move(lane), std::string(execute_step),
                                                           std::string(execute_attempted),
                                                           ExecutionAttemptPayload{std::move(key), std::move(diagnostic)});
    if (!bound) return std::unexpected(std::move(bound).error());
    return BoundExecutionAttempt(std::move(*bound));
}

// The owner is read from the attempt's own key, so this proves only that the attempt still fits
// the record. Whether it ran the action now in question is for the caller to compare through
// key().
bool BoundExecutionAttempt::matches(const StoredV1Record& stored) const {
    return bound_.matches(stored, key().observation.owner, execute_step, execute_attempted);
}

// ------------------------------------------------------------------ the bound observation

yaml::Value ExactObservationKey::to_yaml() const {
    // Both entries are written even when no action is named. An absent action is an explicit null,
    // which keeps the mapping's shape the same in either case.
    yaml::Mapping map;
    map.push_back(yaml::Value("request"), yaml::encode(request));
    map.push_back(yaml::Value("physical"), physical ? yaml::encode(*physical) : yaml::Value(yaml::Null{}));
    return yaml::Value(std::move(map));
}

Result<std::optional<PhysicalActionKind>> physical_of(const StoredV1Record& stored, const ObservationKind& kind,
                                                      const ExactObservationFact& fact) {
    // The variant index is cast straight to FactArm, so the enum numbers must follow the order of
    // the alternatives in ExactObservationFact. A fact holding CompletedObservation has index 2
    // and selects the Completed row; Entry, index 1, has no row and falls back to the record.
    const auto arm = static_cast<FactArm>(fact.value.index());
    for (const DerivationRow& row : derivations) {
        if (row.arm == arm) return row.derive(stored, kind, fact);
    }
    return expected_by_record(stored, kind, fact);
}

Result<BoundExactObservation> BoundExactObservation::issue(const StoredV1Record& stored,
                                                           const BoundObservationRequest& request,
                                                           ExactObservationFact fact) {
    const ObservationKey& asked = request.key();
    auto physical = QOV_TRY(physical_of(stored, asked.kind, fact));
    // The request must still be bound to this record under the observe step and the requested
    // state. A token issued against an earlier record is refused, and the action derived above is
    // dropped with it.
    if (!request.bound().matches(stored, asked.owner, observe_step, observe_requested)) {
        return std::unexpected(rejected());
    }
    // Only the request and the derived action go into the bound key. The fact travels beside the
    // binding and is not part of what matches() compares.
    auto bound = BoundValue<ExactObservationKey>::make(stored, asked.owner, std::string(observe_step),
                                                       std::string(observe_classified),
                                                       ExactObservationKey{asked, std::move(physical)});
    if (!bound) return std::unexpected(std::move(bound).error());
    return BoundExactObservation(std::move(*bound), std::move(fact));
}

bool BoundExactObservation::matches(const StoredV1Record& stored, const BoundObservationRequest& request) const {
    // Two separate checks: equal keys show that this very request was answered, and the binding
    // shows that the record has not moved on. The request token's own binding is not tested here.
    return key().request == request.key() &&
           bound_.matches(stored, key().request.owner, observe_step, observe_classified);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
