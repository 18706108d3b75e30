// The tree copier on real directories: what it refuses before writing anything, what a copy
// makes, and what a failure part-way leaves.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>

#include "tree_fixture.hpp"

namespace qov_refcopy_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ------------------------------------------------------------------ refusals of the whole request

struct RefusalCase {
    // Becomes the last part of the test's name through the generator passed to
    // INSTANTIATE_TEST_SUITE_P, so it has to be unique in the table and hold only letters, digits
    // and underscores.
    std::string name;
    // Lays down the case below the temporary directory; returns the source and destination.
    std::function<std::pair<fs::path, fs::path>(const fs::path& base)> lay;
    CopyErrorCategory category;
    // Compared whole, not searched for, so a change to the copier's wording has to be repeated
    // here.
    std::string message;
    bool at_destination;  // the error names the destination as given, else the source
};

// Does not build on TreeCopy, whose SetUp makes "src" as a directory: several cases need a link, a
// file or nothing at all in that place.
class TreeCopyRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TreeCopyRefusal, NamesItsCategoryAndWritesNothing) {
    qov_test::TempDir dir;
    // Resolves links in the temporary directory's own path, so the only links a case meets are the
    // ones it lays down itself.
    const fs::path base = fs::canonical(dir.path());
    const auto [source, destination] = GetParam().lay(base);
    // Taken after the case is laid down. Source and destination both lie below base, so the one
    // comparison at the end covers both; it sees names, types, permission bits and contents, but
    // not timestamps or owners.
    const Tree before = read_tree(base);
    NeverCancelled never;
    const auto copied = qov_refcopy::SystemTreeCopier().copy_tree(CopyRequest{source, destination, {}, 0}, never);
    ASSERT_FALSE(copied);
    const CopyError& error = copied.error();
    EXPECT_EQ(error.category, GetParam().category);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_EQ(error.path, GetParam().at_destination ? destination : source);
    // A refusal comes before any work, so its report still equals a default one, with nothing
    // counted and no warning in it.
    EXPECT_EQ(error.report, CopyReport{});
    EXPECT_EQ(read_tree(base), before);
}

