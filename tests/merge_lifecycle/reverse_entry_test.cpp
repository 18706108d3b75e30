// The reverse entry seen in advance: which entry each state and request may take, what a
// participant predecessor does to the anticipated record, the view's binding to the exact bytes
// of the stored record, and the sealed visit that runs only while permit and view are fresh.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace reverse_entry_test {

using namespace transition_records;
namespace transition = merge::v1_lifecycle::transition;
namespace reverse_entry = transition::reverse_entry;
using authority::V1LifecycleRequest;
using merge_lifecycle_test::in_memory;
using merge_lifecycle_test::OpenRecordFiles;
using qov_core::ErrorCode;
using reverse_entry::ReverseEntryKind;

// A token that does not fit the record is refused with this text, without the preview prefix that
// rejected() adds. The two forms show whether the token or the requested entry was turned down.
const std::string mismatch = "v1 transition predecessor or authority mismatch";
std::string rejected(const std::string& text) { return "v1 reverse-entry preview rejected: " + text; }

// The order carries meaning twice: the expected arrays below are read by the same index, and so
// are the display names in the trace. A request inserted or moved here must be moved in both.
constexpr std::array requests{V1LifecycleRequest::ResumeStart, V1LifecycleRequest::Continue, V1LifecycleRequest::Abort,
                              V1LifecycleRequest::Preserve,    V1LifecycleRequest::Status,   V1LifecycleRequest::Archive};

// A halted record whose failed participant holds no pending action.
Record halted_idle() {
    // Clearing the action leaves the participant failed and the merge halted, which is what an
    // action-free preview of a halted record needs.
    return with(halted_with_pending(), [](Record& r) { r.participants.at("mem_app").pending_action.reset(); });
}
// Between two preservation owners: nothing pending.
Record preserving_idle() {
    // The stock preserving record has a preservation step pending. Left in place, it would be
    // refused as not action-free before the choice of kind could be seen.
    return with(fx::valid_record("preserving"), [](Record& r) { r.pending_preservation.reset(); });
}

// The step can be overridden to make a token that is bound to the right record but speaks of the
// wrong step. The row in the payload is the one the anticipated record takes over for mem_app.
authority::VerifiedParticipantOutcome outcome_token(const StoredV1Record& s, std::string step = "participant_outcome") {
    return token<authority::VerifiedParticipantOutcome>(s, "mem_app", step, "completed", {"mem_app", app_fast_forwarded()});
}
// The payload is just the member, since nothing happened that could be described. A status other
// than not_started makes a token that must not count as proof of an abandonment.
authority::VerifiedParticipantNotStarted not_started(const StoredV1Record& s, std::string status = "not_started") {
    return token<authority::VerifiedParticipantNotStarted>(s, "mem_app", "participant_action", status, "mem_app");
}

// The refusals tested here share one error code, so the message is what tells them apart and is
// compared in full.
void expect_refusal(const qov_core::Result<reverse_entry::PreparedReverseEntryView>& view, const std::string& message) {
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(view.error().message, message);
}

// The view of an accepted preview: the ids and the source of the stored record, the anticipated
// record and its digest, the kind and the request.
void expect_view(const reverse_entry::PreparedReverseEntryView& view, const StoredV1Record& stored,
                 const Record& anticipated, ReverseEntryKind kind, V1LifecycleRequest request) {
    EXPECT_EQ(view.anticipated(), anticipated);
    // Two digests are in play: this one is of the anticipated record's payload, the next is of the
    // stored bytes, before any predecessor is applied. With a predecessor they describe different
    // records.
    EXPECT_EQ(view.anticipated_sha256(), authority::payload_hash(anticipated).value());
    EXPECT_EQ(view.source_sha256(), stored.source_sha256);
    EXPECT_EQ(view.workspace_id(), stored.record.workspace_id);
    EXPECT_EQ(view.merge_id(), stored.record.merge_id);
    EXPECT_EQ(view.operation_id(), stored.record.operation_id);
    EXPECT_EQ(view.kind(), kind);
    EXPECT_EQ(view.request(), request);
    EXPECT_TRUE(view.matches(stored));
}

