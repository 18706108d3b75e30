#include "workspace_ops/stage_routing.hpp"

#include "workspace/normalize_path.hpp"
#include "workspace_ops/pathspec_routing.hpp"

namespace qov_core::workspace_ops::stage_routing {

namespace routing = pathspec_routing;
using normalize_path::lexical_normalize;

void add(StageGrouping& grouping, const std::optional<std::string>& owner, std::string pathspec, bool explicit_) {
    auto& group = grouping[owner];
    group.pathspecs.insert(std::move(pathspec));
    group.explicit_ = group.explicit_ || explicit_;
}

std::vector<StageTarget> into_targets(StageGrouping grouping) {
    std::vector<StageTarget> targets;
    targets.reserve(grouping.size());
    for (auto& [owner, group] : grouping) {
        targets.push_back(StageTarget{owner, {group.pathspecs.begin(), group.pathspecs.end()}, group.explicit_});
    }
    return targets;
}

Result<std::vector<StageTarget>> resolve_stage_targets(const std::filesystem::path& root,
                                                       std::span<const std::string> member_paths,
                                                       const std::filesystem::path& caller_dir,
                                                       std::span<const std::string> pathspecs, bool all) {
    const auto normal_root = lexical_normalize(root);
    const auto normal_caller = lexical_normalize(caller_dir);
    StageGrouping grouping;
    if (all) {
        add(grouping, std::nullopt, ".", false);
        for (const auto& member_path : member_paths) add(grouping, member_path, ".", false);
        return into_targets(std::move(grouping));
    }
    if (pathspecs.empty()) return fail(ErrorCode::InvalidRequest, "nothing specified to stage; pass pathspecs or -A");
    for (const auto& pathspec : pathspecs) {
        // Git's top magic names a path from the top of the caller's repository: it is looked for
        // there, so that one climbing out of the workspace is refused as a plain one is, and the
        // staging library, which reads no magic, gets the path itself. Other magic is kept.
        const auto magic = routing::split_pathspec_magic(pathspec);
        const auto base = magic.top ? routing::top_of_invocation(normal_root, member_paths, normal_caller)
                                    : normal_caller;
        auto routed = QOV_TRY(routing::route_pathspec(normal_root, member_paths, base, magic.pattern));
        const bool only_top = magic.top && !magic.exclude &&
                              (magic.prefix == ":/" || magic.prefix == ":(top)" || magic.prefix == ":(/)");
        std::string text = (only_top ? std::string() : magic.prefix) + routed.pathspec;
        if (routed.owner) {
            add(grouping, routed.owner, std::move(text), true);
            continue;
        }
        add(grouping, std::nullopt, std::move(text), true);
        if (magic.exclude) continue;
        // A directory of the root also holds the members that live inside it.
        const auto location = QOV_TRY(routing::root_relative_location(normal_root, base, magic.pattern));
        for (const auto& member_path : member_paths) {
            if (routing::starts_with_components(std::filesystem::path(member_path), location)) {
                add(grouping, member_path, ".", false);
            }
        }
    }
    return into_targets(std::move(grouping));
}

}  // namespace qov_core::workspace_ops::stage_routing
