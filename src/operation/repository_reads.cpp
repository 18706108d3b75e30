#include "operation/repository_reads.hpp"

#include <typeinfo>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"

namespace qov_core::operation {

bool reads_side_by_side(const git::GitRepository& git, const filesystem::FileSystem& fs) {
    return typeid(git) == typeid(git::Git2Repository) && filesystem::native::is_native(fs);
}

}  // namespace qov_core::operation
