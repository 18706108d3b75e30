/*
 * Checks how the pathspecs of a log request, given from some directory, are shared out between the
 * workspace root and its members, and how a magic prefix is split off a pathspec. The manifest and
 * the starting plans go through route(), which reduces what route_pathspecs keeps to a map from
 * target id to pathspecs. A target absent from that map was dropped, while one with an empty list
 * was kept without a path limit or because it is degraded.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_log/pathspec_routing.hpp"

namespace {

using namespace qov_core::commit_log::request;
using qov_core::ErrorCode;
using qov_core::artifact::ManifestMember;
using std::filesystem::path;

const path root = "/ws";

// Member "d" is inactive: the router sees it in the manifest, but it gets no plan, so a path such
// as libs/d/x falls to the root.
std::vector<ManifestMember> members() {
    std::vector<ManifestMember> out;
    for (const auto& [id, member_path, active] :
         {std::tuple{"a", "libs/a", true}, {"b", "libs/b", true}, {"c", "tools/c", true}, {"d", "libs/d", false}}) {
        ManifestMember m;
        m.id = id;
        m.path = member_path;
        m.active = active;
        out.push_back(m);
    }
    return out;
}

// The order is @root, a, b, c: the root first, then the active members in manifest order. The
// degradation test picks a plan by its index here.
std::vector<TargetPlan> plans() {
    std::vector<TargetPlan> out{{{"@root", "."}, root, {}, std::nullopt}};
    for (const ManifestMember& m : members()) {
        if (m.active) out.push_back({{m.id, m.path}, root / m.path, {}, std::nullopt});
    }
    return out;
}

using Routed = std::map<std::string, std::vector<std::string>>;  // target id -> pathspecs

// A refusal records a test failure and yields an empty map, so the missing value is never read.
Routed route(const path& invocation, const std::vector<std::string>& pathspecs,
             std::vector<TargetPlan> given = plans()) {
    const auto ms = members();
    auto kept = route_pathspecs(root, ms, invocation, pathspecs, std::move(given));
    EXPECT_TRUE(kept.has_value()) << kept.error().message;
    Routed out;
    if (kept) {
        for (const TargetPlan& p : *kept) out[p.target.id] = p.pathspecs;
    }
    return out;
}

TEST(CommitLogPathspecRouting, RoutesEachPathspecToItsOwner) {
    struct Case {
        const char* name;
        path invocation;
        std::vector<std::string> pathspecs;
        Routed expected;
    };
    // An exclusion alone does not keep a member: with ":!build", "libs/a" and "tools/c/z", member
    // b has no positive pathspec and is dropped, while a and c get the exclusion too. The lists
    // are in byte order, so "." comes before ":!build" and that before "z".
    const Case cases[] = {
        {"no pathspecs keeps every plan", root, {}, {{"@root", {}}, {"a", {}}, {"b", {}}, {"c", {}}}},
        {"dot at the root keeps the root and gives members dot", root, {"."},
         {{"@root", {"."}}, {"a", {"."}}, {"b", {"."}}, {"c", {"."}}}},
        {"parent directory of two members", root, {"libs"}, {{"@root", {"libs"}}, {"a", {"."}}, {"b", {"."}}}},
        {"inside a member from the root", root, {"libs/a/src/x.c"}, {{"a", {"src/x.c"}}}},
        {"relative to the caller inside a member", root / "libs/a/src", {"x.c", "../y"},
         {{"a", {"src/x.c", "y"}}}},
        {"top magic from inside a member resolves from its top", root / "libs/a/src", {":/x"}, {{"a", {":/x"}}}},
        {"long top magic from inside a member", root / "libs/a/src", {":(top,icase)x"}, {{"a", {":(top,icase)x"}}}},
        {"top magic at the root", root / "libs", {":/tools/c/z"}, {{"c", {":/z"}}}},
        {"root exclusion reaches every member with a pathspec", root, {":!build", "libs/a", "tools/c/z"},
         {{"@root", {":!build"}}, {"a", {".", ":!build"}}, {"c", {":!build", "z"}}}},
        {"exclusion given from a subdirectory is appended as given", root / "docs", {":(exclude)gen", "../libs/b"},
         {{"@root", {":(exclude)docs/gen"}}, {"b", {".", ":(exclude)gen"}}}},
        {"sorted and without duplicates", root, {"libs/a/z", "libs/a/y", "libs/a/z"}, {{"a", {"y", "z"}}}},
        {"an inactive member's path belongs to the root", root, {"libs/d/x"}, {{"@root", {"libs/d/x"}}}},
        {"an unclosed long form is a plain pattern", root, {":(top"}, {{"@root", {":(top"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route(c.invocation, c.pathspecs), c.expected);
    }
}

TEST(CommitLogPathspecRouting, DegradedPlansStayAndEscapesAreRefused) {
    auto given = plans();
    // Index 2 is member "b". "libs/a" does not reach it, yet it must stay so that its failure is
    // still reported; the healthy root and "c" are dropped.
    given[2].degradation = {given[2].target, "revision does not resolve", std::string("v9"),
                            qov_core::operation::commit_log::DegradationReason::RevisionUnresolved};
    const Routed routed = route(root, {"libs/a"}, given);
    EXPECT_EQ(routed, (Routed{{"a", {"."}}, {"b", {}}}));

    const auto ms = members();
    // One pathspec that leaves the workspace refuses the whole call, although "libs/a" beside it
    // is valid.
    const auto escaped = route_pathspecs(root, ms, root, {"libs/a", "../outside"}, plans());
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().code, ErrorCode::PathEscape);
}

TEST(CommitLogPathspecRouting, SplitsTheMagicPrefix) {
    struct Case {
        std::string text;
        PathspecMagic expected;
    };
    // The expected values are the prefix as written, the rest of the pattern, then whether it is
    // anchored at the top and whether it excludes. An unclosed ":(glob" and a lone ":" have no
    // prefix, so their whole text is the pattern.
    const Case cases[] = {
        {"src", {"", "src", false, false}},
        {":!build", {":!", "build", false, true}},
        {":^build", {":^", "build", false, true}},
        {":/x", {":/", "x", true, false}},
        {":(top,exclude)x", {":(top,exclude)", "x", true, true}},
        {":(/,^)x", {":(/,^)", "x", true, true}},
        {":(icase)x", {":(icase)", "x", false, false}},
        {":(glob", {"", ":(glob", false, false}},
        {":", {"", ":", false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_pathspec_magic(c.text), c.expected);
    }
}

}  // namespace
