/*
 * Tells whether another process holds the workspace mutator lock by looking for its file in the
 * kernel's lock table, without trying to take the lock. A missing lock file or an unreadable table
 * gives false, so false is no proof that the lock is free.
 */
#include "workspace_ops/merge/v1_lifecycle/status/lease_holder.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "workspace_runtime/names.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::status {

namespace {

namespace names = checked_artifact::bootstrap::runtime::names;

// Runs of blanks count as one separator. The returned views point into the text behind `line`,
// which must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t");
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return fields;
}

}  // namespace

bool lease_held_by_another_process(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const auto lock = fs.metadata(root / names::runtime_directory / names::locks_directory / names::mutator_lock);
    if (!lock) return false;
    const auto table = fs.read("/proc/locks");
    if (!table) return false;
    // "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has "->"
    // after its number and holds nothing.
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(lock->identity.device),
                                         minor(lock->identity.device), lock->identity.inode);
    const std::string_view text(reinterpret_cast<const char*>(table->data()), table->size());
    const auto self = static_cast<long>(::getpid());
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline ends at the text's size; `at` then passes that size and
        // the loop stops.
        const auto end = std::min(text.find('\n', at), text.size());
        const auto fields = fields_of(text.substr(at, end - at));
        at = end + 1;
        // A waiter's "->" shifts its fields by one, so `fields[1]` is not "FLOCK" and the line is
        // skipped.
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file) continue;
        long pid = 0;
        const auto [rest, error] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid);
        if (error == std::errc() && rest == fields[4].data() + fields[4].size() && pid != self) return true;
    }
    return false;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::status
