#pragma once

// How the local commands ask whether a workspace has an open merge, without reaching the merge
// store themselves: the command hands its ports this operation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "model/result.hpp"

namespace qov_core::local_clone::adapters {

// The id of a workspace's open merge, if any; an error when its merge records cannot be classified.
using MergeProbe = std::function<Result<std::optional<std::string>>(const std::filesystem::path&)>;

}  // namespace qov_core::local_clone::adapters
