#include "hooked_file_system.hpp"

namespace qov_lease_test {

IoResult<FsFile> HookedFileSystem::open_lock_file_at(const FsDirectory& dir, std::string_view name) const {
    auto file = ForwardingFileSystem::open_lock_file_at(dir, name);
    if (file && after_lock_file_open) after_lock_file_open(dir, name);
    return file;
}

IoResult<FsFile> HookedFileSystem::create_file_at(const FsDirectory& dir, std::string_view name) const {
    if (before_create) {
        if (auto replaced = before_create(dir, name)) return adopt(std::move(*replaced));
    }
    return ForwardingFileSystem::create_file_at(dir, name);
}

IoResult<std::optional<FsLockGuard>> HookedFileSystem::try_lock_file(const FsFile& file) const {
    if (lock_answer) {
        if (auto answer = lock_answer(file)) return std::move(*answer);
    }
    auto guard = ForwardingFileSystem::try_lock_file(file);
    if (guard && guard->has_value() && after_lock) after_lock(file);
    return guard;
}

}  // namespace qov_lease_test
