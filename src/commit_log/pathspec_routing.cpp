/*
 * Narrows the targets of a log request to those its pathspecs address and gives each its own
 * pathspec list. A first pass over the pathspecs fills one list for the root and one per member
 * path. Root exclusions are then spread over the member lists, and a last pass over the plans
 * hands out the lists and drops targets without one. The plans keep their relative order.
 */
#include "commit_log/pathspec_routing.hpp"

#include <algorithm>
#include <map>

#include "workspace/normalize_path.hpp"
#include "workspace_ops/pathspec_routing.hpp"

namespace qov_core::commit_log::request {

namespace routing = workspace_ops::pathspec_routing;
using std::filesystem::path;

namespace {

// Sorting comes first because std::unique removes only neighbouring duplicates.
void sort_unique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

Result<std::vector<TargetPlan>> route_pathspecs(const path& root, std::span<const artifact::ManifestMember> members,
                                                const path& invocation_dir, const std::vector<std::string>& pathspecs,
                                                std::vector<TargetPlan> plans) {
    if (pathspecs.empty()) return plans;
    std::vector<std::string> member_paths;
    for (const artifact::ManifestMember& m : members) {
        // An inactive member is not offered as an owner to the routing, nor does it get "." below.
        if (m.active) member_paths.push_back(m.path);
    }

    std::map<std::string, std::vector<std::string>> member_lists;
    std::vector<std::string> root_list;
    std::vector<std::string> root_exclusions;
    bool root_addressed = false;
    for (const std::string& text : pathspecs) {
        const PathspecMagic magic = split_pathspec_magic(text);
        // With top magic the pattern is resolved from the directory that top_of_invocation picks,
        // not from the caller's own.
        const path base = magic.top ? routing::top_of_invocation(root, member_paths, invocation_dir) : invocation_dir;
        const auto routed = QOV_TRY(routing::route_pathspec(root, member_paths, base, magic.pattern));
        const std::string routed_text = magic.prefix + routed.pathspec;
        if (routed.owner) {
            member_lists[*routed.owner].push_back(routed_text);
            continue;
        }
        root_addressed = true;
        root_list.push_back(routed_text);
        if (magic.exclude) {
            root_exclusions.push_back(text);
            continue;
        }
        // Already known to lie below the root: the routing above accepted it.
        const path named = QOV_TRY(routing::root_relative_location(root, base, magic.pattern));
        for (const std::string& member : member_paths) {
            // With members "libs/a" and "tools", a root pathspec naming "libs" adds "." to
            // "libs/a" only; one naming the root itself has an empty location and adds "." to
            // both.
            if (named.empty() || routing::starts_with_components(path(member), named)) {
                member_lists[member].push_back(".");
            }
        }
    }
    // Only lists that already exist are extended, so a root exclusion alone selects no member.
    for (auto& [member, list] : member_lists) list.insert(list.end(), root_exclusions.begin(), root_exclusions.end());

    std::vector<TargetPlan> kept;
    for (TargetPlan& plan : plans) {
        // A degraded plan stays whatever the pathspecs say, so its failure still reaches the log.
        if (plan.degradation) {
            kept.push_back(std::move(plan));
            continue;
        }
        if (plan.target.id == operation::commit_log::root_target_id) {
            if (!root_addressed) continue;
            plan.pathspecs = root_list;
        } else {
            const auto found = member_lists.find(plan.target.path);
            if (found == member_lists.end()) continue;
            plan.pathspecs = found->second;
        }
        sort_unique(plan.pathspecs);
        kept.push_back(std::move(plan));
    }
    return kept;
}

}  // namespace qov_core::commit_log::request
