/*
 * Pins how a command's target selection becomes an ordered list of targets. The first table
 * resolves a selection against a small fixed workspace and compares either the resulting keys or
 * the whole error. The tests after it check that targets refer to the manifest's own entries, that
 * duplicate ids and paths are ambiguous, and that a locked selection needs a lock row for its
 * members and puts the root last. The closing table covers attach and detach, whose single
 * selector is checked without a manifest. The tests share constants but no mutable state, so they
 * can run in any order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_error_print.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::LockArtifact;
using qov_core::artifact::ManifestArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::artifact::ResolvedMemberArtifact;
using qov_core::protocol::messages::ActionKind;
using qov_core::protocol::messages::Selection;
namespace ts = qov_core::workspace_ops::target_selection;

using Texts = std::vector<std::string>;

// The source id is the same for all members, so that id, path and active flag are the sole
// differences a resolution can depend on.
ManifestMember manifest_member(std::string id, std::string path, bool active) {
    ManifestMember m;
    m.id = std::move(id);
    m.path = std::move(path);
    m.source_id = "src_x";
    m.active = active;
    return m;
}

// Active a, libs/b, c and shared; "old" only inactive; "shared" held by an inactive member
// first and an active one later.
ManifestArtifact workspace_manifest() {
    ManifestArtifact manifest;
    manifest.schema = "qov.workspace/v0";
    manifest.workspace.id = "ws_test";
    // Both order and position matter here. Default sets come out in this order, the merge-target
    // test takes mem_c by its index 4, and mem_gone must stay before mem_shared, so that a lookup
    // of "shared" which stopped at the first path match would end on the inactive member and fail.
    manifest.members = {manifest_member("mem_a", "a", true),           manifest_member("mem_old", "old", false),
                        manifest_member("mem_b", "libs/b", true),      manifest_member("mem_gone", "shared", false),
                        manifest_member("mem_c", "c", true),           manifest_member("mem_shared", "shared", true)};
    return manifest;
}

// The parameters put the common lists first, while Selection itself starts with the all flag.
// Without `all` that flag is left absent rather than set to false, so sel({}) is a selection that
// is present but asks for nothing, which is a different input from std::nullopt.
Selection sel(Texts members, Texts paths = {}, Texts selectors = {}, Texts exclude = {}, bool all = false) {
    return Selection{all ? std::optional(true) : std::nullopt, std::move(members), std::move(paths),
                     std::move(selectors), std::move(exclude)};
}

// One row of the resolution table. A row that stops after `keys` expects success. A row with a
// code expects a refusal, and its `keys` are then not looked at.
struct SelectCase {
    const char* name;
    ActionKind kind;
    // Absent and present-but-empty selections are both used in the table, since a request may
    // carry either.
    std::optional<Selection> selection;
    Texts keys;                       // expected keys when the resolution succeeds
    ErrorCode code = ErrorCode::Ok;   // else the refusal
    // Compared in full, not as a prefix, so a changed wording in the resolver has to be changed
    // here too.
    const char* message = "";
    // The member a refusal names: the id or path asked for that is not there.
    std::optional<std::string> named_id = std::nullopt;
    std::optional<std::string> named_path = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes. It must stay in the namespace of SelectCase to be found.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class ResolveActionTargets : public testing::TestWithParam<SelectCase> {};

// Runs one row: resolves it against a fresh manifest, then takes the success or the refusal branch
// by the row's code.
TEST_P(ResolveActionTargets, Table) {
    const auto& c = GetParam();
    const auto manifest = workspace_manifest();
    const auto ids = ts::resolve_action_ids(manifest, c.selection, c.kind);
    if (c.code == ErrorCode::Ok) {
        ASSERT_TRUE(ids.has_value()) << ids.error().debug();
        EXPECT_EQ(*ids, c.keys);
    } else {
        // The streamed value is evaluated only when the assertion fails, which is when `ids` does
        // hold a list, so the dereference is not reached on an expected refusal.
        ASSERT_FALSE(ids.has_value()) << testing::PrintToString(*ids);
        // The expected error is built whole and compared at once. A row that leaves the named id
        // and path unset therefore expects an error without them, as the inactive-member rows do,
        // while a missing member is named by the id or path that was asked for.
        ModelError expected(c.code, c.message);
        expected.member_id = c.named_id;
        expected.member_path = c.named_path;
        EXPECT_EQ(ids.error(), expected);
    }
}

// The active members in manifest order; mem_old and mem_gone are left out because they are
// inactive.
const Texts all_members = {"mem_a", "mem_b", "mem_c", "mem_shared"};
// What the default set gives for kinds that act on the root as well, such as commit and status.
// The root comes before the members here, unlike in a locked selection.
const Texts root_and_members = {"@root", "mem_a", "mem_b", "mem_c", "mem_shared"};
constexpr auto invalid_request = ErrorCode::InvalidRequest;

// Targets are gathered from the all flag, then members, paths and selectors, and a repeat keeps
// its first place: mem_c followed by @all gives mem_c, @root, mem_a, mem_b, mem_shared. Exclusions
// are then taken away, from the default set if nothing was included. Members-only kinds silently
// drop a root that came from a set but refuse one named explicitly. Naming and excluding the root
// together gives an empty list, neither a refusal nor the default set. Excluded tokens are
// resolved as strictly as included ones, so excluding an inactive member is an error.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ResolveActionTargets,
    testing::Values(
        // default sets
        SelectCase{"commit_default_is_root_then_members", ActionKind::Commit, std::nullopt, root_and_members},
        SelectCase{"tag_default_is_members_only", ActionKind::Tag, std::nullopt, all_members},
        SelectCase{"capture_default_is_members", ActionKind::Capture, sel({}), all_members},
        SelectCase{"explicit_default_token", ActionKind::Status, sel({}, {}, {"@default"}), root_and_members},
        SelectCase{"exclusion_alone_narrows_default", ActionKind::Push, sel({}, {}, {}, {"mem_b"}),
                   {"@root", "mem_a", "mem_c", "mem_shared"}},
        SelectCase{"exclusion_by_path", ActionKind::Tag, sel({}, {}, {}, {"libs/b", "shared"}), {"mem_a", "mem_c"}},
        // the root
        SelectCase{"ls_root_only", ActionKind::Ls, sel({}, {}, {"@root"}), {"@root"}},
        SelectCase{"all_flag_for_capture_drops_root", ActionKind::Capture, sel({}, {}, {}, {}, true), all_members},
        SelectCase{"capture_refuses_named_root", ActionKind::Capture, sel({}, {}, {"@root"}), {}, invalid_request,
                   "capture does not support an explicit @root target; select members instead"},
        SelectCase{"named_root_with_all_still_refused", ActionKind::RepoSync, sel({"@root"}, {}, {}, {}, true), {},
                   invalid_request, "repo sync does not support an explicit @root target; select members instead"},
        SelectCase{"named_and_excluded_root_is_empty", ActionKind::Capture, sel({}, {}, {"@root"}, {"@root"}), {}},
        SelectCase{"all_minus_excluded_root", ActionKind::Status, sel({}, {}, {}, {"@root"}, true), all_members},
        // order and repeats
        SelectCase{"member_before_all", ActionKind::Ls, sel({"mem_c"}, {}, {"@all"}),
                   {"mem_c", "@root", "mem_a", "mem_b", "mem_shared"}},
        SelectCase{"all_flag_comes_first", ActionKind::Ls, sel({"mem_c"}, {}, {}, {}, true), root_and_members},
        SelectCase{"same_member_by_id_and_path_once", ActionKind::Branch, sel({"mem_b", "mem_a"}, {"libs/b", "a"}),
                   {"mem_b", "mem_a"}},
        // selectors
        SelectCase{"unknown_selector", ActionKind::Ls, sel({}, {}, {"@foo"}), {}, invalid_request,
                   "unknown target selector '@foo'"},
        SelectCase{"unknown_selector_in_exclusions", ActionKind::Ls, sel({}, {}, {}, {"@members"}), {}, invalid_request,
                   "unknown target selector '@members'"},
        SelectCase{"bare_mem_prefix", ActionKind::Ls, sel({"mem_"}), {}, invalid_request,
                   "id must start with mem_ and contain only portable characters"},
        SelectCase{"unportable_member_id", ActionKind::Ls, sel({"mem_a b"}), {}, invalid_request,
                   "id must start with mem_ and contain only portable characters"},
        SelectCase{"missing_member_id", ActionKind::Ls, sel({"mem_zzz"}), {}, ErrorCode::MemberNotFound,
                   "member id not found", "mem_zzz"},
        SelectCase{"inactive_member_id", ActionKind::Ls, sel({"mem_old"}), {}, ErrorCode::MemberInactive,
                   "selected member is inactive"},
        SelectCase{"excluding_inactive_member", ActionKind::Ls, sel({}, {}, {}, {"mem_old"}), {},
                   ErrorCode::MemberInactive, "selected member is inactive"},
        // member paths
        SelectCase{"path_selects_member", ActionKind::Stash, sel({}, {"libs/b"}), {"mem_b"}},
        SelectCase{"path_in_any_list", ActionKind::Stash, sel({"libs/b"}, {}, {"c"}), {"mem_b", "mem_c"}},
        SelectCase{"trailing_slash_does_not_match", ActionKind::Ls, sel({}, {"libs/b/"}), {},
                   ErrorCode::MemberNotFound, "member path not found", std::nullopt, "libs/b/"},
        SelectCase{"leading_dot_refused_by_path_rules", ActionKind::Ls, sel({}, {"./libs/b"}), {},
                   ErrorCode::PathEscape, "member path must not contain '.' components"},
        SelectCase{"empty_token_is_a_path", ActionKind::Ls, sel({""}), {}, ErrorCode::PathEscape,
                   "member path must be relative"},
        SelectCase{"only_inactive_path", ActionKind::Ls, sel({}, {"old"}), {}, ErrorCode::MemberInactive,
                   "selected member path has only inactive designations"},
        SelectCase{"active_path_beats_inactive", ActionKind::Ls, sel({}, {"shared"}), {"mem_shared"}},
        // kinds without selection
        SelectCase{"local_family_refuses_selection", ActionKind::LocalFamily, sel({"mem_a"}), {}, invalid_request,
                   "LocalFamily operates on a whole workspace and does not accept target selection"},
        SelectCase{"attach_refuses_all_flag", ActionKind::AttachRepoMember, sel({}, {}, {}, {}, true), {},
                   invalid_request, "AttachRepoMember operates on a whole workspace and does not accept target selection"},
        SelectCase{"empty_selection_for_local_family", ActionKind::LocalFamily, sel({}), {}},
        SelectCase{"no_selection_for_create_repo", ActionKind::CreateRepo, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The resolved targets point into the manifest instead of holding copies, so a caller has to keep
// the manifest alive, and its member vector unchanged, for as long as it uses them.
TEST(ResolveActionTargetsShape, TargetsReferToTheManifestEntries) {
    const auto manifest = workspace_manifest();
    // mem_c stands in the members list and @root in the selectors, so the member comes first
    // although default sets start with the root.
    const auto targets = ts::resolve_merge_targets(manifest, sel({"mem_c"}, {}, {"@root"}));
    ASSERT_TRUE(targets.has_value()) << targets.error().debug();
    ASSERT_EQ(targets->size(), 2u);
    // Compares addresses, not contents: an equal copy of mem_c would fail.
    EXPECT_EQ(&(*targets)[0].member(), &manifest.members[4]);
    EXPECT_TRUE((*targets)[1].is_root());
    // Two root targets made independently must compare equal, since a root has no manifest entry
    // to be identified by.
    EXPECT_TRUE(ts::same_target((*targets)[1], ts::SelectedTarget::root()));
    EXPECT_FALSE(ts::same_target((*targets)[0], ts::SelectedTarget::of(manifest.members[0])));
}

// Ambiguity is judged when a token is looked up. The first duplicate repeats an id under another
// path, the second repeats a path under another id.
TEST(ResolveActionTargetsShape, DuplicatesInAHandWrittenManifestAreAmbiguous) {
    auto manifest = workspace_manifest();
    manifest.members.push_back(manifest_member("mem_a", "elsewhere", true));
    // Both holders of "c" are active, which is what makes the path ambiguous. The "shared" path
    // also has two holders, but one is inactive, so it still resolves.
    manifest.members.push_back(manifest_member("mem_z", "c", true));
    EXPECT_EQ(ts::resolve_action_ids(manifest, sel({"mem_a"}), ActionKind::Ls).error(),
              ModelError(ErrorCode::InvalidRequest, "member id selection is ambiguous"));
    EXPECT_EQ(ts::resolve_action_ids(manifest, sel({}, {"c"}), ActionKind::Ls).error(),
              ModelError(ErrorCode::InvalidRequest, "active member path selection is ambiguous"));
}

// Locked resolution keeps the order of the members but moves the root behind them, wherever the
// selection put it.
TEST(LockedSelection, MembersInSelectionOrderThenRootLast) {
    const auto manifest = workspace_manifest();
    LockArtifact lock;
    // Empty rows are enough, because the test depends on a row being there for each active member
    // and not on its contents.
    for (const char* id : {"mem_a", "mem_b", "mem_c", "mem_shared"}) lock.members[id] = ResolvedMemberArtifact{};
    // The root is named first on purpose: @root, mem_c, mem_a must come back as mem_c, mem_a,
    // @root.
    const auto ids = ts::resolve_locked_action_selection(manifest, lock, sel({}, {}, {"@root", "mem_c", "mem_a"}),
                                                         ActionKind::Push);
    ASSERT_TRUE(ids.has_value()) << ids.error().debug();
    EXPECT_EQ(*ids, (Texts{"mem_c", "mem_a", "@root"}));

    // The root dropped by a members-only kind leaves no trailing "@root".
    const auto members_only = ts::resolve_locked_action_selection(manifest, lock, sel({"mem_b"}, {}, {"@all"}),
                                                                  ActionKind::Snapshot);
    ASSERT_TRUE(members_only.has_value()) << members_only.error().debug();
    // mem_b keeps the place its explicit mention gave it, and @all then adds the other three in
    // manifest order.
    EXPECT_EQ(*members_only, (Texts{"mem_b", "mem_a", "mem_c", "mem_shared"}));
}

// The default set for commit holds the root and four members, and just mem_a has a lock row. The
// refusal names mem_b, the first member in order without one. The root has no row either and is
// not reported.
TEST(LockedSelection, MemberWithoutLockRowIsRefused) {
    const auto manifest = workspace_manifest();
    LockArtifact lock;
    lock.members["mem_a"] = ResolvedMemberArtifact{};
    const auto ids = ts::resolve_locked_action_selection(manifest, lock, std::nullopt, ActionKind::Commit);
    ASSERT_FALSE(ids.has_value());
    ModelError missing(ErrorCode::LockNotFound, "lock record missing for member 'mem_b'");
    // The id is expected in the error's own field as well as in the text, so that callers need not
    // parse the message.
    missing.member_id = "mem_b";
    EXPECT_EQ(ids.error(), missing);
}

// One row of the attach and detach table; `attach` picks which of the two commands' rules and
// wordings apply.
struct LiteralCase {
    const char* name;
    bool attach;
    std::optional<Selection> selection;
    // Being null is what selects the refusal branch of the test, so a row that succeeds must give
    // a string here and its message is ignored.
    const char* result;  // the selector, or nullptr when refused
    const char* message;
};

void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class SingleLiteralSelector : public testing::TestWithParam<LiteralCase> {};

// No manifest is passed, so this checks the form of the request alone. Whether the member exists
// or is active plays no part, which is why the inactive mem_old is accepted.
TEST_P(SingleLiteralSelector, Table) {
    const auto& c = GetParam();
    const auto got = ts::validate_single_literal_selector(c.selection, c.attach);
    if (c.result != nullptr) {
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        EXPECT_EQ(*got, c.result);
    } else {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error(), ModelError(ErrorCode::InvalidRequest, c.message));
    }
}

// Attach takes an id only, while detach also takes a path, hence two wordings for a wrong count.
// The same wordings answer a selection that is absent, empty, or names @root.
constexpr const char* attach_count = "repo attach requires exactly one literal member id";
constexpr const char* detach_count = "repo detach requires exactly one literal member id or path";
// Expected even when exactly one member is named beside the all flag or an exclusion, so this
// check is not hidden by a correct count.
constexpr const char* no_sets = "repo lifecycle selectors do not support sets or exclusions";

// Selectors are counted across the lists: mem_a in members plus mem_b in selectors makes two. For
// attach the list matters too, since "mem_a" given as a path is refused although it has the form
// of an id. "mem" fails because the prefix includes the underscore.
INSTANTIATE_TEST_SUITE_P(
    AttachDetach, SingleLiteralSelector,
    testing::Values(
        LiteralCase{"attach_member_id", true, sel({"mem_a"}), "mem_a", ""},
        LiteralCase{"attach_id_in_selectors", true, sel({}, {}, {"mem_old"}), "mem_old", ""},
        LiteralCase{"detach_path", false, sel({"libs/b"}), "libs/b", ""},
        LiteralCase{"detach_path_key", false, sel({}, {"libs/b"}), "libs/b", ""},
        LiteralCase{"attach_none", true, std::nullopt, nullptr, attach_count},
        LiteralCase{"detach_none", false, std::nullopt, nullptr, detach_count},
        LiteralCase{"attach_empty", true, sel({}), nullptr, attach_count},
        LiteralCase{"detach_all_flag", false, sel({"mem_a"}, {}, {}, {}, true), nullptr, no_sets},
        LiteralCase{"attach_exclusion", true, sel({"mem_a"}, {}, {}, {"mem_b"}), nullptr, no_sets},
        LiteralCase{"attach_path_key", true, sel({}, {"mem_a"}), nullptr,
                    "repo attach requires a literal member id, not a path"},
        LiteralCase{"attach_two", true, sel({"mem_a"}, {}, {"mem_b"}), nullptr, attach_count},
        LiteralCase{"detach_two", false, sel({"mem_a", "b"}), nullptr, detach_count},
        LiteralCase{"attach_root", true, sel({"@root"}), nullptr, attach_count},
        LiteralCase{"detach_root", false, sel({}, {}, {"@root"}), nullptr, detach_count},
        LiteralCase{"attach_path_in_members", true, sel({"libs/b"}), nullptr,
                    "repo attach requires a literal mem_... member id"},
        LiteralCase{"attach_short", true, sel({"mem"}), nullptr, "repo attach requires a literal mem_... member id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
