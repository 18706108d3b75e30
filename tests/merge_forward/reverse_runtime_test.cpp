// The reverse runtime's routing: every rule of the observation routes with its refusals, a
// recovery of a forward origin verified exactly as the forward runtime verifies it, and every
// action it refuses, or that its lane executor refuses on the record's state, failing before any
// Git call.

#include "forward_support.hpp"

#include "support/temp_dir.hpp"
#include "yaml/bind.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/runtime.hpp"

namespace merge_forward_test {
namespace {

using K = a::ObservationKindName;
using Origin = merge::model::v1::journal::RecoveryOriginStateV1;
using Route = merge::v1_lifecycle::reverse::ReverseObservationRoute;
using Failed = a::ExecutionDiagnostic::Failed;
using merge::v1_lifecycle::reverse::ReverseRuntime;

// The tests compare both texts with the whole error message, so rewording either one in the
// runtime means changing it here as well.
const std::string unsupported_forward = "reverse runtime received an unsupported forward-lifecycle observation";
const std::string no_origin = "recovery observation has no recorded origin";

// The set that all_but subtracts from. A request kind that is not listed here is silently absent
// from every row built that way.
constexpr Q all_requests[] = {Q::ResumeStart, Q::Continue, Q::Abort, Q::Preserve, Q::Status, Q::Archive};

// Calls the routing function on plain values, with no workspace, record or Git behind it, so a
// failure here lies in the rules and not in a fixture.
TEST(ReverseRoute, EveryObservationGoesToTheLaneThatOwnsItOrIsRefused) {
    using Answer = std::variant<Route, std::string>;
    // One row covers several requests that share an outcome. The type held by the answer decides
    // what is checked: a Route means the observation is accepted into that lane, a string means it
    // is refused with exactly that message.
    struct Case {
        K kind;
        std::vector<Q> requests;
        std::optional<Origin> origin;
        Answer answer;
    };
    // Gives every listed request except one, in the listed order: all_but(Q::Abort) yields
    // ResumeStart, Continue, Preserve, Status and Archive.
    const auto all_but = [](Q left_out) {
        std::vector<Q> requests;
        for (const Q q : all_requests) {
            if (q != left_out) requests.push_back(q);
        }
        return requests;
    };
    // For a participant action the request picks the lane, while for a recovery the recorded
    // origin does: Preserving and RollingBack stay in the reverse lanes, and the four other
    // origins go to ForwardRecovery. Abort on a recovery without an origin is left out here
    // because the runtime test further down covers it.
    const std::vector<Case> cases{
        {K::ParticipantAction, {Q::Abort}, std::nullopt, Route::Rollback},
        {K::ParticipantAction, {Q::Preserve}, std::nullopt, Route::Preservation},
        {K::ParticipantAction, {Q::ResumeStart, Q::Continue, Q::Status, Q::Archive}, std::nullopt, unsupported_forward},
        {K::PreservationEntry, {Q::Preserve}, std::nullopt, Route::Preservation},
        {K::PreservationEntry, all_but(Q::Preserve), std::nullopt, unsupported_forward},
        {K::PreservationCursor, all_but(Q::Status), std::nullopt, Route::Preservation},
        {K::PreservationCursor, {Q::Status}, std::nullopt, unsupported_forward},
        {K::RollbackEntry, {Q::Abort}, std::nullopt, Route::Rollback},
        {K::RollbackEntry, all_but(Q::Abort), std::nullopt, unsupported_forward},
        {K::RollbackCursor, all_but(Q::Status), std::nullopt, Route::Rollback},
        {K::RollbackCursor, {Q::Status}, std::nullopt, unsupported_forward},
        // A cursor is routed by its kind alone: a recorded origin does not change its lane.
        {K::RollbackCursor, {Q::Abort}, Origin::Preserving, Route::Rollback},
        {K::Recovery, all_but(Q::ResumeStart), Origin::Preserving, Route::Preservation},
        {K::Recovery, {Q::ResumeStart}, Origin::RollingBack, Route::Rollback},
        {K::Recovery, all_but(Q::Abort), std::nullopt, no_origin},
        {K::Recovery, {Q::Abort}, Origin::Executing, Route::ForwardRecovery},
        {K::Recovery, {Q::Archive}, Origin::AwaitingResolution, Route::ForwardRecovery},
        {K::Recovery, {Q::Continue}, Origin::Halted, Route::ForwardRecovery},
        {K::Recovery, {Q::Status}, Origin::Finalizing, Route::ForwardRecovery},
        {K::Archive, {Q::Archive}, std::nullopt, Route::Archive},
        {K::Archive, all_but(Q::Archive), std::nullopt, unsupported_forward},
        {K::ParticipantPreparation, all_but(Q::Status), Origin::Executing, unsupported_forward},
        {K::ParticipantsComplete, {Q::ResumeStart, Q::Archive}, std::nullopt, unsupported_forward},
        {K::Acceptance, {Q::Continue, Q::Abort}, Origin::Finalizing, unsupported_forward},
        {K::Publication, {Q::Preserve, Q::Status}, std::nullopt, unsupported_forward},
    };
    for (const auto& c : cases) {
        for (const Q request : c.requests) {
            // The trace names the kind and request, since one row runs several times. The "?"
            // stands in when an enum value has no word.
            SCOPED_TRACE(std::string(qov_core::yaml::enum_word(c.kind).value_or("?")) + " under " +
                         std::string(qov_core::yaml::enum_word(request).value_or("?")));
            const auto route = merge::v1_lifecycle::reverse::observation_route(request, c.kind, c.origin);
            if (const auto* expected = std::get_if<Route>(&c.answer)) {
                ASSERT_TRUE(route.has_value()) << route.error().message;
                EXPECT_EQ(*route, *expected);
                continue;
            }
            // The ASSERT forms return from the whole test, so the first mismatch hides the rows
            // after it. They are needed because reading the error of a successful result, or the
            // value of a failed one, would not be valid.
            ASSERT_FALSE(route.has_value());
            EXPECT_EQ(route.error().code, ErrorCode::MergePhaseUnsupported);
            EXPECT_EQ(route.error().message, std::get<std::string>(c.answer));
            // The routing function is given a request, a kind and an origin but no participant, so
            // its refusal has no member to name.
            EXPECT_FALSE(route.error().member_id);
            EXPECT_FALSE(route.error().member_path);
        }
    }
}

// A workspace with one member that fast-forwards and one that conflicts. They are set up as "a"
// and "b", and the tests address them as mem_a and mem_b.
class Reverse : public ForwardTest {
  protected:
    void SetUp() override { workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::Conflict}}); }
    ReverseRuntime reverse() const { return ReverseRuntime(services_, context()); }
    // Callers keep the returned lease in a local, because the table of refused actions stores its
    // address.
    store::V1MutationLease lease() const { return store::V1MutationLease::acquire_in(services_, root()).value(); }
    // The live record in recovery from `origin`.
    StoredV1Record in_recovery(Origin origin) {
        // Works on a copy of the fixture's record. State and recovery context change together,
        // since a recovery whose context is absent has no origin to route by and is refused. The
        // result is what was stored, so observe gets the same record that is on disk.
        Record record = ws().record();
        record.state = OState::RecoveryRequired;
        record.recovery_context = merge::model::v1::journal::RecoveryContextV1{origin};
        write(record);
        return stored();
    }
};

