/*
 * Checks which next action the dispatcher picks for a merge record and a request. Records start
 * from named fixtures, are adjusted in memory, and pass through next(), which dispatches them and
 * flattens the result to one short string for comparison. A table covers the state and request
 * combinations on records with no pending participant work, and the separate tests cover
 * precedence, participant selection and the error path. The last tests look at the observation
 * itself: its key, its lane, its YAML form and when it stops matching a record.
 */
#include <array>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "open_record_files.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatcher.hpp"
#include "yaml/emit.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace authority = merge::v1_lifecycle::authority;
namespace journal = merge::model::v1::journal;
using authority::V1LifecycleRequest;
using authority::V1NextAction;
using merge::model::lifecycle::OperationState;
using merge::model::lifecycle::ParticipantState;
using merge_lifecycle_test::in_memory;
using Request = V1LifecycleRequest;

// The order here is the column order of the expectation table, since cells() pairs requests[i]
// with expected[i]. Moving an entry means moving that column in every row.
constexpr std::array<Request, 6> requests{Request::ResumeStart, Request::Continue, Request::Abort,
                                          Request::Preserve,    Request::Status,   Request::Archive};

// A failed Result prints as "error: ..." while a Reject action, which is a successful Result,
// prints as "reject: ...", so an expected string also tells the two apart.
std::string describe(const qov_core::Result<V1NextAction>& action) {
    if (!action) return "error: " + action.error().message;
    struct Visit {
        std::string operator()(const V1NextAction::Observe& o) const {
            const auto& key = o.request.key();
            std::string out = fmt::format("observe {}", authority::ObservationKindName_display_names[static_cast<int>(key.kind.name)]);
            // Only kinds that name a participant get a suffix, so "observe ParticipantPreparation
            // mem_app" carries the member and "observe RollbackEntry" stands alone.
            if (key.kind.names_participant()) out += " " + key.kind.member_id;
            return out;
        }
        std::string operator()(const V1NextAction::Transition& t) const {
            return std::visit(
                [](const auto& transition) -> std::string {
                    using T = std::decay_t<decltype(transition)>;
                    // The last branch takes every remaining alternative and prints it as Halt, so
                    // a new transition type needs its own branch here to be told apart.
                    if constexpr (std::is_same_v<T, authority::ResumeExecution>) return "transition ResumeExecution";
                    else if constexpr (std::is_same_v<T, authority::AwaitResolution>) return "transition AwaitResolution";
                    else return "transition Halt";
                },
                t.transition);
        }
        std::string operator()(const V1NextAction::Respond& r) const {
            // Indexed by the numeric value of the disposition, so the names must stay in
            // enumerator order. The state is printed as a number too: Completed gives "respond
            // Terminal 6" and Aborted "respond Terminal 7".
            constexpr const char* names[] = {"StatusReport", "Stopped", "Terminal", "Archived"};
            return fmt::format("respond {} {}", names[static_cast<int>(r.disposition)], static_cast<int>(r.state));
        }
        std::string operator()(const V1NextAction::Reject& r) const {
            // Checks the code of each rejection that is described, which the returned string does
            // not show. The check is non-fatal, so the message is still returned and compared.
            EXPECT_EQ(r.error.code, qov_core::ErrorCode::MergeRecoveryRequired);
            return "reject: " + r.error.message;
        }
    };
    return std::visit(Visit{}, action->value);
}

std::string next(const fx::Record& record, Request request) {
    return describe(authority::next_action(in_memory(record), request));
}

// The executing fixture with no pending work anywhere: mem_app selected and planned.
fx::Record settled_record() {
    fx::Record r = fx::valid_record("executing");
    // A pending participant action is observed ahead of the rules for an executing merge. Left in
    // place, it would turn the expected "observe ParticipantPreparation mem_app" into "observe
    // ParticipantAction mem_app".
    r.participants.at("mem_app").pending_action.reset();
    return r;
}

// Sets the state and, where needed, gives mem_app a participant state that fits it. The other
// states keep mem_app as planned, which is what makes the Executing row expect its preparation.
fx::Record in_state(OperationState state) {
    fx::Record r = settled_record();
    r.state = state;
    auto& app = r.participants.at("mem_app");
    switch (state) {
        // Continue looks for a conflicted participant in this state, and without one the
        // dispatcher returns an error instead of an action.
        case OperationState::AwaitingResolution: app.state = ParticipantState::Conflicted; break;
        case OperationState::Halted: app.state = ParticipantState::Failed; break;
        case OperationState::Finalizing: app.state = ParticipantState::FastForwarded; break;
        default: break;
    }
    return r;
}

