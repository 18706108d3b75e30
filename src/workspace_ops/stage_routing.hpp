#pragma once

// Groups the pathspecs of one stage request into one staging target per repository.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "model/result.hpp"

namespace qov_core::workspace_ops::stage_routing {

struct StageTarget {
    std::optional<std::string> owner;     // member path; absent for the workspace root
    std::vector<std::string> pathspecs;   // without repeats, in ascending byte order
    bool explicit_ = false;               // some pathspec was routed here directly

    friend bool operator==(const StageTarget&, const StageTarget&) = default;
};

struct StageGroup {
    std::set<std::string> pathspecs;
    bool explicit_ = false;
};

// Keyed by owner: the absent root sorts first, then member paths in ascending byte order.
using StageGrouping = std::map<std::optional<std::string>, StageGroup>;

void add(StageGrouping& grouping, const std::optional<std::string>& owner, std::string pathspec, bool explicit_);

std::vector<StageTarget> into_targets(StageGrouping grouping);

// With `all` every repository stages "."; else each pathspec goes to its owner, and a
// pathspec of the root also stages every listed member that lives inside it.
Result<std::vector<StageTarget>> resolve_stage_targets(const std::filesystem::path& root,
                                                       std::span<const std::string> member_paths,
                                                       const std::filesystem::path& caller_dir,
                                                       std::span<const std::string> pathspecs, bool all);

}  // namespace qov_core::workspace_ops::stage_routing