// An Executing origin routes to ForwardRecovery, so the reverse runtime has to reach the forward
// runtime's verdict both when the repositories are untouched and after an edit.
TEST_F(Reverse, ARecoveryOfAForwardOriginIsVerifiedAsTheForwardRuntimeVerifiesIt) {
    // Nothing moved: the origin is verified.
    auto at = in_recovery(Origin::Executing);
    auto by_reverse = reverse();
    const auto verified = by_reverse.observe(at, request(at, Q::Abort, a::ObservationKind::of(K::Recovery)));
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    // std::get throws if the fact is anything but a completed observation, which fails the test
    // before the payload is compared.
    const auto& completed = std::get<r::CompletedObservation>(verified->fact().value);
    EXPECT_EQ(std::get<a::VerifiedRecoveryOrigin>(completed.value).payload(), Origin::Executing);
    // Without this count, a runtime that merely echoed the recorded origin would pass the check
    // above.
    EXPECT_GT(git_->total(), 0) << "the live workspace was looked at";

    // A sibling edited since: refused as the forward runtime refuses it, member attached.
    qov_test::write_file(repo("mem_b") / "README", "edited\n");
    // Both runtimes are given the same stored record after the edit. The edit touches a member's
    // README and not the record, so the value read earlier still matches the disk.
    auto forward = runtime();
    const auto by_forward = forward.observe(at, request(at, Q::Continue, a::ObservationKind::of(K::Recovery)));
    const auto refused = by_reverse.observe(at, request(at, Q::Abort, a::ObservationKind::of(K::Recovery)));
    ASSERT_FALSE(by_forward.has_value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RecoveryEvidenceMismatch);
    EXPECT_EQ(refused.error().member_id, "mem_b");
    // Compared with the forward runtime's own answer and not with a literal, so the wording may
    // change as long as both runtimes share it.
    EXPECT_EQ(refused.error().message, by_forward.error().message);
}