// Several rows break more than one rule at once; their expected message then also fixes which
// refusal is reported first.
const RefusalCase refusal_cases[] = {
    {"SourceMissing", [](const fs::path& b) { return std::pair{b / "absent", b / "dst"}; },
     CopyErrorCategory::SourceMissing, os_text(ENOENT), false},
    {"SourceIsALinkToADirectory",
     [](const fs::path& b) {
         // The link's target is relative to the directory holding the link, so "src" leads to a
         // real directory and the link itself is the only ground for refusal.
         make_dir(b / "real");
         make_link(b / "src", "real");
         return std::pair{b / "src", b / "dst"};
     },
     CopyErrorCategory::SourceUnreadable, "source is a symbolic link; the copier does not follow it", false},
    {"SourceIsAFile",
     [](const fs::path& b) {
         write_file(b / "src", "x");
         return std::pair{b / "src", b / "dst"};
     },
     CopyErrorCategory::SourceUnreadable, "source is not a directory", false},
    {"DestinationIsAnExistingSubdirectoryOfTheSource",
     [](const fs::path& b) {
         // Makes "src" on the way. The subdirectory is empty, so a check for an empty destination
         // alone would let it through and the copy would descend into its own output.
         make_dir(b / "src/sub");
         return std::pair{b / "src", b / "src/sub"};
     },
     CopyErrorCategory::DestinationUnwritable, "destination is inside the source tree", true},
    {"DestinationIsANewPathInsideTheSource",
     [](const fs::path& b) {
         // Neither "new" nor "deeper" exists. The missing parent would be a refusal of its own, so
         // this row also shows that lying inside the source is reported first.
         make_dir(b / "src");
         return std::pair{b / "src", b / "src/new/deeper"};
     },
     CopyErrorCategory::DestinationUnwritable, "destination is inside the source tree", true},
    {"DestinationIsTheSourceByAnotherName",
     [](const fs::path& b) {
         // "src/." is a different string for the same directory, so comparing the two paths as
         // text would not find the overlap.
         make_dir(b / "src");
         return std::pair{b / "src", b / "src/."};
     },
     CopyErrorCategory::DestinationUnwritable, "destination is inside the source tree", true},
    {"SourceIsInsideTheDestination",
     [](const fs::path& b) {
         // "outer" holds "src" and so is not empty either; the expected message shows that the
         // overlap is reported ahead of that.
         make_dir(b / "outer/src");
         return std::pair{b / "outer/src", b / "outer"};
     },
     CopyErrorCategory::DestinationUnwritable, "source is inside the destination tree", true},
    {"DestinationParentMissing",
     [](const fs::path& b) {
         // "none" is never made: the copier may make the destination itself but not the
         // directories above it. The message is built from the error number, so it follows the
         // platform's wording.
         make_dir(b / "src");
         return std::pair{b / "src", b / "none/dst"};
     },
     CopyErrorCategory::DestinationUnwritable, os_text(ENOENT), true},
    {"DestinationHoldsOneHiddenFile",
     [](const fs::path& b) {
         make_dir(b / "src");
         make_dir(b / "dst");
         // A single entry of no bytes whose name starts with a dot is enough to make the
         // destination count as not empty.
         write_file(b / "dst/.hidden", "");
         return std::pair{b / "src", b / "dst"};
     },
     CopyErrorCategory::DestinationNotEmpty, "destination exists and is not empty", true},
    {"DestinationIsAFile",
     [](const fs::path& b) {
         make_dir(b / "src");
         // Even a file of no bytes is refused under DestinationNotEmpty; the message tells it
         // apart from a directory with entries.
         write_file(b / "dst", "");
         return std::pair{b / "src", b / "dst"};
     },
     CopyErrorCategory::DestinationNotEmpty, "destination exists and is not a directory", true},
    {"DestinationIsALinkToAnEmptyDirectory",
     [](const fs::path& b) {
         make_dir(b / "src");
         make_dir(b / "empty");
         // The directory behind the link is empty and would be accepted if named directly, so what
         // is refused here is the link.
         make_link(b / "dst", "empty");
         return std::pair{b / "src", b / "dst"};
     },
     CopyErrorCategory::DestinationNotEmpty, "destination is a symbolic link; the copier does not follow it", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TreeCopyRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return info.param.name; });

// For a refusal of the whole request the text shows the destination's full path; an error at one
// entry shows a path relative to the source instead, as the unsupported entries below do.
TEST_F(TreeCopy, ErrorTextNamesPathCategoryAndMessage) {
    make_dir(dst);
    write_file(dst / ".hidden", "");
    const auto copied = copy();
    EXPECT_EQ(outcome(copied), fmt::format("copy failed at {}: DestinationNotEmpty: destination exists and is not empty",
                                           dst.string()));
}

// ------------------------------------------------------------------ a whole copy

