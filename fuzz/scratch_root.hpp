#pragma once

// A directory of this process for the readers that take a workspace root rather than text: the
// input is written where the reader looks for it. It sits in memory (/dev/shm) where there is
// one, so that a run's millions of writes and flushes cost no disk, and it is removed at exit.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace qov_fuzz {

// Made on first use. The path is never destroyed, so that the removal at exit, which runs after
// the static destructors of everything constructed later, still has it.
inline const std::filesystem::path& scratch_root() {
    static const std::filesystem::path* const root = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "qov-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        auto* made = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_root(), ignored);
        });
        return made;
    }();
    return *root;
}

// Replaces the file at `relative` below the scratch root with exactly `bytes`.
inline void put_scratch_file(std::string_view relative, std::string_view bytes) {
    const std::filesystem::path path = scratch_root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace qov_fuzz
