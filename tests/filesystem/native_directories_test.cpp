/*
 * Exercises directory work against real files in a temporary directory: listing, creating,
 * removing, flushing, comparing handles with names, and resolving canonical paths. Calls that take
 * a path and calls that take an open directory handle are run on the same tree, so their answers
 * can be compared. Several tests change the tree between two calls, because a handle has to keep
 * meaning the object it opened while a name may come to mean another.
 */
#include <algorithm>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "native_fixture.hpp"

namespace qov_fs_test {
namespace {

using DirectoriesTest = NativeFsTest;

TEST_F(DirectoriesTest, ListingIsSortedByNameBytesWithKindsFromTheEntry) {
    for (const char* name : {"b", "a", "ab", "z", "\xc3\xa9"}) write_text(name, "");
    make_dir("B");
    make_symlink("a", "link");
    make_fifo("pipe");

    const auto entries = fs_->read_directory(tmp_.path());
    ASSERT_TRUE(entries);
    // The order is by unsigned byte, not by locale: B is 42 and comes before a at 61, and the name
    // starting with C3 comes after z. The link and the pipe are reported as what they are, not as
    // what they lead to.
    const std::vector<FsDirectoryEntry> expected = {
        {"B", FsKind::Directory}, {"a", FsKind::File},    {"ab", FsKind::File},   {"b", FsKind::File},
        {"link", FsKind::Symlink}, {"pipe", FsKind::Other}, {"z", FsKind::File}, {"\xc3\xa9", FsKind::File},
    };
    EXPECT_EQ(*entries, expected);

    // A handle lists from the start every time; the lazy listing has the same names.
    const FsDirectory dir = root();
    EXPECT_EQ(fs_->read_directory_at(dir).value(), expected);
    EXPECT_EQ(fs_->read_directory_at(dir).value(), expected);
    // The lazy listing is compared as a set, so no order is expected of it.
    std::set<std::string> lazy;
    FsDirectoryNames names = fs_->directory_names(dir);
    while (auto name = names.next()) lazy.insert(name->value());
    std::set<std::string> listed;
    for (const auto& entry : expected) listed.insert(entry.name);
    EXPECT_EQ(lazy, listed);
}

// Far more entries than one read of the directory returns: each is listed once, in order.
TEST_F(DirectoriesTest, ALargeDirectoryIsListedWholeAcrossManyReads) {
    std::vector<FsDirectoryEntry> expected;
    for (int i = 0; i < 1500; ++i) {
        // 7919 and 1500 have no common factor, so the product modulo 1500 takes each value from 0
        // to 1499 once. The names are therefore unique but created out of order: i = 1 gives 0419,
        // i = 2 gives 0838 and i = 4 gives 0176.
        const std::string name = fmt::format("entry-{:04}-{}", (i * 7919) % 1500, std::string(40, 'n'));
        if (i % 3 == 0) {
            make_dir(name);
            expected.push_back({name, FsKind::Directory});
        } else {
            write_text(name, "");
            expected.push_back({name, FsKind::File});
        }
    }
    // std::string compares its characters as unsigned bytes, which is the order the listing has to
    // follow.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(fs_->read_directory_at(root()).value(), expected);
}

TEST_F(DirectoriesTest, RemoveTreeRemovesALinkNotWhatItPointsTo) {
    make_dir("outside/keep");
    write_text("outside/keep/file", "x");
    make_dir("tree/sub/deeper");
    write_text("tree/sub/deeper/f", "1");
    write_text("tree/g", "2");
    make_fifo("tree/sub/pipe");
    // This link sits deep inside the tree to be removed and leads out of it. A removal that
    // followed it would delete outside/keep/file, which is read again after each step.
    make_symlink(at("outside").string(), "tree/sub/escape");
    make_symlink(at("outside").string(), "dir-link");

    ASSERT_TRUE(fs_->remove_tree(at("dir-link")));
    EXPECT_FALSE(exists("dir-link"));
    EXPECT_EQ(read_text("outside/keep/file"), "x");

    ASSERT_TRUE(fs_->remove_tree(at("tree")));
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(read_text("outside/keep/file"), "x");

    // A single file counts as a tree of one, but a missing path is an error and not a silent
    // success.
    write_text("lone", "");
    ASSERT_TRUE(fs_->remove_tree(at("lone")));
    EXPECT_FALSE(exists("lone"));
    EXPECT_EQ(fs_->remove_tree(at("missing")).error().kind, IoErrorKind::NotFound);
}

TEST_F(DirectoriesTest, CreateDirectoriesMakesMissingAncestorsOnly) {
    make_dir("have");
    write_text("have/marker", "m");
    // An existing directory is a success, and the marker shows that it was kept and not made anew.
    ASSERT_TRUE(fs_->create_directories(at("have")));
    EXPECT_EQ(read_text("have/marker"), "m");

    ASSERT_TRUE(fs_->create_directories(at("have/x/y/z/")));
    EXPECT_EQ(fs_->kind(at("have/x/y/z")).value(), FsKind::Directory);

    write_text("file", "");
    const auto under_file = fs_->create_directories(at("file/sub"));
    ASSERT_FALSE(under_file);
    // The whole error is compared, so the system's ENOTDIR has to reach the caller unchanged.
    EXPECT_EQ(under_file.error(), IoError::from_errno(ENOTDIR));
}

TEST_F(DirectoriesTest, ConcurrentCreatorsOfOneNewPathBothSucceed) {
    for (int round = 0; round < 20; ++round) {
        // Each round needs a fresh path, since only missing ancestors can be raced for. At each
        // level a thread may find that another has just made the directory, and that has to count
        // as success.
        const auto target = at("r" + std::to_string(round) + "/a/b/c/d");
        constexpr int creators = 4;
        // The barrier releases the four threads together, so that their calls overlap as much as
        // possible.
        std::barrier start(creators);
        // Each thread writes only its own slot and the slots are read after the joins, so no lock
        // is needed. The outer optional is empty until its thread has stored a result.
        std::vector<std::optional<IoResult<void>>> results(creators);
        std::vector<std::thread> threads;
        for (int k = 0; k < creators; ++k) {
            threads.emplace_back([&, k] {
                start.arrive_and_wait();
                results[k] = fs_->create_directories(target);
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& result : results) ASSERT_TRUE(*result) << result->error().text();
        EXPECT_EQ(fs_->kind(target).value(), FsKind::Directory);
    }
}

TEST_F(DirectoriesTest, EntryMatchesOnlyTheVeryObjectOfTheHandle) {
    make_dir("d");
    write_text("f", "");
    const FsDirectory dir = root();
    const FsDirectory d = fs_->open_directory_at(dir, "d").value();
    const FsFile f = fs_->open_file_at(dir, "f").value();

    EXPECT_TRUE(fs_->directory_entry_matches(dir, "d", d).value());
    // A missing name and an object of another kind are plain "no" answers, not errors; value()
    // would throw if they were.
    EXPECT_FALSE(fs_->directory_entry_matches(dir, "missing", d).value());
    EXPECT_FALSE(fs_->directory_entry_matches(dir, "f", d).value());
    EXPECT_TRUE(fs_->file_entry_matches(dir, "f", f).value());
    EXPECT_FALSE(fs_->file_entry_matches(dir, "d", f).value());

    // A new object under the old name is not the one the handle holds.
    std::filesystem::rename(at("d"), at("d-old"));
    // The old directory still exists as d-old, so its inode number can't be reused for the new one
    // and the two identities must differ. Renaming instead of deleting is what makes this certain.
    make_dir("d");
    std::filesystem::rename(at("f"), at("f-old"));
    write_text("f", "");
    EXPECT_FALSE(fs_->directory_entry_matches(dir, "d", d).value());
    EXPECT_TRUE(fs_->directory_entry_matches(dir, "d-old", d).value());
    EXPECT_FALSE(fs_->file_entry_matches(dir, "f", f).value());
    EXPECT_TRUE(fs_->file_entry_matches(dir, "f-old", f).value());
}

TEST_F(DirectoriesTest, HandlesAndPathsAgreeOnIdentities) {
    make_dir("d");
    const FsDirectory dir = root();
    const FsDirectory d = fs_->open_directory_at(dir, "d").value();
    const FsDirectory clone = fs_->clone_directory(d).value();
    // A clone has a descriptor of its own but refers to the same directory, so the identity is
    // what to compare, not the descriptor.
    EXPECT_NE(clone.descriptor(), d.descriptor());
    EXPECT_EQ(fs_->directory_identity(clone).value(), fs_->directory_identity(d).value());
    EXPECT_EQ(fs_->metadata(at("d")).value().identity, fs_->directory_identity(d).value());

    make_symlink("d", "link");
    // The target comes back as the stored text, unresolved; only canonical_path follows the link.
    EXPECT_EQ(fs_->link_target(at("link")).value(), "d");
    EXPECT_EQ(fs_->canonical_path(at("link")).value(), fs_->canonical_path(at("d")).value());
    EXPECT_EQ(fs_->canonical_path(at("missing")).error().kind, IoErrorKind::NotFound);
}

TEST_F(DirectoriesTest, RemovalsKeepToTheirKind) {
    make_dir("full/inner");
    make_dir("empty");
    write_text("file", "");
    const FsDirectory dir = root();
    // The refusals come first, and the later removals of the same objects succeed, which shows
    // that a refused call left them in place.
    EXPECT_FALSE(fs_->remove_file_at(dir, "empty"));
    EXPECT_EQ(fs_->remove_directory_at(dir, "full").error().kind, IoErrorKind::DirectoryNotEmpty);
    EXPECT_FALSE(fs_->remove_directory_at(dir, "file"));
    ASSERT_TRUE(fs_->remove_directory_at(dir, "empty"));
    ASSERT_TRUE(fs_->remove_file(at("file")));
    // The directory full could not be removed while it held inner, but inner is empty and goes by
    // its path.
    ASSERT_TRUE(fs_->remove_directory(at("full/inner")));
    EXPECT_FALSE(exists("empty"));
    EXPECT_FALSE(exists("file"));
    EXPECT_FALSE(exists("full/inner"));
}

TEST_F(DirectoriesTest, FlushesSucceedOnFilesAndDirectories) {
    make_dir("d");
    EXPECT_TRUE(fs_->sync_directory(at("d")));
    EXPECT_TRUE(fs_->sync_directory_at(root()));
    EXPECT_EQ(fs_->sync_directory(at("missing")).error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace qov_fs_test

namespace qov_fs_test {
namespace {

// One walk answers its last path exactly as canonicalising that path alone does, whatever the
// earlier paths of the walk resolved and however the last one changed after they were answered.
TEST_F(DirectoriesTest, ACanonicalWalkAnswersEachPathAsCanonicalisingItAlone) {
    // One scenario: the earlier paths fill the walk with answers, the change may make them stale,
    // and the last path is then asked of both the walk and the plain call.
    struct Case {
        std::string name;
        std::vector<std::string> earlier;  // asked first, relative to the temporary directory
        std::function<void()> change;      // then this, then the last path is asked
        std::string last;
    };
    const Case cases[] = {
        {"a directory below an answered parent", {"ws"}, [] {}, "ws/.git"},
        {"a component turned into a symlink after its parent was answered", {"ws"},
         [&] {
             // The link text is relative to ws, so ../elsewhere is the sibling that .git was just
             // moved to. The walk has already answered ws, yet it has to look at .git afresh to
             // notice the link.
             std::filesystem::rename(at("ws/.git"), at("elsewhere"));
             make_symlink("../elsewhere", "ws/.git");
         },
         "ws/.git"},
        {"a link below an answered parent", {"ws"}, [&] { make_symlink("sub", "ws/link"); }, "ws/link"},
        {"a component gone after its parent was answered", {"ws"},
         [&] { std::filesystem::remove_all(at("ws/.git")); }, "ws/.git"},
        {"a parent reached through a link", {"alias"}, [] {}, "alias/.git"},
        {"dot-dot below an answered parent", {"ws/sub"}, [] {}, "ws/sub/.."},
        {"a path whose parent was not asked", {"ws/sub"}, [] {}, "ws/.git"},
    };
    for (const auto& c : cases) {
        // Every case starts from the same tree. Removing a path that isn't there is no error,
        // which the first case relies on, and removing alias deletes the link, not ws.
        std::filesystem::remove_all(at("ws"));
        std::filesystem::remove_all(at("elsewhere"));
        std::filesystem::remove(at("alias"));
        make_dir("ws/.git");
        make_dir("ws/sub");
        make_symlink("ws", "alias");
        // A new walk for each case keeps answers from one case out of the next.
        CanonicalWalk walk(*fs_);
        for (const auto& path : c.earlier) ASSERT_TRUE(walk.canonical(at(path))) << c.name;
        c.change();
        const auto walked = walk.canonical(at(c.last));
        // The reference answer is taken after the change too, so both calls see the same tree.
        const auto alone = fs_->canonical_path(at(c.last));
        ASSERT_EQ(walked.has_value(), alone.has_value()) << c.name;
        if (alone) {
            EXPECT_EQ(*walked, *alone) << c.name;
        } else {
            // On failure only the kind has to agree, as when .git is gone.
            EXPECT_EQ(walked.error().kind, alone.error().kind) << c.name;
        }
    }
}

}  // namespace
}  // namespace qov_fs_test
