// The exact observation binding: which physical action each fact names (one row per derivation
// rule, and the record's own expectation for every other fact), what the bound observation
// matches, and the fact handed back.

#include <gtest/gtest.h>

#include "resolve_fixtures.hpp"

namespace exact_binding_test {

using namespace resolve_fixtures;
using a::PublicationPhysicalAction;
using merge::model::lifecycle::PublicationStep;

// The candidate record moved to the step in which the evidence commit is made. In this step an
// ambiguous publication names EvidenceCommit, as long as no composition commit is recorded.
Record committing_evidence() {
    Record r = fx::valid_record("candidate");
    r.publication->step = PublicationStep::CommittingEvidence;
    return r;
}

// One derivation rule as a table row: the record, the question put to it, the fact observed and
// the action the binding must name. The parts are functions, so fixtures and tokens are built when
// the row's own test runs.
struct DerivationCase {
    // Also used as the test's parameter name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    std::function<Record()> record;
    std::function<ObservationKind()> kind;
    Q request;
    // Takes the stored record because several facts carry tokens that have to be issued for that
    // very record.
    std::function<r::ExactObservationFact(const StoredV1Record&)> fact;
    // Takes the record so that a row can expect the record's own pending action. An empty optional
    // means that the fact names no action.
    std::function<std::optional<PhysicalActionKind>(const Record&)> expected;
};

std::vector<DerivationCase> derivation_cases() {
    // Shared by the rows whose fact must give an empty optional, even where the record itself has
    // an action pending.
    const std::function<std::optional<PhysicalActionKind>(const Record&)> none = [](const Record&) {
        return std::optional<PhysicalActionKind>{};
    };
    const std::function<Record()> exec = [] { return transition_records::executing(); };
    return {
        {"NotStartedParticipant", exec, [] { return action_kind("mem_app"); }, Q::Continue,
         [](const StoredV1Record& s) { return not_started_participant(s.record, "mem_app"); },
         [](const Record& r) { return std::optional(participant_pending(r, "mem_app")); }},
        {"NotStartedPublicationNamesItsAuthority", committing_evidence, [] { return kind_of(K::Publication); }, Q::Continue,
         [](const StoredV1Record& s) {
             // The record stands at the evidence commit, yet the expected action is WriteLock. For
             // a publication that has not started, the action is read from the authority inside
             // the fact, not from the record's step.
             return r::ExactObservationFact{r::NotStartedObservation{r::NotStartedObservation::Publication{
                 a::issue_publication_action(a::AuthorityIssuer(s), PublicationPhysicalAction::WriteLock).value()}}};
         },
         [](const Record&) { return std::optional(publication(PublicationPhysicalAction::WriteLock)); }},
        {"NotStartedPreservation", [] { return fx::valid_record("preserving"); }, [] { return kind_of(K::PreservationCursor); },
         Q::Preserve,
         [](const StoredV1Record& s) {
             // The observation carries a stash prefix beside the pending action, but only the
             // pending action becomes part of the expected physical action.
             return r::ExactObservationFact{r::NotStartedObservation{
                 r::NotStartedObservation::Preservation{*s.record.pending_preservation, stash_prefix(s)}}};
         },
         [](const Record& r) { return std::optional(PhysicalActionKind{PhysicalActionKind::Preservation{*r.pending_preservation}}); }},
        {"NotStartedRollback", [] { return fx::valid_record("rolling_back"); }, [] { return kind_of(K::RollbackCursor); },
         Q::Abort,
         [](const StoredV1Record& s) {
             // The pending rollback is dereferenced here and again in the expectation, so this row
             // needs a fixture that has one set.
             return r::ExactObservationFact{r::NotStartedObservation{r::NotStartedObservation::Rollback{*s.record.pending_rollback}}};
         },
         [](const Record& r) { return std::optional(PhysicalActionKind{PhysicalActionKind::Rollback{*r.pending_rollback}}); }},
        {"NotStartedArchive", [] { return fx::valid_record("completed"); }, [] { return kind_of(K::Archive); }, Q::Archive,
         [](const StoredV1Record&) { return r::ExactObservationFact{r::NotStartedObservation{r::NotStartedObservation::Archive{}}}; },
         [](const Record&) { return std::optional(archive()); }},
        {"CandidatePublishedNamesStageIndex", [] { return fx::valid_record("candidate"); },
         [] { return kind_of(K::Publication); }, Q::Continue,
         [](const StoredV1Record& s) {
             // This completion has a rule of its own: a published candidate names StageIndex,
             // although the token speaks of candidate_publication. The participant outcome in the
             // next row falls under the general rule and names the action pending on the record.
             return completed_fact({r::PublicationFact{r::PublicationFact::CandidatePublished{
                 token<a::VerifiedCandidatePublicationCompletion>(s, "@publication", "candidate_publication", "completed", {})}}});
         },
         [](const Record&) { return std::optional(publication(PublicationPhysicalAction::StageIndex)); }},
        {"OtherCompletionNamesTheRecordsAction", exec, [] { return action_kind("mem_app"); }, Q::Continue,
         [](const StoredV1Record& s) {
             // The outcome describes mem_app after it was fast-forwarded, while the action named
             // is the one still pending on the stored record, because the outcome has not been
             // applied to it.
             return completed_fact({r::ParticipantFact{r::ParticipantFact::Outcome{outcome(s, "mem_app", app_fast_forwarded())}}});
         },
         [](const Record& r) { return std::optional(participant_pending(r, "mem_app")); }},
        {"PreservationFactNamesItsPending", [] { return fx::valid_record("preserving"); },
         [] { return kind_of(K::PreservationCursor); }, Q::Preserve,
         [](const StoredV1Record& s) {
             // The no-op token has its own cursor position, a stash at CreateStash. The expected
             // action comes from the pending preservation passed next to the token, so the token's
             // payload does not decide it.
             return r::ExactObservationFact{r::PreservationObservation{
                 {a::PreparedArtifactNoop::issue(a::AuthorityIssuer(s), "mem_app", "record_artifact_noop", "recorded",
                                                 a::PreservationPayload{journal::PreservationOwnerV1::participant("mem_app"),
                                                                        {a::PreservationCursorPosition::Stash{
                                                                            journal::PreservationStashPhaseV1::CreateStash}},
                                                                        std::nullopt, std::nullopt, std::nullopt},
                                                 stash_prefix(s))
                      .value()},
                 *s.record.pending_preservation, stash_prefix(s)}};
         },
         [](const Record& r) { return std::optional(PhysicalActionKind{PhysicalActionKind::Preservation{*r.pending_preservation}}); }},
        {"DriftNamesNone", exec, [] { return action_kind("mem_app"); }, Q::Continue,
         [](const StoredV1Record& s) {
             // The executing record does have an action pending for mem_app, and the request asks
             // about that member. Drift must still name none, so the derivation may not fall back
             // to the record's action for this kind of fact.
             return r::ExactObservationFact{r::ExactObservationFact::Drift{
                 token<a::BoundOperationDrift>(s, "@operation", "record_drift", "observed",
                                               {merge::model::common::OperationDriftKind::BaselineLockChanged, "lock moved"}),
                 qov_core::ModelError(ErrorCode::MergeDrift, "lock moved")}};
         },
         none},
        {"AmbiguousParticipantWithoutPendingNamesNone", [] { return executing_idle(); }, [] { return action_kind("mem_app"); },
         Q::Continue, [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; }, none},
        {"AmbiguousEvidenceCommitWhileCommitting", committing_evidence, [] { return kind_of(K::Publication); }, Q::Continue,
         [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; },
         [](const Record&) { return std::optional(publication(PublicationPhysicalAction::EvidenceCommit)); }},
        {"AmbiguousPublicationInAnotherStepNamesNone", [] { return fx::valid_record("candidate"); },
         [] { return kind_of(K::Publication); }, Q::Continue,
         [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; }, none},
        {"AmbiguousPublicationWithEvidenceRecordedNamesNone",
         [] {
             // Same step as in the row where ambiguity names EvidenceCommit. The recorded
             // composition commit is the one difference, and it alone turns the answer to none.
             Record r = committing_evidence();
             r.publication->composition_commit = std::string(40, 'd');
             return r;
         },
         [] { return kind_of(K::Publication); }, Q::Continue,
         [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; }, none},
        {"AmbiguousPreservationCursor", [] { return fx::valid_record("preserving"); },
         [] { return kind_of(K::PreservationCursor); }, Q::Preserve,
         [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; },
         [](const Record& r) { return std::optional(PhysicalActionKind{PhysicalActionKind::Preservation{*r.pending_preservation}}); }},
        {"AmbiguousRollbackCursor", [] { return fx::valid_record("rolling_back"); }, [] { return kind_of(K::RollbackCursor); },
         Q::Abort, [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; },
         [](const Record& r) { return std::optional(PhysicalActionKind{PhysicalActionKind::Rollback{*r.pending_rollback}}); }},
        {"ArchiveKindNamesArchive", [] { return fx::valid_record("completed"); }, [] { return kind_of(K::Archive); },
         Q::Archive, [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; },
         [](const Record&) { return std::optional(archive()); }},
        {"EveryOtherKindNamesNone", [] { return fx::valid_record("recovery_required"); },
         [] { return kind_of(K::Recovery); }, Q::Continue,
         [](const StoredV1Record& s) { return r::ExactObservationFact{ambiguity(s)}; }, none},
    };
}

// Carries no state of its own; each instance gets one row through GetParam.
class Derivation : public ::testing::TestWithParam<DerivationCase> {};

// Follows one fact from the request to the key: store the record, ask the row's question of it,
// bind the row's fact to that request, then compare the key's physical action with the
// expectation.
TEST_P(Derivation, NamesThePhysicalAction) {
    const auto& c = GetParam();
    // Each call of c.record() builds a new record. It is called once, so the record that is stored
    // and the record the expectation reads are the same.
    const Record record = c.record();
    const auto stored = in_memory(record);
    const auto request = request_for(stored, c.request, c.kind());
    const auto bound = r::BoundExactObservation::issue(stored, request, c.fact(stored));
    // Stops before bound is dereferenced below, and prints the refusal when issuing failed.
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    // Both sides are optionals, so a row that expects none passes only if the key holds no action
    // at all.
    EXPECT_EQ(bound->key().physical, c.expected(record));
    EXPECT_EQ(bound->key().request, request.key());
    // A binding must accept the very request it was issued for, whichever fact it carries,
    // including facts that name no action.
    EXPECT_TRUE(bound->matches(stored, request));
}

// derivation_cases runs while the tests are registered. At that time it only creates the
// functions; no record is built and no authority is issued yet.
INSTANTIATE_TEST_SUITE_P(ExactBinding, Derivation, ::testing::ValuesIn(derivation_cases()),
                         [](const auto& info) { return info.param.name; });

// The record has both mem_app and @root as participants, so a request can change its member and
// keep its kind. Each refusal below varies the question while the record stays the same, and the
// last one varies the record while the question stays the same.
TEST(ExactBinding, MatchesOnlyTheRequestThatAskedOnTheSameRecord) {
    OpenRecordFiles files;
    const Record record = fx::valid_record("executing_with_root");
    const auto stored = files.stored(record);
    const auto asked = request_for(stored, Q::Continue, prep("mem_app"));
    const auto bound = observed(stored, asked, {ambiguity(stored)});
    // The positive check comes first: without it, a matches that refused everything would pass all
    // the checks after it.
    EXPECT_TRUE(bound.matches(stored, asked));
    // Another member of the same kind, another kind (another owner), another request.
    EXPECT_FALSE(bound.matches(stored, request_for(stored, Q::Continue, prep("@root"))));
    // Same member and same request, but the kind is now the member's action instead of its
    // preparation.
    EXPECT_FALSE(bound.matches(stored, request_for(stored, Q::Continue, action_kind("mem_app"))));
    // This kind names no member, so the binding has to compare the kind itself and not just member
    // ids.
    EXPECT_FALSE(bound.matches(stored, request_for(stored, Q::Continue, kind_of(K::ParticipantsComplete))));
    // Member and kind are as first asked. Only Continue became ResumeStart, which shows that the
    // request counts on its own.
    EXPECT_FALSE(bound.matches(stored, request_for(stored, Q::ResumeStart, prep("mem_app"))));
    // After a commit (the record rewritten) nothing issued before matches.
    Record changed = record;
    // Clearing the pending action gives the record new content, so storing it again yields another
    // version of the same record.
    changed.participants.at("mem_app").pending_action.reset();
    const auto rewritten = files.stored(changed);
    // The same question is asked afresh of the rewritten record, so the record version is the only
    // thing that can make the match fail.
    EXPECT_FALSE(bound.matches(rewritten, request_for(rewritten, Q::Continue, prep("mem_app"))));
}

// Issuing has to refuse a stale request outright, before there is a binding that could be matched.
TEST(ExactBinding, IssueRefusesARequestTokenOfAnotherRecordVersion) {
    const auto stored = in_memory(executing());
    const auto asked = request_for(stored, Q::Continue, action_kind("mem_app"));
    const auto later = in_memory(executing_idle());
    // The fact is built from the later record, so the request is the one outdated part and the
    // stale_authority refusal must come from it.
    expect_dispatch_refusal(r::BoundExactObservation::issue(later, asked, {ambiguity(later)}), stale_authority);
}

TEST(ExactBinding, IntoFactHandsBackTheFactItself) {
    const auto stored = in_memory(executing());
    const auto asked = request_for(stored, Q::Continue, action_kind("mem_app"));
    auto bound = observed(stored, asked, not_started_participant(stored.record, "mem_app"));
    // The fact is moved out of the binding, so bound is not used again after this line.
    auto fact = std::move(bound).into_fact();
    const auto* not_started = std::get_if<r::NotStartedObservation>(&fact.value);
    // Ends the test when the fact holds another alternative, since the next line dereferences the
    // pointer.
    ASSERT_NE(not_started, nullptr);
    const auto& participant = std::get<r::NotStartedObservation::Participant>(not_started->value);
    EXPECT_EQ(participant.member_id, "mem_app");
    // The whole action is compared with the record's pending one, so a fact that kept the member
    // but lost details of the action would fail.
    EXPECT_EQ(participant.action, *stored.record.participants.at("mem_app").pending_action);
}

}  // namespace exact_binding_test
