// What the journal may become: phase and step successors, the rollback journal's transitions,
// the hand-off fit, when preservation may begin, the rollback order and the recovery origin.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_ops/merge/model/common.hpp"
#include "workspace_ops/merge/model/v1/journal.hpp"

namespace {

namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
namespace common = qov_core::workspace_ops::merge::model::common;
using namespace qov_core::workspace_ops::merge::model::v1::journal;
using lifecycle::OperationState;
using lifecycle::ParticipantState;
using lifecycle::PublicationStep;

// ------------------------------------------------------------------ phase successors

template <class Phase>
struct SuccessorRow {
    // The phase a step is leaving; the row's other two fields give its expected successor for a
    // step with a hand-off and for one without.
    Phase phase;
    // An empty optional means no successor. In both tables that is so here for Complete alone.
    std::optional<Phase> with_handoff;
    // Empty in two situations: the phase is Complete, or a step without a hand-off has no business
    // in it. The check on the needs-handoff predicate tells the two apart by looking at both
    // columns.
    std::optional<Phase> without_handoff;
};

// Pins the stash successor function over its whole input space, with both values of the hand-off
// flag for each phase, and derives the needs-handoff predicate from the same rows so the two
// functions cannot drift apart.
TEST(PhaseSuccessors, StashPhasesWithAndWithoutAHandoff) {
    using S = PreservationStashPhaseV1;
    // CreateStash is where the paths split: with a hand-off it goes on to RestoreIndex and the
    // three restores after it, without one it jumps straight to WriteBundle. The paths meet again
    // at WriteBundle, whose two columns agree.
    const std::vector<SuccessorRow<S>> table{
        {S::NormalizeParent, S::NormalizeMarker, std::nullopt}, {S::NormalizeMarker, S::NormalizeLock, std::nullopt},
        {S::NormalizeLock, S::NormalizeIndex, std::nullopt},    {S::NormalizeIndex, S::CreateStash, std::nullopt},
        {S::CreateStash, S::RestoreIndex, S::WriteBundle},      {S::RestoreIndex, S::RestoreLock, std::nullopt},
        {S::RestoreLock, S::RestoreParent, std::nullopt},       {S::RestoreParent, S::RestoreMarker, std::nullopt},
        {S::RestoreMarker, S::WriteBundle, std::nullopt},       {S::WriteBundle, S::Complete, S::Complete},
        {S::Complete, std::nullopt, std::nullopt},
    };
    // Ties the row count to the enum's word table, so a phase added there without a row here stops
    // the test before the loop instead of going unchecked.
    ASSERT_EQ(table.size(), std::size(PreservationStashPhaseV1_yaml_words));
    for (const auto& row : table) {
        // The phase's yaml word is attached to each expectation, because a failure inside the loop
        // would otherwise not say which row it came from.
        const auto word = std::string(*qov_core::yaml::enum_word(row.phase));
        EXPECT_EQ(next_stash_phase(row.phase, true), row.with_handoff) << word;
        EXPECT_EQ(next_stash_phase(row.phase, false), row.without_handoff) << word;
        // Root-only phases are exactly those a step without a hand-off cannot leave.
        EXPECT_EQ(stash_phase_needs_handoff(row.phase), row.with_handoff && !row.without_handoff) << word;
    }
    // The entry point depends on the hand-off too: with one the step starts at the normalizing
    // phases, without one it starts directly at the stash itself.
    EXPECT_EQ(first_stash_phase(true), S::NormalizeParent);
    EXPECT_EQ(first_stash_phase(false), S::CreateStash);
}

// Same scheme as the stash test, applied to the ref reset. The reset has no bundle phase, so its
// shorter path is just ResetRef followed by Complete.
TEST(PhaseSuccessors, ResetPhasesWithAndWithoutAHandoff) {
    using R = PreservationRefResetPhaseV1;
    // ResetRef is the fork here: RestoreIndex with a hand-off, Complete without. The four Prepare
    // phases before it and the four Restore phases after it have an empty second column, since a
    // step without a hand-off does not pass through them.
    const std::vector<SuccessorRow<R>> table{
        {R::PrepareParent, R::PrepareMarker, std::nullopt}, {R::PrepareMarker, R::PrepareLock, std::nullopt},
        {R::PrepareLock, R::PrepareIndex, std::nullopt},    {R::PrepareIndex, R::ResetRef, std::nullopt},
        {R::ResetRef, R::RestoreIndex, R::Complete},        {R::RestoreIndex, R::RestoreLock, std::nullopt},
        {R::RestoreLock, R::RestoreParent, std::nullopt},   {R::RestoreParent, R::RestoreMarker, std::nullopt},
        {R::RestoreMarker, R::Complete, std::nullopt},      {R::Complete, std::nullopt, std::nullopt},
    };
    // A reset phase that has a yaml word but no row would be missed by the loop, so the counts
    // must match before it runs.
    ASSERT_EQ(table.size(), std::size(PreservationRefResetPhaseV1_yaml_words));
    for (const auto& row : table) {
        const auto word = std::string(*qov_core::yaml::enum_word(row.phase));
        EXPECT_EQ(next_reset_phase(row.phase, true), row.with_handoff) << word;
        EXPECT_EQ(next_reset_phase(row.phase, false), row.without_handoff) << word;
        // PrepareParent gives true, as it can be left only with a hand-off. ResetRef gives false
        // because both columns hold a successor, and Complete gives false because neither does.
        EXPECT_EQ(reset_phase_needs_handoff(row.phase), row.with_handoff && !row.without_handoff) << word;
    }
    EXPECT_EQ(first_reset_phase(true), R::PrepareParent);
    EXPECT_EQ(first_reset_phase(false), R::ResetRef);
}

// The tables check single hops; this test chains them from the first phase. The loops stop when a
// successor is empty, which the stash table allows for Complete under either flag value.
TEST(PhaseSuccessors, AStepWalksFromItsFirstPhaseToComplete) {
    // With a hand-off a stash visits every phase once, in declared order; without one, three.
    std::vector<PreservationStashPhaseV1> walked{first_stash_phase(true)};
    while (auto next = next_stash_phase(walked.back(), true)) walked.push_back(*next);
    // Eleven is the number of rows in the stash table, so the walk with a hand-off misses no
    // phase. The length is asserted first because the index loop below relies on it.
    ASSERT_EQ(walked.size(), 11u);
    // Compares each enumerator's numeric value with its place in the walk, which ties the
    // declaration order to the execution order. Reordering the enum, or inserting a phase out of
    // sequence, fails here even if the successor function is still right.
    for (std::size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(walked[i]), i);

    std::vector<PreservationStashPhaseV1> bare{first_stash_phase(false)};
    while (auto next = next_stash_phase(bare.back(), false)) bare.push_back(*next);
    // Compared as a whole vector, so a wrong start, an extra phase and a wrong order each show up
    // in one expectation.
    EXPECT_EQ(bare, (std::vector<PreservationStashPhaseV1>{PreservationStashPhaseV1::CreateStash,
                                                           PreservationStashPhaseV1::WriteBundle,
                                                           PreservationStashPhaseV1::Complete}));
}

// Covers the two sub-step chains the rollback transitions below rely on. Each step has exactly one
// successor and the final Complete has none, so a step can be neither skipped nor repeated.
TEST(StepSuccessors, RollbackSubStepsAdvanceOneAtATime) {
    using E = EvidenceRollbackStepV1;
    // Boundary, lock and marker are taken in that order, the reverse of the Marker, Lock, Boundary
    // sequence in which the hand-off prefixes are listed further down.
    const std::vector<std::pair<E, std::optional<E>>> evidence{
        {E::EvidenceCommit, E::Boundary}, {E::Boundary, E::Lock}, {E::Lock, E::Marker},
        {E::Marker, E::Index},            {E::Index, E::Complete}, {E::Complete, std::nullopt}};
    for (const auto& [step, next] : evidence) EXPECT_EQ(next_evidence_rollback_step(step), next);
    using M = RootMetadataRollbackStepV1;
    // Root metadata has two working steps, Manifest and then Lock, before Complete. Manifest being
    // first is what makes it the step a new root metadata entry must open with.
    EXPECT_EQ(next_root_metadata_rollback_step(M::Manifest), M::Lock);
    EXPECT_EQ(next_root_metadata_rollback_step(M::Lock), M::Complete);
    EXPECT_EQ(next_root_metadata_rollback_step(M::Complete), std::nullopt);
}

// ------------------------------------------------------------------ rollback journal transitions

using RollbackEntry = PendingRollbackActionV1;
using T = RollbackJournalTransition;

// Builds the entry for undoing an integrated member. Kind and resulting state are fixed to the
// reset form, so two results differ by member name alone; the abort form is built by hand in the
// one test that needs it.
RollbackEntry participant(const std::string& member) {
    return {
        RollbackEntry::Participant{member, ParticipantRollbackKindV1::ResetIntegrated, ParticipantState::RolledBack}};
}
// The step is part of the entry's value, so an entry at Marker and one at Index compare unequal.
// That lets the table check exactly where an open entry has moved to.
RollbackEntry evidence(EvidenceRollbackStepV1 step) { return {RollbackEntry::PublicationEvidence{step}}; }
RollbackEntry root_metadata(RootMetadataRollbackStepV1 step) { return {RollbackEntry::SelectedRootMetadata{step}}; }

// One row of the rollback journal's transition table: a request and the journal it must leave
// behind.
struct TransitionCase {
    const char* name;
    // Filled in the order: operation state, entry now open if there is one, transition asked for,
    // entry the caller names, and a flag for whether the record has a publication.
    RollbackTransitionRequest request;
    std::optional<RollbackJournalAfter> expected;  // nothing: refused
};

// GoogleTest finds this overload through the parameter's own namespace and uses it when it prints
// a case. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

// The fixture carries no state of its own; it exists to bind the parameter type, and each row then
// runs as a separate test with its own name.
class RollbackTransitions : public testing::TestWithParam<TransitionCase> {};

TEST_P(RollbackTransitions, FollowTheTable) {
    const TransitionCase& c = GetParam();
    // Compares the outer optional as well as the journal in it, so a refusal is never mistaken for
    // a transition that succeeds and leaves no entry open.
    EXPECT_EQ(apply_rollback_transition(c.request), c.expected);
}

// The outer optional is empty: the transition does not apply, and there is no resulting journal.
const auto refused = std::optional<RollbackJournalAfter>{};
// The outer optional holds a journal whose entry is empty: the transition was accepted and closed
// the entry. The explicit inner braces matter, since plain empty braces would give the refused
// value instead.
const auto cleared = std::optional<RollbackJournalAfter>{RollbackJournalAfter{}};
// The transition was accepted and the given entry is the one now open, either newly begun or moved
// on by a step.
std::optional<RollbackJournalAfter> open(RollbackEntry e) { return RollbackJournalAfter{std::move(e)}; }

using E = EvidenceRollbackStepV1;
using M = RootMetadataRollbackStepV1;
// The state used by every row except begin_outside_rolling_back, so in the other refusals the
// operation state is not the cause.
constexpr auto rolling = OperationState::RollingBack;

// Accepted rows sit beside near misses. Beginning needs RollingBack, no open entry, a matching
// kind and, for stepped kinds, the first step. Stepping must name the direct successor: from
// Marker, Index is accepted and Complete refused. An entry that has reached Complete is still open
// until a separate completing transition clears it, and completing from Index is refused.
// Completing evidence also needs the publication flag, while participants and root metadata
// complete without it. Row names become test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RollbackTransitions,
    testing::Values(
        TransitionCase{"begin_participant", {rolling, std::nullopt, T::BeginParticipant, participant("a"), false},
                       open(participant("a"))},
        TransitionCase{"begin_over_an_open_entry", {rolling, participant("b"), T::BeginParticipant, participant("a"), false},
                       refused},
        TransitionCase{"begin_outside_rolling_back",
                       {OperationState::Preserving, std::nullopt, T::BeginParticipant, participant("a"), false}, refused},
        TransitionCase{"begin_naming_another_kind",
                       {rolling, std::nullopt, T::BeginParticipant, evidence(E::EvidenceCommit), false}, refused},
        TransitionCase{"complete_participant", {rolling, participant("a"), T::CompleteParticipant, participant("a"), false},
                       cleared},
        TransitionCase{"complete_another_participant",
                       {rolling, participant("a"), T::CompleteParticipant, participant("b"), false}, refused},
        TransitionCase{"complete_participant_with_nothing_open",
                       {rolling, std::nullopt, T::CompleteParticipant, participant("a"), false}, refused},
        TransitionCase{"begin_evidence", {rolling, std::nullopt, T::BeginPublicationEvidence, evidence(E::EvidenceCommit), true},
                       open(evidence(E::EvidenceCommit))},
        TransitionCase{"begin_evidence_past_its_first_step",
                       {rolling, std::nullopt, T::BeginPublicationEvidence, evidence(E::Boundary), true}, refused},
        TransitionCase{"evidence_marker_to_index",
                       {rolling, evidence(E::Marker), T::PublicationEvidenceStep, evidence(E::Index), true},
                       open(evidence(E::Index))},
        TransitionCase{"evidence_marker_to_complete",
                       {rolling, evidence(E::Marker), T::PublicationEvidenceStep, evidence(E::Complete), true}, refused},
        TransitionCase{"evidence_step_backwards",
                       {rolling, evidence(E::Lock), T::PublicationEvidenceStep, evidence(E::Boundary), true}, refused},
        TransitionCase{"evidence_step_after_complete",
                       {rolling, evidence(E::Complete), T::PublicationEvidenceStep, evidence(E::Complete), true}, refused},
        TransitionCase{"evidence_step_on_root_metadata",
                       {rolling, root_metadata(M::Manifest), T::PublicationEvidenceStep, evidence(E::Boundary), true},
                       refused},
        TransitionCase{"complete_evidence",
                       {rolling, evidence(E::Complete), T::CompletePublicationEvidence, evidence(E::Complete), true},
                       cleared},
        TransitionCase{"complete_evidence_without_publication",
                       {rolling, evidence(E::Complete), T::CompletePublicationEvidence, evidence(E::Complete), false},
                       refused},
        TransitionCase{"complete_evidence_early",
                       {rolling, evidence(E::Index), T::CompletePublicationEvidence, evidence(E::Index), true}, refused},
        TransitionCase{"begin_root_metadata",
                       {rolling, std::nullopt, T::BeginSelectedRootMetadata, root_metadata(M::Manifest), false},
                       open(root_metadata(M::Manifest))},
        TransitionCase{"begin_root_metadata_at_lock",
                       {rolling, std::nullopt, T::BeginSelectedRootMetadata, root_metadata(M::Lock), false}, refused},
        TransitionCase{"root_metadata_manifest_to_lock",
                       {rolling, root_metadata(M::Manifest), T::SelectedRootMetadataStep, root_metadata(M::Lock), false},
                       open(root_metadata(M::Lock))},
        TransitionCase{"root_metadata_manifest_to_complete",
                       {rolling, root_metadata(M::Manifest), T::SelectedRootMetadataStep, root_metadata(M::Complete), false},
                       refused},
        TransitionCase{"complete_root_metadata",
                       {rolling, root_metadata(M::Complete), T::CompleteSelectedRootMetadata, root_metadata(M::Complete),
                        false},
                       cleared},
        TransitionCase{"complete_root_metadata_early",
                       {rolling, root_metadata(M::Lock), T::CompleteSelectedRootMetadata, root_metadata(M::Lock), false},
                       refused}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ hand-off fit

common::PublicationCandidate candidate(bool texts_at_baseline, bool boundary_at_baseline = true) {
    // The two flags are independent. The first governs only the lock text and the second only the
    // boundary text, so a row can change one and leave the other equal to its baseline.
    common::PublicationCandidate c;
    c.baseline_lock_yaml = "schema: qov.lock/v0\n";
    // Equality with the baseline text is what matters here. The changed form adds a members line,
    // so the two strings differ.
    c.lock_yaml = texts_at_baseline ? c.baseline_lock_yaml : "schema: qov.lock/v0\nmembers: {}\n";
    c.baseline_boundary_text = "";
    // The boundary follows its baseline by default, so callers that pass just the first flag vary
    // the lock alone.
    c.boundary_text = boundary_at_baseline ? "" : "/a\n";
    return c;
}

// Sets the step and leaves every other field as constructed. The rows named without_candidate
// depend on this, because nothing here fills in a candidate.
common::PublicationProgress progress(PublicationStep step) {
    common::PublicationProgress p;
    p.step = step;
    return p;
}

// Adds a candidate to a bare progress record, passing both baseline flags through so that the step
// and the texts can be varied separately.
common::PublicationProgress with_candidate(PublicationStep step, bool texts_at_baseline,
                                           bool boundary_at_baseline = true) {
    auto p = progress(step);
    p.candidate = candidate(texts_at_baseline, boundary_at_baseline);
    return p;
}

// Builds a record at CommittingEvidence in which commit, tree and hashes can each be present or
// absent. Real progress is nothing recorded or everything recorded; the flags also allow the mixed
// records that must fit no hand-off.
common::PublicationProgress committing(bool commit, bool tree, bool hashes) {
    // The lock text differs from its baseline in these records, and a candidate is present
    // whichever flags are set. The fit rows for this step therefore turn on the three recorded
    // values.
    auto p = with_candidate(PublicationStep::CommittingEvidence, false);
    if (commit) p.composition_commit = std::string(40, 'c');
    if (tree) p.composition_tree = std::string(40, 'd');
    if (hashes) p.candidate_hashes = {{"qov.conf/qov.lock.yml", std::string(64, 'e')}};
    return p;
}

// Lists the hand-offs the fit table is tried against: two without a candidate part, plus four
// prefixes times two index forms, ten in total. The fit test can judge only what is listed here,
// so a new prefix or index form has to be added to these loops.
std::vector<PreservationPublicationHandoffV1> every_handoff() {
    using H = PreservationPublicationHandoffV1;
    std::vector<H> all{H{H::NoCandidate{}}, H{H::EvidencePending{}}};
    for (auto prefix : {PublicationPrefixV1::Baseline, PublicationPrefixV1::Marker, PublicationPrefixV1::Lock,
                        PublicationPrefixV1::Boundary}) {
        for (auto index : {PublicationIndexFormV1::Pre, PublicationIndexFormV1::Staged}) all.push_back(H::candidate(prefix, index));
    }
    return all;
}

// Turns a hand-off into a short key, which lets the table state its expectations as readable
// strings such as marker/staged.
std::string label(const PreservationPublicationHandoffV1& h) {
    if (std::holds_alternative<PreservationPublicationHandoffV1::NoCandidate>(h.value)) return "no_candidate";
    if (std::holds_alternative<PreservationPublicationHandoffV1::EvidencePending>(h.value)) return "evidence_pending";
    // The candidate part is dereferenced without a check, which relies on the two returns above
    // having already dealt with the alternatives that carry none.
    const auto c = *h.candidate_part();
    return std::string(*qov_core::yaml::enum_word(c.prefix)) + "/" + std::string(*qov_core::yaml::enum_word(c.index));
}

struct FitCase {
    const char* name;
    std::optional<common::PublicationProgress> publication;
    // The complete set of labels that must fit, not a sample. An empty set says that the record is
    // inconsistent with every hand-off tried.
    std::set<std::string> fits;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class HandoffFitTable : public testing::TestWithParam<FitCase> {};

// Runs all the listed hand-offs against one publication record and collects those accepted.
TEST_P(HandoffFitTable, ExactlyTheseHandoffsFit) {
    const FitCase& c = GetParam();
    std::set<std::string> fitting;
    for (const auto& h : every_handoff()) {
        if (handoff_fits(c.publication, h)) fitting.insert(label(h));
    }
    // Set equality catches both directions: a hand-off that should fit and does not, and one that
    // is accepted though the row leaves it out.
    EXPECT_EQ(fitting, c.fits);
}

// While publishing, the unstaged index goes with any of the four prefixes, but the staged index
// goes only with the last one, boundary. This is the answer whenever the lock or the boundary text
// differs from its baseline.
const std::set<std::string> publishing_fits{"baseline/pre", "marker/pre", "lock/pre", "boundary/pre", "boundary/staged"};

// Before a candidate exists, only no_candidate fits. At CommittingEvidence either nothing is
// recorded, giving evidence_pending, or commit, tree and hashes all are, giving baseline/pre;
// partial records fit nothing. Publishing without a candidate also fits nothing. Once verifying or
// complete, a candidate must be staged. The extra marker/staged fit appears only if both lock and
// boundary equal their baselines: publishing_only_boundary_changed keeps the lock equal and still
// loses it.
INSTANTIATE_TEST_SUITE_P(
    RowByRow, HandoffFitTable,
    testing::Values(
        FitCase{"no_publication", std::nullopt, {"no_candidate"}},
        FitCase{"not_started", progress(PublicationStep::NotStarted), {"no_candidate"}},
        FitCase{"validating_results", progress(PublicationStep::ValidatingResults), {"no_candidate"}},
        FitCase{"preparing_without_candidate", progress(PublicationStep::PreparingCandidate), {"no_candidate"}},
        FitCase{"preparing_with_candidate", with_candidate(PublicationStep::PreparingCandidate, false), {"baseline/pre"}},
        FitCase{"committing_nothing_recorded", committing(false, false, false), {"evidence_pending"}},
        FitCase{"committing_hashes_without_composition", committing(false, false, true), {}},
        FitCase{"committing_composed", committing(true, true, true), {"baseline/pre"}},
        FitCase{"committing_commit_without_tree", committing(true, false, true), {}},
        FitCase{"committing_composed_without_hashes", committing(true, true, false), {}},
        FitCase{"publishing_without_candidate", progress(PublicationStep::PublishingCandidate), {}},
        FitCase{"publishing_texts_changed", with_candidate(PublicationStep::PublishingCandidate, false), publishing_fits},
        FitCase{"publishing_texts_at_baseline", with_candidate(PublicationStep::PublishingCandidate, true),
                {"baseline/pre", "marker/pre", "lock/pre", "boundary/pre", "boundary/staged", "marker/staged"}},
        FitCase{"publishing_only_boundary_changed", with_candidate(PublicationStep::PublishingCandidate, true, false),
                publishing_fits},
        FitCase{"verifying_without_candidate", progress(PublicationStep::VerifyingPublication), {"no_candidate"}},
        FitCase{"complete_without_candidate", progress(PublicationStep::Complete), {"no_candidate"}},
        FitCase{"verifying_texts_changed", with_candidate(PublicationStep::VerifyingPublication, false),
                {"boundary/staged"}},
        FitCase{"complete_texts_at_baseline", with_candidate(PublicationStep::Complete, true),
                {"boundary/staged", "marker/staged"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ journal presence by state

TEST(JournalPresenceByState, EachStateHoldsOnlyItsOwnBlocks) {
    // Short names keep each row of the presence table readable as three words in a fixed order.
    constexpr auto no = BlockPresence::Forbidden;
    constexpr auto may = BlockPresence::Allowed;
    constexpr auto must = BlockPresence::Required;
    struct Row {
        OperationState state;
        // Tells rows with the same state apart. It is filled only for RecoveryRequired, where the
        // rules depend on the state recovery was entered from.
        std::optional<RecoveryOriginStateV1> origin;
        JournalPresence expected;  // rollback entry, preservation entry, hand-off
    };
    // RecoveryRequired follows its origin, with one tightening: the entry that may be open in the
    // working state must be open in recovery. Preserving goes from no, may, must to no, must,
    // must, and RollingBack from may, no, may to must, no, may. With no origin recorded, all three
    // blocks are forbidden. Aborted may still hold a hand-off, while Completed may not.
    const std::vector<Row> rows{
        {OperationState::Executing, std::nullopt, {no, no, no}},
        {OperationState::AwaitingResolution, std::nullopt, {no, no, no}},
        {OperationState::Halted, std::nullopt, {no, no, no}},
        {OperationState::Finalizing, std::nullopt, {no, no, no}},
        {OperationState::Preserving, std::nullopt, {no, may, must}},
        {OperationState::RollingBack, std::nullopt, {may, no, may}},
        {OperationState::Completed, std::nullopt, {no, no, no}},
        {OperationState::Aborted, std::nullopt, {no, no, may}},
        {OperationState::RecoveryRequired, std::nullopt, {no, no, no}},
        {OperationState::RecoveryRequired, RecoveryOriginStateV1::Executing, {no, no, no}},
        {OperationState::RecoveryRequired, RecoveryOriginStateV1::AwaitingResolution, {no, no, no}},
        {OperationState::RecoveryRequired, RecoveryOriginStateV1::Halted, {no, no, no}},
        {OperationState::RecoveryRequired, RecoveryOriginStateV1::Finalizing, {no, no, no}},
        {OperationState::RecoveryRequired, RecoveryOriginStateV1::Preserving, {no, must, must}},
        {OperationState::RecoveryRequired, RecoveryOriginStateV1::RollingBack, {must, no, may}},
    };
    for (const Row& row : rows) {
        // The origin is part of the message because seven rows share the state RecoveryRequired
        // and the state's word alone would not identify one.
        const std::string where = std::string(*qov_core::yaml::enum_word(row.state)) + " from " +
                                  (row.origin ? std::string(*qov_core::yaml::enum_word(*row.origin)) : "none");
        EXPECT_EQ(journal_presence(row.state, row.origin), row.expected) << where;
    }
}

// The full truth table of three rules against a block that is absent or present. Forbidden and
// Required are exact opposites, and Allowed accepts both.
TEST(JournalPresenceByState, PresenceRulesJudgeABlock) {
    EXPECT_TRUE(presence_holds(BlockPresence::Forbidden, false));
    EXPECT_FALSE(presence_holds(BlockPresence::Forbidden, true));
    EXPECT_TRUE(presence_holds(BlockPresence::Allowed, false));
    EXPECT_TRUE(presence_holds(BlockPresence::Allowed, true));
    EXPECT_FALSE(presence_holds(BlockPresence::Required, false));
    EXPECT_TRUE(presence_holds(BlockPresence::Required, true));
}

// ------------------------------------------------------------------ participants

common::MergeParticipants participants(std::vector<std::pair<std::string, ParticipantState>> rows) {
    // Sets nothing but the state on each record. Tests that need a pending action or an error add
    // it to the returned map afterwards, so those are absent unless a test says otherwise.
    common::MergeParticipants out;
    for (auto& [id, state] : rows) {
        common::MergeParticipantRecord p;
        p.state = state;
        out.emplace(id, std::move(p));
    }
    return out;
}

// ------------------------------------------------------------------ begin preservation

struct BeginCase {
    // One attempt to begin preservation. The defaults describe an attempt with nothing in flight
    // and a fitting hand-off, so a refused row names just the one thing that spoils it.
    const char* name;
    OperationState state;
    bool pending_action = false;
    bool rollback_open = false;
    bool preservation_open = false;
    bool handoff_recorded = false;
    // Defaults to true, unlike the flags above it, because here true is the harmless value.
    bool fitting_handoff = true;
    // Defaults to refusal, so the four accepted rows must spell out all their fields to reach it.
    bool allowed = false;
};

void PrintTo(const BeginCase& c, std::ostream* os) { *os << c.name; }

class BeginPreservation : public testing::TestWithParam<BeginCase> {};

TEST_P(BeginPreservation, OnlyFromAWorkingStateWithNothingInFlight) {
    const BeginCase& c = GetParam();
    auto ps = participants({{"a", ParticipantState::Merged}, {"b", ParticipantState::Planned}});
    // Set on the planned participant before the facts are built from the map. One pending action
    // on any single participant is enough to refuse.
    if (c.pending_action) ps.at("b").pending_action = common::PendingMergeAction{};
    // A preparing record without a candidate fits no_candidate and nothing else, as the hand-off
    // table shows. That is what makes one of the two hand-offs below right and the other wrong.
    const std::optional<common::PublicationProgress> publication = progress(PublicationStep::PreparingCandidate);
    const BeginPreservationFacts facts{c.state, ps, c.rollback_open, c.preservation_open, c.handoff_recorded, publication};
    using H = PreservationPublicationHandoffV1;
    // EvidencePending is a valid hand-off in itself, but it belongs to a committing record, so it
    // tests the fit rule and not a malformed value.
    const H handoff = c.fitting_handoff ? H{H::NoCandidate{}} : H{H::EvidencePending{}};
    EXPECT_EQ(begin_preservation_allowed(facts, handoff), c.allowed);
}

// The first nine rows vary the operation state alone, and just Executing, AwaitingResolution,
// Halted and Finalizing pass. The remaining five stay in Executing, which is known to be accepted,
// and break one other condition each, so every refusal has a single cause.
INSTANTIATE_TEST_SUITE_P(
    Table, BeginPreservation,
    testing::Values(BeginCase{"executing", OperationState::Executing, false, false, false, false, true, true},
                    BeginCase{"awaiting_resolution", OperationState::AwaitingResolution, false, false, false, false, true, true},
                    BeginCase{"halted", OperationState::Halted, false, false, false, false, true, true},
                    BeginCase{"finalizing", OperationState::Finalizing, false, false, false, false, true, true},
                    BeginCase{"preserving", OperationState::Preserving},
                    BeginCase{"rolling_back", OperationState::RollingBack},
                    BeginCase{"completed", OperationState::Completed},
                    BeginCase{"aborted", OperationState::Aborted},
                    BeginCase{"recovery_required", OperationState::RecoveryRequired},
                    BeginCase{"participant_step_pending", OperationState::Executing, true},
                    BeginCase{"rollback_entry_open", OperationState::Executing, false, true},
                    BeginCase{"preservation_entry_open", OperationState::Executing, false, false, true},
                    BeginCase{"handoff_already_recorded", OperationState::Executing, false, false, false, true},
                    BeginCase{"handoff_does_not_fit", OperationState::Executing, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike beginning preservation, this check takes no operation state: it looks at the participants
// and the two open-entry flags. Any one of the three is enough to refuse.
TEST(RollbackState, EnteredAndLeftOnlyWithNothingInFlight) {
    auto ps = participants({{"a", ParticipantState::Merged}});
    EXPECT_TRUE(rollback_state_change_allowed(ps, false, false));
    EXPECT_FALSE(rollback_state_change_allowed(ps, true, false));
    EXPECT_FALSE(rollback_state_change_allowed(ps, false, true));
    // Both flags are false in the call that follows, so the participant's pending action is the
    // sole reason for the refusal.
    ps.at("a").pending_action = common::PendingMergeAction{};
    EXPECT_FALSE(rollback_state_change_allowed(ps, false, false));
}

// ------------------------------------------------------------------ rollback order

struct CursorCase {
    const char* name;
    std::optional<common::PublicationProgress> publication;
    // Order matters: the rollback walks this list from its end towards its start.
    std::vector<std::string> selected;
    // Participant states by id. An id may be selected and have no entry here, which is a case of
    // its own in the table.
    std::vector<std::pair<std::string, ParticipantState>> states;
    RollbackCursor expected;
};

void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }

class RollbackOrder : public testing::TestWithParam<CursorCase> {};

TEST_P(RollbackOrder, NamesTheStepDue) {
    const CursorCase& c = GetParam();
    // The selection and the states are passed separately, so the order of the walk comes from the
    // selection and not from the order of the participant map.
    EXPECT_EQ(rollback_cursor(c.publication, c.selected, participants(c.states)), c.expected);
}

// A finished publication that has evidence to undo. It starts from the fully recorded committing
// record, because a composition commit is what makes evidence exist; a candidate alone does not
// count.
common::PublicationProgress evidence_committed(bool rolled_back) {
    auto p = committing(true, true, true);
    p.step = PublicationStep::Complete;
    // With false the cursor must name the evidence before any participant; with true it moves on
    // to the participants.
    p.evidence_rolled_back = rolled_back;
    return p;
}

using C = RollbackCursor;
// With the root last in the selection, the walk from the end reaches it first, then b, then a.
const std::vector<std::string> a_b_root{"a", "b", "@root"};

// Evidence comes first, then participants from the back, then root metadata, then Complete. In
// last_target_not_yet_undone the root is RolledBack and is passed over, so b is due although a is
// Merged too. RolledBack and Aborted count as undone. An UpToDate target, or one with no
// participant, stops the walk at once, even with a Merged target before it. Root metadata becomes
// due only if the root was selected; the same kind of undone states without it give Complete. A
// conflicted target ends Aborted, the integrated ones end RolledBack.
INSTANTIATE_TEST_SUITE_P(
    Table, RollbackOrder,
    testing::Values(
        CursorCase{"publication_evidence_first", evidence_committed(false), a_b_root,
                   {{"@root", ParticipantState::Merged}, {"a", ParticipantState::Merged}, {"b", ParticipantState::Merged}},
                   C{C::PublicationEvidence{}}},
        CursorCase{"last_target_not_yet_undone", evidence_committed(true), a_b_root,
                   {{"@root", ParticipantState::RolledBack}, {"a", ParticipantState::Merged}, {"b", ParticipantState::Merged}},
                   C{C::Participant{"b", ParticipantState::RolledBack, true}}},
        CursorCase{"candidate_without_commit_is_not_evidence", with_candidate(PublicationStep::PreparingCandidate, false),
                   {"a"}, {{"a", ParticipantState::Continued}}, C{C::Participant{"a", ParticipantState::RolledBack, true}}},
        CursorCase{"conflicted_is_aborted", std::nullopt, {"a", "b"},
                   {{"a", ParticipantState::Merged}, {"b", ParticipantState::Conflicted}},
                   C{C::Participant{"b", ParticipantState::Aborted, false}}},
        CursorCase{"fast_forwarded_is_reset", std::nullopt, {"a", "b"},
                   {{"a", ParticipantState::FastForwarded}, {"b", ParticipantState::Aborted}},
                   C{C::Participant{"a", ParticipantState::RolledBack, true}}},
        CursorCase{"unchanged_target_stops_the_walk", std::nullopt, {"a", "b"},
                   {{"a", ParticipantState::Merged}, {"b", ParticipantState::UpToDate}}, C{C::NoMutationParticipant{"b"}}},
        CursorCase{"target_without_participant", std::nullopt, {"a", "b"}, {{"a", ParticipantState::Merged}},
                   C{C::NoMutationParticipant{"b"}}},
        CursorCase{"all_undone_root_selected", std::nullopt, a_b_root,
                   {{"@root", ParticipantState::RolledBack}, {"a", ParticipantState::Aborted}, {"b", ParticipantState::RolledBack}},
                   C{C::SelectedRootMetadata{}}},
        CursorCase{"all_undone_without_root", std::nullopt, {"a", "b"},
                   {{"a", ParticipantState::Aborted}, {"b", ParticipantState::RolledBack}}, C{C::Complete{}}},
        CursorCase{"nothing_selected", std::nullopt, {}, {}, C{C::Complete{}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Links the cursor to the journal: the entry proposed for a cursor must be the one accepted for
// it, and an entry for another member or kind must not be.
TEST(RollbackOrder, OnlyTheEntryTheCursorNamesIsDue) {
    const RollbackCursor at_b{C::Participant{"b", ParticipantState::RolledBack, true}};
    EXPECT_EQ(due_rollback_entry(at_b), participant("b"));
    EXPECT_TRUE(rollback_entry_is_due(participant("b"), at_b));
    EXPECT_FALSE(rollback_entry_is_due(participant("a"), at_b));
    RollbackEntry abort_b{
        RollbackEntry::Participant{"b", ParticipantRollbackKindV1::AbortConflict, ParticipantState::Aborted}};
    // The member matches, but the kind and the resulting state do not, so naming the right
    // participant is not sufficient.
    EXPECT_FALSE(rollback_entry_is_due(abort_b, at_b));
    // A step's progress is not part of the match; its kind is.
    EXPECT_TRUE(rollback_entry_is_due(evidence(E::Lock), C{C::PublicationEvidence{}}));
    EXPECT_FALSE(rollback_entry_is_due(root_metadata(M::Manifest), C{C::PublicationEvidence{}}));
    // A root metadata cursor proposes an entry at Manifest, the same first step that the
    // transition table demands when such an entry is begun.
    EXPECT_EQ(due_rollback_entry(C{C::SelectedRootMetadata{}}), root_metadata(M::Manifest));
    // These two cursors call for no journal entry: one points at a target with nothing to undo and
    // the other at a finished rollback. Neither proposes an entry or accepts the evidence entry
    // offered to it.
    for (const RollbackCursor& none : {C{C::NoMutationParticipant{"a"}}, C{C::Complete{}}}) {
        EXPECT_EQ(due_rollback_entry(none), std::nullopt);
        EXPECT_FALSE(rollback_entry_is_due(evidence(E::EvidenceCommit), none));
    }
}

// ------------------------------------------------------------------ recovery origin

struct OriginCase {
    const char* name;
    std::vector<std::pair<std::string, ParticipantState>> states;
    bool has_publication = false;
    bool has_accepted_workspace = false;
    bool rollback_open = false;
    bool preservation_open = false;
    // Empty when the record has no legal origin, which is a valid answer and not an unfilled
    // field.
    std::optional<RecoveryOriginStateV1> expected;
    bool error_on_conflict = false;   // the conflicted participant records an error
    bool pending_on_planned = false;  // the planned participant holds a pending action
    // True by default, so the rows that do not mention it are judged as records whose finalization
    // can resume in one way only.
    bool finalization_resumes_uniquely = true;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class RecoveryOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(RecoveryOrigin, OneLegalOriginPerRecord) {
    const OriginCase& c = GetParam();
    auto ps = participants(c.states);
    // The flags act by state, not by id: an error goes on every conflicted participant and a
    // pending action on every planned one. A flag has no effect in a row without a participant in
    // that state.
    for (auto& [id, p] : ps) {
        if (c.error_on_conflict && p.state == ParticipantState::Conflicted) p.error = common::MergeRecordError{};
        if (c.pending_on_planned && p.state == ParticipantState::Planned) p.pending_action = common::PendingMergeAction{};
    }
    const RecoveryOriginFacts facts{ps, c.has_publication, c.has_accepted_workspace, c.rollback_open,
                                    c.preservation_open, c.finalization_resumes_uniquely};
    // The rules are tried in order and the first match decides: open preservation entry, open
    // rollback entry, failure or conflict with an error, pending action, plain conflict, grounds
    // for finalizing, and last Executing.
    EXPECT_EQ(legal_recovery_origin(facts), c.expected);
}

using O = RecoveryOriginStateV1;
using P = ParticipantState;

// Overlapping rows prove the order. The preservation_entry row also has a rollback entry open, a
// publication and a failed participant, and still gives Preserving. In failed_participant b holds
// a pending action, yet the failure wins with Halted; in pending_action a conflict is present, yet
// Executing wins. An empty participant list gives Executing, so having nobody left unready does
// not count as all being ready. If finalizing is the outcome but could resume two ways, there is
// no origin.
INSTANTIATE_TEST_SUITE_P(
    PerRow, RecoveryOrigin,
    testing::Values(
        // One record per row of the list, each also matching the rows below it where it can.
        OriginCase{"preservation_entry", {{"a", P::Failed}}, true, false, true, true, O::Preserving},
        OriginCase{"rollback_entry", {{"a", P::Failed}}, true, false, true, false, O::RollingBack},
        OriginCase{"failed_participant", {{"a", P::Failed}, {"b", P::Planned}}, false, false, false, false, O::Halted,
                   false, true},
        OriginCase{"conflict_with_error", {{"a", P::Conflicted}}, false, false, false, false, O::Halted, true},
        OriginCase{"pending_action", {{"a", P::Conflicted}, {"b", P::Planned}}, false, false, false, false, O::Executing,
                   false, true},
        OriginCase{"conflicted", {{"a", P::Conflicted}, {"b", P::Merged}}, true, false, false, false,
                   O::AwaitingResolution},
        OriginCase{"publication_block", {{"a", P::Planned}}, true, false, false, false, O::Finalizing},
        OriginCase{"accepted_workspace", {{"a", P::Planned}}, false, true, false, false, O::Finalizing},
        OriginCase{"all_acceptance_ready", {{"a", P::UpToDate}, {"b", P::FastForwarded}, {"c", P::Continued}}, false,
                   false, false, false, O::Finalizing},
        OriginCase{"otherwise", {{"a", P::Merged}, {"b", P::Planned}}, false, false, false, false, O::Executing},
        OriginCase{"no_participants", {}, false, false, false, false, O::Executing},
        OriginCase{"finalization_resumes_two_ways", {{"a", P::Merged}}, true, true, false, false, std::nullopt, false,
                   false, false},
        // The flag matters only where the record would finalize.
        OriginCase{"two_ways_irrelevant_before_finalizing", {{"a", P::Conflicted}}, true, false, false, false,
                   O::AwaitingResolution, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks which states recovery can be entered from and what origin gets recorded. Preserving and
// RollingBack qualify only with their entry open, matching the presence table, where recovery from
// either requires that entry.
TEST(RecoveryOrigin, EnteredFromWorkingStatesOnly) {
    struct Row {
        OperationState state;
        std::optional<O> closed;  // no journal entry open
        std::optional<O> open;    // both entries flagged open
    };
    // The first four states give the same origin whether or not the entries are flagged open, so
    // the flags have no say there. Completed, Aborted and RecoveryRequired give none in either
    // column.
    const std::vector<Row> rows{
        {OperationState::Executing, O::Executing, O::Executing},
        {OperationState::AwaitingResolution, O::AwaitingResolution, O::AwaitingResolution},
        {OperationState::Halted, O::Halted, O::Halted},
        {OperationState::Finalizing, O::Finalizing, O::Finalizing},
        {OperationState::Preserving, std::nullopt, O::Preserving},
        {OperationState::RollingBack, std::nullopt, O::RollingBack},
        {OperationState::Completed, std::nullopt, std::nullopt},
        {OperationState::Aborted, std::nullopt, std::nullopt},
        {OperationState::RecoveryRequired, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        const std::string word(*qov_core::yaml::enum_word(row.state));
        EXPECT_EQ(recovery_entry_origin(row.state, false, false), row.closed) << word;
        EXPECT_EQ(recovery_entry_origin(row.state, true, true), row.open) << word;
    }
    // Each journal entry opens only its own state.
    EXPECT_EQ(recovery_entry_origin(OperationState::Preserving, true, false), std::nullopt);
    // With both flags set, as in the table, a mix-up of the two would go unnoticed. Setting just
    // the wrong one for each state shows that the first flag is the rollback entry and the second
    // the preservation entry.
    EXPECT_EQ(recovery_entry_origin(OperationState::RollingBack, false, true), std::nullopt);
    // States that have an origin must map back to themselves, so nothing is lost between entering
    // recovery and resuming. States without one are skipped, as there is nothing to convert back.
    for (const Row& row : rows) {
        if (const auto origin = recovery_origin_of(row.state)) {
            EXPECT_EQ(operation_state_of(*origin), row.state);
        }
    }
}

// Resuming needs three things together: the operation is in RecoveryRequired, a recovery context
// is recorded, and the target equals its origin. After the accepted call, each of the others
// breaks exactly one of them.
TEST(RecoveryOrigin, ResumesOnlyToTheRecordedOrigin) {
    const std::optional<RecoveryContextV1> halted{RecoveryContextV1{O::Halted}};
    EXPECT_TRUE(recovery_resume_allowed(OperationState::RecoveryRequired, halted, O::Halted));
    EXPECT_FALSE(recovery_resume_allowed(OperationState::RecoveryRequired, halted, O::Executing));
    EXPECT_FALSE(recovery_resume_allowed(OperationState::RecoveryRequired, std::nullopt, O::Halted));
    // Context and target agree here, but the operation is already in Halted, so there is no
    // recovery to resume from.
    EXPECT_FALSE(recovery_resume_allowed(OperationState::Halted, halted, O::Halted));
}

}  // namespace
