// Parent preparation on a real disk, watched call by call: what it creates, flushes and refuses.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "checked_artifact/artifact/parent.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qov_test::FaultyFileSystem;
using qov_core::ErrorCode;
using qov_core::checked_artifact::parent::prepare_parent_in;
using Op = qov_test::FileSystemOperation;

// Each test lays out a tree in a TempDir, runs prepare_parent_in through a FaultyFileSystem, and
// then judges three things: the returned error, the tree on disk and what the watched file system
// recorded. That record holds the call names in order and the inodes of flushed directories, so a
// wrong order and a wrong flush target both show. inode_of supplies the inode to expect; it uses
// lstat, so a symlink would give its own inode and not its target's.
std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
}

TEST(PrepareParent, ASymlinkedComponentIsRefusedAndNothingIsCreated) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / ".qov");
    fs::create_directories(tmp / "elsewhere");
    // The link leads to a real directory, so a walk that followed it would succeed and leave
    // "elsewhere/done" behind; the emptiness check below would catch that.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / ".qov" / "merge");
    const auto watched = FaultyFileSystem::make();

    const auto result =
        prepare_parent_in(*watched, tmp.path(), ".qov/merge/done", ErrorCode::MergeRecoveryRequired, "merge record parent");

    ASSERT_FALSE(result);
    // Compares the number instead of the enumerator: MergeRecoveryRequired is passed in and has to
    // come out as 42, so renumbering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(result.error().code), 42);
    EXPECT_EQ(result.error().message, "checked merge record parent: parent component is noncanonical");
    EXPECT_TRUE(fs::is_symlink(tmp / ".qov" / "merge"));
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
    EXPECT_TRUE(watched->flushed_directory_inodes().empty());
}

TEST(PrepareParent, NoncanonicalPathsAreRefusedBeforeAnySystemCall) {
    // The text of the path decides, not where it would lead: "a/.." resolves to the root itself
    // and "./a" to a plain child, and both are refused.
    for (const char* path : {"a/../b", "..", "/abs/dir", "./a", "a/.."}) {
        SCOPED_TRACE(path);
        qov_test::TempDir tmp;
        const auto watched = FaultyFileSystem::make();
        const auto result = prepare_parent_in(*watched, tmp.path(), path, ErrorCode::IoError, "x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ErrorCode::IoError);
        EXPECT_EQ(result.error().message, "checked x: parent path is noncanonical");
        // Not even the root was opened, the call every accepted nonempty path starts with.
        EXPECT_TRUE(watched->call_names().empty());
    }
}

TEST(PrepareParent, PresentComponentsAreWalkedWithoutCreatingOrFlushing) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / ".qov" / "stash" / "bundles");
    const auto watched = FaultyFileSystem::make();

    ASSERT_TRUE(prepare_parent_in(*watched, tmp.path(), ".qov/stash/bundles", ErrorCode::MergeRecoveryRequired, "p"));

    // A component that exists costs three calls: it is looked up by name, opened, and the opened
    // directory is matched against its entry. With the root's open_directory and three components
    // that makes 1 + 3 * 3 = 10 calls, none of them a creation or a flush.
    const std::vector<std::string> walk{"metadata_at", "open_directory_at", "directory_entry_matches"};
    std::vector<std::string> expected{"open_directory"};
    for (int k = 0; k < 3; ++k) expected.insert(expected.end(), walk.begin(), walk.end());
    EXPECT_EQ(watched->call_names(), expected);
    EXPECT_TRUE(watched->flushed_directory_inodes().empty());
    // The empty path is valid and touches nothing.
    const auto idle = FaultyFileSystem::make();
    EXPECT_TRUE(prepare_parent_in(*idle, tmp.path(), "", ErrorCode::IoError, "p"));
    EXPECT_TRUE(idle->call_names().empty());
}

