#pragma once

#include <filesystem>
#include <string_view>

namespace qov_test {

// A fresh directory that is removed with everything below it when the object goes away.
class TempDir {
public:
    // A new directory under `base` (the system's temporary directory by default).
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Where tests that run a command hundreds of times put their runs: the machine's memory file
// system when it has one (a killed process leaves there what it leaves on a disk, and no run
// waits for a disk flush), else the system's temporary directory.
std::filesystem::path memory_temp_base();

}  // namespace qov_test