struct Row {
    OperationState state;
    std::array<const char*, 6> expected;  // by request, in the order of `requests`
};

const std::string rejected = "reject: v1 lifecycle dispatch rejected: ";

// The state x request table, every cell.
const Row table[] = {
    {OperationState::Executing,
     {"observe ParticipantPreparation mem_app", "observe ParticipantPreparation mem_app", "observe RollbackEntry",
      "observe PreservationEntry", "respond StatusReport 0", "reject: v1 lifecycle dispatch rejected: an open merge cannot be archived"}},
    {OperationState::AwaitingResolution,
     {"respond Stopped 1", "observe ParticipantPreparation mem_app", "observe RollbackEntry", "observe PreservationEntry",
      "respond StatusReport 0", "reject: v1 lifecycle dispatch rejected: request is not legal while the merge is stopped"}},
    {OperationState::Halted,
     {"respond Stopped 2", "transition ResumeExecution", "observe RollbackEntry", "observe PreservationEntry",
      "respond StatusReport 0", "reject: v1 lifecycle dispatch rejected: request is not legal while the merge is stopped"}},
    {OperationState::Finalizing,
     {"observe Acceptance", "observe Acceptance", "observe RollbackEntry", "observe PreservationEntry",
      "respond StatusReport 0", "reject: v1 lifecycle dispatch rejected: an open merge cannot be archived"}},
    {OperationState::Preserving,
     {"observe PreservationCursor", "observe PreservationCursor", "observe PreservationCursor",
      "observe PreservationCursor", "respond StatusReport 0", "observe PreservationCursor"}},
    {OperationState::RollingBack,
     {"observe RollbackCursor", "observe RollbackCursor", "observe RollbackCursor", "observe RollbackCursor",
      "respond StatusReport 0", "observe RollbackCursor"}},
    {OperationState::Completed,
     {"respond Terminal 6", "respond Terminal 6", "respond Terminal 6", "respond Terminal 6", "respond StatusReport 0",
      "observe Archive"}},
    {OperationState::Aborted,
     {"respond Terminal 7", "respond Terminal 7", "respond Terminal 7", "respond Terminal 7", "respond StatusReport 0",
      "observe Archive"}},
    {OperationState::RecoveryRequired,
     {"observe Recovery", "observe Recovery", "observe Recovery", "observe Recovery", "respond StatusReport 0",
      "observe Recovery"}},
};

// One table cell as a test parameter, so a failure names a single state and request rather than a
// whole row.
struct Cell {
    OperationState state;
    Request request;
    std::string expected;
};

// Flattens the table row by row: nine states times six requests give 54 cells. For the Halted row,
// i = 2 is Abort and expects "observe RollbackEntry".
std::vector<Cell> cells() {
    std::vector<Cell> out;
    for (const Row& row : table) {
        for (std::size_t i = 0; i < requests.size(); ++i) out.push_back({row.state, requests[i], row.expected[i]});
    }
    return out;
}

class DispatcherTable : public ::testing::TestWithParam<Cell> {};

TEST_P(DispatcherTable, Cell) { EXPECT_EQ(next(in_state(GetParam().state), GetParam().request), GetParam().expected); }

// GoogleTest needs parameter names that are unique within the suite. State plus request is unique
// because each state has one row and each request one column.
INSTANTIATE_TEST_SUITE_P(Dispatcher, DispatcherTable, ::testing::ValuesIn(cells()), [](const auto& info) {
    return std::string(merge::model::lifecycle::display_name(info.param.state)) + "_" +
           std::string(authority::V1LifecycleRequest_display_names[static_cast<int>(info.param.request)]);
});

TEST(Dispatcher, StatusRespondsAtOnceWhateverIsPending) {
    fx::Record r = fx::valid_record("preserving");
    // Adds a pending rollback to a record that already has a pending preservation action, so
    // Status is asked with two kinds of work outstanding. The second check uses a pending
    // participant action instead.
    r.pending_rollback = journal::PendingRollbackActionV1{journal::PendingRollbackActionV1::PublicationEvidence{
        journal::EvidenceRollbackStepV1::Marker}};
    EXPECT_EQ(next(r, Request::Status), "respond StatusReport 0");
    EXPECT_EQ(next(fx::valid_record("executing"), Request::Status), "respond StatusReport 0");
}

