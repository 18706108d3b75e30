/*
 * Allows parallel repository reads only when the backend's exact dynamic type is
 * git::Git2Repository, so even a class derived from it answers false.
 */
#include "operation/repository_reads.hpp"

#include <typeinfo>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"

namespace qov_core::operation {

bool reads_side_by_side(const git::GitRepository& git, const filesystem::FileSystem& fs) {
    return reads_side_by_side(git) && filesystem::native::is_native(fs);
}

bool reads_side_by_side(const git::GitRepository& git) { return typeid(git) == typeid(git::Git2Repository); }

}  // namespace qov_core::operation
