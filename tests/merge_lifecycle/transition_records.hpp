/*
 * Builds the inputs of the transition tests in two layers. The record helpers start from a named
 * fixture record, change a few fields and return the result by value, so a test may alter its copy
 * freely. The token helpers take a stored record, make an issuer from it and issue tokens on that
 * issuer. An entry is put together from the bottom up: the digest of the anticipated record goes
 * into one payload, the handoff and preflight tokens carry that payload, and the entry takes both.
 * Results are unwrapped with value() on the spot, so the helpers count on each issue succeeding,
 * even when a test picks an odd lane.
 */
#pragma once

// Records and tokens for the transition tests: valid records one step from the merge fixture's,
// and tokens bound to a stored record in the slot a reducer expects (or a broken one).

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "open_record_files.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/transition.hpp"

namespace transition_records {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace authority = merge::v1_lifecycle::authority;
namespace journal = merge::model::v1::journal;
using merge::model::lifecycle::OperationState;
using merge::model::lifecycle::ParticipantState;
using merge_lifecycle_test::StoredV1Record;
using Record = fx::Record;
using ParticipantRow = merge::model::common::MergeParticipantRecord;

// The record with one change made.
inline Record with(Record r, const std::function<void(Record&)>& change) {
    // r is a by-value copy, so the change never reaches the caller's record and several variants
    // can be cut from one base.
    change(r);
    return r;
}

// Gives the same three values on each call, so an error placed in a record and one built in a test
// match field by field.
inline merge::model::common::MergeRecordError boom() {
    return {qov_core::ErrorCode::IoError, "boom", std::nullopt};
}

// executing: mem_app planned with a pending fast-forward. Without it: nothing pending.
inline Record executing() { return fx::valid_record("executing"); }
inline Record executing_idle() {
    Record r = executing();
    r.participants.at("mem_app").pending_action.reset();
    return r;
}
// mem_app fast-forwarded, nothing pending.
inline ParticipantRow app_fast_forwarded() {
    // Returns the row alone, not a record. Pending action, state and resulting commit change
    // together, since a fast-forwarded row with its action still pending would describe two stages
    // at once.
    ParticipantRow row = executing().participants.at("mem_app");
    row.pending_action.reset();
    row.state = ParticipantState::FastForwarded;
    row.resulting_commit = fx::app_result;
    return row;
}
// halted: mem_app failed with an error and its pending fast-forward.
inline Record halted_with_pending() {
    // The pending action is left as executing() set it; only the row's state and error and the
    // operation's state change.
    Record r = executing();
    auto& app = r.participants.at("mem_app");
    app.state = ParticipantState::Failed;
    app.error = boom();
    r.state = OperationState::Halted;
    return r;
}
// halted with the root failed too, so that mem_app's outcome leaves a halt cause.
inline Record halted_two_causes() {
    Record r = fx::valid_record("executing_with_root");
    auto& app = r.participants.at("mem_app");
    app.state = ParticipantState::Failed;
    app.error = boom();
    auto& root = r.participants.at("@root");
    root.state = ParticipantState::Failed;
    root.error = boom();
    r.state = OperationState::Halted;
    return r;
}
// mem_app conflicted, holding the commit of its resolution.
inline Record executing_resolving() {
    // The fixture is waiting for a resolution, so the operation state is put back to Executing
    // before the resolution is made pending.
    Record r = fx::valid_record("awaiting_resolution");
    r.state = OperationState::Executing;
    auto& app = r.participants.at("mem_app");
    const qov_core::git::GitPreparedCommit commit{std::string(40, 'f'), {"Ann", "ann@x", 5, 120}, {"Bob", "bob@x", 9, 330}};
    // The intent is read out of the row itself, so the pending resolution agrees with the row's
    // own integration data rather than repeating it by hand.
    app.pending_action = merge::model::v1::PreparedIntegration::resolution(
                             merge::model::v1::IntegrationIntent::from_record(app), commit)
                             .to_pending();
    return r;
}
// Both publication and accepted_workspace are cleared; everything else, the state included, stays
// as the accepted fixture has it.
inline Record finalizing_bare() {
    Record r = fx::valid_record("accepted");
    r.publication.reset();
    r.accepted_workspace.reset();
    return r;
}

// A token of any single-payload type in the given slot.
template <class Token>
Token token(const StoredV1Record& stored, std::string lane, std::string step, std::string status,
            typename Token::payload_type payload) {
    // The issuer is made from the stored record and lives only for this call. Lane, step and
    // status pass through as given, which is how a test names a wrong slot.
    return Token::issue(authority::AuthorityIssuer(stored), std::move(lane), std::move(step), std::move(status),
                        std::move(payload))
        .value();
}

inline authority::DigestBytes digest_of(const Record& record) {
    return authority::DigestBytes{authority::payload_hash(record).value()};
}

inline authority::PublicationHandoffFact no_candidate() {
    return {authority::PublicationHandoffFact::NoCandidate{}};
}

// The parts of an entry token, each with its own slot so that a test can break one.
struct EntryParts {
    authority::V1LifecycleRequest request = authority::V1LifecycleRequest::Abort;
    authority::ReverseEntryKind kind = authority::ReverseEntryKind::DirectRollback;
    // This fact enters the payload shared by handoff and preflight, so changing it keeps the two
    // in agreement. Changing a lane below moves just one of the tokens.
    authority::PublicationHandoffFact publication = no_candidate();
    std::string handoff_lane = "@publication";
    std::string preflight_lane = "@operation";
};

inline authority::PreparedPreservationEntry preservation_entry(const StoredV1Record& stored, const Record& anticipated,
                                                               EntryParts parts = {}) {
    const authority::AuthorityIssuer issuer(stored);
    // The issuer stands for `stored`, but the digest is that of `anticipated`. One payload object
    // serves the handoff, the preflight and the entry, so they cannot drift apart.
    const authority::ReverseEntryAuthorityPayload payload{authority::V1LifecycleRequest::Preserve,
                                                         authority::ReverseEntryKind::Preservation,
                                                         digest_of(anticipated), parts.publication};
    return authority::PreparedPreservationEntry::issue(
               issuer, {authority::RollbackEntryOrigin::Direct, payload},
               authority::VerifiedPublicationHandoff::issue(issuer, parts.handoff_lane, "handoff", "verified", payload)
                   .value(),
               authority::VerifiedPreservationEntryPreflight::issue(issuer, parts.preflight_lane,
                                                                   "preservation_entry_preflight", "verified", payload)
                   .value())
        .value();
}

inline authority::VerifiedRollbackPrefix rollback_prefix(const authority::AuthorityIssuer& issuer) {
    authority::RollbackAggregatePayload aggregate;
    aggregate.position = {authority::RollbackAggregatePosition::ReverseEntry{}};
    // The position has to be set first, because the projection hash is computed from it, here with
    // an empty list, false and no further value.
    aggregate.projection_sha256 =
        authority::DigestBytes{authority::rollback_projection_sha256(aggregate.position, {}, false, std::nullopt).value()};
    return authority::VerifiedRollbackPrefix::issue(issuer, "@operation", "rollback_prefix", "aggregate_verified",
                                                    aggregate)
        .value();
}

// A rollback entry; `from_preserving` also carries the exhaustion of preservation.
inline authority::PreparedRollbackEntry rollback_entry(const StoredV1Record& stored, const Record& anticipated,
                                                       bool from_preserving, EntryParts parts = {}) {
    const authority::AuthorityIssuer issuer(stored);
    const authority::ReverseEntryAuthorityPayload payload{
        authority::V1LifecycleRequest::Abort,
        from_preserving ? authority::ReverseEntryKind::ExhaustedRollback : authority::ReverseEntryKind::DirectRollback,
        digest_of(anticipated), parts.publication};
    // Stays empty for a direct rollback. from_preserving therefore switches three things together:
    // the kind in the payload, the origin and this token.
    std::optional<authority::VerifiedPreservationExhausted> exhaustion;
    if (from_preserving) {
        exhaustion = authority::VerifiedPreservationExhausted::issue(issuer, "@operation", "preservation_exhausted",
                                                                     "verified", {})
                         .value();
    }
    // The prefix is issued twice on the same issuer, once inside the preflight and once for the
    // entry itself, with equal payloads both times.
    return authority::PreparedRollbackEntry::issue(
               issuer,
               {from_preserving ? authority::RollbackEntryOrigin::FromPreserving : authority::RollbackEntryOrigin::Direct,
                payload},
               authority::VerifiedPublicationHandoff::issue(issuer, parts.handoff_lane, "handoff", "verified", payload)
                   .value(),
               authority::VerifiedRollbackEntryPreflight::issue(issuer, parts.preflight_lane, "rollback_entry_preflight",
                                                                "verified", payload, rollback_prefix(issuer))
                   .value(),
               rollback_prefix(issuer), std::move(exhaustion))
        .value();
}

}  // namespace transition_records
