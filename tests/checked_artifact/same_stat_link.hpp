#pragma once

// A regular file turned into a symbolic link whose size and modification time are the file's, so
// that nothing but a lookup of the path's kind tells the two apart.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qov_checked_test {

inline void replace_with_same_stat_link(const std::filesystem::path& file) {
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    std::filesystem::remove(file);
    std::filesystem::create_symlink(std::string(static_cast<std::size_t>(before.st_size), 'x'), file);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
}

}  // namespace qov_checked_test
