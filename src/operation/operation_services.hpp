#pragma once

// The shared handles one operation works with: the file system, the Git backend and the crash
// points. The operation carries them to its handler; the workspace runtime lease keeps a copy.

#include <memory>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "git/crash_points.hpp"

namespace qov_core::git {
class GitRepository;
}

namespace qov_core::operation {

struct OperationServices {
    std::shared_ptr<const filesystem::FileSystem> fs;
    std::shared_ptr<const git::GitRepository> git;
    std::shared_ptr<const git::CrashPoints> crash_points = {};

    // The native file system and a backend of the process's defaults, with no crash points.
    static OperationServices native();
    // The given file system, a backend made over it and the crash points (a test's faults).
    static OperationServices over(std::shared_ptr<const filesystem::FileSystem> fs,
                                  std::shared_ptr<const git::CrashPoints> crash_points);

    // Marks that the effect `label` was just done: nothing unless a test installed crash points.
    void effect_done(std::string_view label) const {
        if (crash_points) crash_points->reached(label);
    }
};

}  // namespace qov_core::operation