TEST(Dispatcher, PrecedenceOfTheRules) {
    // Terminal before any pending work.
    fx::Record terminal = fx::valid_record("executing");
    // Only the state changes. The fixture's pending action on mem_app stays, so the Terminal
    // answer shows that the state is looked at first.
    terminal.state = OperationState::Completed;
    EXPECT_EQ(next(terminal, Request::Continue), "respond Terminal 6");
    // Recovery before any pending work, whatever the request.
    fx::Record recovery = fx::valid_record("recovery_required");
    EXPECT_EQ(next(recovery, Request::Abort), "observe Recovery");
    // A pending preservation action before a pending rollback action and a participant's action.
    fx::Record all = fx::valid_record("executing");
    // Borrows pending actions from two other fixtures so that one executing record holds all three
    // kinds at once. Each reset below removes the current winner and exposes the next:
    // preservation, then rollback, then participant.
    all.pending_preservation = fx::valid_record("preserving").pending_preservation;
    all.pending_rollback = fx::valid_record("rolling_back").pending_rollback;
    EXPECT_EQ(next(all, Request::Abort), "observe PreservationCursor");
    all.pending_preservation.reset();
    EXPECT_EQ(next(all, Request::Continue), "observe RollbackCursor");
    all.pending_rollback.reset();
    EXPECT_EQ(next(all, Request::Abort), "observe ParticipantAction mem_app");
    // Among participants with pending actions the first in member-id order, not in selection order.
    fx::Record two = fx::valid_record("executing_with_root");
    // The selection puts mem_app first, but '@' sorts before 'm', so @root comes first by member
    // id. Both carry the same pending action, which leaves the order as the only thing that can
    // decide.
    two.selected_targets = {"mem_app", "@root"};
    two.participants.at("@root").pending_action = two.participants.at("mem_app").pending_action;
    EXPECT_EQ(next(two, Request::ResumeStart), "observe ParticipantAction @root");
}

TEST(Dispatcher, ExecutingRules) {
    // Continue prepares a conflicted participant again; ResumeStart skips it and, with nothing
    // else to prepare, waits for a resolution.
    fx::Record conflicted = settled_record();
    conflicted.participants.at("mem_app").state = ParticipantState::Conflicted;
    EXPECT_EQ(next(conflicted, Request::Continue), "observe ParticipantPreparation mem_app");
    EXPECT_EQ(next(conflicted, Request::ResumeStart), "transition AwaitResolution");
    // Conflicted with a recorded error is a halt cause.
    conflicted.participants.at("mem_app").error =
        merge::model::common::MergeRecordError{qov_core::ErrorCode::InternalError, "conflict", std::nullopt};
    // The participant is still Conflicted; the recorded error alone turns the earlier
    // AwaitResolution into Halt.
    EXPECT_EQ(next(conflicted, Request::ResumeStart), "transition Halt");
    EXPECT_TRUE(authority::has_halt_cause(conflicted));
    // Failed and unattempted participants are prepared; everything settled asks for completion.
    for (const ParticipantState state : {ParticipantState::Failed, ParticipantState::Unattempted, ParticipantState::Planned}) {
        fx::Record r = settled_record();
        r.participants.at("mem_app").state = state;
        EXPECT_EQ(next(r, Request::ResumeStart), "observe ParticipantPreparation mem_app");
    }
    fx::Record settled = settled_record();
    settled.participants.at("mem_app").state = ParticipantState::FastForwarded;
    EXPECT_EQ(next(settled, Request::ResumeStart), "observe ParticipantsComplete");
    EXPECT_FALSE(authority::has_halt_cause(settled));
    // The walk follows the selection order.
    fx::Record both = fx::valid_record("executing_with_root");
    // Pending actions are found in member-id order before the selection is walked, so both must be
    // cleared for the selection order to show.
    for (auto& [id, p] : both.participants) p.pending_action.reset();
    both.selected_targets = {"mem_app", "@root"};
    EXPECT_EQ(next(both, Request::ResumeStart), "observe ParticipantPreparation mem_app");
    both.selected_targets = {"@root", "mem_app"};
    EXPECT_EQ(next(both, Request::ResumeStart), "observe ParticipantPreparation @root");
}