TEST(PrepareParent, AMissingComponentIsCreatedItsParentFlushedThenOpenedWithoutFollowing) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / ".qov");
    const auto watched = FaultyFileSystem::make();

    ASSERT_TRUE(prepare_parent_in(*watched, tmp.path(), ".qov/merge", ErrorCode::MergeRecoveryRequired, "p"));

    // One call opens the root, three walk the existing ".qov", and six handle "merge". Its
    // metadata is read twice, because the lookup that found nothing is repeated after the
    // creation, and the new directory then takes the same path as an existing one. The flush
    // stands before that second lookup, so the new entry is flushed before anything is opened
    // through it.
    EXPECT_EQ(watched->call_names(),
              (std::vector<std::string>{"open_directory", "metadata_at", "open_directory_at", "directory_entry_matches",
                                        "metadata_at", "create_directory_at", "sync_directory_at", "metadata_at",
                                        "open_directory_at", "directory_entry_matches"}));
    // The flush goes to the directory that gained an entry, not to the new directory itself.
    EXPECT_EQ(watched->flushed_directory_inodes(), std::vector<std::uint64_t>{inode_of(tmp / ".qov")});
    EXPECT_TRUE(fs::is_directory(tmp / ".qov" / "merge"));
}

TEST(PrepareParent, AChainIsBuiltFromWhatAnInterruptedRunLeft) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / ".qov" / "stash");  // as a run stopped after its second component
    const auto watched = FaultyFileSystem::make();

    // Doubled and trailing slashes are accepted and add no component: this is the same three-step
    // chain as ".qov/stash/bundles".
    ASSERT_TRUE(prepare_parent_in(*watched, tmp.path(), ".qov//stash/bundles/", ErrorCode::MergeRecoveryRequired, "p"));

    EXPECT_TRUE(fs::is_directory(tmp / ".qov" / "stash" / "bundles"));
    // Only "bundles" was missing, so one flush is due, on "stash"; the two components found in
    // place add none.
    EXPECT_EQ(watched->flushed_directory_inodes(), std::vector<std::uint64_t>{inode_of(tmp / ".qov" / "stash")});
}

TEST(PrepareParent, AFileInTheChainIsRefusedAndLeftAlone) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / ".qov");
    { std::ofstream(tmp / ".qov" / "merge") << "x"; }
    const auto result = prepare_parent_in(*FaultyFileSystem::make(), tmp.path(), ".qov/merge", ErrorCode::IoError, "p");
    ASSERT_FALSE(result);
    // A regular file gets the same message as the symlink in the first test: whatever stands in
    // the chain has to be a real directory.
    EXPECT_EQ(result.error().message, "checked p: parent component is noncanonical");
    EXPECT_TRUE(fs::is_regular_file(tmp / ".qov" / "merge"));
}

TEST(PrepareParent, AFailedStepIsNamedWithItsError) {
    // The messages carry the system's own text and number for EIO, which is 5 on Linux, after the
    // name of the step that failed.
    const struct {
        Op op;
        const char* message;
    } cases[] = {
        {Op::open_directory, "checked p: open root for parent preparation: Input/output error (os error 5)"},
        {Op::create_directory_at, "checked p: create parent component: Input/output error (os error 5)"},
        {Op::sync_directory_at, "checked p: sync parent after creating component: Input/output error (os error 5)"},
        {Op::open_directory_at, "checked p: open parent component no-follow: Input/output error (os error 5)"},
        {Op::directory_entry_matches, "checked p: stat opened parent component: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case needs an empty root. A fault after create_directory_at can leave "merge" on
        // disk, and a later case that found it there would never reach the creation or the flush.
        qov_test::TempDir tmp;
        const auto watched = FaultyFileSystem::make();
        watched->fail_calls(c.op, EIO);
        // A single missing component is enough to reach each operation in the table. The caller's
        // code is returned unchanged, while the EIO shows only in the message.
        const auto result = prepare_parent_in(*watched, tmp.path(), "merge", ErrorCode::MergeRecoveryRequired, "p");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(result.error().message, c.message);
    }
}

}  // namespace
