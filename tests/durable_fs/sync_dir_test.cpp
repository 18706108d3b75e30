/*
 * Checks that flushing a directory works directly and through a symbolic link, and that a missing
 * path and a regular file give distinct errors.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "durable_fs/sync_dir.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using qov_core::durable_fs::sync_dir;
using qov_core::filesystem::IoErrorKind;

TEST(SyncDir, FlushesADirectoryAlsoThroughALink) {
    qov_test::TempDir tmp;
    std::filesystem::create_directory(tmp / "d");
    std::filesystem::create_directory_symlink(tmp / "d", tmp / "link");
    EXPECT_TRUE(sync_dir(tmp.path()));
    EXPECT_TRUE(sync_dir(tmp / "link"));
}

TEST(SyncDir, ReportsWhatCannotBeOpenedAsADirectory) {
    qov_test::TempDir tmp;
    const auto missing = sync_dir(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // The file exists, so opening it fails for its type and not its absence; callers can tell the
    // two cases apart by kind.
    qov_test::write_file(tmp / "file", "x");
    const auto file = sync_dir(tmp / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, IoErrorKind::NotADirectory);
}

}  // namespace
