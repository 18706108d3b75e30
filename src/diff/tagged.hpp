#pragma once

// Narrows a diff plan to the repositories that carry every requested tag as a local tag, so that
// a tagged comparison never falls back to a like-named branch or to another repository's tag.
// The two checking steps are shared with the commit log, which passes its own label.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diff/plan.hpp"
#include "model/result.hpp"

namespace qov_core::diff::tagged {

// Each name in single quotes, joined by ", ".
std::string quote_names(std::span<const std::string> names);

// The requested names (in request order, repeats kept) that are not local tags of the
// repository. Each call reads the tag list afresh.
Result<std::vector<std::string>> missing_exact_local_tags(const std::filesystem::path& repo,
                                                          std::span<const std::string> tags);

// TagNotFound when a requested tag was found nowhere (the first such tag is named), else when
// no target kept every tag. `label` names the command: "diff" or "log".
Result<void> validate_exact_tag_narrowing(std::span<const std::string> tags, const std::vector<bool>& found,
                                          std::size_t kept_targets, std::string_view label);

// Keeps the targets holding every tag; each other target becomes an exclusion of kind 3,
// appended after the plan's own exclusions.
Result<plan::DiffPlan> narrow_plan_to_exact_tags(const std::filesystem::path& workspace_root, plan::DiffPlan plan,
                                                 std::span<const std::string> tags);

}  // namespace qov_core::diff::tagged
