#pragma once

// Preserving the workspace root's post-merge work one journaled step at a time. Four managed
// objects belong to the merge machinery and must stay out of the user's stash: the marker file,
// the lock "qov.conf/qov.lock.yml", the index entries of those two paths, and the marker parent
// "qov.conf/markers". A step moves one of them from one managed form to another, creates the
// preservation stash under the pre-image guard, or resets the root branch.
//
// A step is observed as exactly before (`Prior`), exactly after (`Completed`), published but not
// yet made durable (`Interrupted`, only the marker parent) or neither; it is executed only from
// exactly before and proven exactly after. So a step repeated after a crash changes nothing, and
// a repeated marker-parent step only runs its durability barrier. A step found in any other
// state is refused, never forced; a mutation whose after-check fails stays in place for the
// caller's recovery. Nothing is kept between calls.
//
// The repository is reached only through the `GitRepository` interface and the workspace's
// files through the filesystem and the checked file steps handed in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "git/preservation_root_files.hpp"
#include "git/preservation_root_parent.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"

namespace qov_core::git::preservation_root {

// The managed objects, numbered as a step names them.
enum class ManagedObject : std::uint8_t { Marker = 0, Lock = 1, Index = 2, Parent = 3 };

// What every call works with: the repository interface, the workspace's filesystem, the checked
// file steps and the root's path.
struct Root {
    const GitRepository& git;
    const filesystem::FileSystem& fs;
    const RootPreservationFiles& files;
    const std::filesystem::path& path;
};

// Proves that the root is exactly as the merge record handed it over and captures its pre-image
// normalised to the head clean form; its digest is the guard of the stash step.
Result<GitPreimageDigest> prepare_stash(const Root& root, const GitRootPreservationSpec& spec);

// The state of one step; a marker-parent observation uses `pinned` when given, else opens its own.
Result<GitStepObservation> observe_step(const Root& root, const GitRootPreservationSpec& spec,
                                        const GitRootPreservationStep& step, const std::optional<std::string>& guard,
                                        const preservation_root_parent::PinnedConfig* pinned = nullptr);

// Performs one step from exactly before and proves it exactly after.
Result<GitCheckedPreservationMutation> execute_step_checked(const Root& root, const GitRootPreservationSpec& spec,
                                                            const GitRootPreservationStep& step,
                                                            const std::optional<std::string>& guard);

}  // namespace qov_core::git::preservation_root
