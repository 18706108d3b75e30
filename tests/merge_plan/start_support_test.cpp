/*
 * Checks the steps that turn a merge plan into a start or dry-run answer: minting the merge id,
 * reading the clock, freezing commit messages, refusing merge commits under ff-only, building
 * summary rows and the response, decorating a started response and emitting a warning. Most tests
 * feed hand-built plans from `participant()` and a fixed `context()` straight into one function,
 * so no repository is needed. The dry-run path is always the same: each plan becomes a row, and
 * the rows together with the errors become the response. The last test runs that path on a plan
 * made from real repositories.
 */
#include <chrono>
#include <mutex>

#include "operation/event_emitter.hpp"
#include "operation/wall_clock.hpp"
#include "plan_fixture.hpp"
#include "workspace_ops/merge/start/plan_merge.hpp"
#include "workspace_ops/merge/start/record.hpp"
#include "workspace_ops/merge/start/responses.hpp"
#include "workspace_ops/merge/start/warn_once.hpp"
#include "workspace_ops/merge/runtime/dispatch.hpp"

namespace qov_merge_plan_test {
namespace {

using namespace qov_core;
namespace msg = protocol::messages;
namespace mp = workspace_ops::merge::plan;
namespace start = workspace_ops::merge::start;
using workspace_ops::merge::runtime::dispatch::OperationScopedIds;
using workspace_ops::merge::runtime::dispatch::SystemClock;
using GitMergeClass = git::GitMergeClass;
using ExecutionMode = workspace_ops::merge::model::lifecycle::MergeExecutionMode;

// The values set here come back in expectations further down: "op_r1" as the QOV-Operation-ID
// trailer of a frozen message, "r1" and the Merge action in the response's meta. Changing one
// means changing those tests too.
operation::OperationContext context() {
    operation::OperationContext c;
    c.operation_id = "op_r1";
    c.request_id = "r1";
    c.schema_version = "1";
    c.action = msg::ActionKind::Merge;
    c.dry_run = true;
    return c;
}

// Builds a plan from an id of the form "mem_x" or the literal "@root". Dropping the first four
// characters gives the path, so "mem_a" becomes "repos/a"; a non-root id shorter than four
// characters would make `substr` throw.
mp::MergeParticipantPlan participant(std::string id, GitMergeClass merge_class, bool known = true,
                                     std::vector<std::string> conflicts = {}) {
    mp::MergeParticipantPlan p;
    p.is_root = id == "@root";
    p.path = p.is_root ? "." : "repos/" + id.substr(4);
    // Moved last because `is_root` and `path` are both computed from `id`; moving it earlier would
    // leave them reading a moved-from string.
    p.member_id = std::move(id);
    p.target_branch = "main";
    // Each commit field is filled with its own letter, so an assertion that compares commits shows
    // at once which field was copied.
    p.before_commit = std::string(40, 'b');
    p.source_commit = std::string(40, 's');
    p.merge_class = merge_class;
    p.prediction_known = known;
    p.predicted_conflicts = std::move(conflicts);
    // The unfrozen default, without trailers. Freezing replaces it, whatever target branch it was
    // built with.
    p.message = mp::planning_message("feature", "main");
    return p;
}

TEST(OperationScopedIds, SanitiseTheOperationIdAndCountWithAtLeastFourDigits) {
    struct Case {
        std::string operation_id, first;
    };
    // The part after the sanitised id is "_" and the counter, so "op_a/b é" ends in three
    // underscores: one for the space, one for the letter, one as separator. A valid multi-byte
    // character costs one "_", while bytes that start no character cost one each. The last literal
    // is split before "b" because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    for (const Case& c : std::vector<Case>{{"op_r1", "merge_op_r1_0001"},
                                           // A slash, a space and a two-byte letter: one "_" each.
                                           {"op_a/b \xC3\xA9", "merge_op_a_b___0001"},
                                           {"op-1.x_y", "merge_op-1.x_y_0001"},
                                           // A three-byte character, then two bytes that start nothing.
                                           {"a\xE2\x82\xAC" "b\xFF\xFE", "merge_a_b___0001"}}) {
        SCOPED_TRACE(c.operation_id);
        OperationScopedIds ids(c.operation_id);
        EXPECT_EQ(ids.next_id("merge"), c.first);
    }
    // A new object starts again at 0001, so the id at index i carries the number i + 1. Ten
    // thousand ids are needed to reach the point where four digits no longer suffice and the
    // number widens instead of wrapping or being cut.
    OperationScopedIds ids("op_r1");
    std::vector<std::string> minted;
    for (int i = 0; i < 10000; ++i) minted.push_back(ids.next_id("merge"));
    EXPECT_EQ(minted[1], "merge_op_r1_0002");
    EXPECT_EQ(minted[9], "merge_op_r1_0010");
    EXPECT_EQ(minted[9998], "merge_op_r1_9999");
    EXPECT_EQ(minted[9999], "merge_op_r1_10000");
}

