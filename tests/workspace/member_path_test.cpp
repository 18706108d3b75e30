#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "workspace/member_path.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace::MemberPath;
using qov_core::workspace::validate_member_path_set;

struct PathCase {
    const char* text;
    const char* normal;  // the member path, or nullptr when refused
    ErrorCode code;
    const char* message;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MemberPathParse : public testing::TestWithParam<PathCase> {};

TEST_P(MemberPathParse, Table) {
    const auto& c = GetParam();
    const auto parsed = MemberPath::parse(c.text);
    if (c.normal != nullptr) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
        EXPECT_EQ(parsed->str(), c.normal);
    } else {
        ASSERT_FALSE(parsed.has_value()) << "accepted as " << parsed->str();
        EXPECT_EQ(parsed.error(), ModelError(c.code, c.message)) << parsed.error().debug();
    }
}

constexpr auto ok = ErrorCode::Ok;
constexpr const char* relative = "member path must be relative";
constexpr const char* current = "member path must not contain '.' components";
constexpr const char* escapes = "member path escapes the workspace";
constexpr const char* reserved = "member path uses a reserved QOV prefix";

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
        PathCase{"a/./../b", nullptr, ErrorCode::PathEscape, escapes}),
    qov_test::names_from_text([](const PathCase& c) { return c.text; }));

std::vector<MemberPath> paths(std::initializer_list<const char*> texts) {
    std::vector<MemberPath> out;
    for (const char* t : texts) out.push_back(*MemberPath::parse(t));
    return out;
}

TEST(MemberPathSet, NestedOrEqualPathsCollide) {
    EXPECT_TRUE(validate_member_path_set(paths({})));
    EXPECT_TRUE(validate_member_path_set(paths({"a"})));
    EXPECT_TRUE(validate_member_path_set(paths({"a", "ab", "b/a", "a.b", "a-b/c"})));

    struct Case {
        std::vector<MemberPath> list;
        const char* message;
    };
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
    EXPECT_LT(*MemberPath::parse("B"), *MemberPath::parse("a"));
}

}  // namespace
