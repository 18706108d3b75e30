/*
 * Creates uniquely named directories that their owner object deletes, and picks a memory-backed
 * base when /dev/shm is a directory.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace qov_test {

TempDir::TempDir(const std::filesystem::path& base) {
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real path.
    std::string pattern = (base / "qov-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory in " + base.string());
    }
    path_ = pattern;
}

std::filesystem::path memory_temp_base() {
    std::error_code error;
    return std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                            : std::filesystem::temp_directory_path();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports file system errors without throwing from the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace qov_test
