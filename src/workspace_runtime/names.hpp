#pragma once

#include <string_view>

namespace qov_core::checked_artifact::bootstrap::runtime::names {

// The guard that serialises taking a lease, directly in the root repository's Git directory:
// it exists before `.qov` does and is not part of the working tree.
inline constexpr std::string_view bootstrap_guard = "qov-runtime-bootstrap-v1.lock";
// The runtime directory directly in the workspace root, its locks directory, and the file whose
// lock is the lease.
inline constexpr std::string_view runtime_directory = ".qov";
inline constexpr std::string_view locks_directory = "locks";
inline constexpr std::string_view mutator_lock = "workspace-mutator.lock";

// Subjects of the lease's own steps.
inline constexpr std::string_view guard_subject = "runtime bootstrap guard";
inline constexpr std::string_view runtime_directory_subject = "workspace runtime directory";
inline constexpr std::string_view locks_directory_subject = "workspace locks directory";
inline constexpr std::string_view mutator_subject = "workspace mutator lease";

}  // namespace qov_core::checked_artifact::bootstrap::runtime::names
