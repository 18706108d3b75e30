// A tree that changes under the copier: each change is made through the call seam at the moment a
// chosen call reaches it, as another process could make it. Whatever is swapped, nothing outside
// the destination is written. And every call that changes the destination, failed or stopped in
// turn by the crash driver.

#include <unistd.h>

#include <gmock/gmock.h>

#include "support/crash_driver.hpp"
#include "tree_fixture.hpp"

namespace qov_refcopy_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using qov_test::CallFault;

// Each test aims a RaceSeam at one call, by operation name and path, and the seam's action changes
// a tree when that call arrives. The outside directory is where a followed link would lead.
class TreeCopyRace : public TreeCopy {
  protected:
    fs::path outside = base / "outside";

    void SetUp() override {
        TreeCopy::SetUp();
        // "a-file" comes before "victim" in the walk, so it uses the temporary numbered 1, and its
        // rename is a moment when "victim" has not been looked at yet.
        write_file(src / "a-file", "first");
        make_dir(src / "victim");
        write_file(src / "victim/inner", "inside");
        make_dir(outside);
        write_file(outside / "keep", "untouched");
    }

    // Moves the source's "victim" away and puts a link to the outside directory in its place.
    void swap_victim_for_link() {
        fs::rename(src / "victim", base / "moved-victim");
        make_link(src / "victim", outside.native());
    }

    // The seam is installed for this one copy only; the checks afterwards read the trees without
    // it.
    CopyResult copy_with(RaceSeam& seam) {
        Installed installed(seam);
        return copy();
    }

    // Compares the whole listing with type, mode and bytes, so an added file, changed contents or
    // a changed mode would each fail.
    void expect_outside_untouched() {
        EXPECT_EQ(read_tree(outside), (Tree{{"keep", Entry{'f', 0644, "untouched"}}}));
    }
};

TEST_F(TreeCopyRace, ADirectorySwappedForALinkBeforeItsTypeIsReadIsCopiedAsTheLink) {
    RaceSeam seam;
    seam.name = "rename";
    // A temporary is named from the process id and a counter. Number 1 is a-file's, so the swap
    // happens before the walk reads the type of "victim".
    seam.place = (dst / ".qov-refcopy.").native() + std::to_string(::getpid()) + ".1.tmp";
    seam.action = [&] { swap_victim_for_link(); };
    const auto copied = copy_with(seam);
    ASSERT_TRUE(copied) << outcome(copied);
    EXPECT_EQ(read_tree(dst).at("victim"), (Entry{'l', 0, outside.native()}));
    EXPECT_EQ(copied->symlinks, 1u);
    // The source's only directory has become a link, so it counts under symlinks and not here.
    EXPECT_EQ(copied->directories, 0u);
    expect_outside_untouched();
}

TEST_F(TreeCopyRace, ADirectorySwappedForALinkBetweenItsTypeAndItsDescentIsRefused) {
    RaceSeam seam;
    // The destination directory is made after the source entry was seen to be a directory and
    // before the walk enters it, which is the gap this test needs.
    seam.name = "create_directory";
    seam.place = (dst / "victim").native();
    seam.action = [&] { swap_victim_for_link(); };
    const auto copied = copy_with(seam);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().category, CopyErrorCategory::SourceUnreadable);
    // ENOTDIR shows that the link was not followed: its target is a real directory and would have
    // opened.
    EXPECT_EQ(outcome(copied), "copy failed at victim: SourceUnreadable: " + os_text(ENOTDIR));
    expect_outside_untouched();
    EXPECT_EQ(read_tree(dst).count("victim/keep"), 0u);
}

TEST_F(TreeCopyRace, ADestinationDirectorySwappedForALinkIsNeverWrittenThrough) {
    RaceSeam seam;
    seam.name = "create_directory";
    seam.place = (dst / "victim").native();
    // The action must run after the call, because it replaces the directory that the call has just
    // made. That directory is still empty, so a plain remove is enough.
    seam.after = true;
    seam.action = [&] {
        fs::remove(dst / "victim");
        make_link(dst / "victim", outside.native());
    };
    const auto copied = copy_with(seam);
    ASSERT_FALSE(copied);
    // The same errno as for a swapped source directory, but reported as DestinationUnwritable,
    // because here the destination side failed to open.
    EXPECT_EQ(outcome(copied), "copy failed at victim: DestinationUnwritable: " + os_text(ENOTDIR));
    expect_outside_untouched();
}

