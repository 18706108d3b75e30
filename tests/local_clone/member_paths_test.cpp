// Where a local clone goes, the path its family records, and fresh ids.

#include <cerrno>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>

#include "local_clone/adapters/member_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace member_paths = qov_core::local_clone::adapters::member_paths;
using qov_core::ErrorCode;

// Runs a starting directory, an optional dest and a family root through `destination_path`,
// `intended_destination` and `recorded_path`, where each step takes the result of the one before,
// and compares the root-relative path or the refusal text. The path tests share a temporary tree
// with the root at `w/proj` and its siblings beside it. The id tests need no tree and check the
// three mint functions with their own random source and with one that fails. `clone_name`
// dereferences the parse result unchecked, so it may be given only text that parses as a member
// name.
qov_family_model::MemberName clone_name(std::string_view text) { return *qov_family_model::MemberName::parse(text); }

// A success gives "ok" instead of touching `error()`, so a test that expected a refusal fails on
// the text comparison.
template <class T>
std::string refusal_text(const qov_core::Result<T>& result) {
    if (result) return "ok";
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that yields a
    // value; the message is compared even when the code is wrong.
    EXPECT_EQ(result.error().code, ErrorCode::InvalidRequest);
    return result.error().message;
}

class MemberPaths : public ::testing::Test {
  protected:
    qov_test::TempDir dir;
    // Canonical, because the expected paths are built from `w` and compared with resolved ones; a
    // temporary directory reached through a link would not match. `dir`, `w` and `root` must stay
    // in this order, each initializer using the one before.
    fs::path w = fs::canonical(dir.path()) / "w";
    fs::path root = w / "proj";

    void SetUp() override {
        // Parents of a destination must exist to resolve, so `clones` is made here, while
        // `missing` must stay absent for the unresolved-parent test.
        fs::create_directories(root / "sub");
        fs::create_directories(w / "clones");
    }

    // The three steps of the clone command, joined: the recorded path or the refusal.
    std::string recorded(const fs::path& start, std::optional<std::string> dest) {
        const auto destination = member_paths::destination_path(start, dest, root, clone_name("a"));
        if (!destination) return refusal_text(destination);
        const auto intended = member_paths::intended_destination(*destination);
        if (!intended) return refusal_text(intended);
        const auto path = member_paths::recorded_path(root, *intended);
        return path ? *path : refusal_text(path);
    }
};

TEST_F(MemberPaths, TheDefaultDestinationLiesBesideTheRoot) {
    const auto destination = member_paths::destination_path(root, std::nullopt, root, clone_name("a"));
    ASSERT_TRUE(destination);
    EXPECT_EQ(*destination, w / "proj-a");
    EXPECT_EQ(recorded(root, std::nullopt), "../proj-a");
    EXPECT_EQ(refusal_text(member_paths::destination_path(root, std::nullopt, "/", clone_name("a"))),
              "the family root / has no directory name to derive a default destination from; pass dest explicitly");
    // The byte 0xff is not valid UTF-8, so this root is refused although it has a last component,
    // and the message shows U+FFFD (EF BF BD) in its place.
    EXPECT_EQ(refusal_text(member_paths::destination_path(root, std::nullopt, w / "p\xff", clone_name("a"))),
              fmt::format("the family root {}/p\xEF\xBF\xBD has no directory name to derive a default destination "
                          "from; pass dest explicitly",
                          w.string()));
}

TEST_F(MemberPaths, ARelativeDestIsTakenFromTheStartingDirectory) {
    EXPECT_EQ(*member_paths::destination_path(root / "sub", "x", root, clone_name("a")), root / "sub" / "x");
    EXPECT_EQ(*member_paths::destination_path(root / "sub", "/abs/x", root, clone_name("a")), fs::path("/abs/x"));
    // A starting point that is a file counts from its directory.
    std::ofstream(root / "sub" / "file") << "x";
    EXPECT_EQ(*member_paths::destination_path(root / "sub" / "file", "x", root, clone_name("a")), root / "sub" / "x");
    // Two steps up from `w/proj/sub` reach `w`, so the clone is `w/clones/a`, which is
    // `../clones/a` seen from the root and not from the start.
    EXPECT_EQ(recorded(root / "sub", "../../clones/a"), "../clones/a");
    EXPECT_EQ(recorded(root, "../clones/.//a/"), "../clones/a");
}

