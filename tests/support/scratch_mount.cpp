/*
 * Forks a child that enters its own mount namespace, mounts the wanted filesystem and runs the
 * body on it. The setup steps hand back an optional text: a value is the reason for failing,
 * nullopt means success. The first reason stops the setup and travels to the parent as a prefixed
 * line in the child's report. The parent then tells a skip from a real run by that prefix alone.
 */
#include "support/scratch_mount.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/owned_fd.hpp"

namespace qov_test {

namespace {

// A body must not begin its first line with this text, or its report would be taken for a skip.
constexpr std::string_view skip_prefix = "skip: ";

// Reads errno when called, so it belongs directly after the failing call.
std::string os_text(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// run_quietly uses execv, which does not search PATH, so the full path is settled here.
std::optional<std::string> find_program(std::string_view name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = fmt::format("{}/{}", dir, name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Runs a program with its output discarded; the failure, or nothing.
std::optional<std::string> run_quietly(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return os_text("fork");
    // The child leaves through execv or _exit, so it never runs the exit handlers or flushes the
    // stdio buffers copied from its parent.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. The other pointers refer to
        // strings in argv, which outlives the call.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // This is the raw wait status, not the exit code: a failed execv exits with 127 and shows here
    // as 32512 (127 * 256).
    return fmt::format("{} failed with status {}", argv[0], status);
}

// Attaches the image to a free loop device that detaches itself once the last user is gone; the
// device path, and its descriptor in `held`, which must stay open until the device is mounted.
std::optional<std::string> attach_loop(const std::filesystem::path& image, std::string& device, int& held) {
    const OwnedFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0) return os_text("open /dev/loop-control");
    const OwnedFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (backing.get() < 0) return os_text("open image");
    // Another process may take the device between the two calls; try a few.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // This only names a free device and does not reserve it, hence the EBUSY case below.
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return os_text("LOOP_CTL_GET_FREE");
        device = fmt::format("/dev/loop{}", number);
        const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) return os_text(fmt::format("open {}", device));
        struct loop_config config{};
        // The kernel takes its own reference to the backing file, so `backing` may close on
        // return.
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            // Ownership of the descriptor passes to the caller here; the failure path closes it
            // instead.
            held = loop;
            return std::nullopt;
        }
        // close may change errno, which both the EBUSY test and the message still need.
        const int error = errno;
        ::close(loop);
        errno = error;
        // Only a device taken meanwhile is worth another try; any other error ends the loop at
        // once.
        if (errno != EBUSY) return os_text("LOOP_CONFIGURE");
    }
    return "no free loop device";
}

// Below this size mkfs.btrfs refuses a device unless its data and metadata share block groups.
constexpr std::uint64_t btrfs_separate_groups_minimum = 114'294'784;

// A new filesystem of `type` on a sparse image mounted through a loop device.
std::optional<std::string> mount_loop(std::string_view type, const std::filesystem::path& work,
                                      const std::filesystem::path& mount_point, std::uint64_t image_size) {
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    const std::string program = fmt::format("mkfs.{}", type);
    const auto mkfs = find_program(program);
    if (!mkfs) return fmt::format("no {}", program);
    const std::filesystem::path image = work / fmt::format("{}.img", type);
    {
        // O_EXCL refuses an existing image, so a work directory serves one loop mount of each
        // type. ftruncate then sets the length without writing data, and the block closes the
        // descriptor before mkfs runs.
        const OwnedFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) return os_text("create image");
        if (::ftruncate(fd.get(), static_cast<off_t>(image_size)) != 0) return os_text("size image");
    }
    // Both overwrite what the image holds when forced, which mkfs.ext4 spells -F and mkfs.btrfs -f.
    std::vector<std::string> argv{*mkfs, "-q", type == "btrfs" ? "-f" : "-F"};
    // The default image is 64 MiB, 67108864 bytes, which is below the limit, so a default btrfs
    // run gets --mixed.
    if (type == "btrfs" && image_size < btrfs_separate_groups_minimum) argv.push_back("--mixed");
    argv.push_back(image.string());
    if (auto failed = run_quietly(argv)) return failed;
    std::string device;
    int held = -1;
    if (auto failed = attach_loop(image, device, held)) return failed;
    // Closes the descriptor on every way out. After a successful mount the filesystem itself keeps
    // the device in use; after a failed one this close lets it detach.
    const OwnedFd loop(held);
    // A string_view need not end in a null character, and mount takes a C string.
    const std::string fstype(type);
    if (::mount(device.c_str(), mount_point.c_str(), fstype.c_str(), 0, nullptr) != 0) {
        return os_text(fmt::format("mount {}", type));
    }
    return std::nullopt;
}