TEST_F(TreeCopyRace, ASourceDirectoryMovedOutOfTheTreeDuringItsWalkStopsTheReturn) {
    RaceSeam seam;
    seam.name = "rename";
    // Temporary 2 belongs to victim/inner, as a-file used 1, so the directory moves away while the
    // walk is inside it.
    seam.place = (dst / "victim/.qov-refcopy.").native() + std::to_string(::getpid()) + ".2.tmp";
    seam.action = [&] { fs::rename(src / "victim", base / "moved-victim"); };
    const auto copied = copy_with(seam);
    ASSERT_FALSE(copied);
    // The path is empty because the failure arises on the way back to the root of the tree. The
    // file in progress was still completed, as the next check shows.
    EXPECT_EQ(outcome(copied), "copy failed at : SourceUnreadable: source directory was moved during the copy");
    EXPECT_EQ(read_tree(dst).at("victim/inner").bytes, "inside");
}

TEST_F(TreeCopyRace, ATemporaryThatCannotBeRemovedIsNamedInTheError) {
    RaceSeam seam;
    // Two calls fail in one copy: the write, and then the removal of the temporary it left. The
    // first decides the category; the second is only added to the message.
    seam.failing = {{"write", EIO}, {"remove_file", EACCES}};
    const auto copied = copy_with(seam);
    ASSERT_FALSE(copied);
    const std::string temporary = (dst / ".qov-refcopy.").native() + std::to_string(::getpid()) + ".1.tmp";
    EXPECT_EQ(copied.error().category, CopyErrorCategory::DestinationUnwritable);
    EXPECT_EQ(outcome(copied), fmt::format("copy failed at a-file: DestinationUnwritable: {} (incomplete \"{}\" "
                                           "remains: {})",
                                           os_text(EIO), temporary, os_text(EACCES)));
}

// ------------------------------------------------------------------ every destination call, faulted

class TreeCopyFaults : public TreeCopy, public ::testing::WithParamInterface<CallFault> {};

TEST_P(TreeCopyFaults, LeaveTheSourceAsItWasAndTheDestinationForALaterDispose) {
    write_file(src / "a", "one");
    make_dir(src / "d", 0555);
    write_file(src / "d/b", pattern(70'000));
    make_link(src / "d/l", "../a");
    const Tree source = read_tree(src);
    auto fs = qov_test::FaultyFileSystem::make();
    std::set<std::string> operations;
    // Each run starts without a destination, since the copier refuses one that holds anything. The
    // operation returns nothing on success and the error text on failure, and the check then
    // inspects what the faulted run left behind.
    const auto enumeration = qov_test::enumerate_faults(*fs, GetParam(), {
        .prepare = [&] { remove_deep(dst); },
        .operation = [&]() -> std::optional<std::string> {
            const auto copied = copy(0);
            if (copied) return std::nullopt;
            return outcome(copied);
        },
        .check = [&](const qov_test::FaultRun& run) {
            SCOPED_TRACE(fmt::format("call {} {}", run.n, run.call ? run.call->operation : "?"));
            if (run.call) operations.insert(run.call->operation);
            EXPECT_EQ(read_tree(src), source);
            // After a failed call the copier carries on, so it must report the error and remove
            // its temporary. A stopped run gets no chance to clean up, so one temporary may
            // remain.
            if (GetParam() == CallFault::Fail) {
                ASSERT_TRUE(run.failure);
                EXPECT_THAT(*run.failure, HasSubstr(os_text(EIO)));
                EXPECT_THAT(temporaries_below(dst), IsEmpty());
            } else {
                EXPECT_LE(temporaries_below(dst).size(), 1u) << "only the file being copied";
            }
            // A copy into what was left refuses it, unless nothing was made yet.
            const bool holds_something = !read_tree(dst).empty();
            // This copy changes the destination itself, so whether it held something has to be
            // read beforehand.
            const auto again = copy(0);
            if (holds_something) {
                // An unexpected success is turned into Io, which differs from DestinationNotEmpty
                // and so fails the comparison.
                EXPECT_EQ(again ? CopyErrorCategory::Io : again.error().category, CopyErrorCategory::DestinationNotEmpty);
            } else {
                EXPECT_TRUE(again) << outcome(again);
            }
        },
    });
    EXPECT_TRUE(enumeration.clean.succeeded);
    // A lower bound, so that an enumeration that intercepted next to nothing cannot pass.
    EXPECT_GE(enumeration.steps, 12u);
    if (GetParam() == CallFault::Fail) {
        // Exact equality: a copier that starts to use another kind of changing call fails here
        // until the set names it. remove_file is absent because a copy without a failure removes
        // nothing.
        EXPECT_EQ(operations, (std::set<std::string>{"clone_file", "create_directory", "create_file", "create_symlink",
                                                     "rename", "set_permissions", "write"}));
    }
    std::cout << fmt::format("tree copy, {}: {} calls enumerated\n", qov_test::fault_name(GetParam()),
                             enumeration.steps);
}

INSTANTIATE_TEST_SUITE_P(Faults, TreeCopyFaults,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace qov_refcopy_test
