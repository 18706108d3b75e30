/*
 * Reads each target repository's local tags and splits the plan's targets into those holding all
 * requested tags and those lacking some. The same pass collects a found flag per requested tag,
 * across all targets, so the final check runs only once the pass is over: a tag absent from one
 * target may turn up in a later one. A repository whose tags cannot be read ends the narrowing
 * with an error, not an exclusion.
 */
#include "diff/tagged.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/backend.hpp"

namespace qov_core::diff::tagged {

std::string quote_names(std::span<const std::string> names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += fmt::format("'{}'", name);
    }
    return out;
}

Result<std::vector<std::string>> missing_exact_local_tags(const std::filesystem::path& repo,
                                                          std::span<const std::string> tags) {
    const auto local = QOV_TRY(git::Git2Repository::make().tag_list(repo));
    std::vector<std::string> missing;
    for (const auto& tag : tags) {
        // Names must match whole and in case: with local tags v1 and v1.0, a request for v1.0 and
        // V1 reports only V1.
        if (std::ranges::find(local, tag) == local.end()) missing.push_back(tag);
    }
    return missing;
}

Result<void> validate_exact_tag_narrowing(std::span<const std::string> tags, const std::vector<bool>& found,
                                          std::size_t kept_targets, std::string_view label) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i >= found.size() || !found[i]) {
            return fail(ErrorCode::TagNotFound,
                        fmt::format("local tag '{}' was not found in any selected {} target", tags[i], label));
        }
    }
    // Reached when each tag exists somewhere but no target has them all: with a in one repository
    // and b in another, both flags are set and kept_targets is 0.
    if (kept_targets == 0) {
        return fail(ErrorCode::TagNotFound, fmt::format("no selected {} target contains all requested local tags {}",
                                                        label, quote_names(tags)));
    }
    return {};
}

Result<plan::DiffPlan> narrow_plan_to_exact_tags(const std::filesystem::path& workspace_root, plan::DiffPlan plan,
                                                 std::span<const std::string> tags) {
    std::vector<bool> found(tags.size(), false);
    std::vector<plan::PlannedTarget> kept;
    // The exchange empties plan.targets and hands the old list to the loop, so targets can be
    // moved out one by one.
    for (auto& target : std::exchange(plan.targets, {})) {
        const auto& member = target.scope.member;
        const std::string id = member ? member->member_id : std::string(qov_core::model::root_member_id);
        const std::string path = member ? member->path : std::string(qov_core::model::root_member_path);
        auto missing = missing_exact_local_tags(member ? workspace_root / member->path : workspace_root, tags);
        if (!missing) return fail(std::move(missing).error().with_member(id, path));
        // Flags are raised before the target's own fate is decided, so an excluded target still
        // proves that a tag exists.
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (std::ranges::find(*missing, tags[i]) == missing->end()) found[i] = true;
        }
        if (missing->empty()) {
            kept.push_back(std::move(target));
            continue;
        }
        plan.excluded.push_back(plan::ExcludedTarget{
            target.scope, std::nullopt,
            fmt::format("{} does not contain local {} {}", qov_core::model::member_label(id, path),
                        missing->size() == 1 ? "tag" : "tags", quote_names(*missing)),
            plan::ExclusionKind::MissingLocalTags});
    }
    QOV_TRY(validate_exact_tag_narrowing(tags, found, kept.size(), "diff"));
    plan.targets = std::move(kept);
    return plan;
}

}  // namespace qov_core::diff::tagged
