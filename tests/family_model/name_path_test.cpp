/*
 * Checks the rules for clone names, ids and member paths by comparing whole results, mostly the
 * exact refusal text. Three small helpers turn a result into one string, either the accepted text
 * or "error: " and the refusal, so a table can hold accepted and refused inputs side by side.
 * Where an input breaks several rules, the expected text also fixes which check comes first. Names
 * and ids are kept as given, while path::normalize may rewrite its input and path::validate
 * accepts only what normalize would leave alone.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "family_model.hpp"

namespace {

using namespace qov_family_model;
using name::MemberName;
using name::NameError;
using path::PathError;
using path::PathRelation;

// The outcome of a parse as one text: the name itself, or "error: " and the refusal.
std::string parsed(std::string_view text) {
    // The error is read only when there is no name. The prefix keeps a refusal apart from an
    // accepted name in the tables below.
    auto name = MemberName::parse(text);
    return name ? name->text() : "error: " + name.error().display();
}

TEST(FamilyModel, NameParseRefusalsInCheckOrder) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // "a\x1b" "b" is split because a hex escape takes every hex digit that follows, so the "b"
    // would become part of it. The case with a zero byte passes its length, 3, since a std::string
    // built from the bare literal would end at "a".
    const std::vector<Case> cases = {
        {"", "error: a clone name must not be empty"},
        {" feat", "error: a clone name must not start or end with whitespace"},
        {"feat ", "error: a clone name must not start or end with whitespace"},
        {"feat\u3000", "error: a clone name must not start or end with whitespace"},
        {"\u0085feat", "error: a clone name must not start or end with whitespace"},
        {"\u3000\u3000", "error: a clone name must not be only whitespace"},
        {" \t ", "error: a clone name must not be only whitespace"},
        {"a\tb", "error: a clone name must not contain \\t"},
        {"a\x1b" "b", "error: a clone name must not contain \\u{1b}"},
        {"a\x7f" "b", "error: a clone name must not contain \\u{7f}"},
        {"a\u0080b", "error: a clone name must not contain \\u{80}"},
        {std::string("a\0b", 3), "error: a clone name must not contain \\0"},
        {"a\nb", "error: a clone name must not contain \\n"},
        {"a\rb", "error: a clone name must not contain \\r"},
        // A control character is found before a forbidden one, wherever they stand.
        {"a/\tb", "error: a clone name must not contain \\t"},
        {"a/b", "error: a clone name must not contain `/`"},
        {"a:b", "error: a clone name must not contain `:`"},
        {"a:b/c", "error: a clone name must not contain `:`"},
        {"root", "error: `root` is a reserved name"},
        {"HEAD", "error: `HEAD` is a reserved name"},
        {"origin", "error: `origin` is a reserved name"},
        {"FETCH_HEAD", "error: `FETCH_HEAD` is a reserved name"},
        {".", "error: `.` is a reserved name"},
        {"..", "error: `..` is a reserved name"},
        // Accepted: other cases, longer names, inner blanks, leading "-" or ".", a backslash.
        {"ROOT", "ROOT"},
        {"Head", "Head"},
        {"origin2", "origin2"},
        {"...", "..."},
        {"my clone", "my clone"},
        {"-x", "-x"},
        {".hidden", ".hidden"},
        {"a\\b", "a\\b"},
        {"caf\u00e9", "caf\u00e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parsed(c.input), c.expected);
    }
}

// Compares the whole error value and not just its text. A control character fills the character
// field and leaves the name empty; a reserved name does the reverse, with 0 as the character.
TEST(FamilyModel, NameParseKeepsTheKindAndPayload) {
    auto control = MemberName::parse("x\x1by");
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error(), (NameError{NameError::Kind::ControlCharacter, U'\x1b', {}}));
    auto reserved = MemberName::parse("origin");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), (NameError{NameError::Kind::Reserved, 0, "origin"}));
}

TEST(FamilyModel, NamesOrderAsBytes) {
    std::vector<std::string> texts = {"b", "a", "B", "\u00e9", "a b", "ab"};
    std::map<MemberName, int> ordered;
    for (const std::string& t : texts) ordered.emplace(*MemberName::parse(t), 0);
    std::vector<std::string> order;
    for (const auto& [n, unused] : ordered) order.push_back(n.text());
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a b", "ab", "b", "\u00e9"}));
}

// Only the exact text "root" selects the root; "Root" is an ordinary member name. The kind is
// asserted before the member or the error is read, since which of them is filled depends on it.
TEST(FamilyModel, DisposeTargetAndRemoteCollision) {
    EXPECT_EQ(name::classify_dispose_target("root").kind, name::DisposeTarget::Kind::Root);
    const auto member = name::classify_dispose_target("Root");
    ASSERT_EQ(member.kind, name::DisposeTarget::Kind::Member);
    EXPECT_EQ(member.member->text(), "Root");
    const auto invalid = name::classify_dispose_target("");
    ASSERT_EQ(invalid.kind, name::DisposeTarget::Kind::Invalid);
    EXPECT_EQ(invalid.error->kind, NameError::Kind::Empty);

    const MemberName upstream = *MemberName::parse("upstream");
    // Both B and C have a remote of this name, and the first in the list is the one reported. The
    // second call shows that the match is on the whole name and its case.
    const auto hit = name::check_name_free_of_remotes(upstream, {{"A", "origin"}, {"B", "upstream"}, {"C", "upstream"}});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->repository, "B");
    EXPECT_EQ(hit->display(), "`upstream` is already a git remote in B");
    EXPECT_FALSE(name::check_name_free_of_remotes(upstream, {{"A", "Upstream"}, {"B", "upstream2"}}));
}

TEST(FamilyModel, IdsRefuseOnlyEmptyOrBlankText) {
    EXPECT_FALSE(FamilyId::make(""));
    EXPECT_FALSE(FamilyId::make("   "));
    EXPECT_FALSE(AllocationId::make("\u3000\t"));
    EXPECT_EQ(AllocationId::make("").error().display(), "an id must not be empty");
    auto kept = FamilyId::make(" fam_1 ");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text(), " fam_1 ");
}

std::string normalized(std::string_view text) {
    auto p = path::normalize(text);
    return p ? p->text() : "error: " + p.error().display();
}

std::string validated(std::string_view text) {
    auto p = path::validate(text);
    return p ? p->text() : "error: " + p.error().display();
}

// Backslashes become slashes, empty and "." segments drop out, and ".." cancels an ordinary
// segment before it. In "a/../../b" the first ".." cancels "a" and the second stays, giving
// "../b". What is left decides the result: nothing is the root itself, only ".." segments contain
// the root, and a leading ordinary segment lies inside it.
TEST(FamilyModel, PathNormalizeEdgeList) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Refusals quote the path as it was given and, in brackets, the normal form it was judged by.
    // The checks for empty, absolute and control characters quote no normal form.
    const std::vector<Case> cases = {
        {"", "error: a member path must not be empty"},
        {"/x", "error: member path `/x` must be root-relative, not absolute"},
        {"C:x", "error: member path `C:x` must be root-relative, not absolute"},
        {"c:\\x", "error: member path `c:\\x` must be root-relative, not absolute"},
        {"\\x", "error: member path `\\x` must be root-relative, not absolute"},
        {"../a\tb", "error: member path `../a\tb` contains a control character"},
        {"x", "error: member path `x` (`x`) is inside the root"},
        {"a/b/../c", "error: member path `a/b/../c` (`a/c`) is inside the root"},
        {".", "error: member path `.` is the root itself"},
        {"./", "error: member path `./` is the root itself"},
        {"a/..", "error: member path `a/..` is the root itself"},
        {"..", "error: member path `..` (`..`) contains the root"},
        {"../..", "error: member path `../..` (`../..`) contains the root"},
        {"../x/..", "error: member path `../x/..` (`..`) contains the root"},
        {"../x/", "../x"},
        {"..\\x", "../x"},
        {"../a/../b", "../b"},
        {"a/../../b", "../b"},
        {".//../x", "../x"},
        {"../../clones/feat", "../../clones/feat"},
        // A drive letter is only a letter and a colon at the very start.
        {"../c:x", "../c:x"},
        {"1:/x", "error: member path `1:/x` (`1:/x`) is inside the root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalized(c.input), c.expected);
    }
}

// A path that normalises without error but to another text is refused, so a stored path has one
// spelling and can be compared as text.
TEST(FamilyModel, PathNormalizeValidateAcceptsOnlyTheNormalForm) {
    EXPECT_EQ(validated("../x"), "../x");
    EXPECT_EQ(validated("../x/"), "error: member path `../x/` is not normalised (`../x`)");
    EXPECT_EQ(validated("./../x"), "error: member path `./../x` is not normalised (`../x`)");
    EXPECT_EQ(validated("..\\x"), "error: member path `..\\x` is not normalised (`../x`)");
    EXPECT_EQ(validated("..//x"), "error: member path `..//x` is not normalised (`../x`)");
    // Normalising errors pass through unchanged.
    EXPECT_EQ(validated("x"), "error: member path `x` (`x`) is inside the root");
    // The error carries both the given text and the normal form, in that order.
    auto not_normal = path::validate("./../x");
    ASSERT_FALSE(not_normal);
    EXPECT_EQ(not_normal.error(), (PathError{PathError::Kind::NotNormalised, "./../x", "../x"}));
}

// The relation is read from the first path to the second: Above means that the first contains the
// second. Whole segments are compared, so "../a" and "../ab" are Apart although one text starts
// with the other.
TEST(FamilyModel, PathNormalizeRelate) {
    // Dereferences the result unchecked, so every path in the table must already be in normal
    // form.
    const auto p = [](std::string_view text) { return *path::validate(text); };
    struct Case {
        std::string first;
        std::string second;
        PathRelation expected;
    };
    const std::vector<Case> cases = {
        {"../a", "../a", PathRelation::Same},
        {"../a", "../a/b", PathRelation::Above},
        {"../a/b", "../a", PathRelation::Below},
        {"../a", "../ab", PathRelation::Apart},
        {"../a", "../../a", PathRelation::Apart},
        {"../../a", "../a", PathRelation::Apart},
        {"../a/b", "../a/c", PathRelation::Apart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " vs " + c.second);
        EXPECT_EQ(path::relate(p(c.first), p(c.second)), c.expected);
    }
}

}  // namespace
