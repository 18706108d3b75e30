#pragma once

// The stash operations, each called once the stash entry's preamble has run (push, apply, pop
// and drop under the mutation guard and the configuration gate, list without them).
//
// The bundle file tells what happened: push writes it before the first native save and again
// before and after each, so after an interruption it shows the last step reached (a member left
// "saving" may or may not have its native stash). Restores write it after each failure and at
// the end, and remove it once every member is finished.

#include <filesystem>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::workspace_ops::handle_stash::commands {

namespace msg = protocol::messages;

// The bundle is written and removed through `fs`, the file system of the backend `git` came from.
Result<msg::StashResponse> handle_stash_push(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                             const std::filesystem::path& root,
                                             const artifact::ManifestArtifact& manifest,
                                             const msg::StashRequest& request,
                                             const operation::OperationContext& context);

// Completes the record of every member whose save a push cut short ("saving"): saved and
// pending with its native stash when the repository holds one with the bundle's message, else
// back to unattempted, its changes never having left the checkout. So no saved work is hidden
// from the restores. Members no longer in the manifest, and repositories that cannot be read,
// are left as they are.
Result<void> settle_interrupted_saves(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest);

// Every bundle of the workspace against the native stash lists of the selected repositories;
// writes nothing.
Result<msg::StashResponse> handle_stash_list(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                             const std::filesystem::path& root,
                                             const artifact::ManifestArtifact& manifest,
                                             const artifact::LockArtifact& lock, const msg::StashRequest& request,
                                             const operation::OperationContext& context);

// Apply, pop or drop of one bundle: the named one, else the newest with a member the operation
// can act on.
Result<msg::StashResponse> handle_stash_restore(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                const std::filesystem::path& root,
                                                const artifact::ManifestArtifact& manifest,
                                                const artifact::LockArtifact& lock, const msg::StashRequest& request,
                                                const operation::OperationContext& context);

}  // namespace qov_core::workspace_ops::handle_stash::commands
