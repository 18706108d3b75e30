/*
 * Checks how the text of a member path becomes a MemberPath and when a set of such paths collides.
 * A table runs texts through parse and compares either the normal form or the exact error; a
 * second test runs parse_new, with parse as the reference for what it accepts. The set tests build
 * their lists through parse, so collisions are judged on normal forms. The last test feeds YAML
 * records to the artifact readers and expects the same line-break refusal to surface from each.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "support/case_name.hpp"
#include "workspace/member_path.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace::MemberPath;
using qov_core::workspace::validate_member_path_set;

// When normal is set, code and message are not read; accepting rows fill them with Ok and an empty
// text.
struct PathCase {
    const char* text;
    const char* normal;  // the member path, or nullptr when refused
    ErrorCode code;
    const char* message;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase; without it a failing row is shown as a byte dump of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MemberPathParse : public testing::TestWithParam<PathCase> {};

TEST_P(MemberPathParse, Table) {
    const auto& c = GetParam();
    const auto parsed = MemberPath::parse(c.text);
    if (c.normal != nullptr) {
        // The streamed text is evaluated only when the assertion fails, so error() is read only on
        // a refusal. The other branch relies on the same for parsed->str().
        ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
        EXPECT_EQ(parsed->str(), c.normal);
    } else {
        ASSERT_FALSE(parsed.has_value()) << "accepted as " << parsed->str();
        // The whole error is compared, so a reworded message breaks the row even when the code is
        // right.
        EXPECT_EQ(parsed.error(), ModelError(c.code, c.message)) << parsed.error().debug();
    }
}

constexpr auto ok = ErrorCode::Ok;
// Blank texts get this too, although " a" is accepted with its space kept.
constexpr const char* relative = "member path must be relative";
// Only a leading "." is refused: "a/./b" drops it and gives "a/b". In "./.." this message wins
// over the one for "..".
constexpr const char* current = "member path must not contain '.' components";
// Given for a ".." component even where the path would stay inside, as in "a/../b", and ahead of
// the reserved prefix in ".qov/..".
constexpr const char* escapes = "member path escapes the workspace";
// Matches the first component whole and by case: "x/.qov", ".QOV" and ".qovx" are all accepted.
constexpr const char* reserved = "member path uses a reserved QOV prefix";

// A backslash is an ordinary character here, so "a\..\b" is one component and its dots are not a
// "..".
INSTANTIATE_TEST_SUITE_P(
    Rules, MemberPathParse,
    testing::Values(
        // normalisation
        PathCase{"a", "a", ok, ""}, PathCase{"a/b", "a/b", ok, ""}, PathCase{"a//b/", "a/b", ok, ""},
        PathCase{"a/./b", "a/b", ok, ""}, PathCase{"a/b/.", "a/b", ok, ""}, PathCase{" a", " a", ok, ""},
        PathCase{"a ", "a ", ok, ""}, PathCase{"x/.qov", "x/.qov", ok, ""}, PathCase{".QOV", ".QOV", ok, ""},
        PathCase{"Qov.conf/a", "Qov.conf/a", ok, ""}, PathCase{".qovx", ".qovx", ok, ""},
        PathCase{"qov.config", "qov.config", ok, ""}, PathCase{"...", "...", ok, ""},
        PathCase{"a\\..\\b", "a\\..\\b", ok, ""}, PathCase{"libs/caf\xc3\xa9", "libs/caf\xc3\xa9", ok, ""},
        // not relative
        PathCase{"", nullptr, ErrorCode::PathEscape, relative},
        PathCase{"   ", nullptr, ErrorCode::PathEscape, relative},
        PathCase{"\t\n", nullptr, ErrorCode::PathEscape, relative},
        PathCase{"/a", nullptr, ErrorCode::PathEscape, relative},
        PathCase{"//a", nullptr, ErrorCode::PathEscape, relative},
        // "." and ".."
        PathCase{".", nullptr, ErrorCode::PathEscape, current},
        PathCase{"./a", nullptr, ErrorCode::PathEscape, current},
        PathCase{".//a", nullptr, ErrorCode::PathEscape, current},
        PathCase{"./..", nullptr, ErrorCode::PathEscape, current},
        PathCase{"..", nullptr, ErrorCode::PathEscape, escapes},
        PathCase{"../x", nullptr, ErrorCode::PathEscape, escapes},
        PathCase{"a/..", nullptr, ErrorCode::PathEscape, escapes},
        PathCase{"a/../b", nullptr, ErrorCode::PathEscape, escapes},
        PathCase{"a/../../b", nullptr, ErrorCode::PathEscape, escapes},
        PathCase{".qov/..", nullptr, ErrorCode::PathEscape, escapes},
        // reserved first component
        PathCase{".qov", nullptr, ErrorCode::PathReserved, reserved},
        PathCase{".qov/x", nullptr, ErrorCode::PathReserved, reserved},
        PathCase{"qov.conf", nullptr, ErrorCode::PathReserved, reserved},
        PathCase{"qov.conf/", nullptr, ErrorCode::PathReserved, reserved},
        PathCase{"a/./../b", nullptr, ErrorCode::PathEscape, escapes},
        // line breaks, which no exclude pattern can hold
        PathCase{"libs/a\nb", nullptr, ErrorCode::PathEscape, "member path \"libs/a\\nb\" contains a line break"},
        PathCase{"a\r", nullptr, ErrorCode::PathEscape, "member path \"a\\r\" contains a line break"},
        PathCase{"a/\n/b", nullptr, ErrorCode::PathEscape, "member path \"a/\\n/b\" contains a line break"}),
    qov_test::names_from_text([](const PathCase& c) { return c.text; }));

// A new member's path is written as it will be recorded: what parse would normalise away by
// dropping an empty component is refused instead, after parse's own refusals.
TEST(MemberPathParseNew, EmptyComponentsAreRefusedForANewMember) {
    const ModelError empty(ErrorCode::PathEscape, "member path contains an empty component");
    // An empty error means the text must be accepted.
    struct Case {
        const char* text;
        std::optional<ModelError> error;
    };
    // "a//../b" breaks two rules, an empty component and a "..", and must report the escape; that
    // row pins the order of the checks.
    const std::vector<Case> cases{
        {"a/b", std::nullopt},
        {"a/./b", std::nullopt},
        {"a//b", empty},
        {"c/", empty},
        {"a/b//", empty},
        {"/a", ModelError(ErrorCode::PathEscape, relative)},
        {"a//../b", ModelError(ErrorCode::PathEscape, escapes)},
    };
    for (const Case& c : cases) {
        const auto parsed = MemberPath::parse_new(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed) << c.text;
            // Taking the expectation from parse shows that a "." in the middle is still dropped:
            // "a/./b" gives "a/b" through both.
            EXPECT_EQ(parsed->str(), MemberPath::parse(c.text)->str());
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), *c.error) << c.text;
        }
    }
}

// Dereferences each result unchecked, so every text must be one that parse accepts. List order is
// kept, and the collision messages depend on it.
std::vector<MemberPath> paths(std::initializer_list<const char*> texts) {
    std::vector<MemberPath> out;
    for (const char* t : texts) out.push_back(*MemberPath::parse(t));
    return out;
}

TEST(MemberPathSet, NestedOrEqualPathsCollide) {
    EXPECT_TRUE(validate_member_path_set(paths({})));
    EXPECT_TRUE(validate_member_path_set(paths({"a"})));
    // Collisions go by whole components: "ab", "a.b" and "a-b/c" share only characters with "a",
    // and "b/a" has the name at another depth.
    EXPECT_TRUE(validate_member_path_set(paths({"a", "ab", "b/a", "a.b", "a-b/c"})));

    struct Case {
        std::vector<MemberPath> list;
        const char* message;
    };
    // The message names the pair in list order, not parent first. With x, a/b, a, x/y two pairs
    // collide; x with x/y is reported because x comes first in the list, although a/b and a are
    // both met before x/y.
    const Case cases[] = {
        {paths({"a", "a"}), "member paths 'a' and 'a' collide"},
        {paths({"a", "a/b"}), "member paths 'a' and 'a/b' collide"},
        {paths({"a/b/c", "a/b"}), "member paths 'a/b/c' and 'a/b' collide"},
        {paths({"a/b", "c", "a"}), "member paths 'a/b' and 'a' collide"},
        {paths({"x", "a/b", "a", "x/y"}), "member paths 'x' and 'x/y' collide"},
        {paths({"a//b", "a/b"}), "member paths 'a/b' and 'a/b' collide"},
    };
    for (const auto& c : cases) {
        const auto r = validate_member_path_set(c.list);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error(), ModelError(ErrorCode::PathCollision, c.message)) << r.error().debug();
    }
}

TEST(MemberPathSet, ComparesCaseSensitively) {
    EXPECT_TRUE(validate_member_path_set(paths({"Lib", "lib", "lib2/x"})));
    // Ordering is by byte value: 'B' is 0x42 and 'a' is 0x61, while an order that ignored case
    // would put a first.
    EXPECT_LT(*MemberPath::parse("B"), *MemberPath::parse("a"));
}

}  // namespace

namespace {

// The rule holds wherever a member path is read back, not only for new members: a row that
// arrives from a remote (lock, snapshot, marker) or a hand-edited manifest is refused alike.
TEST(MemberPathInRecords, ALineBreakInAnyReadRowIsRefused) {
    using namespace qov_core::artifact;
    // The C++ literal leaves a backslash and an n in the YAML text; the YAML double quotes turn
    // them into a real line break.
    const std::string row = "members:\n  mem_a:\n    path: \"a\\nb\"\n    source_kind: git\n    commit: c1\n";
    const std::string refused = "member path \"a\\nb\" contains a line break";
    const auto lock = LockArtifact::from_yaml("schema: qov.lock/v0\nworkspace_id: ws_x\n"
                                              "manifest_schema: qov.workspace/v0\n" + row);
    const auto snapshot = SnapshotArtifact::from_yaml("schema: qov.snapshot/v0\nworkspace_id: ws_x\nsnapshot_id: s1\n"
                                                      "created_at: unix-ms:1\ncreated_by: {actor_id: bob}\n"
                                                      "selected_members: [mem_a]\n" + row);
    const auto marker = MarkerArtifact::from_yaml(
        "schema: qov.marker/v0\nqov_commit_id: 0190d5a1-7b3c-7def-8123-456789abcdef\nworkspace_id: ws_x\n"
        "created_at: unix-ms:1\ncreated_by: {actor_id: bob}\nroot: {path: .}\nselected_targets: []\n"
        "committed_targets: []\n" + row);
    // The manifest lists members as a sequence, not a mapping by id, so it cannot share the row
    // above; it covers the carriage return instead.
    const auto manifest = ManifestArtifact::from_yaml(
        "schema: qov.workspace/v0\nworkspace: {id: ws_x}\nmembers:\n- {id: mem_a, path: \"a\\rb\", type: git, "
        "source_id: src_a, active: false, desired: {branch: main}, remotes: []}\n");
    // All four must be refused before any error() is read below.
    ASSERT_FALSE(lock);
    ASSERT_FALSE(snapshot);
    ASSERT_FALSE(marker);
    ASSERT_FALSE(manifest);
    // A substring search leaves each reader free to put its own context around the rule's message.
    for (const auto* error : {&lock.error(), &snapshot.error(), &marker.error()}) {
        EXPECT_NE(error->message.find(refused), std::string::npos) << error->debug();
    }
    EXPECT_NE(manifest.error().message.find("member path \"a\\rb\" contains a line break"), std::string::npos)
        << manifest.error().debug();
}

}  // namespace