TEST(Dispatcher, FinalizingObservesPublicationOnceAccepted) {
    // The table's Finalizing record gets "observe Acceptance" for the same request. Abort still
    // leads to the rollback entry after acceptance.
    EXPECT_EQ(next(fx::valid_record("accepted"), Request::Continue), "observe Publication");
    EXPECT_EQ(next(fx::valid_record("accepted"), Request::Abort), "observe RollbackEntry");
}

TEST(Dispatcher, AwaitingResolutionWithoutAConflictedOwnerIsAnError) {
    fx::Record r = in_state(OperationState::AwaitingResolution);
    // Undoes the conflict that in_state() set up, leaving the operation waiting with no
    // participant to resolve.
    r.participants.at("mem_app").state = ParticipantState::FastForwarded;
    const auto action = authority::next_action(in_memory(r), Request::Continue);
    // Here the Result itself fails, unlike a Reject action. The assertion must stop the test,
    // because error() is read next.
    ASSERT_FALSE(action);
    EXPECT_EQ(action.error().code, qov_core::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(action.error().message, "v1 lifecycle dispatch rejected: awaiting-resolution has no conflicted owner");
}

TEST(Dispatcher, ObservationIsBoundToTheRecordAndTheRequest) {
    // Uses a stored record because the test later rewrites it and loads it again from the same
    // path.
    merge_lifecycle_test::OpenRecordFiles files;
    const auto stored = files.stored(settled_record());
    auto action = authority::next_action(stored, Request::Continue);
    ASSERT_TRUE(action);
    const auto& observe = std::get<V1NextAction::Observe>(action->value).request;
    EXPECT_EQ(observe.key().owner, "mem_app");
    EXPECT_EQ(observe.bound().lane(), "mem_app");
    EXPECT_EQ(observe.bound().step(), "observe");
    EXPECT_EQ(observe.bound().status(), "requested");
    EXPECT_TRUE(observe.matches(stored, Request::Continue));
    // ResumeStart would lead to the same observation on this record, yet the match fails: the
    // request is part of the binding.
    EXPECT_FALSE(observe.matches(stored, Request::ResumeStart));
    // The key's YAML form is what the digest covers.
    EXPECT_EQ(qov_core::yaml::emit(qov_core::yaml::encode(observe.key())).value(),
              "request: Continue\nkind: !ParticipantPreparation\n  member_id: mem_app\nowner: mem_app\n");
    // A rewritten record retires it.
    fx::Record changed = settled_record();
    // This field does not appear in the key, so the key would come out the same. The mismatch
    // comes from the changed record.
    changed.source_ref = "other";
    files.write(changed);
    EXPECT_FALSE(observe.matches(files.load(stored.record_path).value(), Request::Continue));
    // The kinds without a member carry their fixed lane.
    const auto archive = authority::ObservationKey::make(Request::Archive, authority::ObservationKind::of(
                                                                                 authority::ObservationKindName::Publication));
    EXPECT_EQ(archive.owner, "@publication");
    // A kind without a member is emitted as a plain scalar, while one with a member is a tagged
    // mapping. The owner is quoted because a plain YAML scalar cannot start with '@'.
    EXPECT_EQ(qov_core::yaml::emit(qov_core::yaml::encode(archive)).value(),
              "request: Archive\nkind: Publication\nowner: '@publication'\n");
}

TEST(Dispatcher, ObservationLanes) {
    using K = authority::ObservationKindName;
    const std::pair<K, const char*> lanes[] = {
        {K::ParticipantsComplete, "@operation"}, {K::Acceptance, "@operation"},        {K::Publication, "@publication"},
        {K::PreservationEntry, "@operation"},    {K::PreservationCursor, "@preservation"}, {K::RollbackEntry, "@operation"},
        {K::RollbackCursor, "@rollback"},        {K::Recovery, "@operation"},         {K::Archive, "@operation"},
    };
    for (const auto& [kind, lane] : lanes) EXPECT_EQ(authority::ObservationKind::of(kind).lane(), lane);
    // A participant kind has no fixed lane; its member id is the lane.
    EXPECT_EQ(authority::ObservationKind::participant_action("mem_x").lane(), "mem_x");
}

}  // namespace
