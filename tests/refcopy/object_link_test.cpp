// Git objects linked instead of copied: only packs, pack indexes and loose objects directly in a
// named object store, only once the file system has refused a clone on one device, and a copy
// that reads as if every file had been copied. A link the file systems cannot make, or that would
// name another file than the one opened, leaves the file to the copy; any other failure stops it.

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>

#include "tree_fixture.hpp"

namespace qov_refcopy_test {
namespace {

using ::testing::IsEmpty;

const std::string loose_sha1 = std::string(38, 'b');
const std::string loose_sha256 = std::string(62, 'c');
const std::string pack_name = "pack-" + std::string(40, 'd');

// The source's paths that are immutable objects of the store "r/.git/objects".
const std::set<std::string> linkable = {
    "r/.git/objects/ab/" + loose_sha1,
    "r/.git/objects/ef/" + loose_sha256,
    "r/.git/objects/pack/" + pack_name + ".pack",
    "r/.git/objects/pack/" + pack_name + ".idx",
};

// A repository's store with its objects and, beside them, what Git writes in place or by other
// names; a file first in walk order for the file system to refuse its clone; and a work tree file
// shaped like an object in no store.
void lay_store(const fs::path& src) {
    write_file(src / "a", "first");
    for (const char* dir : {"r", "r/.git", "r/.git/logs", "r/.git/objects", "r/.git/objects/ab", "r/.git/objects/AB",
                            "r/.git/objects/ef", "r/.git/objects/info", "r/.git/objects/pack", "w", "w/objects",
                            "w/objects/ab"}) {
        make_dir(src / dir);
    }
    for (const std::string& path : linkable) write_file(src / path, pattern(1000, path[15]), 0444);
    write_file(src / "r/.git/objects/AB" / std::string(38, 'B'), "upper case", 0444);
    write_file(src / "r/.git/objects/ab" / (std::string(37, 'b') + "g"), "not hexadecimal", 0444);
    write_file(src / "r/.git/objects/pack" / (pack_name + ".keep"), "kept");
    write_file(src / "r/.git/objects/pack/tmp_pack_Xy12", "partial", 0444);
    write_file(src / "r/.git/objects/info/packs", "P " + pack_name + ".pack\n");
    write_file(src / "r/.git/logs/HEAD", "reflog\n");
    write_file(src / "w/objects/ab" / loose_sha1, "a work file");
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

class ObjectLink : public TreeCopy {
  protected:
    void SetUp() override {
        TreeCopy::SetUp();
        lay_store(src);
    }

    CopyRequest linking(std::uint8_t strategy = 0, fs::path to = {}) const {
        return CopyRequest{src, to.empty() ? dst : to, {}, strategy, {"r/.git/objects/"}};
    }

    // The source's files that the destination shares.
    std::set<std::string> shared(const fs::path& to) const {
        std::set<std::string> out;
        for (const auto& [path, entry] : read_tree(src)) {
            if (entry.type == 'f' && same_file(src / path, to / path)) out.insert(path);
        }
        return out;
    }

    // The report of a plain copy of the same tree on this file system.
    CopyReport copied_report() const {
        const fs::path plain = base / "plain";
        const auto copied = copy(CopyRequest{src, plain, {}, 0});
        EXPECT_TRUE(copied) << outcome(copied);
        fs::remove_all(plain);
        return copied ? *copied : CopyReport{};
    }
};

TEST_F(ObjectLink, OnlyTheStoresObjectsAreLinkedAndTheReportReadsAsACopy) {
    RaceSeam seam;
    CopyResult copied;
    {
        Installed installed(seam);
        copied = copy(linking());
    }
    ASSERT_TRUE(copied) << outcome(copied);
    EXPECT_EQ(read_tree(dst), read_tree(src));
    EXPECT_EQ(shared(dst), linkable);
    EXPECT_EQ(seam.seen["link_file"], 4);
    EXPECT_EQ(*copied, copied_report()) << "same counts, bytes and warnings as a copy";
    EXPECT_EQ(copied->native_files, 0u);
    EXPECT_THAT(temporaries_below(dst), IsEmpty());
}

TEST_F(ObjectLink, NothingIsLinkedWithStrategyOneOrTowardsAnotherDevice) {
    qov_test::TempDir shm("/dev/shm");
    struct Case {
        std::string name;
        std::uint8_t strategy;
        fs::path to;
    };
    for (const Case& c : {Case{"strategy 1", 1, dst}, Case{"another device", 0, shm / "dst"}}) {
        SCOPED_TRACE(c.name);
        RaceSeam seam;
        CopyResult copied;
        {
            Installed installed(seam);
            copied = copy(linking(c.strategy, c.to));
        }
        ASSERT_TRUE(copied) << outcome(copied);
        EXPECT_EQ(read_tree(c.to), read_tree(src));
        EXPECT_EQ(seam.seen["link_file"], 0);
        EXPECT_THAT(shared(c.to), IsEmpty());
    }
}

TEST_F(ObjectLink, ALinkTheFileSystemsCannotMakeLeavesTheFileToTheCopyAndAnyOtherFailureStops) {
    const CopyReport plain = copied_report();
    const std::string first = "r/.git/objects/ab/" + loose_sha1;  // the first object in walk order
    for (const int error : {EXDEV, EPERM, EMLINK, EIO, ENOSPC}) {
        SCOPED_TRACE(os_text(error));
        fs::remove_all(dst);
        RaceSeam seam;
        seam.failing = {{"link_file", error}};
        CopyResult copied;
        {
            Installed installed(seam);
            copied = copy(linking());
        }
        EXPECT_THAT(temporaries_below(dst), IsEmpty());
        if (error == EIO || error == ENOSPC) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(outcome(copied), "copy failed at " + first + ": DestinationUnwritable: " + os_text(error));
            EXPECT_FALSE(fs::exists(fs::symlink_status(dst / first)));
            EXPECT_EQ(seam.seen["link_file"], 1);
            continue;
        }
        ASSERT_TRUE(copied) << outcome(copied);
        EXPECT_EQ(read_tree(dst), read_tree(src));
        EXPECT_THAT(shared(dst), IsEmpty());
        EXPECT_EQ(seam.seen["link_file"], 4) << "every object is tried";
        EXPECT_EQ(*copied, plain);
    }
}

// The object is opened and checked, then swapped by another process right before its link: the
// link would name the newcomer, so it goes and the file that was opened is copied.
TEST_F(ObjectLink, AnObjectSwappedBeforeItsLinkIsCopiedFromTheFileOpened) {
    const std::string object = "r/.git/objects/ab/" + loose_sha1;
    const std::string before = read_file(src / object);
    for (const bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "swapped for a symbolic link" : "swapped for another file");
        fs::remove_all(dst);
        fs::remove(src / object);
        write_file(src / object, before, 0444);
        RaceSeam seam;
        seam.name = "link_file";
        seam.place = (src / object).native();
        seam.action = [&] {
            const fs::path newcomer = base / "newcomer";
            if (as_link) {
                make_link(newcomer, "/etc/passwd");
            } else {
                write_file(newcomer, "swapped in", 0444);
            }
            fs::rename(newcomer, src / object);
        };
        CopyResult copied;
        {
            Installed installed(seam);
            copied = copy(linking());
        }
        ASSERT_TRUE(copied) << outcome(copied);
        EXPECT_FALSE(seam.action) << "the swap was made";
        const Tree tree = read_tree(dst);
        ASSERT_TRUE(tree.contains(object));
        EXPECT_EQ(tree.at(object).type, 'f');
        EXPECT_EQ(tree.at(object).bytes, before);
        EXPECT_FALSE(same_file(src / object, dst / object));
        EXPECT_EQ(seam.seen["remove_file"], 1) << "the link to the newcomer is removed";
        EXPECT_THAT(temporaries_below(dst), IsEmpty());
    }
}

}  // namespace
}  // namespace qov_refcopy_test
