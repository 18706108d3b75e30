#pragma once

// Makes an artifact's parent directory exist below a root as a chain of plain directories, one
// component at a time. Each created entry is flushed in its parent before the walk goes on, and
// every component walked through is re-proved (opened without following links, then matched with
// the name it was opened by), so a crash leaves at most a prefix of the chain and a second call
// continues from there. Nothing found in the way is ever removed or replaced: a link, a file or a
// component swapped while it was opened is a refusal. No handle is kept after the call.

#include <filesystem>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::parent {

// Refusals carry `code` and read "checked {label}: {detail}"; an operating-system failure's
// detail is the failed step's words, ": " and the error. An empty `relative` creates nothing.
Result<void> prepare_parent_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               std::string_view relative, ErrorCode code, std::string_view label);

}  // namespace qov_core::checked_artifact::parent