TEST_F(TreeCopy, RecreatesEveryDirectoryFileAndLinkWithItsBitsAndBytes) {
    ::chmod(src.c_str(), 0751);
    write_file(src / "empty", "", 0600);
    write_file(src / "one", "1", 0644);
    // One file of exactly 65,536 bytes and one a byte longer: a loop copying in blocks of that
    // size, or a divisor of it, meets both an even end and a remainder. The different seeds keep
    // the two contents from being mistaken for each other.
    write_file(src / "chunk", pattern(65'536), 0755);
    write_file(src / "chunk+1", pattern(65'537, 'b'), 0640);
    make_dir(src / "a/b/c", 0700);
    write_file(src / "a/b/c/deep", pattern(200'000, 'c'));
    // The target does not exist from either tree, so only the link's text can be copied.
    make_link(src / "a/dangling", "../no/such/target");
    // Points back to the top of the tree; a walk that followed it would go round in a circle.
    make_link(src / "a/up", "..");
    // The file goes in before the directory becomes 0555, because an ordinary user cannot add
    // entries afterwards. The copy has to keep the same order: fill the directory first, then set
    // its bits.
    make_dir(src / "ro");
    write_file(src / "ro/kept", "read-only parent");
    ::chmod((src / "ro").c_str(), 0555);
    write_file(src / "new\nline", "newline in the name");
    // File names are bytes on this platform; any conversion to text on the way would change or
    // reject these two.
    write_file(src / std::string("bad\xff\xfe-utf8"), "not utf-8");
    // Holds nothing, so it is not made as a by-product of copying a file into it.
    make_dir(src / "emptydir", 0705);

    const auto copied = copy();
    ASSERT_TRUE(copied) << outcome(copied);
    // read_tree lists what is below its root but not the root itself, so the bits of the
    // destination are looked at separately.
    EXPECT_EQ(read_tree(dst), read_tree(src));
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "a destination the copier made takes the source's bits";
    const CopyReport& report = *copied;
    // empty, one, chunk, chunk+1, deep, kept and the two files with odd names.
    EXPECT_EQ(report.ordinary_files, 8u);
    EXPECT_EQ(report.native_files, 0u);
    EXPECT_EQ(report.directories, 5u);  // a, a/b, a/b/c, ro, emptydir; the destination itself not counted
    // Both links count as links, although "up" leads to a directory.
    EXPECT_EQ(report.symlinks, 2u);
    // 331,118 in all. The empty file adds nothing, and the lengths of the link targets are not
    // part of the sum.
    EXPECT_EQ(report.logical_bytes, 1u + 65'536 + 65'537 + 200'000 + 16 + 19 + 9);
    // One warning stands for the whole copy, not one for each file.
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0].kind, CopyWarningKind::AncillaryMetadata);
    EXPECT_EQ(report.warnings[0].message, qov_copy_contract::ancillary_metadata_warning);
    EXPECT_THAT(temporaries_below(dst), IsEmpty());
}

TEST_F(TreeCopy, AnExistingEmptyDestinationKeepsItsOwnBits) {
    ::chmod(src.c_str(), 0700);
    write_file(src / "f", "x");
    // Made beforehand with bits unlike the source's 0700, so finding 0750 afterwards shows that
    // the copier left them alone.
    make_dir(dst, 0750);
    const auto copied = copy();
    ASSERT_TRUE(copied) << outcome(copied);
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(read_file(dst / "f"), "x");
}

TEST_F(TreeCopy, ExclusionsLeaveOutWholeComponentsOnly) {
    make_dir(src / "x/y/z");
    write_file(src / "x/y/z/f", "excluded");
    // This name and the next begin with the same characters as the excluded "x/y", so matching by
    // string prefix would wrongly drop them.
    write_file(src / "x/yz", "kept");
    write_file(src / "x/y2", "kept too");
    make_dir(src / "top/.git");
    write_file(src / "top/.git/HEAD", "excluded");
    auto r = request();
    r.exclusions = {Exclusion{"x/y"}, Exclusion{"top/.git"}};
    const auto copied = copy(r);
    ASSERT_TRUE(copied) << outcome(copied);
    Tree tree = read_tree(dst);
    EXPECT_EQ(tree.count("x/y"), 0u) << "an excluded directory is not created";
    EXPECT_EQ(tree.count("top/.git"), 0u);
    EXPECT_EQ(tree.at("x/yz").bytes, "kept");
    EXPECT_EQ(tree.at("x/y2").bytes, "kept too");
    // The excluded directories and "z" below one of them are not counted.
    EXPECT_EQ(copied->directories, 2u);  // x and top
}

// ------------------------------------------------------------------ entries that cannot be copied

struct UnsupportedCase {
    std::string name;
    std::function<void(const fs::path& at)> make;
    // The words expected between the parentheses of the error message.
    std::string type;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second Test base
// beside the one TreeCopy already has.
class TreeCopyUnsupported : public TreeCopy, public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(TreeCopyUnsupported, StopsTheCopyWithEntriesSortedBeforeItInPlace) {
    // The names fix the order: "a-first" comes before "m" and "z-last", and within "m" "before"
    // comes before "odd" and "zafter". The copy thus meets the odd entry with work both behind and
    // ahead of it.
    write_file(src / "a-first", "before");
    make_dir(src / "m");
    write_file(src / "m/before", "in m");
    GetParam().make(src / "m/odd");
    write_file(src / "m/zafter", "never reached");
    write_file(src / "z-last", "never reached");
    const auto copied = copy();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().category, CopyErrorCategory::UnsupportedEntry);
    EXPECT_EQ(outcome(copied),
              fmt::format("copy failed at m/odd: UnsupportedEntry: unsupported entry type ({})", GetParam().type));
    // The failure does not undo the copy: what was finished before the odd entry stays in the
    // destination.
    const Tree tree = read_tree(dst);
    EXPECT_EQ(tree.at("a-first").bytes, "before");
    EXPECT_EQ(tree.at("m/before").bytes, "in m");
    // Each count is 0 or 1, so a sum of zero means that none of the three is there.
    EXPECT_EQ(tree.count("m/zafter") + tree.count("z-last") + tree.count("m/odd"), 0u);
    EXPECT_EQ(copied.error().report.ordinary_files, 2u);
    // "m" is counted although the copy stopped inside it.
    EXPECT_EQ(copied.error().report.directories, 1u);
    EXPECT_THAT(temporaries_below(dst), IsEmpty());
}

const UnsupportedCase unsupported_cases[] = {
    {"Fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "fifo"},
    {"Socket",
     [](const fs::path& at) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path is a fixed array; the strict comparison leaves room for the terminating zero
         // that strcpy writes.
         ASSERT_LT(at.native().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         // Binding is what creates the entry in the directory; it stays there after the descriptor
         // is closed.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
     },
     "socket"},
    {"CharacterDevice",
     [](const fs::path& at) {
         if (::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
     },
     "character device"},
    {"BlockDevice",
     [](const fs::path& at) {
         if (::mknod(at.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) GTEST_SKIP() << "mknod needs root";
     },
     "block device"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TreeCopyUnsupported, ::testing::ValuesIn(unsupported_cases),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------ depth

TEST_F(TreeCopy, ATwoThousandDeepTreeLongerThanPathMaxCopies) {
    // Each level adds 17 characters and a slash, so the path to the leaf is over 36,000 bytes
    // long, far beyond the 4,096 of PATH_MAX on Linux.
    constexpr std::size_t depth = 2'000;
    make_deep_chain(src, depth, "level-of-the-tree", "at the bottom");
    const auto copied = copy();
    // Both chains are read and removed before the first ASSERT, since a failing ASSERT leaves the
    // test at once and would skip the removal.
    const auto [source_depth, source_leaf] = read_deep_chain(src, "level-of-the-tree");
    const auto [copied_depth, copied_leaf] = read_deep_chain(dst, "level-of-the-tree");
    remove_deep(src);
    // Also fits a copy that failed before making the destination: remove_deep returns when the
    // path cannot be opened.
    remove_deep(dst);
    ASSERT_TRUE(copied) << outcome(copied);
    EXPECT_EQ(source_depth, depth);
    EXPECT_EQ(copied_depth, depth);
    EXPECT_EQ(copied_leaf, "at the bottom");
    EXPECT_EQ(copied->directories, depth);
    EXPECT_EQ(copied->ordinary_files, 1u);
}

}  // namespace
}  // namespace qov_refcopy_test
