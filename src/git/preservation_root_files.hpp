#pragma once

// The exact single-file steps root preservation takes on the workspace root: whether a file
// holds exactly some bytes, which side of an exact change from one content to another a file
// is on, and that change itself. They belong to the checked-artifact layer, which sits above
// the Git backend, so the backend reaches them through this port: production plugs the
// checked-artifact form into every backend it builds for a request, and a backend without it
// refuses root preservation instead of guessing at the files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "model/result.hpp"

namespace qov_core::git {

class RootPreservationFiles {
public:
    // The content of a file; none when the file is to be absent.
    using Contents = std::optional<std::span<const std::uint8_t>>;

    virtual ~RootPreservationFiles() = default;

    // Whether the file `relative` below `base` is exactly `expected`: a plain file of these bytes
    // below plain directories, or absent for none. Anything else is no match; only failed
    // operating-system steps are errors.
    virtual Result<bool> matches(const filesystem::FileSystem& fs, const std::filesystem::path& base,
                                 std::string_view relative, Contents expected) const = 0;

    // Which side of the exact change of the root's file `relative` from `from` to `to` is visible.
    virtual Result<GitStepObservation> classify(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                std::string_view relative, Contents from, Contents to) const = 0;

    // Changes the root's file `relative` exactly from `from` to `to`; none as `to` removes it.
    virtual Result<void> replace(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 std::string_view relative, Contents from, Contents to) const = 0;
};

}  // namespace qov_core::git
