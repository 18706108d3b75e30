#pragma once

// A freshly made filesystem to run a test body on: a forked child takes its own mount namespace
// (with "/" made recursively private, so nothing it mounts is seen outside), mounts a new loop
// ext4 or btrfs image, tmpfs or overlay under the work directory, and runs the body there. The
// mounts die with the namespace, also when the body is killed. Needs root, /dev/loop-control and
// mkfs.ext4 (or mkfs.btrfs, from btrfs-progs) for the loop image (a sparse file of `image_size`
// bytes); without them, or when a mount fails, the run is skipped with the reason.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qov_test {

enum class ScratchMountKind { LoopExt4, LoopBtrfs, Tmpfs, Overlay };

struct ScratchMountRun {
    std::optional<std::string> skipped;  // why the mount could not be made
    std::vector<std::string> lines;      // what the body reported, as run_in_child gives it
};

inline constexpr std::uint64_t default_image_size = 64u << 20;

// `work` must be an existing directory on a disk (the image, the overlay's upper and work
// directories and the mount point are made in it). The body runs in the child, so it must not use
// gtest assertions: it reports what it observed and the parent asserts.
ScratchMountRun run_on_scratch_mount(ScratchMountKind kind, const std::filesystem::path& work,
                                     const std::function<std::vector<std::string>(const std::filesystem::path&)>& body,
                                     std::uint64_t image_size = default_image_size);

// Binds `from` at `to` (an existing directory), inside a body's own namespace: a second mount of
// one filesystem.
std::optional<std::string> bind_mount(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qov_test
