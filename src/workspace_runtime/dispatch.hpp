#pragma once

// What the merge front door needs before it hands a recovery command (continue, abort, status,
// gc) to the lifecycle engine: the workspace root the command works on, and the answer when no
// merge is open.

#include <filesystem>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

// The request's explicit root as given (not normalised); else the root of the nearest open merge
// at or above `start`, found before any manifest is read (an open merge may leave the root
// without one); else the root the manifest search finds.
Result<std::filesystem::path> resolve_recovery_root(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& start,
                                                    const protocol::messages::MergeRequest& request);

// OperationNotFound with `text`; when the request named a merge id, "{text}; merge '{id}' is not
// open. Use `qov merge --status {id}` to read it if it is archived".
qov_core::model::ModelError no_open_merge(const protocol::messages::MergeRequest& request, std::string_view text);

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