std::optional<std::string> mount_overlay(const std::filesystem::path& work, const std::filesystem::path& mount_point) {
    // Overlayfs wants the upper and work directories on the same filesystem, which holds as both
    // are made under `work`. The lower layer starts empty.
    for (const char* dir : {"lower", "upper", "overlay-work"}) std::filesystem::create_directory(work / dir);
    const std::string options = fmt::format("lowerdir={},upperdir={},workdir={}", (work / "lower").string(),
                                            (work / "upper").string(), (work / "overlay-work").string());
    if (::mount("overlay", mount_point.c_str(), "overlay", 0, options.c_str()) != 0) return os_text("mount overlay");
    return std::nullopt;
}

std::optional<std::string> prepare(ScratchMountKind kind, const std::filesystem::path& work,
                                   const std::filesystem::path& mount_point, std::uint64_t image_size) {
    if (::geteuid() != 0) return "not root";
    // The order matters: changing the propagation of "/" before unshare would alter the caller's
    // namespace. The new namespace starts with copies of the caller's mounts, which may still be
    // shared with it, so they are made private before anything is mounted.
    if (::unshare(CLONE_NEWNS) != 0) return os_text("unshare mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_text("make / private");
    std::filesystem::create_directory(mount_point);
    switch (kind) {
        case ScratchMountKind::LoopExt4: return mount_loop("ext4", work, mount_point, image_size);
        case ScratchMountKind::LoopBtrfs: return mount_loop("btrfs", work, mount_point, image_size);
        case ScratchMountKind::Tmpfs:
            // `image_size` applies to the loop kinds only; tmpfs has this fixed limit.
            if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16m") != 0) return os_text("mount tmpfs");
            return std::nullopt;
        case ScratchMountKind::Overlay: return mount_overlay(work, mount_point);
    }
    // Reached only by a value outside the enumerators.
    return "unknown mount kind";
}

}  // namespace

ScratchMountRun run_on_scratch_mount(ScratchMountKind kind, const std::filesystem::path& work,
                                     const std::function<std::vector<std::string>(const std::filesystem::path&)>& body,
                                     std::uint64_t image_size) {
    std::vector<std::string> lines = run_in_child([&]() -> std::vector<std::string> {
        const std::filesystem::path mount_point = work / "mnt";
        if (auto skipped = prepare(kind, work, mount_point, image_size)) return {std::string(skip_prefix) + *skipped};
        return body(mount_point);
    });
    // An empty report is a run in which the body had nothing to say, not a skip, and front() needs
    // a line to read. For example, "skip: not root" gives the reason "not root" and no lines.
    if (!lines.empty() && lines.front().starts_with(skip_prefix)) {
        return ScratchMountRun{lines.front().substr(skip_prefix.size()), {}};
    }
    return ScratchMountRun{std::nullopt, std::move(lines)};
}

// For a bind mount the kernel ignores the filesystem type and data, so both are null. Without
// MS_REC, mounts lying below `from` are not carried along.
std::optional<std::string> bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return os_text("bind mount");
    return std::nullopt;
}

}  // namespace qov_test