TEST_F(MemberPaths, ADestinationInsideOrAtTheRootIsRefused) {
    EXPECT_EQ(recorded(root / "sub", "x"),
              fmt::format("destination {}/sub/x is not a usable family member path: ", root.string()) +
                  qov_family_model::path::normalize("sub/x").error().display());
    // An absolute dest equal to the root becomes "." relative to it, and the expected reason is
    // what `normalize` gives for that text.
    EXPECT_EQ(recorded(root, root.string()),
              fmt::format("destination {} is not a usable family member path: ", root.string()) +
                  qov_family_model::path::normalize(".").error().display());
}

TEST_F(MemberPaths, AParentThatDoesNotResolveIsRefused) {
    EXPECT_EQ(recorded(root, "../missing/a"),
              fmt::format("destination parent {}/../missing does not resolve: No such file or directory (os error 2)",
                          root.string()));
    EXPECT_EQ(refusal_text(member_paths::intended_destination("/")), "destination / has no final path component");
    EXPECT_EQ(refusal_text(member_paths::intended_destination(w / "..")),
              fmt::format("destination {}/.. has no final path component", w.string()));
    EXPECT_EQ(refusal_text(member_paths::recorded_path("relative/root", w / "a")),
              fmt::format("no root-relative path leads from relative/root to {}/a", w.string()));
    // A link as the parent is resolved first: the clone lands where the link leads.
    fs::create_directory_symlink(w, root / "sub" / "up");
    // As text this path lies inside the root; resolving `up` to `w` first puts it at `w/x`,
    // outside.
    EXPECT_EQ(*member_paths::intended_destination(root / "sub" / "up" / "x"), w / "x");
}

// Fails with ENOSYS in `errno`, the source of the "os error 38" text expected below.
int refusing_source(void*, std::size_t) {
    errno = ENOSYS;
    return -1;
}

TEST(MintedIds, AreTheirPrefixAnd32LowerCaseHexDigits) {
    // The pattern takes any of the three prefixes, so the `starts_with` checks tie a prefix to its
    // kind of id.
    const std::regex form("^(fam|alloc|xfer)_[0-9a-f]{32}$");
    for (int round = 0; round < 20; ++round) {
        const auto family = member_paths::mint_family_id();
        const auto allocation = member_paths::mint_allocation_id();
        const auto transfer = member_paths::mint_transfer_id();
        ASSERT_TRUE(family && allocation && transfer);
        EXPECT_TRUE(std::regex_match(family->text(), form)) << family->text();
        EXPECT_TRUE(family->text().starts_with("fam_"));
        EXPECT_TRUE(std::regex_match(allocation->text(), form)) << allocation->text();
        EXPECT_TRUE(allocation->text().starts_with("alloc_"));
        EXPECT_TRUE(std::regex_match(transfer->text(), form)) << transfer->text();
        EXPECT_EQ(transfer->import_ref(), "refs/qov/local-imports/" + transfer->text());
        EXPECT_NE(*member_paths::mint_family_id(), *family);
    }
}

TEST(MintedIds, ARefusedRandomSourceIsAnInternalError) {
    const std::string text = "could not mint a local family id: Function not implemented (os error 38)";
    const auto family = member_paths::mint_family_id(refusing_source);
    const auto allocation = member_paths::mint_allocation_id(refusing_source);
    const auto transfer = member_paths::mint_transfer_id(refusing_source);
    // The pointers refer to errors held by the three results above, which outlive the loop.
    for (const auto* error : {&family.error(), &allocation.error(), &transfer.error()}) {
        EXPECT_EQ(error->code, ErrorCode::InternalError);
        EXPECT_EQ(error->message, text);
    }
}

}  // namespace
