/*
 * Pins the lexical rules for names and paths, which work on the text alone and need no files on
 * disk. A single component is checked first, then the split of a path into parent and last name,
 * which applies the same component check to that name, and last the plain removal of a final
 * component.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/names.hpp"

namespace {

using namespace std::string_literals;
using qov_core::filesystem::component;
using qov_core::filesystem::IoErrorKind;
using qov_core::filesystem::lexical_parent;
using qov_core::filesystem::split;

TEST(NamesTest, ComponentRefusesEverythingButOneNormalName) {
    // The s suffix keeps the NUL inside a\0b; as a plain C string it would end after the a and
    // pass as a valid name.
    for (const std::string& name : {""s, "."s, ".."s, "/x"s, "x/"s, "a/b"s, "a\0b"s, "./x"s, "x/."s, "/"s, "//"s}) {
        const auto checked = component(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().kind, IoErrorKind::InvalidInput);
        EXPECT_EQ(checked.error().message, "expected one relative filesystem component") << name;
    }
    // Names are bytes, not text: the lone FF is not valid UTF-8 and is still accepted. Leading
    // dots are fine as long as the name is not just one or two dots.
    for (const std::string& name : {"x"s, ".x"s, "..x"s, "x y"s, "\xc3\xa9"s, "\xff"s}) {
        EXPECT_TRUE(component(name)) << name;
    }
}

TEST(NamesTest, SplitGivesParentAndLastName) {
    const struct {
        std::string path, parent, name;
    } cases[] = {
        {"x", ".", "x"},        {"a/b", "a", "b"},       {"a/b/", "a", "b"},    {"a/b/.", "a", "b"},
        {"a//b", "a", "b"},     {"/x", "/", "x"},        {"/a/b", "/a", "b"},   {"./x", ".", "x"},
        {"a/./b/c", "a/b", "c"}, {"../x", "..", "x"},
    };
    for (const auto& c : cases) {
        // A bare name gets the parent "." and trailing slashes or dots are dropped, so a/b/. gives
        // a and b.
        const auto parts = split(c.path);
        ASSERT_TRUE(parts) << c.path;
        EXPECT_EQ(parts->first.native(), c.parent) << c.path;
        EXPECT_EQ(parts->second, c.name) << c.path;
    }
}

TEST(NamesTest, SplitRefusesAPathWithoutAFinalName) {
    for (const std::string& path : {""s, "/"s, "."s, ".."s, "a/.."s, "//"s}) {
        const auto parts = split(path);
        ASSERT_FALSE(parts) << path;
        EXPECT_EQ(parts.error().kind, IoErrorKind::InvalidInput);
        // The kind is the same as for a bad component, so the absent message is what tells the two
        // refusals apart.
        EXPECT_FALSE(parts.error().message) << path;
        EXPECT_FALSE(parts.error().os_error);
    }
    // The last name still has to be a valid name.
    const auto with_nul = split("a/b\0c"s);
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().message, "expected one relative filesystem component");
}

TEST(NamesTest, LexicalParentRemovesTheLastComponent) {
    // Here a bare name has the empty parent, not ".", and dot-dot counts as an ordinary component,
    // so a/.. gives a. Only a path with no component to remove gives nullopt.
    const struct {
        std::string path;
        std::optional<std::string> parent;
    } cases[] = {
        {"a/b", "a"},   {"a/b/", "a"}, {"a", ""},      {"/a", "/"},     {"/a/b", "/a"}, {"a/..", "a"},
        {"..", ""},     {"../..", ".."}, {".", ""},    {"./a", "."},    {"a/./b", "a"}, {"a//b/.", "a"},
        {"", std::nullopt}, {"/", std::nullopt}, {"//", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lexical_parent(c.path), c.parent) << c.path;
}

}  // namespace
