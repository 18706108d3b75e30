/*
 * Turns pathspecs as typed in some caller directory into the member repository that owns them and
 * a path inside it, then groups them into the ordered per-repository targets of a stage run. Both
 * halves run as tables over the same three member paths under the root /w. A route case holds
 * either the routed path or the exact refusal text, and a stage case holds its complete target
 * list. Single tests after the tables cover the helper functions and the refusals of the grouping.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_error_print.hpp"
#include "workspace_ops/pathspec_routing.hpp"
#include "workspace_ops/stage_routing.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::ModelError;
namespace routing = qov_core::workspace_ops::pathspec_routing;
namespace staging = qov_core::workspace_ops::stage_routing;
using routing::RoutedPathspec;
using staging::StageTarget;

// Nested members: libs/a/vendor/b lives inside libs/a. Nothing here touches the disk.
const std::vector<std::string> members = {"libs/a", "libs/a/vendor/b", "sub"};

// The first argument arrives already quoted and escaped, the resolved path goes in raw. In
// quoting_escapes the same line break is therefore spelled backslash-n in the first and is a real
// line break in the second.
std::string escape_message(const std::string& quoted, const char* resolved, const char* caller) {
    return "pathspec " + quoted + " resolved to " + resolved + " from caller directory " + caller +
           ", outside the allowed workspace root /w. --root selects the workspace; it does not change the base of "
           "relative operands.";
}

struct RouteCase {
    const char* name;
    const char* root;
    const char* caller;
    const char* pathspec;
    // nullopt means that the workspace root itself owns the path. Refused cases do not compare it.
    std::optional<std::string> owner;
    const char* routed;        // nullptr when refused
    std::string message = "";  // the PathEscape text
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name when it
// prints a parameter, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RoutePathspec : public testing::TestWithParam<RouteCase> {};

TEST_P(RoutePathspec, Table) {
    const auto& c = GetParam();
    const auto got = routing::route_pathspec(c.root, members, c.caller, c.pathspec);
    if (c.routed != nullptr) {
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        EXPECT_EQ(*got, (RoutedPathspec{c.owner, c.routed}));
    } else {
        ASSERT_FALSE(got.has_value()) << got->pathspec;
        EXPECT_EQ(got.error(), ModelError(ErrorCode::PathEscape, c.message));
    }
}

// Ownership is decided on the resolved path. In between_members, libs/a/vendor/c is not below
// libs/a/vendor/b, so libs/a owns it and vendor/c remains. In unnormalised_bases, /w/sub/..
// collapses to /w and the operand to libs/a/y, which leaves y. In too_many_parents, two steps up
// from /w/libs reach /, so the path becomes /x and is refused.
INSTANTIATE_TEST_SUITE_P(
    Routing, RoutePathspec,
    testing::Values(
        RouteCase{"nested_member_wins", "/w", "/w", "libs/a/vendor/b/src/x.c", "libs/a/vendor/b", "src/x.c"},
        RouteCase{"outer_member", "/w", "/w/libs/a", "README", "libs/a", "README"},
        RouteCase{"member_directory_is_dot", "/w", "/w", "libs/a", "libs/a", "."},
        RouteCase{"member_directory_with_slash", "/w", "/w/libs", "a/", "libs/a", "."},
        RouteCase{"root_top", "/w", "/w", ".", std::nullopt, "."},
        RouteCase{"not_a_component_prefix", "/w", "/w", "subdir/file", std::nullopt, "subdir/file"},
        RouteCase{"parent_from_member", "/w", "/w/sub", "../subdir/x", std::nullopt, "subdir/x"},
        RouteCase{"between_members", "/w", "/w", "libs/a/vendor/c", "libs/a", "vendor/c"},
        RouteCase{"absolute_ignores_caller", "/w", "/elsewhere", "/w/libs/a/x", "libs/a", "x"},
        RouteCase{"unnormalised_bases", "/w/./", "/w/sub/..", "libs/./a/../a/y", "libs/a", "y"},
        RouteCase{"backslash_becomes_slash", "/w", "/w", "dir\\file", std::nullopt, "dir/file"},
        RouteCase{"too_many_parents", "/w", "/w/libs", "../../x", std::nullopt, nullptr,
                  escape_message("\"../../x\"", "/x", "/w/libs")},
        RouteCase{"absolute_elsewhere", "/w", "/w", "/other/file", std::nullopt, nullptr,
                  escape_message("\"/other/file\"", "/other/file", "/w")},
        RouteCase{"sibling_with_same_prefix", "/w", "/w", "/w2/x", std::nullopt, nullptr,
                  escape_message("\"/w2/x\"", "/w2/x", "/w")},
        RouteCase{"quoting_escapes", "/w", "/w", "../a\"b\n", std::nullopt, nullptr,
                  escape_message("\"../a\\\"b\\n\"", "/a\"b\n", "/w")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathspecStr, EmptyIsDotAndBackslashesTurn) {
    EXPECT_EQ(routing::pathspec_str(std::filesystem::path()), ".");
    EXPECT_EQ(routing::pathspec_str(std::filesystem::path("a\\b/c")), "a/b/c");
    // The byte ff cannot occur in UTF-8, so it is expected to become the replacement character
    // U+FFFD, whose encoding is the three bytes ef bf bd.
    EXPECT_EQ(routing::pathspec_str(std::filesystem::path("bad\xff")), "bad\xef\xbf\xbd");
}

TEST(OwningMember, LongestComponentPrefixAndLaterTie) {
    EXPECT_EQ(routing::owning_member(members, "libs/a/vendor/b"), "libs/a/vendor/b");
    EXPECT_EQ(routing::owning_member(members, "libs/a/vendor/bb"), "libs/a");
    EXPECT_EQ(routing::owning_member(members, "libs"), std::nullopt);
    EXPECT_EQ(routing::owning_member(members, ""), std::nullopt);
    // The same member path listed twice: the later entry is the one reported.
    const std::vector<std::string> twice = {"x", "y", "x/"};
    // The trailing slash is ignored for the match, yet the entry comes back as it is spelled in
    // the list.
    EXPECT_EQ(routing::owning_member(twice, "x/f"), "x/");
}

struct StageCase {
    const char* name;
    const char* caller;
    std::vector<std::string> pathspecs;
    bool all;
    // Compared as a vector, so the order counts: the root comes first, then the members. The last
    // field of a target is true when a pathspec led straight to that repository, and false when it
    // was only implied by a root pathspec or by the all flag.
    std::vector<StageTarget> targets;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class ResolveStageTargets : public testing::TestWithParam<StageCase> {};

TEST_P(ResolveStageTargets, Table) {
    const auto& c = GetParam();
    const auto got = staging::resolve_stage_targets("/w", members, c.caller, c.pathspecs, c.all);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.targets);
}

const std::nullopt_t root = std::nullopt;

// In member_pathspecs_sorted_once the second z is dropped, b and z are sorted, and vendor/b/q goes
// to the nested member as q. In direct_and_implied_is_explicit, libs/a gets x directly and "."
// through the root's dot, and the direct one decides its flag.
INSTANTIATE_TEST_SUITE_P(
    Grouping, ResolveStageTargets,
    testing::Values(
        StageCase{"all_flag_ignores_pathspecs", "/w", {"libs/a/x"}, true,
                  {{root, {"."}, false}, {"libs/a", {"."}, false}, {"libs/a/vendor/b", {"."}, false},
                   {"sub", {"."}, false}}},
        StageCase{"root_dot_implies_every_member", "/w", {"."}, false,
                  {{root, {"."}, true}, {"libs/a", {"."}, false}, {"libs/a/vendor/b", {"."}, false},
                   {"sub", {"."}, false}}},
        StageCase{"root_directory_implies_members_inside", "/w", {"libs"}, false,
                  {{root, {"libs"}, true}, {"libs/a", {"."}, false}, {"libs/a/vendor/b", {"."}, false}}},
        StageCase{"member_pathspecs_sorted_once", "/w/libs/a", {"z", "b", "z", "vendor/b/q"}, false,
                  {{"libs/a", {"b", "z"}, true}, {"libs/a/vendor/b", {"q"}, true}}},
        StageCase{"direct_and_implied_is_explicit", "/w", {"libs/a/x", "."}, false,
                  {{root, {"."}, true}, {"libs/a", {".", "x"}, true}, {"libs/a/vendor/b", {"."}, false},
                   {"sub", {"."}, false}}},
        StageCase{"root_file_implies_nothing", "/w/sub", {"../README"}, false, {{root, {"README"}, true}}},
        // top magic starts at the top of the caller's repository and reaches the library plain
        StageCase{"top_magic_from_the_root", "/w/libs", {":/README", ":(top)libs"}, false,
                  {{root, {"README", "libs"}, true}, {"libs/a", {"."}, false}, {"libs/a/vendor/b", {"."}, false}}},
        StageCase{"top_magic_from_a_member", "/w/libs/a/src", {":/x"}, false, {{"libs/a", {"x"}, true}}},
        StageCase{"other_magic_is_kept", "/w", {":!build", ":(icase)libs/a/X"}, false,
                  {{root, {":!build"}, true}, {"libs/a", {":(icase)X"}, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveStageTargetsRefusals, NothingToStageAndFirstEscapeEndsIt) {
    const std::vector<std::string> none;
    EXPECT_EQ(staging::resolve_stage_targets("/w", members, "/w", none, false).error(),
              ModelError(ErrorCode::InvalidRequest, "nothing specified to stage; pass pathspecs or -A"));
    // From /w/sub the first entry stays inside as sub/libs/a/x. The second and the third both
    // climb out, to /y and /z, and the earlier one is reported.
    const std::vector<std::string> escaping = {"libs/a/x", "../../y", "../../../z"};
    EXPECT_EQ(staging::resolve_stage_targets("/w", members, "/w/sub", escaping, false).error(),
              ModelError(ErrorCode::PathEscape, escape_message("\"../../y\"", "/y", "/w/sub")));
    // Magic that climbs out from the top is refused as the plain form is.
    for (const std::string magic : {":(top)../x", ":/../x", ":(top,icase)../x"}) {
        const std::vector<std::string> one = {magic};
        const auto refused = staging::resolve_stage_targets("/w", members, "/w/libs", one, false);
        ASSERT_FALSE(refused) << magic;
        // The text shows the path without its magic and gives /w as the caller directory although
        // the call passes /w/libs, because top magic moves the base to the top of the repository:
        // ../x from /w is /x.
        EXPECT_EQ(refused.error(), ModelError(ErrorCode::PathEscape, escape_message("\"../x\"", "/x", "/w")))
            << magic;
    }
}

}  // namespace
