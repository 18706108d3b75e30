/*
 * Checks that a file system wrapper sees the calls made on it and through the handles it gives
 * out, and that its hook can stop them. The recording wrapper overrides one hook, which notes the
 * call and then either refuses it or lets it go on to the real disk. The tests make calls in a
 * temporary directory and compare the notes with the results and with what the disk holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/forwarding_file_system.hpp"
#include "support/temp_dir.hpp"

namespace qov_test {
namespace {

using qov_core::filesystem::FsFactError;
using qov_core::filesystem::FsOpenMode;
using qov_core::filesystem::IoErrorKind;
using testing::ElementsAre;

// Notes every call it sees and refuses the operations in `refused`.
class RecordingFileSystem final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;

    std::vector<FileSystemOperation> refused;
    // Mutable because the hook that appends to it is const.
    mutable std::vector<FileSystemCall> seen;

private:
    std::optional<IoError> before(const FileSystemCall& call) const override {
        // Noted before the refusal is decided, so a refused call is in the list too; an empty
        // answer lets the call proceed.
        seen.push_back(call);
        if (std::ranges::find(refused, call.operation) == refused.end()) return std::nullopt;
        return IoError::bare(IoErrorKind::ResourceBusy);
    }
};

std::vector<std::string_view> names_of(const std::vector<FileSystemCall>& calls) {
    std::vector<std::string_view> names;
    for (const FileSystemCall& call : calls) names.push_back(call.name);
    return names;
}

TEST(ForwardingFileSystem, HandlesCarryTheWrapperSoCallsMadeThroughThemPassItsHook) {
    TempDir tmp;
    const auto fs = ForwardingFileSystem::make<RecordingFileSystem>();
    const FsDirectory dir = fs->open_directory(tmp.path()).value();
    EXPECT_EQ(dir.file_system().get(), fs.get());

    // Both calls below are made by the handles, not by the test.
    FsFile file = dir.open_file("a.txt", FsOpenMode::CreateNew).value();
    EXPECT_EQ(file.file_system().get(), fs.get());
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    ASSERT_TRUE(file.write_all(bytes));

    // CreateNew turns open_file into create_file_at, and the three bytes go out in a single
    // write_at.
    EXPECT_THAT(names_of(fs->seen), ElementsAre("open_directory", "create_file_at", "write_at"));
    EXPECT_THAT(fs->seen.front().paths, ElementsAre(tmp.path()));
    // This read also goes through the wrapper, so it comes after the exact list has been checked.
    EXPECT_EQ(fs->read(tmp / "a.txt").value(), bytes);
}

TEST(ForwardingFileSystem, HookSeesWholePathsInArgumentOrder) {
    TempDir tmp;
    const auto fs = ForwardingFileSystem::make<RecordingFileSystem>();
    ASSERT_TRUE(fs->create_directories(tmp / "from"));
    ASSERT_TRUE(fs->rename(tmp / "from", tmp / "to", true));
    EXPECT_THAT(fs->seen.back().paths, ElementsAre(tmp / "from", tmp / "to"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "to"));
}

TEST(ForwardingFileSystem, ARefusalIsReturnedInTheOperationsOwnResultAndNothingHappens) {
    TempDir tmp;
    const auto fs = ForwardingFileSystem::make<RecordingFileSystem>();
    const FsDirectory dir = fs->open_directory(tmp.path()).value();
    fs->refused = {FileSystemOperation::create_directories, FileSystemOperation::lookup_mode,
                   FileSystemOperation::directory_names};
    const IoError busy = IoError::bare(IoErrorKind::ResourceBusy);

    EXPECT_EQ(fs->create_directories(tmp / "made"), std::unexpected(busy));
    EXPECT_FALSE(std::filesystem::exists(tmp / "made"));

    EXPECT_EQ(fs->lookup_mode(dir), std::unexpected(FsFactError::io("lookup_mode", busy)));

    auto names = fs->directory_names(dir);
    const auto first = names.next();
    ASSERT_TRUE(first.has_value());
    // A listing has no result of its own to carry the refusal, so the error arrives as its first
    // item and the sequence then ends.
    EXPECT_EQ(*first, std::unexpected(busy));
    EXPECT_FALSE(names.next().has_value());
}

}  // namespace
}  // namespace qov_test
