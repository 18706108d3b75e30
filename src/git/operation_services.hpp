#pragma once

// The shared handles one operation works with: the filesystem and the Git backend. They sit with
// the Git interface because the backend builds them (`Git2Repository::operation_services`) and
// the workspace runtime lease, below the operation layer, keeps a copy; the namespace names what
// they are to the operation, not where they live.

#include <memory>
#include <string_view>

#include "filesystem/file_system.hpp"

namespace qov_core::git {
class GitRepository;
}

namespace qov_core::operation_context {

// Where a test stops the process right after an effect that does not go through the FileSystem
// (a commit, a ref or index write, a checkout, a native stash), to prove that every state such
// an effect leaves behind can be recovered from. Production has none.
class CrashPoints {
public:
    virtual ~CrashPoints() = default;
    // The effect `label` (a fixed text naming it) has just been done.
    virtual void reached(std::string_view label) const = 0;
};

struct OperationServices {
    std::shared_ptr<const filesystem::FileSystem> fs;
    std::shared_ptr<const git::GitRepository> git;
    std::shared_ptr<const CrashPoints> crash_points = {};

    // Marks that the effect `label` was just done: nothing unless a test installed crash points.
    void effect_done(std::string_view label) const {
        if (crash_points) crash_points->reached(label);
    }
};

}  // namespace qov_core::operation_context