TEST(SystemClock, GivesWholeMillisecondsSinceTheEpochBoundedBelowByZero) {
    // The tested reading is bracketed by two direct ones, which avoids any tolerance in
    // milliseconds. It relies on the wall clock not being set back between the three reads.
    const std::int64_t before = operation::wall_clock_ms();
    const std::int64_t now = SystemClock().now_ms();
    EXPECT_LE(before, now);
    EXPECT_LE(now, operation::wall_clock_ms());
    using std::chrono::system_clock;
    const system_clock::time_point epoch{};
    // Five seconds before the epoch would be -5000 ms; the result is clamped to 0.
    EXPECT_EQ(operation::unix_millis(epoch - std::chrono::seconds(5)), 0);
    // 3 s plus 1,999,999 ns is 3001.999999 ms. The fraction is dropped, giving 3001 where rounding
    // would give 3002.
    EXPECT_EQ(operation::unix_millis(epoch + std::chrono::seconds(3) + std::chrono::nanoseconds(1'999'999)), 3001);
    // The clock's largest time in whole milliseconds: never beyond the signed 64-bit range.
    EXPECT_EQ(operation::unix_millis(system_clock::time_point::max()),
              std::chrono::floor<std::chrono::milliseconds>(system_clock::time_point::max().time_since_epoch())
                  .count());
}

