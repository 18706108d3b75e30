#pragma once

// The directory "qov.conf/markers" of the workspace root, which root preservation may have to
// bring back. It appears atomically and empty: an empty staging directory with a name derived
// from the preservation is created inside "qov.conf", flushed, and renamed to "markers" in the
// no-replace mode, so an existing "markers" (and every committed marker in it) is never moved
// or replaced. Every step acts through a handle on the "qov.conf" that was opened and proves
// before and after that the root's name "qov.conf" still refers to it: a swapped directory is
// reported, never followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "model/result.hpp"

namespace qov_core::git::preservation_root_parent {

inline constexpr std::string_view staging_prefix = ".qov-markers-";
inline constexpr std::string_view staging_suffix = ".stage";

// The state of a child directory: 0 absent, 1 empty, 2 holding only the expected name, 3
// anything else.
Result<std::uint8_t> directory_state(const filesystem::FileSystem& fs, const filesystem::FsDirectory& parent,
                                     std::string_view child, std::optional<std::string_view> expected);

// ".qov-markers-<sha256 of the preservation request's paths and commits and forms a and b>.stage".
std::string staging_name(const GitRootPreservationSpec& spec, std::uint8_t a, std::uint8_t b);

// A relative managed path as its parent path and leaf name; each component a plain name.
Result<std::pair<std::string, std::string>> split_relative(std::string_view path);

class PinnedConfig {
public:
    static Result<PinnedConfig> open(const filesystem::FileSystem& fs, const std::filesystem::path& root);

    Result<bool> is_current() const;

    // 0 "markers" and staging both absent; 1 "markers" without the marker's name; 2 "markers"
    // whose entry of that name is a regular file; 3 only an empty staging directory; 4 anything
    // else, a foreign staging entry, or a "qov.conf" that is no longer this one.
    Result<std::uint8_t> observe(std::string_view marker_path, std::string_view staging) const;

    // Flushes "qov.conf" so a published "markers" survives a crash.
    Result<void> barrier() const;

    // Publishes the (created or reused) empty staging directory as "markers".
    Result<void> publish(std::string_view staging) const;

private:
    PinnedConfig(filesystem::FsDirectory root, filesystem::FsDirectory config)
        : root_(std::move(root)), config_(std::move(config)) {}

    // Every call goes through the file system the handles were opened with.
    const filesystem::FileSystem& fs() const { return *root_.file_system(); }

    filesystem::FsDirectory root_;
    filesystem::FsDirectory config_;
};

// Opens a pinned "qov.conf", observes, and closes it.
Result<std::uint8_t> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             std::string_view marker_path, std::string_view staging);

}  // namespace qov_core::git::preservation_root_parent
