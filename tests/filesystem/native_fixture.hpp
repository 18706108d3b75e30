#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "support/temp_dir.hpp"

namespace qov_fs_test {

using namespace qov_core::filesystem;
using qov_core::filesystem::native::NativeFileSystem;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A native filesystem over a fresh temporary directory, with plain helpers that use the host's
// own calls so that what is checked does not depend on the code under test.
class NativeFsTest : public ::testing::Test {
protected:
    explicit NativeFsTest(const std::filesystem::path& base = std::filesystem::temp_directory_path()) : tmp_(base) {}

    std::shared_ptr<const NativeFileSystem> fs_ = NativeFileSystem::shared();
    qov_test::TempDir tmp_;

    std::filesystem::path at(std::string_view relative) const { return tmp_ / relative; }
    FsDirectory root() const { return fs_->open_directory(tmp_.path()).value(); }

    void write_text(std::string_view relative, std::string_view text) const;
    std::string read_text(std::string_view relative) const;
    void make_dir(std::string_view relative) const { std::filesystem::create_directories(at(relative)); }
    void make_symlink(std::string_view target, std::string_view relative) const {
        std::filesystem::create_symlink(target, at(relative));
    }
    void make_fifo(std::string_view relative) const;
    bool exists(std::string_view relative) const {
        return std::filesystem::exists(std::filesystem::symlink_status(at(relative)));
    }
};

}  // namespace qov_fs_test
