/*
 * Plans pulls against real repositories and checks which action each member gets, then applies the
 * plan and reads the member's HEAD back to see that the action did what it promised. A decision
 * table drives the main test: each relation between local and remote history is set up once and
 * tried under several sync values, with the member put back between them. Further tests cover
 * refusals raised while planning, the order of fetching and failing, and the choice of branch,
 * remote and host. The last group needs no repositories: it builds plans by hand and checks the
 * response rows and aggregate statuses derived from them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pull_fixture.hpp"
#include "support/case_name.hpp"
#include "workspace_ops/pull_head_barrier.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::pull_head_member_preflight;
using namespace qov_core::workspace_ops::pull_head_plan;
using qov_core::ErrorCode;
using Sync = msg::SyncBehavior;

// How the member's HEAD stands to its remote's main when the pull plans it.
enum class Relation { equal, behind, ahead, diverged, conflicting };
// Where the member's HEAD is once the plan was applied.
enum class PullOutcome { unchanged, at_remote, merged, rebased };

// The numbers that action_value is expected to give for a plan's action. 0 has no name here: it
// only fills the action column of rows that expect an error, where the loop never reads it.
constexpr std::size_t up_to_date = 1, fetch_only = 3, fast_forward = 4, merge = 5, skipped = 6, rebase = 7, reset = 8;

// What one sync value makes of the relation.
struct SyncCase {
    Sync sync;
    // When set, the policy's partial behaviour becomes allow; otherwise it stays as sync_policy
    // returned it.
    bool partial;
    std::size_t action;  // ignored when an error is expected
    bool prepared;       // whether an up-to-date plan carries a prepared merge
    // Read only for plans that succeed. A refused plan is checked directly against the HEAD from
    // before the call.
    PullOutcome outcome;
    // The defaults let a row that expects a plan end after its outcome; naming a code here is what
    // turns the row into a refusal.
    std::optional<ErrorCode> error = std::nullopt;
    const char* message = "";
};

// One relation is one test: the repositories are brought into the relation once, and the sync
// values then run in the listed order on that same checkout.
struct RelationCase {
    const char* name;
    Relation relation;
    std::vector<SyncCase> syncs;
};

// Compared in full, not as a substring, by each row that refuses a divergence, so a change of
// wording in the planner has to be repeated here.
constexpr const char* diverged_text = "member 'mem_a' has diverged from remote";

// The decision of every relation under every sync value; ff-only behaves as fast-forward.
const RelationCase table[] = {
    {"equal",
     Relation::equal,
     {{Sync::fetch_only, false, up_to_date, false, PullOutcome::unchanged},
      {Sync::fast_forward, false, up_to_date, true, PullOutcome::unchanged},
      {Sync::merge, false, up_to_date, true, PullOutcome::unchanged},
      {Sync::rebase, false, up_to_date, true, PullOutcome::unchanged},
      {Sync::reset, false, up_to_date, false, PullOutcome::unchanged},
      {Sync::ff_only, false, up_to_date, true, PullOutcome::unchanged}}},
    {"behind",
     Relation::behind,
     {{Sync::fetch_only, false, fetch_only, false, PullOutcome::unchanged},
      {Sync::fast_forward, false, fast_forward, false, PullOutcome::at_remote},
      {Sync::merge, false, fast_forward, false, PullOutcome::at_remote},
      {Sync::rebase, false, fast_forward, false, PullOutcome::at_remote},
      {Sync::reset, false, reset, false, PullOutcome::at_remote},
      {Sync::ff_only, false, fast_forward, false, PullOutcome::at_remote}}},
    {"ahead",
     Relation::ahead,
     {{Sync::fetch_only, false, fetch_only, false, PullOutcome::unchanged},
      {Sync::fast_forward, false, up_to_date, true, PullOutcome::unchanged},
      {Sync::merge, false, up_to_date, true, PullOutcome::unchanged},
      {Sync::rebase, false, up_to_date, true, PullOutcome::unchanged},
      // A reset drops the local commit: only uncommitted work is guarded.
      {Sync::reset, false, reset, false, PullOutcome::at_remote},
      {Sync::ff_only, false, up_to_date, true, PullOutcome::unchanged}}},
    {"diverged",
     Relation::diverged,
     {{Sync::fetch_only, false, fetch_only, false, PullOutcome::unchanged},
      {Sync::fast_forward, false, 0, false, PullOutcome::unchanged, ErrorCode::DivergedMember, diverged_text},
      {Sync::merge, false, merge, false, PullOutcome::merged},
      {Sync::rebase, false, rebase, false, PullOutcome::rebased},
      {Sync::reset, false, reset, false, PullOutcome::at_remote},
      {Sync::ff_only, false, 0, false, PullOutcome::unchanged, ErrorCode::DivergedMember, diverged_text}}},
    {"conflicting",
     Relation::conflicting,
     {{Sync::merge, false, 0, false, PullOutcome::unchanged, ErrorCode::MergeValidationFailed,
       "member 'mem_a' at 'a': pull merge is predicted to conflict in: f0"},
      // Only a predicted merge conflict is skipped; a refused divergence stays refused.
      {Sync::merge, true, skipped, false, PullOutcome::unchanged},
      {Sync::fast_forward, true, 0, false, PullOutcome::unchanged, ErrorCode::DivergedMember, diverged_text},
      {Sync::fetch_only, false, fetch_only, false, PullOutcome::unchanged},
      {Sync::reset, false, reset, false, PullOutcome::at_remote}}},
};

// Joins the repository fixture with the table parameter. gtest makes a new fixture object for each
// relation, so a relation can't inherit commits from another one; the sync values within a
// relation do share theirs.
class PullDecision : public PullTest, public ::testing::WithParamInterface<RelationCase> {};

// Checks the plan and its effect together: plan, compare with the row, validate the barrier,
// apply, inspect HEAD, restore. An ASSERT that fails returns from the whole test, so the remaining
// sync values of that relation are not tried on a checkout in an unknown state.
TEST_P(PullDecision, EachSyncValuePlansItsActionAndApplyingItLeavesTheMemberWhereTheActionSays) {
    const auto& relation = GetParam();
    const auto member = root_ / "a";
    // Stays at the member's starting commit for equal and ahead, where nothing is pushed to the
    // remote; the other relations replace it with the new upstream commit.
    std::string remote_commit = a_.head;
    switch (relation.relation) {
        case Relation::equal: break;
        case Relation::behind: remote_commit = push_upstream(a_.remote, "up.txt"); break;
        case Relation::ahead: qov_test::commit_file(member, "local.txt", "local\n", "local"); break;
        case Relation::diverged:
            remote_commit = push_upstream(a_.remote, "up.txt");
            qov_test::commit_file(member, "local.txt", "local\n", "local");
            break;
        // Both sides change f0 to different text, so a three-way merge must conflict. The diverged
        // relation touches up.txt and local.txt instead, which merge without a conflict.
        case Relation::conflicting:
            remote_commit = push_upstream(a_.remote, "f0", "theirs\n");
            qov_test::commit_file(member, "f0", "ours\n", "local");
            break;
    }
    // Taken after the local commit, because it is both the HEAD that an unchanged outcome must
    // show and the commit the member is put back to after each sync value.
    const std::string local = head_of(member);
    const auto git = qov_core::git::Git2Repository::make();
    const auto manifest = read_manifest_ok(root_);
    const auto lock = read_lock_ok(root_);

    for (const auto& c : relation.syncs) {
        SCOPED_TRACE(testing::Message() << "sync " << static_cast<int>(c.sync) << (c.partial ? " partial" : ""));
        msg::OperationPolicy policy = sync_policy(c.sync);
        if (c.partial) policy.partial = msg::PartialBehavior::allow;
        const auto plans = pull_head_preflight(git, root_, manifest, lock, {"mem_a"}, policy, nullptr);
        // A refusal must leave HEAD alone, so this branch can go on to the next sync value without
        // the reset at the end of the loop.
        if (c.error) {
            ASSERT_FALSE(plans);
            EXPECT_EQ(plans.error().code, *c.error);
            EXPECT_EQ(plans.error().message, c.message);
            EXPECT_EQ(head_of(member), local);
            continue;
        }
        ASSERT_TRUE(plans) << plans.error().debug();
        ASSERT_EQ(plans->size(), 1u);
        const auto& plan = plans->front();
        EXPECT_EQ(action_value(plan.action), c.action);
        // Only an up-to-date plan has this field to compare. For an equal member a merge sync
        // carries a prepared merge, while fetch-only and reset carry none although their action is
        // the same.
        if (const auto* same = std::get_if<PullUpToDate>(&plan.action)) {
            EXPECT_EQ(same->prepared.has_value(), c.prepared);
        }
        ASSERT_TRUE(plan.source);
        // The plan records the remote-tracking ref together with the two commits it compared. For
        // behind these are the member's old HEAD and the commit just pushed upstream, which also
        // shows that planning fetched; for equal both are the same commit.
        EXPECT_EQ(*plan.source, (PullHeadSource{"refs/remotes/origin/main", local, remote_commit}));
        EXPECT_EQ(plan.branch, "main");

        // Nothing touches the member between planning and this check, so the barrier has to accept
        // every plan that reaches it.
        const auto barrier =
            qov_core::workspace_ops::pull_head_barrier::validate_pull_barrier(git, root_, std::nullopt, *plans);
        ASSERT_TRUE(barrier) << barrier.error().debug();
        // Holds the paths left in conflict. It must be empty even for the conflicting relation,
        // since its rows that get this far skip the merge, only fetch, or reset.
        const auto conflicted = apply_pull_action(git, member, plan);
        ASSERT_TRUE(conflicted) << conflicted.error().debug();
        EXPECT_TRUE(conflicted->empty());
        switch (c.outcome) {
            case PullOutcome::unchanged: EXPECT_EQ(head_of(member), local); break;
            case PullOutcome::at_remote: EXPECT_EQ(head_of(member), remote_commit); break;
            // Parent order matters: the member's own commit is the first parent and the remote's
            // the second, so following first parents stays on the local line of history.
            case PullOutcome::merged:
                EXPECT_EQ(qov_test::rev_parse(member, "HEAD^1"), local);
                EXPECT_EQ(qov_test::rev_parse(member, "HEAD^2"), remote_commit);
                EXPECT_EQ(qov_test::git_ok(member, {"log", "-1", "--format=%s"}),
                          "Merge refs/remotes/origin/main into main");
                break;
            // The member had a single local commit, so after the replay the remote's commit is
            // directly below HEAD. The replayed commit has a new parent and therefore a new id.
            case PullOutcome::rebased:
                EXPECT_EQ(qov_test::rev_parse(member, "HEAD~1"), remote_commit);
                EXPECT_NE(head_of(member), local);
                break;
        }
        // Applying an action must leave no uncommitted changes and must keep main checked out; a
        // detached HEAD would make symbolic-ref fail.
        EXPECT_TRUE(clean(member));
        EXPECT_EQ(qov_test::git_ok(member, {"symbolic-ref", "--short", "HEAD"}), "main");
        // Puts main back for the next sync value. Without it the rebase row of diverged would
        // start from the merge commit made just before, which already contains the remote's
        // commit, and the member would be ahead instead of diverged. The remote-tracking ref is
        // not moved back.
        qov_test::git_ok(member, {"reset", "-q", "--hard", local});
    }
}

// The relation's name becomes part of the test name, so a failing relation can be read from the
// output and selected with a filter.
INSTANTIATE_TEST_SUITE_P(Table, PullDecision, ::testing::ValuesIn(table),
                         qov_test::names_from_text([](const RelationCase& c) { return c.name; }));

// ---- validation and the planning passes ----

TEST_F(PullTest, ADirtyMemberStopsPassOneBeforeAnyMemberIsFetched) {
    // Puts b behind its remote, so that a fetch of b would visibly move its tracking ref.
    push_upstream(b_.remote, "up.txt");
    qov_test::write_file(root_ / "a/f0", "edited\n");
    const auto git = qov_core::git::Git2Repository::make();
    const auto manifest = read_manifest_ok(root_);
    const auto lock = read_lock_ok(root_);
    // The tracking ref as it was before any planning. While it keeps this value, b has not been
    // fetched.
    const std::string b_tracking = qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main");

    struct Case {
        Sync sync;
        bool destructive;
        std::string refusal;  // empty: planned
    };
    const std::string dirty = "member 'mem_a' has uncommitted changes; stash or commit them and run the command "
                              "again (an interrupted checkout leaves such changes too; a stash keeps them)";
    // The refused cases have to come first: the first case that is planned fetches b and moves its
    // tracking ref, after which the comparison with b_tracking would fail. The edit in a survives
    // all cases because plans are made here but never applied.
    const Case cases[] = {
        {Sync::fast_forward, false, dirty},
        {Sync::merge, false, dirty},
        {Sync::reset, false, "member 'mem_a' has uncommitted changes; reset would discard them"},
        {Sync::reset, true, ""},
        {Sync::fetch_only, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sync));
        auto policy = sync_policy(c.sync);
        if (c.destructive) policy.destructive = msg::DestructiveBehavior::allow;
        const auto plans = pull_head_preflight(git, root_, manifest, lock, {"mem_a", "mem_b"}, policy, nullptr);
        // The refusal names the member in its text only; the error's member_id stays unset.
        if (!c.refusal.empty()) {
            ASSERT_FALSE(plans);
            EXPECT_EQ(plans.error().code, ErrorCode::DirtyMember);
            EXPECT_EQ(plans.error().message, c.refusal);
            EXPECT_FALSE(plans.error().member_id);
            // Pass 1 fetched nothing, not even the clean member.
            EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main"), b_tracking);
            continue;
        }
        ASSERT_TRUE(plans) << plans.error().debug();
        // a is level with its remote; b is behind.
        EXPECT_EQ(action_value((*plans)[0].action), up_to_date);
        // The dirty a needs no action under either sync value, since its HEAD equals the remote's.
        // For b the same two cases give 8 under reset and 3 under fetch-only.
        EXPECT_EQ(action_value((*plans)[1].action), c.sync == Sync::reset ? reset : fetch_only);
    }
}

// Both members drop out of the network part for different reasons: the first has no remote left to
// fetch from, the second is marked local-only. The changes are made to the manifest in memory, not
// to the file in the workspace.
TEST_F(PullTest, MembersWithoutAFetchRemoteOrLocalOnlyArePlannedWithoutNetwork) {
    auto manifest = read_manifest_ok(root_);
    auto lock = read_lock_ok(root_);
    for (auto& remote : manifest.members[0].remotes) remote.fetch = false;
    manifest.members[1].desired->local_only = true;
    fs::remove_all(root_ / "libs/b");  // a local-only member needs no checkout
    const auto git = qov_core::git::Git2Repository::make();
    const auto plans = pull_head_preflight(git, root_, manifest, lock, {"mem_a", "mem_b"}, std::nullopt, nullptr);
    ASSERT_TRUE(plans) << plans.error().debug();
    EXPECT_TRUE(std::holds_alternative<PullNoFetchRemote>((*plans)[0].action));
    EXPECT_TRUE(std::holds_alternative<PullLocalOnly>((*plans)[1].action));
    // With no remote to compare against there are no two commits to record, so the plan has no
    // source.
    EXPECT_FALSE((*plans)[0].source);
    const auto row = (*plans)[0].planned_response();
    EXPECT_EQ(row.status, msg::MemberStatus::noop);
    ASSERT_TRUE(row.planned_change);
    EXPECT_EQ(row.planned_change->message, "no fetch remote configured; skipping pull");
    // The git object keeps a record of its transports, and an empty snapshot is the evidence that
    // planning contacted no remote.
    EXPECT_TRUE(git.transport_observations()->snapshot().empty());
}

// Each case breaks one thing in a copy of a working manifest and lock and expects the exact code
// and text of the refusal.
TEST_F(PullTest, RefusalsOfThePlanningPasses) {
    const auto git = qov_core::git::Git2Repository::make();
    const auto manifest = read_manifest_ok(root_);
    const auto lock = read_lock_ok(root_);
    struct Case {
        const char* name;
        std::function<void(qov_core::artifact::ManifestArtifact&, qov_core::artifact::LockArtifact&,
                           msg::OperationPolicy&)>
            change;
        std::vector<std::string> ids;
        ErrorCode code;
        std::string message;
    };
    // Two cases ask for mem_a before the broken mem_b, so a healthy first member must not hide the
    // failure of the second. The missing checkout is made by changing the path in the lock row,
    // which shows that the planner looks for the member where the lock says it is. Likewise the
    // branch asked of the remote is the lock's topic.
    const Case cases[] = {
        {"unknown member", [](auto&, auto&, auto&) {}, {"mem_zz"}, ErrorCode::MemberNotFound, "member not found"},
        {"no lock row", [](auto&, auto& l, auto&) { l.members.erase("mem_b"); }, {"mem_a", "mem_b"},
         ErrorCode::LockNotFound, "lock record missing for member 'mem_b'"},
        {"no checkout", [](auto&, auto& l, auto&) { l.members.at("mem_b").path = "gone"; }, {"mem_a", "mem_b"},
         ErrorCode::MemberNotFound, "member 'mem_b' is not materialized"},
        {"branch not advertised", [](auto&, auto& l, auto&) { l.members.at("mem_a").branch = "topic"; }, {"mem_a"},
         ErrorCode::MissingRemote, "remote 'origin' does not advertise branch 'topic' for member 'mem_a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case; otherwise the lock row erased by one case would still be
        // missing in the next.
        auto m = manifest;
        auto l = lock;
        msg::OperationPolicy policy;
        c.change(m, l, policy);
        const auto plans = pull_head_preflight(git, root_, m, l, c.ids, policy, nullptr);
        ASSERT_FALSE(plans);
        EXPECT_EQ(plans.error().code, c.code);
        EXPECT_EQ(plans.error().message, c.message);
    }
}

TEST_F(PullTest, TheFirstFailureInMemberOrderWinsAfterEveryMemberWasFetched) {
    // Both members diverge under fast-forward, so both fail pass 2; b is asked first.
    const std::string a_remote = push_upstream(a_.remote, "up.txt");
    // Each member ends up with one commit on either side. The files differ and would merge
    // cleanly, yet the plan without a policy still refuses the divergence.
    const std::string b_remote = push_upstream(b_.remote, "up.txt");
    qov_test::commit_file(root_ / "a", "local.txt", "l\n", "local");
    qov_test::commit_file(root_ / "libs/b", "local.txt", "l\n", "local");
    const auto git = qov_core::git::Git2Repository::make();
    // The ids are given with b first, the reverse of the manifest, so the message shows that the
    // order of the request decides which failure is reported.
    const auto plans = pull_head_preflight(git, root_, read_manifest_ok(root_),
                                           read_lock_ok(root_), {"mem_b", "mem_a"}, std::nullopt,
                                           nullptr);
    ASSERT_FALSE(plans);
    EXPECT_EQ(plans.error().message, "member 'mem_b' has diverged from remote");
    // Both tracking refs have moved, so the failure of b did not keep a from being fetched.
    EXPECT_EQ(qov_test::rev_parse(root_ / "a", "refs/remotes/origin/main"), a_remote);
    EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "refs/remotes/origin/main"), b_remote);
}

// Walks through the fallbacks from weakest to strongest on one member that is changed step by
// step, so the order of the statements is part of the test.
TEST(PullPlanHelpers, BranchRemoteAndHostChoices) {
    qov_core::artifact::ManifestMember member;
    member.id = "mem_a";
    // The first flag is fetch: mirror has it off and upstream has it on, which is why upstream is
    // chosen below although it is listed second.
    member.remotes = {{"mirror", "https://mirror.example/a.git", false, true},
                      {"upstream", "git@Code.Example.org:team/a.git", true, true}};
    qov_core::artifact::ResolvedMemberArtifact row;
    // With neither a desired ref nor a lock branch the result is main. The desired dev replaces
    // that, and the lock row's release then wins over dev.
    EXPECT_EQ(pull_branch(member, row), "main");
    member.desired =
        qov_core::artifact::DesiredRefArtifact{.branch = "dev", .commit = {}, .git_tag = {}, .local_only = {}};
    EXPECT_EQ(pull_branch(member, row), "dev");
    row.branch = "release";
    EXPECT_EQ(pull_branch(member, row), "release");

    EXPECT_EQ(pull_fetch_remote_name(member, std::nullopt), "upstream");
    // This address has no scheme; its host is the part between the at sign and the colon, returned
    // in lower case.
    EXPECT_EQ(pull_remote_host(member, std::nullopt), "code.example.org");
    msg::OperationPolicy policy;
    // A remote named by the policy is taken even though its fetch flag is off.
    policy.remote = "mirror";
    EXPECT_EQ(pull_fetch_remote_name(member, policy), "mirror");
    EXPECT_EQ(pull_remote_host(member, policy), "mirror.example");
    policy.remote = "elsewhere";  // names no remote of the member: used as given, but hostless
    EXPECT_EQ(pull_fetch_remote_name(member, policy), "elsewhere");
    EXPECT_EQ(pull_remote_host(member, policy), std::nullopt);
    // Now neither remote can be fetched from and no policy names one, so there is no remote name
    // at all.
    member.remotes[1].fetch = false;
    EXPECT_EQ(pull_fetch_remote_name(member, std::nullopt), std::nullopt);
}

// ---- rows and aggregates ----

PullHeadPlan plan_of(PullHeadAction action) {
    // The commit is forty ones, while the result rows further down use forty twos, so an
    // expectation shows whether a commit came from the plan or from the new lock row.
    qov_core::artifact::ResolvedMemberArtifact row;
    row.path = "a";
    row.commit = std::string(40, '1');
    return PullHeadPlan{std::move(action), std::nullopt, "mem_a", "main", row};
}

// A dry-run row depends on the kind of action, not on commits in a repository, so hand-made plans
// are enough to cover each action.
TEST(PullRows, DryRunRowsCarryTheChangeKindAndMessageOfTheirAction) {
    struct Case {
        PullHeadAction action;
        msg::MemberStatus status;
        msg::PlannedChangeKind kind;
        std::optional<std::string> message;
    };
    const qov_core::git::GitPreparedMerge ff{qov_core::git::GitPreparedMerge::FastForward{}};
    // The short strings stand in for commit ids and are never resolved.
    const PullHeadSource source{"refs/remotes/origin/main", "l", "r"};
    const Case cases[] = {
        {PullLocalOnly{}, msg::MemberStatus::noop, msg::PlannedChangeKind::none, std::nullopt},
        {PullUpToDate{}, msg::MemberStatus::noop, msg::PlannedChangeKind::none, std::nullopt},
        {PullNoFetchRemote{}, msg::MemberStatus::noop, msg::PlannedChangeKind::none,
         "no fetch remote configured; skipping pull"},
        {PullFetchOnly{}, msg::MemberStatus::planned, msg::PlannedChangeKind::fetch,
         "fetched; not integrated (fetch-only)"},
        {PullFastForward{ff}, msg::MemberStatus::planned, msg::PlannedChangeKind::fast_forward, std::nullopt},
        {PullMerge{ff}, msg::MemberStatus::planned, msg::PlannedChangeKind::merge, std::nullopt},
        {PullSkippedConflict{{"x.txt", "y.txt"}}, msg::MemberStatus::skipped, msg::PlannedChangeKind::none,
         "skipped predicted merge conflict in: x.txt, y.txt"},
        {PullRebase{source}, msg::MemberStatus::planned, msg::PlannedChangeKind::rebase, std::nullopt},
        {PullReset{source}, msg::MemberStatus::planned, msg::PlannedChangeKind::reset, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.index());
        const auto row = plan_of(c.action).planned_response();
        EXPECT_EQ(row.member_id, "mem_a");
        EXPECT_EQ(row.member_path, "a");
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
        ASSERT_TRUE(row.planned_change);
        EXPECT_EQ(row.planned_change->kind, c.kind);
        // The commit shown is the one in the plan's lock row for every action. Even the reset row
        // reports it and not the remote commit r it would move to.
        EXPECT_EQ(row.planned_change->commit, std::string(40, '1'));
        EXPECT_EQ(row.planned_change->message, c.message);
        // Nothing has been carried out in a dry run, so the row claims neither a resolved state
        // nor a match with the lock.
        EXPECT_FALSE(row.resolved_state);
        EXPECT_FALSE(row.lock_match);
    }
}

// Plans and finished rows are summed up by separate functions. For plans, one skipped conflict
// makes the whole partial, and a single fetch is enough to turn no-op into accepted.
TEST(PullRows, AggregatesOfDryRunsAndOfResults) {
    const qov_core::git::GitPreparedMerge ff{qov_core::git::GitPreparedMerge::FastForward{}};
    const std::vector<PullHeadPlan> skipped_and_forward = {plan_of(PullSkippedConflict{{"x"}}),
                                                           plan_of(PullFastForward{ff})};
    const std::vector<PullHeadPlan> unchanged = {plan_of(PullUpToDate{}), plan_of(PullNoFetchRemote{})};
    const std::vector<PullHeadPlan> fetching = {plan_of(PullUpToDate{}), plan_of(PullFetchOnly{})};
    EXPECT_EQ(pull_aggregate_status(skipped_and_forward), msg::AggregateStatus::Partial);
    EXPECT_EQ(pull_aggregate_status(unchanged), msg::AggregateStatus::Noop);
    EXPECT_EQ(pull_aggregate_status(fetching), msg::AggregateStatus::Accepted);

    const auto rows_of = [](std::vector<msg::MemberStatus> statuses) {
        std::vector<msg::MemberResponse> rows;
        for (auto status : statuses) rows.push_back(msg::MemberResponse{.status = status});
        return rows;
    };
    using S = msg::MemberStatus;
    using A = msg::AggregateStatus;
    // One conflicted row outweighs both ok and skipped. Without a conflict, a skipped row next to
    // an ok one gives partial.
    EXPECT_EQ(pull_response_aggregate(rows_of({S::ok, S::skipped, S::conflicted}), false), A::Conflicted);
    EXPECT_EQ(pull_response_aggregate(rows_of({S::ok, S::skipped}), false), A::Partial);
    EXPECT_EQ(pull_response_aggregate(rows_of({S::noop, S::ok}), false), A::Ok);
    EXPECT_EQ(pull_response_aggregate(rows_of({S::noop}), false), A::Noop);
    // The flag lifts a no-op result to ok, and does so even when there are no rows.
    EXPECT_EQ(pull_response_aggregate(rows_of({S::noop}), true), A::Ok);
    EXPECT_EQ(pull_response_aggregate(rows_of({}), false), A::Noop);
    EXPECT_EQ(pull_response_aggregate(rows_of({}), true), A::Ok);
}

// The same function answers for finished pulls: the list of conflicted paths decides first, and
// only without conflicts does the action choose between ok and no-op.
TEST(PullRows, AResultRowReportsConflictsLeftOrTheNewLockRow) {
    ManifestMember entry = member("mem_a", "a");
    qov_core::artifact::ResolvedMemberArtifact row;
    row.path = "a";
    row.commit = std::string(40, '2');
    row.branch = "main";

    // A planned change of kind none is kept here just to carry the message, and its commit is the
    // new lock row's, not the plan's.
    const auto fetched = pull_result_response(entry, row, plan_of(PullFetchOnly{}), {});
    EXPECT_EQ(fetched.status, msg::MemberStatus::ok);
    ASSERT_TRUE(fetched.planned_change);
    EXPECT_EQ(fetched.planned_change->kind, msg::PlannedChangeKind::none);
    EXPECT_EQ(fetched.planned_change->commit, std::string(40, '2'));
    EXPECT_EQ(fetched.planned_change->message, "fetched; not integrated (fetch-only)");
    EXPECT_EQ(fetched.lock_match, msg::LockMatchState::matches);
    ASSERT_TRUE(fetched.resolved_state);
    EXPECT_EQ(fetched.resolved_state->commit, std::string(40, '2'));

    const auto unchanged = pull_result_response(entry, row, plan_of(PullUpToDate{}), {});
    EXPECT_EQ(unchanged.status, msg::MemberStatus::noop);
    EXPECT_FALSE(unchanged.planned_change);

    // The two paths alone make the row conflicted; they are counted and listed in the message. No
    // lock match is reported while the integration is unfinished.
    const auto rebased = pull_result_response(entry, row, plan_of(PullRebase{}), {"one.txt", "two.txt"});
    EXPECT_EQ(rebased.status, msg::MemberStatus::conflicted);
    ASSERT_TRUE(rebased.planned_change);
    EXPECT_EQ(rebased.planned_change->message,
              "integration left 2 conflicted path(s); resolve and continue: one.txt, two.txt");
    EXPECT_FALSE(rebased.lock_match);
}

}  // namespace