TEST(FreezeMergeMessages, FreezesEveryPlansFinalMessageAndStopsAtTheFirstRefusal) {
    std::vector<mp::MergeParticipantPlan> plans = {participant("mem_a", GitMergeClass::FastForward),
                                                   participant("@root", GitMergeClass::TrueMerge)};
    // A second branch name proves that the default subject takes each plan's own target branch,
    // not the first plan's.
    plans[1].target_branch = "develop";
    ASSERT_TRUE(start::record::freeze_merge_messages(plans, "feature", std::nullopt, "merge_op_r1_0001", context()));
    const std::string trailers =
        "\n\nQOV-Merge-ID: merge_op_r1_0001\nQOV-Operation-ID: op_r1";
    EXPECT_EQ(plans[0].message, "Merge 'feature' into 'main'" + trailers);
    EXPECT_EQ(plans[1].message, "Merge 'feature' into 'develop'" + trailers);

    // Freezing the same plans again overwrites the earlier text, so trailers do not pile up. The
    // line endings at the end of the given message, "\r\n\n", are stripped before the blank line
    // and the trailers are added.
    ASSERT_TRUE(start::record::freeze_merge_messages(plans, "feature", "Bring in feature\r\n\n", "merge_op_r1_0002",
                                                     context()));
    EXPECT_TRUE(plans[1].message.starts_with("Bring in feature\n\nQOV-Merge-ID: merge_op_r1_0002\n"))
        << plans[1].message;

    // The copy is compared after the refused call: a refusal must leave all plans with the
    // messages they had.
    const auto frozen = plans;
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it
    // would end at the NUL and hold just "a", which has nothing to refuse.
    const auto refused = start::record::freeze_merge_messages(plans, "feature", std::string("a\0b", 3),
                                                              "merge_op_r1_0003", context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(refused.error().message, "merge commit message contains a NUL byte");
    EXPECT_EQ(plans, frozen);
}

TEST(EnforceMode, OnlyFfOnlyRefusesAndNamesTheFirstTrueMerge) {
    const std::vector<mp::MergeParticipantPlan> fast = {participant("mem_a", GitMergeClass::UpToDate),
                                                        participant("mem_b", GitMergeClass::FastForward)};
    // Two true merges, with the root ahead of mem_c, so the refusal can show that it names the
    // first in plan order and does not favour members over the root.
    const std::vector<mp::MergeParticipantPlan> merging = {participant("mem_a", GitMergeClass::FastForward),
                                                           participant("@root", GitMergeClass::TrueMerge),
                                                           participant("mem_c", GitMergeClass::TrueMerge)};
    EXPECT_TRUE(mp::enforce_mode(ExecutionMode::FfOnly, fast));
    EXPECT_TRUE(mp::enforce_mode(ExecutionMode::Normal, merging));
    EXPECT_TRUE(mp::enforce_mode(ExecutionMode::NoFf, merging));
    const auto refused = mp::enforce_mode(ExecutionMode::FfOnly, merging);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(refused.error().member_id, "@root");
    EXPECT_EQ(refused.error().message,
              "workspace root '@root' at '.': merge requires a merge commit but --ff-only was requested");
}

TEST(DryRunSummary, FillsTheRowFromThePlanByFieldName) {
    // `planned_action` is the numeric value of the merge class, here 2 for a true merge and 1 for
    // the fast-forward below. `simulated` carries `prediction_known`. Nothing has run yet, so the
    // state is 0 and the resulting commit and live head stay empty.
    const auto member = start::dry_run::summary(
        participant("mem_a", GitMergeClass::TrueMerge, true, {"a.txt", "b.txt"}), "feature");
    EXPECT_EQ(member.member_id, "mem_a");
    EXPECT_EQ(member.target_kind, msg::TargetKind::Member);
    EXPECT_EQ(member.path, "repos/a");
    EXPECT_EQ(member.source_ref, "feature");
    EXPECT_EQ(member.source_commit, std::string(40, 's'));
    EXPECT_EQ(member.target_branch, "main");
    EXPECT_EQ(member.before_commit, std::string(40, 'b'));
    EXPECT_FALSE(member.resulting_commit);
    EXPECT_FALSE(member.live_head);
    EXPECT_EQ(member.state, 0);
    EXPECT_EQ(member.planned_action, 2);
    EXPECT_EQ(member.simulated, true);
    EXPECT_EQ(member.conflict_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_FALSE(member.continuable);
    EXPECT_FALSE(member.abortable);
    EXPECT_TRUE(member.drift.empty());
    EXPECT_FALSE(member.error);
    EXPECT_FALSE(member.pending_action);

    const auto root = start::dry_run::summary(participant("@root", GitMergeClass::FastForward), "feature");
    EXPECT_EQ(root.target_kind, msg::TargetKind::Root);
    EXPECT_EQ(root.path, ".");
    EXPECT_EQ(root.planned_action, 1);
    // An unknown prediction still gives a row; it differs by `simulated` being false, which keeps
    // "not simulated" apart from "simulated without conflicts".
    const auto unknown = start::dry_run::summary(participant("mem_b", GitMergeClass::TrueMerge, false), "feature");
    EXPECT_EQ(unknown.simulated, false);
}

TEST(DryRunResponse, FollowsThePrediction) {
    struct Case {
        std::string name;
        std::vector<mp::MergeParticipantPlan> plans;
        bool with_error;
        msg::AggregateStatus status;
        msg::MergeOperationState state;
        bool open;
    };
    // An error outranks the rows: the last case is entirely up to date, yet it answers Failed and
    // Halted, not Noop. A known conflict gives Conflicted and leaves the response open. In
    // "mixed", the unknown prediction of mem_d does not count as a conflict, so the result is
    // still Ok.
    const std::vector<Case> cases = {
        {"conflicted",
         {participant("mem_a", GitMergeClass::FastForward),
          participant("mem_b", GitMergeClass::TrueMerge, true, {"conflict.txt"})},
         false, msg::AggregateStatus::Conflicted, msg::MergeOperationState::AwaitingResolution, true},
        {"all_up_to_date",
         {participant("mem_a", GitMergeClass::UpToDate), participant("@root", GitMergeClass::UpToDate)},
         false, msg::AggregateStatus::Noop, msg::MergeOperationState::Completed, false},
        {"mixed",
         {participant("mem_a", GitMergeClass::UpToDate), participant("mem_b", GitMergeClass::FastForward),
          participant("mem_c", GitMergeClass::TrueMerge, true), participant("mem_d", GitMergeClass::TrueMerge, false)},
         false, msg::AggregateStatus::Ok, msg::MergeOperationState::Completed, false},
        {"error", {participant("mem_a", GitMergeClass::UpToDate)}, true, msg::AggregateStatus::Failed,
         msg::MergeOperationState::Halted, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<msg::MergeRepoSummary> rows;
        for (const auto& plan : c.plans) rows.push_back(start::dry_run::summary(plan, "feature"));
        std::vector<msg::QovError> errors;
        if (c.with_error) errors.push_back(msg::QovError{.code = ErrorCode::DirtyMember, .message = "dirty"});
        const auto response = start::dry_run::merge_response(context(), rows, errors);
        ASSERT_TRUE(response) << response.error().debug();
        EXPECT_EQ(response->envelope.meta.aggregate_status, c.status);
        EXPECT_EQ(response->envelope.meta.request_id, "r1");
        EXPECT_EQ(response->envelope.meta.action, msg::ActionKind::Merge);
        EXPECT_EQ(response->envelope.errors.size(), errors.size());
        EXPECT_EQ(response->state, c.state);
        EXPECT_EQ(response->open, c.open);
        EXPECT_FALSE(response->merge_id);
        EXPECT_EQ(response->repos, rows);
        EXPECT_EQ(response->counts.total, static_cast<std::int64_t>(rows.size()));
        // Each row counts as planned, even an up-to-date one. The conflicted count stays 0 in the
        // "conflicted" case as well, because a predicted conflict shows in the status and the
        // row's paths, not in the counts.
        EXPECT_EQ(response->counts.planned, static_cast<std::int64_t>(rows.size()));
        EXPECT_EQ(response->counts.conflicted, 0);
        EXPECT_TRUE(response->operation_drift.empty());
        EXPECT_FALSE(response->preservation);
        EXPECT_FALSE(response->publication_step);
        EXPECT_FALSE(response->record);
        EXPECT_FALSE(response->crash_recovery);
    }
}

TEST(DecorateStartResponse, CopiesThePlanAndPicksTheLiveHeadByParticipantState) {
    msg::MergeResponse response;
    std::vector<mp::MergeParticipantPlan> plans;
    // Walks states 0 to 9 while the merge class cycles by state % 3 and the known flag alternates.
    // State 5, for example, gets class 2 and an unknown prediction, so copied plan fields cannot
    // be confused with ones derived from the state.
    for (std::int64_t state = 0; state <= 9; ++state) {
        msg::MergeRepoSummary row;
        row.member_id = "mem_" + std::to_string(state);
        row.state = state;
        row.resulting_commit = std::string(40, 'r');
        row.live_head = std::string(40, 'x');  // whatever the engine said is replaced
        response.repos.push_back(row);
        plans.push_back(participant(row.member_id, static_cast<GitMergeClass>(state % 3), state % 2 == 0));
    }
    msg::MergeRepoSummary extra;
    extra.member_id = "mem_extra";
    response.repos.push_back(extra);  // beyond the plans: left as it is

    const auto decorated = start::decorations::decorate_start_response(response, plans);
    ASSERT_EQ(decorated.repos.size(), 11u);
    for (std::int64_t state = 0; state <= 9; ++state) {
        SCOPED_TRACE(state);
        const auto& row = decorated.repos[static_cast<std::size_t>(state)];
        EXPECT_EQ(row.planned_action, state % 3);
        EXPECT_EQ(row.simulated, state % 2 == 0);
        // Stays empty for state 0 and for 5 to 9, although those rows came in with both a live
        // head and a resulting commit: decoration clears the old value instead of keeping it.
        std::optional<std::string> live;
        if (state >= 1 && state <= 3) live = std::string(40, 'r');  // up to date, fast-forwarded, merged
        if (state == 4) live = std::string(40, 's');                 // conflicted: the plan's source commit
        EXPECT_EQ(row.live_head, live);
    }
    EXPECT_EQ(decorated.repos[10], extra);

    // More plans than rows: only the rows are decorated.
    msg::MergeResponse one;
    // One row against ten plans: pairing is by position and ends with the shorter list, so surplus
    // plans add no rows.
    one.repos.push_back(response.repos[2]);
    EXPECT_EQ(start::decorations::decorate_start_response(one, plans).repos.size(), 1u);
}

// Keeps delivered events for inspection. The mutex guards `deliver` alone; tests read `events`
// directly, so they must do so once delivery has finished.
class CollectingSink : public operation::eventemitter::EventSink {
  public:
    void deliver(msg::OperationEvent event) override {
        std::lock_guard lock(mutex_);
        events.push_back(std::move(event));
    }
    std::vector<msg::OperationEvent> events;

  private:
    std::mutex mutex_;
};

TEST(WarnOnce, EmitsTheDecisionsWarningAsOneMergeWarning) {
    using checked_artifact::entry::CrashRecoveryDecision;
    const CrashRecoveryDecision unsupported{
        CrashRecoveryDecision::Unsupported{"tmpfs", false, checked_artifact::entry::CrashRecoveryReason::NoDurableIdentity}};
    // Declared before the emitter that is given it, so it is destroyed after the emitter.
    CollectingSink sink;
    operation::eventemitter::EventEmitter events(context(), sink, -1);
    workspace_ops::merge::v1_lifecycle::start::warn_once(events, unsupported);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].kind, 8);
    EXPECT_EQ(sink.events[0].level, 2);
    // Compared with the decision's own text, so rewording the warning does not break this test.
    EXPECT_EQ(sink.events[0].message, unsupported.crash_recovery_warning());
    EXPECT_FALSE(sink.events[0].member_id);
    EXPECT_FALSE(sink.events[0].merge_summary);

    // A default-constructed decision has nothing to warn about, so the count stays at the one
    // event from the first call.
    workspace_ops::merge::v1_lifecycle::start::warn_once(events, CrashRecoveryDecision{});
    EXPECT_EQ(sink.events.size(), 1u);
}

class DryRunAnswer : public PlanTest {};

TEST_F(DryRunAnswer, APlannedDryRunAnswersItsPredictionsWithoutWriting) {
    // Participants come out as a, b and then the root, which is why index 1 below is the
    // conflicting member and index 2 is "@root".
    make_workspace({{"a", Shape::FastForward}, {"b", Shape::Conflict}});
    const auto plan = mp::plan_merge(ws::native_file_system(), git_, root_, start_request(/*dry_run=*/true));
    ASSERT_TRUE(plan) << plan.error().debug();
    std::vector<msg::MergeRepoSummary> rows;
    for (const auto& p : plan->participants) rows.push_back(start::dry_run::summary(p, plan->source_ref));
    const auto response = start::dry_run::merge_response(context(), rows, {});
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->envelope.meta.aggregate_status, msg::AggregateStatus::Conflicted);
    ASSERT_EQ(response->repos.size(), 3u);
    EXPECT_EQ(response->repos[1].conflict_paths, std::vector<std::string>{"conflict.txt"});
    // The source ref is resolved in member b's own repository, since the same branch name can
    // point to a different commit in each one.
    EXPECT_EQ(response->repos[1].source_commit, qov_test::rev_parse(member_repo("b"), "feature"));
    EXPECT_EQ(response->repos[2].member_id, "@root");
    // Checks the whole directory, not just a merge record within it: neither planning nor
    // answering may create it.
    EXPECT_FALSE(std::filesystem::exists(root_ / ".qov"));
}

}  // namespace
}  // namespace qov_merge_plan_test
