/*
 * Decides whether cloning is worth trying and words the result when a cloning call fails. probe
 * compares the devices of the two paths, and outcome_by_table turns an error number into a
 * rejection or a failure by the host's table.
 */
#include "refcopy_native.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "refcopy_system.hpp"

namespace qov_refcopy::native {

namespace {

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
        // With /mnt/new/x not yet created, x and new fail to stat and /mnt supplies the device. An
        // emptied relative path is tried once as ".", and a root, being its own parent, ends the
        // climb.
        if (const auto device = device_of(at.empty() ? std::filesystem::path(".") : at)) {
            return *device != *source_device;
        }
        if (at.empty()) return false;
        std::filesystem::path parent = at.parent_path();
        if (parent == at) return false;
        at = std::move(parent);
    }
}

CloneOutcome outcome_by_table(std::string_view operation, std::span<const FailureRow> table, int error) {
    const std::string error_text = system::os_error_text(error);
    for (const FailureRow& row : table) {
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
    // An unlisted number is a failure, not a rejection, so an unexpected error is reported instead
    // of quietly leading to an ordinary copy.
    return CloneOutcome{CloneOutcome::Kind::Failed, fmt::format("{} failed: {}", operation, error_text),
                        CopyErrorCategory::Io};
}

const Attempt& system_attempt() {
    static const Attempt attempt;
    return attempt;
}

}  // namespace qov_refcopy::native
