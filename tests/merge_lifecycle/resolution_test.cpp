// Observation resolution: the request binding, the observation binding and the attempt checks
// (steps 1 to 3), each arm of the fact, each state of an ambiguity, and the preservation prefix.

#include <gtest/gtest.h>

#include "resolve_fixtures.hpp"

namespace resolution_test {

using namespace resolve_fixtures;
using r::ExactObservationFact;
using Pending = journal::PendingPreservationActionV1;

// Resolves `fact` observed for `kind` under `request`, the token and observation issued against
// the record.
qov_core::Result<r::ObservationResolution> resolve(const StoredV1Record& s, Q request, ObservationKind kind,
                                                   ExactObservationFact fact,
                                                   std::optional<r::BoundExecutionAttempt> attempt = std::nullopt) {
    // The token has to exist before the observation, because `observed` binds the observation to
    // it. Both are moved only in the last call, after `observed` has read `asked`. Token,
    // observation and command share one record and one request here, so tests that go through this
    // helper pass the binding checks and vary only the kind, the fact or the attempt.
    auto asked = request_for(s, request, std::move(kind));
    auto bound = observed(s, asked, std::move(fact));
    return r::resolve_observation(s, request, std::move(asked), std::move(bound), std::move(attempt));
}

// Calls `r::resolve_observation` directly, since the `resolve` helper can only build matching
// bindings. Each block breaks one link and keeps the others intact, so the expected message shows
// which check refused.
TEST(Resolution, RequestAndObservationBindings) {
    const auto s = in_memory(executing());
    // A token issued for Continue presented in an Abort command, on the same record.
    {
        // The observation is bound to this same token, so the only mismatch is Continue in the
        // token against Abort in the command.
        auto asked = request_for(s, Q::Continue, action_kind("mem_app"));
        auto bound = observed(s, asked, not_started_participant(s.record, "mem_app"));
        expect_dispatch_refusal(r::resolve_observation(s, Q::Abort, std::move(asked), std::move(bound), std::nullopt),
                                "observation request binding is stale");
    }
    // Both issued against another record version.
    {
        // Token, observation and ambiguity all agree with each other and with Continue. Only the
        // record they were issued against differs from `s`, and that is reported as a stale
        // request binding, not a stale observation.
        const auto other = in_memory(executing_idle());
        auto asked = request_for(other, Q::Continue, action_kind("mem_app"));
        auto bound = observed(other, asked, {ambiguity(other)});
        expect_dispatch_refusal(r::resolve_observation(s, Q::Continue, std::move(asked), std::move(bound), std::nullopt),
                                "observation request binding is stale");
    }
    // An observation asked by another request token of the same record.
    {
        // Both tokens come from the same record and request and differ only in the observation
        // kind. The request check therefore passes for `asked`, and the refusal comes from the
        // next check, which compares the observation with the token presented.
        auto asked = request_for(s, Q::Continue, action_kind("mem_app"));
        auto other = request_for(s, Q::Continue, prep("mem_app"));
        auto bound = observed(s, other, {ambiguity(s)});
        expect_dispatch_refusal(r::resolve_observation(s, Q::Continue, std::move(asked), std::move(bound), std::nullopt),
                                "exact observation binding is stale");
    }
}

TEST(Resolution, AttemptChecks) {
    const auto s = in_memory(executing());
    // This key comes from a different token object than the one `resolve` creates inside. The
    // accepted case below works because tokens asked with the same record, request and kind have
    // equal keys.
    const auto key = request_for(s, Q::Continue, action_kind("mem_app")).key();
    const auto app = participant_pending(s.record, "mem_app");
    const auto success = a::ExecutionDiagnostic::success();
    // A lambda rather than a shared value: `resolve` takes the fact by value and moves it onward,
    // so each case gets a newly built one.
    const auto outcome_fact = [&] {
        return completed_fact({r::ParticipantFact{r::ParticipantFact::Outcome{outcome(s, "mem_app", app_fast_forwarded())}}});
    };
    // After an attempt, an observation that names no physical action.
    expect_dispatch_refusal(resolve(s, Q::Continue, kind_of(K::ParticipantsComplete),
                                    completed_fact({token<a::VerifiedParticipants>(s, "@operation", "enter_finalizing", "executing", {})}),
                                    attempt_of(s, request_for(s, Q::Continue, kind_of(K::ParticipantsComplete)).key(), app, success)),
                            "post-attempt observation has no physical action binding");
    // An attempt of another action, of another observation, or of another record version.
    auto other_action = app;
    // The participant stays the same and only one character is added to the commit message. The
    // attempt is thus compared on the content of its action, not just on which participant it
    // concerns.
    std::get<PhysicalActionKind::Participant>(other_action.value).action.commit_message += "!";
    expect_dispatch_refusal(resolve(s, Q::Continue, action_kind("mem_app"), outcome_fact(), attempt_of(s, key, other_action, success)),
                            "execution attempt does not match the fresh observation");
    // The action and the record are right here. Only the key belongs to another question, the
    // `prep` kind instead of the participant action.
    expect_dispatch_refusal(resolve(s, Q::Continue, action_kind("mem_app"), outcome_fact(),
                                    attempt_of(s, request_for(s, Q::Continue, prep("mem_app")).key(), app, success)),
                            "execution attempt does not match the fresh observation");
    // Key and action are still those of `s`; only the record the attempt is issued from changes. A
    // match on key and action alone is not enough.
    const auto old = in_memory(executing_resolving());
    expect_dispatch_refusal(resolve(s, Q::Continue, action_kind("mem_app"), outcome_fact(), attempt_of(old, key, app, success)),
                            "execution attempt does not match the fresh observation");
    // The attempt of this very action: the completion is accepted and the attempt dropped.
    const auto accepted = resolve(s, Q::Continue, action_kind("mem_app"), outcome_fact(), attempt_of(s, key, app, success));
    // Stops the test before `*accepted` is dereferenced below, which is only valid when the result
    // holds a value.
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    EXPECT_EQ(transition_kind(*accepted), kinds::RecordOutcome);
    // A not-started fact after its own attempt goes to the no-progress guard.
    expect_dispatch_refusal(resolve(s, Q::Continue, action_kind("mem_app"), not_started_participant(s.record, "mem_app"),
                                    attempt_of(s, key, app, success)),
                            "owned action reported success without progress");
}

// An entry fact pairs a prepared entry, or none, with proof that the participant action has not
// started. The request selects which entry is acceptable: Abort takes a rollback entry and
// Preserve takes a preservation entry.
TEST(Resolution, EntryArm) {
    const auto s = in_memory(executing());
    // `std::monostate` stands for a fact that carries no prepared entry. The not-started proof is
    // the same in every case, so the outcomes below depend on the entry, the request, the kind and
    // the attempt.
    const auto entry = [&](std::variant<std::monostate, a::PreparedRollbackEntry, a::PreparedPreservationEntry> e) {
        return ExactObservationFact{ExactObservationFact::Entry{
            std::move(e), token<a::VerifiedParticipantNotStarted>(s, "mem_app", "participant_action", "not_started", "mem_app")}};
    };
    // Rebuilt on each call, because `entry` moves its argument into the fact.
    const auto rollback = [&] { return rollback_entry(s, s.record, false); };
    const auto preservation = [&] { return preservation_entry(s, s.record); };
    const auto abandon_rollback = resolve(s, Q::Abort, action_kind("mem_app"), entry(rollback()));
    ASSERT_TRUE(abandon_rollback.has_value());
    EXPECT_EQ(transition_kind(*abandon_rollback), kinds::AbandonRollback);
    const auto abandon_preservation = resolve(s, Q::Preserve, action_kind("mem_app"), entry(preservation()));
    ASSERT_TRUE(abandon_preservation.has_value());
    EXPECT_EQ(transition_kind(*abandon_preservation), kinds::AbandonPreservation);
    // The pairs are the two entries swapped between their requests, an Abort with no entry at all,
    // and Continue, which is refused even with a well-formed rollback entry. The loop variables
    // are copies, so `fact` can be moved without touching the vector.
    for (auto [request, fact] : std::vector<std::pair<Q, ExactObservationFact>>{
             {Q::Preserve, entry(rollback())}, {Q::Abort, entry(preservation())}, {Q::Abort, entry(std::monostate{})},
             {Q::Continue, entry(rollback())}}) {
        expect_dispatch_refusal(resolve(s, request, action_kind("mem_app"), std::move(fact)),
                                "abandonment entry does not match the bound request");
    }
    // Only for a participant action, and never after an attempt.
    expect_dispatch_refusal(resolve(s, Q::Abort, prep("mem_app"), entry(rollback())), stale_authority);
    // The attempt matches this observation in key, action and record, so it gets past the attempt
    // comparison. The refusal is therefore `stale_authority` from the entry arm and not the "does
    // not match" message tested in AttemptChecks.
    const auto key = request_for(s, Q::Abort, action_kind("mem_app")).key();
    expect_dispatch_refusal(resolve(s, Q::Abort, action_kind("mem_app"), entry(rollback()),
                                    attempt_of(s, key, participant_pending(s.record, "mem_app"), a::ExecutionDiagnostic::success())),
                            stale_authority);
}

// The preserving fixture's stash at create_stash, observed at its durable position.
ExactObservationFact preservation_fact(const StoredV1Record& s, a::VerifiedPreservationCursorPrefix prefix) {
    // The completed step carries its own correct `stash_prefix(s)` whatever the caller passes.
    // Only the outer `prefix` argument varies, so a refusal in the tests below can be traced to
    // that one.
    auto step = a::VerifiedStashPhase::issue(a::AuthorityIssuer(s), "mem_app", "advance_stash", "completed",
                                             {journal::PreservationOwnerV1::participant("mem_app"),
                                              {a::PreservationCursorPosition::Stash{journal::PreservationStashPhaseV1::CreateStash}},
                                              std::nullopt, std::nullopt, std::nullopt},
                                             stash_prefix(s))
                    .value();
    // Dereferences the record's pending preservation without a check, so callers must pass a
    // record that has one.
    return {r::PreservationObservation{{std::move(step)}, *s.record.pending_preservation, std::move(prefix)}};
}

// The same fact is resolved three ways, depending only on the attempt: none gives an execution, a
// successful one gives a transition, and a failed one gives its own error even though the fact
// contains a completed step.
TEST(Resolution, PreservationArm) {
    const auto s = in_memory(fx::valid_record("preserving"));
    const auto cursor = kind_of(K::PreservationCursor);
    const auto key = request_for(s, Q::Preserve, cursor).key();
    // The pending action in the form that both the attempt and the key of an authorised execution
    // use, so one value serves as input and as expected result.
    const auto pending = PhysicalActionKind{PhysicalActionKind::Preservation{*s.record.pending_preservation}};
    // Without an attempt it authorises the pending step.
    const auto authorised = resolve(s, Q::Preserve, cursor, preservation_fact(s, stash_prefix(s)));
    ASSERT_TRUE(authorised.has_value()) << authorised.error().message;
    // `std::get` throws if the resolution is another alternative, so this line checks both that an
    // execution was chosen and that it is for the recorded pending action.
    EXPECT_EQ(std::get<r::ObservationResolution::Execute>(authorised->value).action.key().action, pending);
    // After this command's successful attempt it completes the step.
    const auto completed = resolve(s, Q::Preserve, cursor, preservation_fact(s, stash_prefix(s)),
                                   attempt_of(s, key, pending, a::ExecutionDiagnostic::success()));
    ASSERT_TRUE(completed.has_value()) << completed.error().message;
    EXPECT_EQ(transition_kind(*completed), 36);  // AdvanceStash
    // After a failed attempt the failure itself, unprefixed.
    expect_refusal(resolve(s, Q::Preserve, cursor, preservation_fact(s, stash_prefix(s)), attempt_of(s, key, pending, io_failure())),
                   ErrorCode::IoError, "disk gone");
    // A prefix of another owner or another phase, or another kind asked.
    expect_dispatch_refusal(resolve(s, Q::Preserve, cursor,
                                    preservation_fact(s, prefix_for(s, journal::PreservationOwnerV1::publication_root(),
                                                                    {a::PreservationCursorPosition::Stash{
                                                                        journal::PreservationStashPhaseV1::CreateStash}}))),
                            stale_authority);
    // The owner is now right and only the phase differs, RestoreIndex against the pending
    // CreateStash. The case before it had the right phase and the wrong owner, so each half of the
    // match is tested alone.
    expect_dispatch_refusal(resolve(s, Q::Preserve, cursor,
                                    preservation_fact(s, prefix_for(s, journal::PreservationOwnerV1::participant("mem_app"),
                                                                    {a::PreservationCursorPosition::Stash{
                                                                        journal::PreservationStashPhaseV1::RestoreIndex}}))),
                            stale_authority);
    // The fact is the one accepted above, with only the asked kind changed. A valid prefix does
    // not make up for a question about something other than the cursor.
    expect_dispatch_refusal(resolve(s, Q::Preserve, kind_of(K::PreservationEntry), preservation_fact(s, stash_prefix(s))),
                            stale_authority);
}

// Here the observation cannot tell what happened to the pending step, so the attempt decides.
// Without one the operation enters recovery; a reported success is refused, since an ambiguous
// fact cannot confirm it; a reported failure is returned as it is.
TEST(Resolution, PreservationAmbiguousArm) {
    const auto s = in_memory(fx::valid_record("preserving"));
    const auto cursor = kind_of(K::PreservationCursor);
    const auto key = request_for(s, Q::Preserve, cursor).key();
    const auto pending = PhysicalActionKind{PhysicalActionKind::Preservation{*s.record.pending_preservation}};
    // The ambiguity is fixed to the Preserving origin, and the prefix is a parameter so that each
    // call can move in its own.
    const auto fact = [&](a::VerifiedPreservationCursorPrefix prefix) {
        return ExactObservationFact{ExactObservationFact::PreservationAmbiguous{
            ambiguity(s, journal::RecoveryOriginStateV1::Preserving), std::move(prefix)}};
    };
    const auto recovery = resolve(s, Q::Preserve, cursor, fact(stash_prefix(s)));
    ASSERT_TRUE(recovery.has_value()) << recovery.error().message;
    EXPECT_EQ(transition_kind(*recovery), kinds::EnterRecovery);
    expect_dispatch_refusal(resolve(s, Q::Preserve, cursor, fact(stash_prefix(s)),
                                    attempt_of(s, key, pending, a::ExecutionDiagnostic::success())),
                            "preservation success lacks a fresh durability-pending goal");
    expect_refusal(resolve(s, Q::Preserve, cursor, fact(stash_prefix(s)), attempt_of(s, key, pending, io_failure())),
                   ErrorCode::IoError, "disk gone");
    // Same fact as the recovery case, so the refusal is due to the kind alone.
    expect_dispatch_refusal(resolve(s, Q::Preserve, kind_of(K::PreservationEntry), fact(stash_prefix(s))), stale_authority);
    // Without a pending preservation action.
    Record bare = fx::valid_record("preserving");
    // The prefix is judged against the pending action. With that removed there is nothing to
    // match, so the fact is refused even though ambiguity and prefix are both issued against this
    // very record.
    bare.pending_preservation.reset();
    const auto b = in_memory(bare);
    expect_dispatch_refusal(resolve(b, Q::Preserve, cursor,
                                    {ExactObservationFact::PreservationAmbiguous{ambiguity(b), stash_prefix(b)}}),
                            stale_authority);
}

TEST(Resolution, AmbiguousArmAndDrift) {
    // A plain ambiguity of a preservation cursor with a pending step must come with its prefix.
    const auto p = in_memory(fx::valid_record("preserving"));
    // The same record and kind with a matching prefix entered recovery in the previous test, so
    // the missing prefix is what makes the difference here.
    expect_dispatch_refusal(resolve(p, Q::Preserve, kind_of(K::PreservationCursor), {ambiguity(p)}), stale_authority);
    // Drift: the row is committed, then the command fails with the carried error.
    const auto s = in_memory(executing());
    // The fact carries two separate things, the proof of the drift and the error to report. The
    // checks below follow each one to its place in the resolution.
    const auto drift = resolve(s, Q::Continue, action_kind("mem_app"),
                               {ExactObservationFact::Drift{token<a::BoundOperationDrift>(
                                                                s, "@operation", "record_drift", "observed",
                                                                {merge::model::common::OperationDriftKind::BaselineLockChanged, "moved"}),
                                                            qov_core::ModelError(ErrorCode::MergeDrift, "lock moved")}});
    ASSERT_TRUE(drift.has_value());
    // A reference into `drift`, which has to outlive it. `std::get` throws if the resolution is a
    // plain transition, which would lose the error.
    const auto& then_fail = std::get<r::ObservationResolution::TransitionThenFail>(drift->value);
    EXPECT_EQ(then_fail.transition.kind(), kinds::RecordOperationDrift);
    EXPECT_EQ(then_fail.error.code, ErrorCode::MergeDrift);
    EXPECT_EQ(then_fail.error.message, "lock moved");
}

// Calls `r::ambiguous` directly, so no request, token or attempt takes part and the result depends
// on the record and the evidence alone.
TEST(Resolution, AmbiguousByState) {
    struct Case {
        std::string name;
        Record record;
        int want;  // a transition kind, or -1 for the refusal
    };
    // Also in the executing state, but with a participant that has failed with an error. That
    // existing cause turns the result from EnterRecovery into Halt; compare the first two rows of
    // the table.
    Record executing_failed = executing_idle();
    executing_failed.participants.at("mem_app").state = ParticipantState::Failed;
    executing_failed.participants.at("mem_app").error = boom();
    // The state name alone is not enough for preserving and rolling back. Their rows come in
    // pairs, with and without the pending action, and only those with it can enter recovery.
    Record preserving_bare = fx::valid_record("preserving");
    preserving_bare.pending_preservation.reset();
    Record rolling_bare = fx::valid_record("rolling_back");
    rolling_bare.pending_rollback.reset();
    // The last three rows expect a refusal with the record as the fixture gives it: completed and
    // aborted, and also recovery_required, which is not entered a second time.
    const std::vector<Case> cases{
        {"executing", executing(), kinds::EnterRecovery},
        {"executing_with_halt_cause", executing_failed, kinds::Halt},
        {"awaiting_resolution", fx::valid_record("awaiting_resolution"), kinds::EnterRecovery},
        {"halted", halted_with_pending(), kinds::EnterRecovery},
        {"finalizing", finalizing_bare(), kinds::EnterRecovery},
        {"preserving", fx::valid_record("preserving"), kinds::EnterRecovery},
        {"preserving_without_pending", preserving_bare, -1},
        {"rolling_back", fx::valid_record("rolling_back"), kinds::EnterRecovery},
        {"rolling_back_without_pending", rolling_bare, -1},
        {"completed", fx::valid_record("completed"), -1},
        {"aborted", fx::valid_record("aborted"), -1},
        {"recovery_required", fx::valid_record("recovery_required"), -1},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure message, since all rows share the same assertion
        // lines.
        SCOPED_TRACE(c.name);
        const auto s = in_memory(c.record);
        const auto result = r::ambiguous(s, ambiguity(s));
        // The sign selects the branch, so -1 never reaches the comparison with a real transition
        // kind.
        if (c.want < 0) {
            expect_dispatch_refusal(result, "ambiguity has no representable recovery origin and persisted owner");
        } else {
            // A failed ASSERT returns from the whole test, so rows after the failing one are not
            // run.
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(transition_kind(*result), c.want);
        }
    }
    // Evidence bound to another record version, or in another slot.
    const auto s = in_memory(executing());
    // `executing()` is accepted with its own evidence in the table above, so the refusal here
    // comes from evidence issued against a different record.
    expect_dispatch_refusal(r::ambiguous(s, ambiguity(in_memory(executing_idle()))), stale_authority);
    // Issued against `s` itself with the Executing origin. What is left to cause the refusal is
    // the slot the token names.
    expect_dispatch_refusal(r::ambiguous(s, token<a::BoundAmbiguityEvidence>(s, "@operation", "enter_recovery", "observed",
                                                                             journal::RecoveryOriginStateV1::Executing)),
                            stale_authority);
}

TEST(Resolution, PreservationPrefixAuthorizes) {
    const auto s = in_memory(fx::valid_record("preserving"));
    // A reference into `s.record`, valid only while `s` lives. It is the action that the stash
    // checks below compare prefixes with.
    const auto& stash = *s.record.pending_preservation;
    using Pos = a::PreservationCursorPosition;
    const auto mem_app = journal::PreservationOwnerV1::participant("mem_app");
    // The accepted baseline. Each refusal that follows changes the phase, the kind of position,
    // the owner, the lane or the record version, one at a time.
    EXPECT_TRUE(r::preservation_prefix_authorizes(s, stash, stash_prefix(s)));
    EXPECT_FALSE(r::preservation_prefix_authorizes(s, stash, prefix_for(s, mem_app, {Pos::Stash{journal::PreservationStashPhaseV1::WriteBundle}})));
    // Right owner, but a position of another kind. The same prefix is accepted for the backup
    // action further down, so it is well formed and merely belongs to another step.
    EXPECT_FALSE(r::preservation_prefix_authorizes(s, stash, prefix_for(s, mem_app, {Pos::BackupRef{}})));
    // CreateStash matches here, so the differing participant name alone is enough to refuse.
    EXPECT_FALSE(r::preservation_prefix_authorizes(
        s, stash, prefix_for(s, journal::PreservationOwnerV1::participant("@root"), {Pos::Stash{journal::PreservationStashPhaseV1::CreateStash}})));
    // The right words in the wrong lane, or issued against another version.
    EXPECT_FALSE(r::preservation_prefix_authorizes(
        s, stash, token<a::VerifiedPreservationCursorPrefix>(s, "@preservation", "preservation_cursor", "prefix_verified",
                                                             {mem_app, {Pos::Stash{journal::PreservationStashPhaseV1::CreateStash}}})));
    // The prefix is built by the same helper as the accepted one, but from the executing record,
    // so it is bound to something other than `s`.
    EXPECT_FALSE(r::preservation_prefix_authorizes(s, stash, stash_prefix(in_memory(executing()))));
    // A backup ref and a reset need their own positions.
    const Pending backup{Pending::BackupRef{mem_app, "refs/qov/merge/mrg_01/mem_app/head", fx::app_result}};
    // The record in `s` still has its stash pending, yet this succeeds: the prefix is matched
    // against the action passed in, not against the one stored in the record.
    EXPECT_TRUE(r::preservation_prefix_authorizes(s, backup, prefix_for(s, mem_app, {Pos::BackupRef{}})));
    // Only owner and phase are filled in. The other fields keep their defaults, and the prefix is
    // still accepted.
    Pending::ResetAttachedRef reset;
    reset.owner = journal::PreservationOwnerV1::publication_root();
    reset.phase = journal::PreservationRefResetPhaseV1::ResetRef;
    EXPECT_TRUE(r::preservation_prefix_authorizes(
        s, Pending{reset},
        prefix_for(s, journal::PreservationOwnerV1::publication_root(), {Pos::ResetAttachedRef{journal::PreservationRefResetPhaseV1::ResetRef}})));
    // Same owner and kind of position, with Complete in place of ResetRef. The phase has to be
    // equal, so a prefix for one reset phase does not authorise another.
    EXPECT_FALSE(r::preservation_prefix_authorizes(
        s, Pending{reset},
        prefix_for(s, journal::PreservationOwnerV1::publication_root(), {Pos::ResetAttachedRef{journal::PreservationRefResetPhaseV1::Complete}})));
}

}  // namespace resolution_test
