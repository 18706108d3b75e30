// Forward observation of record facts that no validated record holds (the file is editable, and the
// observer must not trust the validator alone): a recovery without its origin, an origin its
// participants contradict, a participant that is missing, settled or without its action. Each is
// refused in the observer's own words, or, where the Part says so, seen as ambiguous.

#include "forward_support.hpp"

#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"

namespace merge_forward_test {
namespace {

namespace observation = o::forward;
namespace finalization = o::finalization;
using Origin = merge::model::v1::journal::RecoveryOriginStateV1;
using K = a::ObservationKindName;

// Both members are planned fast-forwards and the record on disk stays well formed. The tests spoil
// only a copy loaded from it, so a refusal comes from the observer and not from loading the file.
class Observation : public ForwardTest {
  protected:
    void SetUp() override {
        workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::FastForward}});
        write(ws().record());
    }
    // The loaded record, changed in memory only: its binding to the file stays valid.
    StoredV1Record edited(const std::function<void(Record&)>& edit) const {
        // Each call loads the record afresh, so an edit made for one case does not reach the next
        // one.
        auto at = stored();
        edit(at.record);
        return at;
    }
    qov_core::Result<r::BoundExactObservation> observe(const StoredV1Record& at, a::ObservationKind kind) const {
        // This calls the observer function itself rather than going through the runtime object,
        // and poses as a continue whatever the observation kind is.
        return observation::observe_forward(services_, context(), at, request(at, Q::Continue, std::move(kind)), false);
    }
};

// Sets the state and its origin together. A case that needs a recovery without an origin has to
// set the state by hand, as "no origin" does below.
void recovering_from(Record& record, Origin origin) {
    record.state = OState::RecoveryRequired;
    record.recovery_context = merge::model::v1::journal::RecoveryContextV1{origin};
}

TEST_F(Observation, ARecoveryWhoseOriginTheRecordContradictsIsRefused) {
    struct Case {
        std::string name;
        std::function<void(Record&)> edit;
        std::string message;
    };
    // Two separate checks show in the messages. The owner check compares who owns the interrupted
    // step with the origin: a halted origin with both members still planned has no failed one to
    // own it, and awaiting resolution with an action in flight has an owner it should not have.
    // With no owner at all, awaiting resolution passes that check and is refused on the states
    // instead, because nobody is conflicted.
    const std::vector<Case> cases{
        {"no origin", [](Record& r) { r.state = OState::RecoveryRequired; },
         "recovery-required record has no exact origin context"},
        {"halted without a cause", [](Record& r) { recovering_from(r, Origin::Halted); },
         "durable participant owner does not match the recorded recovery origin"},
        {"awaiting resolution with an action in flight",
         [](Record& r) {
             recovering_from(r, Origin::AwaitingResolution);
             auto& row = r.participants.at("mem_a");
             row.pending_action = pending(row, merge::model::v1::PreparedIntegration::FastForward{});
         },
         "durable participant owner does not match the recorded recovery origin"},
        {"awaiting resolution with nothing conflicted", [](Record& r) { recovering_from(r, Origin::AwaitingResolution); },
         "durable participant state does not match the recorded recovery origin"},
    };
    for (const auto& c : cases) {
        const auto observed = observe(edited(c.edit), a::ObservationKind::of(K::Recovery));
        // A case accepted by mistake has no error to read, so the test ends here rather than
        // reading one below.
        ASSERT_FALSE(observed.has_value()) << c.name;
        EXPECT_EQ(observed.error().code, ErrorCode::RecoveryEvidenceMismatch) << c.name;
        EXPECT_EQ(observed.error().message, c.message) << c.name;
    }
}

TEST_F(Observation, AParticipantThatIsMissingOrHasNoActionIsRefused) {
    const auto at = stored();
    // No member of the workspace is called "mem_zz". The id asked for comes back in the error
    // although the record has no row for it.
    const auto missing = observe(at, a::ObservationKind::participant_preparation("mem_zz"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(missing.error().message, "merge record is missing participant 'mem_zz'");
    EXPECT_EQ(missing.error().member_id, "mem_zz");

    // The row of "mem_a" exists but is still planned without a pending action, so the unedited
    // record is enough to get this refusal.
    const auto no_action = observe(at, a::ObservationKind::participant_action("mem_a"));
    ASSERT_FALSE(no_action.has_value());
    EXPECT_EQ(no_action.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(no_action.error().member_id, "mem_a");
    EXPECT_EQ(bare(no_action.error().message), "participant action observation has no persisted action");

    // This refusal is about the kind that was asked for, not the record: the same loaded record is
    // used for all three requests.
    const auto elsewhere = observe(at, a::ObservationKind::of(K::Acceptance));
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().code, ErrorCode::MergePhaseUnsupported);
    EXPECT_EQ(elsewhere.error().message, "v1 forward runtime received a non-forward observation");
}

TEST_F(Observation, PreparingASettledParticipantIsAnAmbiguityOfTheCurrentState) {
    // The repository really is fast-forwarded and the row agrees with it, so the one odd thing is
    // the request to prepare a member that has already settled.
    const auto at = edited([this](Record& r) {
        auto& row = r.participants.at("mem_a");
        row.state = PState::FastForwarded;
        row.resulting_commit = ws().fast_forward("mem_a");
    });
    const auto observed = observe(at, a::ObservationKind::participant_preparation("mem_a"));
    // An ambiguity is a successful observation carrying evidence, not an error. Its payload is the
    // state the merge was in, which is the origin a recovery would start from.
    ASSERT_TRUE(observed.has_value()) << observed.error().message;
    const auto& evidence = std::get<a::BoundAmbiguityEvidence>(observed->fact().value);
    EXPECT_EQ(evidence.payload(), Origin::Executing);
}

TEST_F(Observation, ARecordAlreadyInRecoveryHasNoNewAmbiguityOrigin) {
    for (const auto state : {OState::RecoveryRequired, OState::Completed, OState::Aborted}) {
        // Finalization's function is called directly, without a request. It derives the origin
        // from the record's state, and these three states have none to give: one is in recovery
        // already and the other two have ended.
        const auto ambiguous = finalization::ambiguity(edited([&](Record& r) { r.state = state; }));
        ASSERT_FALSE(ambiguous.has_value());
        EXPECT_EQ(ambiguous.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(ambiguous.error().message,
                  "v1 transition authority rejected: terminal/recovery state has no new ambiguity origin");
    }
}

// Needs no workspace, since the function works on the record and the list of ids alone.
TEST(LaterPlanned, KeepsThePlannedIdsInTheGivenOrder) {
    Record record;
    for (const auto& [id, state] : std::vector<std::pair<std::string, PState>>{
             {"a", PState::Planned}, {"b", PState::Merged}, {"c", PState::Planned}, {"d", PState::Failed}}) {
        Participant row;
        row.state = state;
        record.participants.emplace(id, row);
    }
    // Traced by id: "c" is planned and kept, "zz" has no row and is skipped, "b" is merged and
    // dropped, "a" is kept, "d" has failed and is dropped. The rows were added with "a" before
    // "c", so getting "c" first shows that the order comes from the list.
    EXPECT_EQ(observation::later_planned(record, {"c", "zz", "b", "a", "d"}), (std::vector<std::string>{"c", "a"}));
}

}  // namespace
}  // namespace merge_forward_test
