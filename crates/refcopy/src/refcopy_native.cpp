#include "refcopy_native.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "refcopy_system.hpp"

namespace qov_refcopy::native {

namespace {

constexpr std::string_view operation = "FICLONE";

struct FailureRow {
    int error;
    CloneOutcome::Kind kind;
    std::string_view reason;  // Rejected
    CopyErrorCategory category;  // Failed
};

// Every error number with an outcome of its own; any other is a failed clone with category Io.
constexpr FailureRow failure_table[] = {
    {EXDEV, CloneOutcome::Kind::Rejected, "source and destination are on different filesystems (EXDEV)", {}},
    {EOPNOTSUPP, CloneOutcome::Kind::Rejected, "the filesystem does not support FICLONE (EOPNOTSUPP)", {}},
    {EINVAL, CloneOutcome::Kind::Rejected, "the filesystem cannot clone this file (EINVAL)", {}},
    {ENOTTY, CloneOutcome::Kind::Rejected, "the file does not support FICLONE (ENOTTY)", {}},
    {ENOSYS, CloneOutcome::Kind::Rejected, "the kernel does not support FICLONE (ENOSYS)", {}},
    {EPERM, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EACCES, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOENT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EEXIST, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOTDIR, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {ENOSPC, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EROFS, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {EDQUOT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
};

std::optional<dev_t> device_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

}  // namespace

bool probe(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const auto source_device = device_of(source);
    if (!source_device) return false;
    std::filesystem::path at = destination;
    for (;;) {
        if (const auto device = device_of(at.empty() ? std::filesystem::path(".") : at)) {
            return *device != *source_device;
        }
        if (at.empty()) return false;
        std::filesystem::path parent = at.parent_path();
        if (parent == at) return false;
        at = std::move(parent);
    }
}

CloneOutcome outcome_of_failure(int error) {
    const std::string error_text = system::os_error_text(error);
    for (const FailureRow& row : failure_table) {
        if (row.error != error) continue;
        if (row.kind == CloneOutcome::Kind::Rejected) {
            return CloneOutcome{
                CloneOutcome::Kind::Rejected,
                fmt::format("{}, cannot clone this source/destination pair: {}: {}", operation, row.reason, error_text),
                CopyErrorCategory::Io};
        }
        return CloneOutcome{CloneOutcome::Kind::Failed, fmt::format("{} failed: {}", operation, error_text),
                            row.category};
    }
    return CloneOutcome{CloneOutcome::Kind::Failed, fmt::format("{} failed: {}", operation, error_text),
                        CopyErrorCategory::Io};
}

CloneOutcome Attempt::clone_regular_file(int source, int temporary, const std::function<std::string()>& place) const {
    const int result = system::through_seam("clone_file", place, [&] { return clone_call(temporary, source); });
    if (result == 0) return CloneOutcome{CloneOutcome::Kind::Cloned, {}, CopyErrorCategory::Io};
    return outcome_of_failure(errno);
}

int Attempt::clone_call(int temporary, int source) const { return ::ioctl(temporary, FICLONE, source); }

const Attempt& system_attempt() {
    static const Attempt attempt;
    return attempt;
}

}  // namespace qov_refcopy::native