// Crosses nine records with the six requests, all without a predecessor. In the forward states the
// request decides; while preserving, each request but Status gives the exhausted rollback; in the
// others the state refuses whatever is asked, Status included.
TEST(ReverseEntryPreview, EachStateAndRequestChoosesTheKindOrRefuses) {
    const std::string no_request = rejected("request does not authorize preservation or rollback entry");
    const std::string no_state = rejected("operation state does not authorize direct reverse entry");
    const std::string status = rejected("status cannot prepare a reverse entry");
    const std::string rollback = "DirectRollback";
    const std::string preservation = "Preservation";
    const std::string exhausted = "ExhaustedRollback";
    struct Row {
        std::string name;
        Record record;
        // Per request, in the order of `requests`: the kind's name or the refusal.
        std::array<std::string, requests.size()> expected;
    };
    // Read against requests: index 2 is Abort and gives the rollback, index 3 is Preserve and
    // gives the preservation, and the other four are turned down for the request, not for the
    // state.
    const auto forward = std::array{no_request, no_request, rollback, preservation, no_request, no_request};
    const auto refused = std::array{no_state, no_state, no_state, no_state, no_state, no_state};
    // The first column is the state's name for the trace; the record may come from a fixture of
    // another name, as finalizing does from accepted. In the preserving row the one refusal stands
    // at index 4, Status.
    const std::vector<Row> rows = {
        {"executing", executing_idle(), forward},
        {"awaiting_resolution", fx::valid_record("awaiting_resolution"), forward},
        {"halted", halted_idle(), forward},
        {"finalizing", fx::valid_record("accepted"), forward},
        {"preserving", preserving_idle(), {exhausted, exhausted, exhausted, exhausted, status, exhausted}},
        {"rolling_back", fx::valid_record("rolling_back"), refused},
        {"recovery_required", fx::valid_record("recovery_required"), refused},
        {"completed", fx::valid_record("completed"), refused},
        {"aborted", fx::valid_record("aborted"), refused},
    };
    for (const auto& row : rows) {
        const auto stored = in_memory(row.record);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(row.name + " " + std::string(authority::V1LifecycleRequest_display_names[i]));
            const auto view = reverse_entry::preview_reverse_entry(stored, requests[i], reverse_entry::ActionFree{});
            const auto& expected = row.expected[i];
            // Refusals and kind names share one array. Both refusal forms begin with "v1 " and no
            // kind name does, so "DirectRollback" goes on to the checks below while a rejected
            // text ends here.
            if (expected.starts_with("v1 ")) {
                expect_refusal(view, expected);
                continue;
            }
            ASSERT_TRUE(view.has_value()) << view.error().debug();
            // With no predecessor the entry starts from the stored record itself.
            const auto kind = expected == rollback       ? ReverseEntryKind::DirectRollback
                              : expected == preservation ? ReverseEntryKind::Preservation
                                                         : ReverseEntryKind::ExhaustedRollback;
            expect_view(*view, stored, row.record, kind, requests[i]);
        }
    }
}

