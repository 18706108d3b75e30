// Which relative paths an exclusion leaves out, and the texts of a copy error.

#include <gtest/gtest.h>

#include "copy_contract.hpp"

namespace {

using qov_copy_contract::CopyError;
using qov_copy_contract::CopyErrorCategory;
using qov_copy_contract::CopyRequest;
using qov_copy_contract::Exclusion;

// Matching goes component by component from the first one, so "a/b" covers "a/b/c" but neither
// "a/bc" nor "x/a/b", and ".git" leaves ".gitignore" alone. Spelling is evened out on both sides:
// "./a//b", "a/b/" and a "." inside the path all compare as plain components. Newlines and bytes
// that are not UTF-8 are ordinary name characters here.
TEST(Exclusion, MatchesWholeComponentsFromTheStart) {
    struct Case {
        std::string exclusion;
        std::string path;
        bool excluded;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},        {"a/b", "a/b/c", true},     {"a/b", "a/bc", false},
        {"a/b", "a", false},         {"a/b", "x/a/b", false},    {"a/b/", "a/b/c", true},
        {"./a//b", "a/b", true},     {"a/b", "a/./b/c", true},   {".git", ".git/HEAD", true},
        {".git", ".gitignore", false}, {"a\nb", "a\nb/c", true}, {"a\xff", "a\xff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exclusion + " | " + c.path);
        EXPECT_EQ(Exclusion{c.exclusion}.matches(std::filesystem::path(c.path)), c.excluded);
        // The string overload has to agree with the path overload on every row.
        EXPECT_EQ(Exclusion{c.exclusion}.matches(std::string_view(c.path)), c.excluded);
    }
}

TEST(Exclusion, ARequestExcludesWhatAnyOfItsExclusionsMatches) {
    const CopyRequest request{"src", "dst", {Exclusion{"x/y"}, Exclusion{".qov/locks"}}, 0};
    EXPECT_TRUE(request.is_excluded(std::filesystem::path("x/y/z")));
    EXPECT_TRUE(request.is_excluded(std::filesystem::path(".qov/locks")));
    EXPECT_FALSE(request.is_excluded(std::filesystem::path(".qov/local-family.yml")));
    // A request without exclusions leaves nothing out.
    EXPECT_FALSE(CopyRequest{}.is_excluded(std::filesystem::path("anything")));
}

TEST(CopyError, TextNamesPathCategoryAndMessage) {
    const auto error = CopyError::refused_with("m/odd", CopyErrorCategory::UnsupportedEntry,
                                               "unsupported entry type (fifo)", {});
    EXPECT_EQ(error.display(), "copy failed at m/odd: UnsupportedEntry: unsupported entry type (fifo)");
    // The byte 0xFF is not valid UTF-8, so the displayed path carries U+FFFD (EF BF BD) in its
    // place.
    EXPECT_EQ(CopyError::refused_with("bad\xff", CopyErrorCategory::Io, "m", {}).display(),
              "copy failed at bad\xEF\xBF\xBD: Io: m");
    // Listed in the order of the enumerators' values, because the loop casts 0 to 9 to the enum
    // and uses the same number as index.
    const char* names[] = {"Cancelled",  "SourceMissing",  "SourceUnreadable", "DestinationNotEmpty",
                           "DestinationUnwritable", "UnsupportedEntry", "ShortWrite", "MetadataFailed",
                           "Io", "Unimplemented"};
    for (int value = 0; value < 10; ++value) {
        EXPECT_EQ(qov_copy_contract::name_of(static_cast<CopyErrorCategory>(value)), names[value]);
    }
}

}  // namespace
