/*
 * Turns diff requests over a workspace into plans and checks the outcome: which targets are
 * diffed, with which pathspecs, revisions and exclusions, which are left out with a reason, and
 * which requests fail outright. The planning tests share one fixed manifest, one oracle and one
 * list of root exclusions, which the plan helper passes to plan_diff_at for a workspace at /w, so
 * a case states only what it varies. The snapshot builders supply the recorded commits that stand
 * behind snapshot endpoints. The last test skips planning and converts hand-built targets and
 * exclusions to their wire forms.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diff/plan.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

using namespace qov_core::diff::plan;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::ArtifactSourceKind;
using qov_core::artifact::ManifestArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::artifact::ResolvedMemberArtifact;
using qov_core::artifact::SnapshotArtifact;
using qov_core::diff::operands::Endpoint;
using qov_core::diff::operands::ParsedComparison;
using qov_core::protocol::messages::Selection;
using qov_workspace_ops_test::member;
using Strings = std::vector<std::string>;

// Answers from a fixed set of materialized member ids and records every question.
class FakeOracle final : public MaterializationOracle {
  public:
    explicit FakeOracle(std::set<std::string> materialized) : materialized_(std::move(materialized)) {}
    bool is_materialized(const ManifestMember& m) const override {
        asked.push_back(m.id);
        return materialized_.contains(m.id);
    }
    // Mutable because is_materialized is const. The one oracle serves every test and nothing
    // clears this list, so it keeps growing over a run.
    mutable Strings asked;

  private:
    std::set<std::string> materialized_;
};

// app and libs/lib are Git checkouts; arc is an archive; raw is a Git member not checked out;
// old is detached from the workspace.
ManifestArtifact manifest() {
    ManifestArtifact m;
    m.workspace.id = "ws_plan";
    m.members = {member("mem_app", "app"), member("mem_lib", "libs/lib"), member("mem_arc", "arc"),
                 member("mem_raw", "raw"), member("mem_old", "old", false)};
    // Index 2 is mem_arc; reordering the list above would make another member the archive.
    m.members[2].type = ArtifactSourceKind::Archive;
    return m;
}

// Leaving out mem_raw is what makes it unmaterialized. mem_old is listed although it is detached,
// so its absence from plans comes from being inactive and not from a missing checkout.
const FakeOracle oracle({"mem_app", "mem_lib", "mem_arc", "mem_old"});
// Holds the paths of the active members in manifest order, arc and raw included although they are
// never diffed, then the workspace's own entries. old is absent, which is why a path below it
// belongs to the root.
const Strings root_excludes = {"app", "libs/lib", "arc", "raw", ".qov", "qov.conf/.tmp"};

ParsedComparison worktree() { return ParsedComparison{{}, {}, false, 0}; }
// One snapshot leaves the new side empty and sets mode 2; two fill both sides and set mode 3.
ParsedComparison from_snapshot(std::string id, std::optional<std::string> to = std::nullopt) {
    return ParsedComparison{Endpoint::snapshot(std::move(id)),
                            to ? std::optional(Endpoint::snapshot(*to)) : std::nullopt, false, to ? std::uint8_t{3} : std::uint8_t{2}};
}

Selection select(Strings members, Strings selectors = {}, bool all = false) {
    Selection s;
    // Assigned only when true, so a selection without it keeps the field exactly as a default
    // Selection has it.
    if (all) s.all = true;
    s.members = std::move(members);
    s.selectors = std::move(selectors);
    return s;
}

// An id the manifest lacks yields the root scope instead of a failure, so a misspelt id in an
// expectation appears as a mismatch against the root.
PlanScope scope_of(const ManifestArtifact& m, const std::string& id) {
    for (const auto& mm : m.members) {
        if (mm.id == id) return PlanScope::of(mm);
    }
    return PlanScope::root();
}

// The defaults describe a bare request made from the workspace root: no pathspecs, no selection,
// no snapshots. The manifest is built on the first call and kept; tests that need expected scopes
// build their own equal copy.
qov_core::Result<DiffPlan> plan(const ParsedComparison& comparison, Strings pathspecs = {},
                                std::optional<Selection> selection = std::nullopt,
                                std::vector<SnapshotArtifact> snapshots = {}, const char* caller = "/w") {
    static const ManifestArtifact m = manifest();
    return plan_diff_at(m, selection, comparison, "/w", caller, pathspecs, snapshots, oracle);
}

// "@root" or the member id, with the target's pathspecs.
std::map<std::string, Strings> pathspecs_by_target(const DiffPlan& p) {
    std::map<std::string, Strings> out;
    // Keyed by target, so plan order is lost and a repeated target would keep only its last
    // pathspecs. Use target_order where order or repeats matter.
    for (const auto& t : p.targets) out[t.scope.is_root() ? "@root" : t.scope.member->member_id] = t.pathspecs;
    return out;
}

Strings target_order(const DiffPlan& p) {
    Strings out;
    for (const auto& t : p.targets) out.push_back(t.scope.is_root() ? "@root" : t.scope.member->member_id);
    return out;
}

TEST(DiffPlan, DefaultSelectionPlansTheRootFirstAndSkipsWhatCannotBeDiffed) {
    const ManifestArtifact m = manifest();
    const auto got = plan(ParsedComparison{Endpoint::revision("main"), Endpoint::revision("topic"), true, 3});
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    // Revision endpoints pass through by name, and the merge-base flag and mode go unchanged to
    // each target.
    const ComparisonSpec spec{"main", "topic", true, 3};
    // The fields are pathspecs, excludes, scope, comparison, then the old and new snapshot ids,
    // which stay empty for plain revisions. Only the root carries excludes, and the members follow
    // it in manifest order.
    EXPECT_EQ(got->targets, (std::vector<PlannedTarget>{
                                {{}, root_excludes, PlanScope::root(), spec, std::nullopt, std::nullopt},
                                {{}, {}, scope_of(m, "mem_app"), spec, std::nullopt, std::nullopt},
                                {{}, {}, scope_of(m, "mem_lib"), spec, std::nullopt, std::nullopt},
                            }));
    // The archive and the unmaterialized member leave no trace.
    EXPECT_TRUE(got->excluded.empty());
}

// A pathspec goes to the target that owns the path and is rewritten relative to it, so app/x
// becomes x under mem_app. Targets that no pathspec reaches drop out of the plan.
TEST(DiffPlan, PathspecsNarrowTargetsInRequestOrder) {
    struct Case {
        const char* name;
        Strings pathspecs;
        std::map<std::string, Strings> expected;
        // Relative pathspecs start here: from /w/libs, lib/src means libs/lib/src and reaches
        // mem_lib as src, while ../app/y reaches mem_app as y.
        const char* caller = "/w";
    };
    // An empty list means the whole target, not nothing. Order matters when a dot meets a member
    // file: app/x followed by a dot leaves mem_app narrowed to x, but a dot first already takes
    // the whole member and app/x then adds no limit. A directory above a member, such as libs,
    // stays a pathspec on the root and takes in mem_lib whole.
    const Case cases[] = {
        {"dot_is_the_whole_workspace", {"."}, {{"@root", {}}, {"mem_app", {}}, {"mem_lib", {}}}},
        {"a_member_directory", {"app"}, {{"mem_app", {}}}},
        {"root_directory_covers_members_inside", {"libs"}, {{"@root", {"libs"}}, {"mem_lib", {}}}},
        {"member_file_then_dot", {"app/x", "."}, {{"@root", {}}, {"mem_app", {"x"}}, {"mem_lib", {}}}},
        {"dot_then_member_file", {".", "app/x"}, {{"@root", {}}, {"mem_app", {}}, {"mem_lib", {}}}},
        {"duplicates_collapse_sorted", {"app/b", "app/a", "app/b"}, {{"mem_app", {"a", "b"}}}},
        {"inactive_member_path_is_the_roots", {"old/x"}, {{"@root", {"old/x"}}}},
        {"relative_to_the_caller", {"lib/src", "../app/y"}, {{"mem_app", {"y"}}, {"mem_lib", {"src"}}}, "/w/libs"},
        {"absolute_pathspec", {"/w/libs/lib/z"}, {{"mem_lib", {"z"}}}},
    };
    for (const auto& c : cases) {
        const auto got = plan(worktree(), c.pathspecs, std::nullopt, {}, c.caller);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
        EXPECT_EQ(pathspecs_by_target(*got), c.expected) << c.name;
        // The root keeps its exclusions whatever the pathspecs.
        if (!got->targets.empty() && got->targets.front().scope.is_root()) {
            // Checking the front is enough because the root, when planned, comes first. Without
            // the exclusions its libs pathspec would also cover libs/lib, which mem_lib diffs
            // itself.
            EXPECT_EQ(got->targets.front().excludes, root_excludes) << c.name;
        }
    }
}

// Members that the default selection skips quietly become errors once a pathspec points into them.
TEST(DiffPlan, PathspecRefusals) {
    struct Case {
        const char* name;
        Strings pathspecs;
        std::optional<Selection> selection;
        ModelError error;
    };
    // One bad pathspec fails the whole request, even beside a good one such as app/x. The last
    // case shows that the refusal does not depend on the selection: raw/y is rejected although
    // only mem_app is selected.
    const Case cases[] = {
        {"non_git_member", {"app/x", "arc/x"}, std::nullopt,
         ModelError(ErrorCode::UnsupportedSourceKind, "pathspec 'arc/x' targets non-Git member 'arc'")},
        {"unmaterialized_member", {"raw/y"}, std::nullopt,
         ModelError(ErrorCode::MemberNotFound, "pathspec 'raw/y' targets unmaterialized member 'raw'")},
        {"unmaterialized_member_not_selected", {"raw/y"}, select({"mem_app"}),
         ModelError(ErrorCode::MemberNotFound, "pathspec 'raw/y' targets unmaterialized member 'raw'")},
    };
    for (const auto& c : cases) {
        const auto got = plan(worktree(), c.pathspecs, c.selection);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // From /w, ../x resolves to /x, outside the workspace.
    const auto escape = plan(worktree(), {"../x"});
    ASSERT_FALSE(escape.has_value());
    EXPECT_EQ(escape.error().code, ErrorCode::PathEscape);
}

// Naming a member by id demands that it can be diffed, so the archive and the unmaterialized
// member are refused here where a default selection would pass over them.
TEST(DiffPlan, ExplicitSelectionRefusesMembersItCannotDiff) {
    const auto non_git = plan(worktree(), {}, select({"mem_arc"}));
    ASSERT_FALSE(non_git.has_value());
    EXPECT_EQ(non_git.error(), ModelError(ErrorCode::UnsupportedSourceKind,
                                          "member 'mem_arc' is not a Git member; diff supports Git members only"));
    const auto raw = plan(worktree(), {}, select({"mem_raw"}));
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error(),
              qov_core::model::member_not_found("mem_raw", "member 'mem_raw' is not materialized; cannot diff"));
    const auto unknown = plan(worktree(), {}, select({"mem_nope"}));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "member id not found");

    // The request lists the member first, yet the plan still puts the root first.
    const auto chosen = plan(worktree(), {}, select({"mem_lib", "@root"}));
    ASSERT_TRUE(chosen.has_value()) << chosen.error().debug();
    EXPECT_EQ(target_order(*chosen), (Strings{"@root", "mem_lib"}));
}

// Rows are keyed by member id, and a member without a key counts as not recorded. The workspace id
// matches the one in manifest().
SnapshotArtifact snapshot(std::string id, std::map<std::string, ResolvedMemberArtifact> rows) {
    SnapshotArtifact s;
    s.workspace_id = "ws_plan";
    s.snapshot_id = std::move(id);
    s.members = std::move(rows);
    return s;
}

// An empty commit means the member was recorded without one, which differs from having no row: the
// first is excluded as NotDiffable, the second as NotRecorded.
ResolvedMemberArtifact row(std::optional<std::string> commit, ArtifactSourceKind kind = ArtifactSourceKind::Git) {
    ResolvedMemberArtifact r;
    r.commit = std::move(commit);
    r.source_kind = kind;
    return r;
}

TEST(DiffPlan, SnapshotSidesResolveMemberByMember) {
    const ManifestArtifact m = manifest();
    // s1 records app only; s2 records app, and lib without a commit.
    const std::vector<SnapshotArtifact> snaps = {snapshot("s1", {{"mem_app", row("c1")}}),
                                                 snapshot("s2", {{"mem_app", row("c2")}, {"mem_lib", row({})}})};
    const auto got = plan(from_snapshot("s1", "s2"), {}, std::nullopt, snaps);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    // Each snapshot endpoint is replaced by the commit in that member's own row, c1 and c2 here,
    // while the snapshot ids are kept beside the comparison.
    EXPECT_EQ(got->targets, (std::vector<PlannedTarget>{{{}, {}, scope_of(m, "mem_app"),
                                                         ComparisonSpec{"c1", "c2", false, 3}, "s1", "s2"}}));
    // The root is never compared with a snapshot; lib is missing from the old side, so its new
    // side (no commit in s2) is not looked at.
    EXPECT_EQ(got->excluded,
              (std::vector<ExcludedTarget>{
                  {PlanScope::root(), "s1", "workspace root is not recorded in v0 snapshots",
                   ExclusionKind::RootNotRecorded},
                  {scope_of(m, "mem_lib"), "s1", "member 'mem_lib' is not recorded in snapshot 's1'",
                   ExclusionKind::NotRecorded},
              }));

    const auto unusable = plan(from_snapshot("s3"), {}, std::nullopt,
                               {snapshot("s3", {{"mem_app", row({})}, {"mem_lib", row("c", ArtifactSourceKind::Local)}})});
    ASSERT_TRUE(unusable.has_value()) << unusable.error().debug();
    // Having nothing left to diff is still a successful plan, with the reasons in the excluded
    // list.
    EXPECT_TRUE(unusable->targets.empty());
    // The root takes index 0, so app and lib are at 1 and 2.
    ASSERT_EQ(unusable->excluded.size(), 3u);
    EXPECT_EQ(unusable->excluded[1], (ExcludedTarget{scope_of(m, "mem_app"), "s3",
                                                     "member 'mem_app' in snapshot 's3' has no recorded commit",
                                                     ExclusionKind::NotDiffable}));
    EXPECT_EQ(unusable->excluded[2], (ExcludedTarget{scope_of(m, "mem_lib"), "s3",
                                                     "member 'mem_lib' in snapshot 's3' is not a Git source",
                                                     ExclusionKind::NotDiffable}));
}

// What a default selection turns into an exclusion becomes an error when the target is selected
// explicitly.
TEST(DiffPlan, SnapshotRefusals) {
    const std::vector<SnapshotArtifact> snaps = {snapshot("s1", {{"mem_app", row("c1")}})};
    const ModelError at_root(ErrorCode::InvalidRequest,
                             "cannot diff @root against a snapshot: v0 snapshots do not record a workspace-root commit");
    struct Case {
        const char* name;
        ParsedComparison comparison;
        std::optional<Selection> selection;
        ModelError error;
    };
    // The root is refused alike whether it comes from a selector or the member list. An unknown
    // snapshot fails even without a selection, and also when it is only the new side.
    const Case cases[] = {
        {"root_by_selector", from_snapshot("s1"), select({}, {"@root"}), at_root},
        {"root_by_member_list", from_snapshot("s1"), select({"mem_app", "@root"}), at_root},
        {"selected_member_not_recorded", from_snapshot("s1"), select({"mem_lib"}),
         ModelError(ErrorCode::MemberNotFound, "member 'mem_lib' is not recorded in snapshot 's1'")},
        {"unknown_snapshot", ParsedComparison{Endpoint::revision("main"), Endpoint::snapshot("zz"), false, 3},
         std::nullopt, ModelError(ErrorCode::SnapshotNotFound, "snapshot 'zz' not found")},
    };
    for (const auto& c : cases) {
        const auto got = plan(c.comparison, {}, c.selection, snaps);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // Reaching the root only through "all" excludes it instead.
    const auto all = plan(from_snapshot("s1"), {}, select({}, {}, true), snaps);
    ASSERT_FALSE(all.has_value());  // lib is selected explicitly too, and s1 lacks it
    EXPECT_EQ(all.error().message, "member 'mem_lib' is not recorded in snapshot 's1'");
    // The lambda is called at once so that the exclude list, which select has no parameter for,
    // can be set while the result stays const. It removes the members that have no row in s1,
    // leaving app and the root.
    const auto all_but_lib = [&] {
        auto s = select({}, {}, true);
        s.exclude = {"mem_lib", "mem_arc", "mem_raw"};
        return plan(from_snapshot("s1"), {}, s, snaps);
    }();
    ASSERT_TRUE(all_but_lib.has_value()) << all_but_lib.error().debug();
    EXPECT_EQ(target_order(*all_but_lib), Strings{"mem_app"});
    // Members removed by the selection itself leave no entry; only the root is reported.
    ASSERT_EQ(all_but_lib->excluded.size(), 1u);
    EXPECT_EQ(all_but_lib->excluded[0].kind, ExclusionKind::RootNotRecorded);
}

TEST(DiffPlan, WireForms) {
    const ManifestArtifact m = manifest();
    const PlannedTarget root{{"a"}, root_excludes, PlanScope::root(), ComparisonSpec{"main", {}, false, 2}, {}, {}};
    const auto root_wire = planned_to_wire(root);
    EXPECT_EQ(root_wire.target, "@root");
    // This flag is optional: true for the root and absent for a member, as the second target below
    // shows.
    EXPECT_EQ(root_wire.scope.root, true);
    EXPECT_FALSE(root_wire.scope.member_id.has_value());
    EXPECT_EQ(root_wire.comparison.old, "main");
    EXPECT_FALSE(root_wire.comparison.merge_base.has_value());  // never false on the wire
    EXPECT_EQ(root_wire.paths, Strings{"a"});

    const PlannedTarget app{{}, {}, scope_of(m, "mem_app"), ComparisonSpec{"c1", "c2", true, 3}, "s1", "s2"};
    const auto app_wire = planned_to_wire(app);
    EXPECT_EQ(app_wire.target, "mem_app");
    EXPECT_FALSE(app_wire.scope.root.has_value());
    EXPECT_EQ(app_wire.scope.member_id, "mem_app");
    // The path and source kind come from the manifest entry, carried along by the scope.
    EXPECT_EQ(app_wire.scope.path, "app");
    EXPECT_EQ(app_wire.scope.source_kind, qov_core::protocol::messages::SourceKind::git);
    EXPECT_EQ(app_wire.comparison.merge_base, true);
    EXPECT_EQ(static_cast<int>(app_wire.comparison.mode), 3);
    EXPECT_EQ(app_wire.old_snapshot_id, "s1");
    EXPECT_EQ(app_wire.new_snapshot_id, "s2");
    // Conversion fills in no object id, even where the old side is a commit taken from a snapshot.
    EXPECT_FALSE(app_wire.old_oid.has_value());

    // The first braces are the empty target list, the second the single exclusion.
    const DiffPlan p{{}, {{PlanScope::root(), "s1", "why", ExclusionKind::RootNotRecorded}}};
    const auto excluded = p.excluded_targets();
    ASSERT_EQ(excluded.size(), 1u);
    // Compared as a number to pin the wire value: RootNotRecorded must be sent as 2.
    EXPECT_EQ(static_cast<int>(excluded[0].reason), 2);
    EXPECT_EQ(excluded[0].snapshot_id, "s1");
    EXPECT_EQ(excluded[0].message, "why");
    EXPECT_EQ(excluded[0].scope.root, true);
}

}  // namespace