// An outcome puts the token's whole row in place of the participant's, while an abandonment clears
// the pending action and keeps the rest. Among the states tried, an outcome may precede the entry
// from halted only, an abandonment from executing as well, and neither while preserving.
TEST(ReverseEntryPreview, PredecessorRules) {
    const auto halted = in_memory(halted_with_pending());
    const auto running = in_memory(executing());
    const auto preserving = in_memory(fx::valid_record("preserving"));
    // The whole row is replaced, so the failure and the pending action vanish together; clearing
    // the action alone gives halted_dropped, the record expected after an abandonment.
    const Record halted_settled = with(halted_with_pending(), [](Record& r) { r.participants.at("mem_app") = app_fast_forwarded(); });
    // The abandonment case compares whole records, so executing_idle() may differ from executing()
    // in mem_app's pending action and nothing else.
    const Record running_dropped = executing_idle();
    const Record halted_dropped = halted_idle();
    const auto idle = in_memory(executing_idle());
    using reverse_entry::EntryPredecessor;
    struct Case {
        std::string name;
        // Held by reference, so the stored records above have to outlive the table.
        const StoredV1Record& stored;
        V1LifecycleRequest request;
        EntryPredecessor predecessor;
        // An empty refusal makes the case an accepted one, and then anticipated must be set,
        // because the loop dereferences it without a check. Refused cases leave the last two
        // fields at their defaults.
        std::string refusal;                 // empty: previewed
        std::optional<Record> anticipated{};  // the record the entry starts from
        ReverseEntryKind kind = ReverseEntryKind::DirectRollback;
    };
    // The mismatch cases each spoil one thing: the step, the status or the record the token was
    // issued for. In abandon_without_pending_action the token itself fits its record, yet there is
    // no action to give up, and the answer is the same mismatch.
    const std::vector<Case> cases = {
        {"outcome_halted_abort", halted, V1LifecycleRequest::Abort, reverse_entry::ParticipantOutcome{outcome_token(halted)}, "",
         halted_settled},
        {"outcome_halted_preserve", halted, V1LifecycleRequest::Preserve,
         reverse_entry::ParticipantOutcome{outcome_token(halted)}, "", halted_settled, ReverseEntryKind::Preservation},
        {"outcome_executing", running, V1LifecycleRequest::Abort, reverse_entry::ParticipantOutcome{outcome_token(running)},
         rejected("participant outcome is not a legal reverse-entry predecessor")},
        {"outcome_preserving", preserving, V1LifecycleRequest::Abort,
         reverse_entry::ParticipantOutcome{outcome_token(preserving)},
         rejected("participant outcome is not a legal reverse-entry predecessor")},
        {"outcome_token_step", halted, V1LifecycleRequest::Abort,
         reverse_entry::ParticipantOutcome{outcome_token(halted, "participant_action")}, mismatch},
        {"outcome_token_of_another_record", halted, V1LifecycleRequest::Abort,
         reverse_entry::ParticipantOutcome{outcome_token(running)}, mismatch},
        {"abandon_executing_abort", running, V1LifecycleRequest::Abort, reverse_entry::ParticipantAbandonment{not_started(running)},
         "", running_dropped},
        {"abandon_halted_preserve", halted, V1LifecycleRequest::Preserve,
         reverse_entry::ParticipantAbandonment{not_started(halted)}, "", halted_dropped, ReverseEntryKind::Preservation},
        {"abandon_preserving", preserving, V1LifecycleRequest::Abort,
         reverse_entry::ParticipantAbandonment{not_started(preserving)},
         rejected("participant abandonment is not legal after preservation")},
        {"abandon_token_status", running, V1LifecycleRequest::Abort,
         reverse_entry::ParticipantAbandonment{not_started(running, "completed")}, mismatch},
        {"abandon_without_pending_action", idle, V1LifecycleRequest::Abort,
         reverse_entry::ParticipantAbandonment{not_started(idle)}, mismatch},
        {"action_free_with_pending_action", running, V1LifecycleRequest::Abort, reverse_entry::ActionFree{},
         rejected("reverse-entry preview requires an action-free predecessor")},
        {"action_free_with_pending_preservation", preserving, V1LifecycleRequest::Abort, reverse_entry::ActionFree{},
         rejected("reverse-entry preview requires an action-free predecessor")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = reverse_entry::preview_reverse_entry(c.stored, c.request, c.predecessor);
        if (!c.refusal.empty()) {
            expect_refusal(view, c.refusal);
            continue;
        }
        // Ends the whole test at the first case that is refused against expectation, since the
        // view is dereferenced next.
        ASSERT_TRUE(view.has_value()) << view.error().debug();
        expect_view(*view, c.stored, *c.anticipated, c.kind, c.request);
    }
}

// The entry transitions accept tokens built from the preview's digest: the reducer anticipates
// the same record.
class ReverseEntryTransition : public qov_test::GitTest {
  protected:
    // The path and services used for the lease are the ones stored() writes into each record, so
    // the record handed to prepare lies below the leased root. The services must be set before the
    // lease is taken on them.
    void SetUp() override {
        ws_ = std::filesystem::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
        lease_.emplace(merge::v1_lifecycle::store::V1MutationLease::acquire_in(services_, ws_).value());
    }
    // The record as read from its open location below the leased root; prepare reads no file.
    StoredV1Record stored(const Record& record) const {
        // An in-memory record lacks the place it was read from, so services, root and path are
        // filled in by hand. The path follows from the merge id and has to change with it.
        StoredV1Record s = in_memory(record);
        s.services = services_;
        s.root = ws_;
        s.record_path = ws_ / ".qov" / "merge" / (record.merge_id + ".yaml");
        return s;
    }

    std::filesystem::path ws_;
    qov_core::operation::OperationServices services_;
    // Optional because the lease can be taken only once SetUp has made the repository. Being the
    // last member, it is destroyed first, while services_ and ws_ still exist.
    std::optional<merge::v1_lifecycle::store::V1MutationLease> lease_;
};

// Follows two entries from preview to prepared transition: a halted merge whose outcome is settled
// in the same step that begins the rollback, and a waiting merge that goes straight into
// preservation.
TEST_F(ReverseEntryTransition, AcceptsTheTokensOfThePreview) {
    const auto halted = stored(halted_with_pending());
    // One token serves both the preview and the transition, so both apply the same row to the same
    // stored record.
    const auto outcome = outcome_token(halted);
    const auto view =
        reverse_entry::preview_reverse_entry(halted, V1LifecycleRequest::Abort, reverse_entry::ParticipantOutcome{outcome});
    ASSERT_TRUE(view.has_value()) << view.error().debug();
    // The test's own digest helper must hash as the preview does; otherwise an entry token built
    // in the tests would not stand for the previewed record.
    ASSERT_EQ(digest_of(view->anticipated()).bytes, view->anticipated_sha256());
    // The entry is made from the anticipated record, not from the halted one. The transition
    // applies the outcome itself and has to arrive at that same record for the entry to be
    // accepted.
    const auto prepared = transition::prepare(
        *lease_, halted,
        {transition::ParticipantTransition{
            transition::HaltedOutcomeRollback{outcome, rollback_entry(halted, view->anticipated(), false)}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    EXPECT_EQ(prepared->record.record().state, OperationState::RollingBack);
    // The prepared record carries the outcome's row as well as the new state, so one transition
    // did both.
    EXPECT_EQ(prepared->record.record().participants.at("mem_app"), app_fast_forwarded());

    // Action-free: the entry starts from the stored record.
    const auto idle = stored(fx::valid_record("awaiting_resolution"));
    const auto preserve = reverse_entry::preview_reverse_entry(idle, V1LifecycleRequest::Preserve, reverse_entry::ActionFree{});
    ASSERT_TRUE(preserve.has_value()) << preserve.error().debug();
    // BeginPreservation takes an entry and no outcome, because without a predecessor there is
    // nothing to settle first.
    const auto entered = transition::prepare(
        *lease_, idle,
        {transition::OperationTransition{transition::BeginPreservation{preservation_entry(idle, preserve->anticipated())}}});
    ASSERT_TRUE(entered.has_value()) << entered.error().debug();
    EXPECT_EQ(entered->record.record().state, OperationState::Preserving);
}

// A visitor that records what it was shown and answers a text.
class RecordingVisitor final : public reverse_entry::SealedReverseEntryVisitor<std::string> {
  public:
    // Holds copies, since inspect gets references that need not outlive the visit, while the test
    // compares them afterwards.
    struct Seen {
        Record anticipated;
        V1LifecycleRequest request;
        ReverseEntryKind kind;
        authority::PayloadDigest digest;
        qov_core::model::Sha256Digest stored_source;
    };
    // Mutable because inspect is const in the interface and still has to note each call.
    mutable std::vector<Seen> seen;
    std::optional<std::string> refusal;

  private:
    // Private, so a test cannot call it on a RecordingVisitor directly and has to go through the
    // visit, where freshness is checked first.
    qov_core::Result<std::string> inspect(const StoredV1Record& stored, const Record& anticipated,
                                          V1LifecycleRequest request, ReverseEntryKind kind,
                                          const authority::PayloadDigest& digest) const override {
        // Noted before the refusal is decided, so a refused visit shows up here too.
        seen.push_back({anticipated, request, kind, digest, stored.source_sha256});
        if (refusal) return qov_core::fail(ErrorCode::MergeDrift, *refusal);
        return std::string("inspected");
    }
};

class ReverseEntryVisit : public testing::Test {
  protected:
    // The same record read twice: as written, and after a rewrite that leaves its model unchanged.
    void SetUp() override {
        first_.emplace(files_.stored(executing()));
        // The added line is a YAML comment: the bytes and with them the source digest change,
        // while the parsed record stays equal. From here on first_ stands for the outdated reading
        // and second_ for the current one.
        const auto path = files_.write(OpenRecordFiles::text_of(executing()) + "# rewritten\n", fx::merge_id);
        auto loaded = files_.load(path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().debug();
        second_.emplace(std::move(*loaded));
        // Both conditions carry the tests below: with differing records a mismatch could come from
        // the model, and with equal digests there would be nothing stale. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_EQ(first_->record, second_->record);
        ASSERT_NE(first_->source_sha256, second_->source_sha256);
    }

    // executing() has a pending action, which an action-free preview would refuse, so the view is
    // built on its abandonment.
    static reverse_entry::PreparedReverseEntryView abandon_view(const StoredV1Record& stored) {
        return reverse_entry::preview_reverse_entry(stored, V1LifecycleRequest::Abort,
                                                    reverse_entry::ParticipantAbandonment{not_started(stored)})
            .value();
    }
    // The permit is bound to the reading it is issued from; passing first_ or second_ is how a
    // test chooses a stale or a fresh one.
    static authority::ReverseEntryInspectionPermit permit(const StoredV1Record& stored) {
        return authority::ReverseEntryInspectionPermit::issue(authority::AuthorityIssuer(stored), {}).value();
    }

    OpenRecordFiles files_;
    std::optional<StoredV1Record> first_;
    std::optional<StoredV1Record> second_;
};

TEST_F(ReverseEntryVisit, TheViewNoLongerMatchesARewrittenRecordWithTheSameModel) {
    const auto view = abandon_view(*first_);
    EXPECT_TRUE(view.matches(*first_));
    EXPECT_FALSE(view.matches(*second_));
    // Another record with other ids, read from the same bytes' digest, does not match either.
    StoredV1Record other = *first_;
    // The source digest is left as it was, so a comparison of digests alone would still answer
    // true here.
    other.record.operation_id += "x";
    EXPECT_FALSE(view.matches(other));
}

TEST_F(ReverseEntryVisit, RunsTheVisitorOnlyWhilePermitAndViewAreFresh) {
    struct Case {
        std::string name;
        const StoredV1Record& permit_record;
        const StoredV1Record& view_record;
    };
    // The visit below is always of second_, so whatever was made from first_ is stale. The first
    // two rows show that one stale half is enough, whichever it is.
    const std::vector<Case> stale = {
        {"stale permit", *first_, *second_},
        {"stale view", *second_, *first_},
        {"both stale", *first_, *first_},
    };
    for (const auto& c : stale) {
        SCOPED_TRACE(c.name);
        // A new visitor for each case, so an entry in seen can only come from that case.
        RecordingVisitor visitor;
        const auto answer = reverse_entry::visit_reverse_entry(permit(c.permit_record), *second_,
                                                               abandon_view(c.view_record), visitor);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(answer.error().message, rejected("reverse-entry inspection authority is stale"));
        EXPECT_TRUE(visitor.seen.empty()) << "the visitor ran on stale authority";
    }

    RecordingVisitor visitor;
    // The one view serves both visits below, while each visit gets a permit of its own.
    const auto view = abandon_view(*second_);
    const auto answer = reverse_entry::visit_reverse_entry(permit(*second_), *second_, view, visitor);
    ASSERT_TRUE(answer.has_value()) << answer.error().debug();
    EXPECT_EQ(*answer, "inspected");
    // Must be fatal: front() on an empty vector is undefined.
    ASSERT_EQ(visitor.seen.size(), 1u);
    const auto& seen = visitor.seen.front();
    EXPECT_EQ(seen.anticipated, view.anticipated());
    // The stored record still has this action pending, so its absence shows that the visitor was
    // given the anticipated record in its place.
    EXPECT_FALSE(seen.anticipated.participants.at("mem_app").pending_action.has_value());
    EXPECT_EQ(seen.request, V1LifecycleRequest::Abort);
    EXPECT_EQ(seen.kind, ReverseEntryKind::DirectRollback);
    EXPECT_EQ(seen.digest, view.anticipated_sha256());
    // The stored record reaches the visitor next to the anticipated one, and its digest shows that
    // it is the current reading.
    EXPECT_EQ(seen.stored_source, second_->source_sha256);

    // The visitor's own refusal comes back unchanged.
    visitor.refusal = "live workspace moved";
    const auto refused = reverse_entry::visit_reverse_entry(permit(*second_), *second_, view, visitor);
    ASSERT_FALSE(refused.has_value());
    // A stale permit or view would answer MergeRecoveryRequired, so this code shows that the
    // refusal is the visitor's.
    EXPECT_EQ(refused.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(refused.error().message, "live workspace moved");
}

}  // namespace reverse_entry_test
