#include "workspace_ops/run_operation.hpp"

#include "filesystem/native/native_file_system.hpp"

namespace qov_core::workspace_ops::run_operation {

namespace gen = protocol::generated;

Grounds Grounds::native(bool with_backend) {
    Grounds grounds;
    grounds.fs = filesystem::native::NativeFileSystem::shared();
    if (with_backend) grounds.git = git::Git2Repository::make();
    return grounds;
}

Grounds Grounds::over(std::shared_ptr<const filesystem::FileSystem> fs,
                      std::shared_ptr<const operation_context::CrashPoints> crash_points) {
    Grounds grounds;
    grounds.git = git::Git2Repository::make_over(fs, crash_points);
    grounds.fs = std::move(fs);
    grounds.crash_points = std::move(crash_points);
    return grounds;
}

bool talks_to_remotes(gen::ActionKind action) {
    switch (action) {
        case gen::ActionKind::InitFromSources:
        case gen::ActionKind::Materialize:
        case gen::ActionKind::Tag:
        case gen::ActionKind::PullHead:
        case gen::ActionKind::PullSnapshot:
        case gen::ActionKind::Push:
        case gen::ActionKind::CloneWorkspace:
        case gen::ActionKind::CloneRepoMember: return true;
        default: return false;
    }
}

}  // namespace qov_core::workspace_ops::run_operation