TEST_F(Reverse, ObservationsItRefusesTouchNoRepository) {
    // Carries no recovery context: never taken to be a forward origin.
    const Record live = ws().record();
    // Rows hold a pointer to the record, so the record has to be declared before the table and
    // outlive it.
    struct Case {
        std::string name;
        const Record* record;
        Q request;
        a::ObservationKind kind;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"recovery without a recorded origin", &live, Q::Abort, a::ObservationKind::of(K::Recovery),
         ErrorCode::MergePhaseUnsupported, no_origin},
        {"a participant's preparation", &live, Q::Abort, a::ObservationKind::participant_preparation("mem_a"),
         ErrorCode::MergePhaseUnsupported, unsupported_forward},
        {"a participant's action under continue", &live, Q::Continue, a::ObservationKind::participant_action("mem_a"),
         ErrorCode::MergePhaseUnsupported, unsupported_forward},
        {"an archive under abort", &live, Q::Abort, a::ObservationKind::of(K::Archive), ErrorCode::MergePhaseUnsupported,
         unsupported_forward},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(*c.record);
        const auto at = stored();
        const std::string before = record_text();
        // Cleared only after the record has been written and read back, so the zero expected below
        // counts just the construction of the runtime and its observe call.
        git_->calls.clear();
        auto runtime = reverse();
        const auto observed = runtime.observe(at, request(at, c.request, c.kind));
        ASSERT_FALSE(observed.has_value());
        EXPECT_EQ(observed.error().code, c.code);
        EXPECT_EQ(observed.error().message, c.message);
        // Two of the rows name mem_a, yet the error carries no member: what is refused is the kind
        // of observation, not that participant's condition.
        EXPECT_FALSE(observed.error().member_id);
        EXPECT_EQ(git_->total(), 0);
        EXPECT_EQ(record_text(), before);
    }
}

// Unlike observe, execute reports a refusal inside the diagnostic it returns, so each case looks
// for the Failed alternative there.
TEST_F(Reverse, EveryActionFailsAsADiagnosticBeforeAnyGitCall) {
    write(ws().record());
    const auto at = stored();
    const auto held = lease();
    qov_test::TempDir elsewhere;
    qov_test::init_repo(elsewhere.path());
    // Declared after the directory it locks, so that on leaving the test the lease is destroyed
    // first and the directory object after it.
    const auto other = store::V1MutationLease::acquire_in(services_, elsewhere.path()).value();

    const auto& row = at.record.participants.at("mem_a");
    const a::PhysicalActionKind participant{a::PhysicalActionKind::Participant{
        "mem_a", pending(row, merge::model::v1::PreparedIntegration::FastForward{})}};
    const a::PhysicalActionKind preservation{a::PhysicalActionKind::Preservation{}};
    const a::PhysicalActionKind rollback{a::PhysicalActionKind::Rollback{}};
    const std::string outside = "reverse action is outside the retained mutation lease";
    const std::string not_reverse = "reverse runtime received a forward or archive physical action";
    // The rows also fix the order of the checks. An archive under the other root's lease is
    // answered with the lease message, while the same archive under the held lease is answered as
    // not a reverse action, so the lease is compared before the kind of action.
    const std::vector<RefusedAction> cases{
        {"preservation under another root's lease", &other, preservation, ErrorCode::MergePhaseUnsupported, outside},
        {"archive under another root's lease", &other, {a::PhysicalActionKind::Archive{}},
         ErrorCode::MergePhaseUnsupported, outside},
        {"participant", &held, participant, ErrorCode::MergePhaseUnsupported, not_reverse},
        {"publication", &held, {a::PhysicalActionKind::Publication{a::PublicationPhysicalAction::StageIndex}},
         ErrorCode::MergePhaseUnsupported, not_reverse},
        {"archive", &held, {a::PhysicalActionKind::Archive{}}, ErrorCode::MergePhaseUnsupported, not_reverse},
        // Each lane executor's own first check: the record is neither preserving nor rolling back.
        {"preservation", &held, preservation, ErrorCode::MergePhaseUnsupported,
         "preservation execution is outside its checked lease or durable state"},
        {"rollback", &held, rollback, ErrorCode::MergePhaseUnsupported,
         "rollback execution is outside its checked lease or durable state"},
    };
    const std::string before = reflog("mem_a");
    const std::string record_before = record_text();
    git_->calls.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = reverse();
        const auto diagnostic = runtime.execute(*c.lease, at, c.action);
        // Null when the diagnostic holds another alternative. The ASSERT that follows has to stop
        // the test before the pointer is used.
        const auto* failed = std::get_if<Failed>(&diagnostic.value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->code, c.code);
        EXPECT_EQ(failed->message, c.message);
        EXPECT_FALSE(failed->detail);
    }
    // The calls were cleared once before the loop, so this total covers all the cases together and
    // a failure here does not tell which one called Git.
    EXPECT_EQ(git_->total(), 0);
    EXPECT_EQ(reflog("mem_a"), before);
    EXPECT_EQ(record_text(), record_before);
    EXPECT_TRUE(fs::exists(ws().open_path(qov_test::merge_fixture::merge_id))) << "no archive move happened";
}

}  // namespace
}  // namespace merge_forward_test
