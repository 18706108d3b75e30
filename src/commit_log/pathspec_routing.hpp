#pragma once

// The pathspecs of a log request are written relative to the caller's directory and may carry
// Git's pathspec magic; a history walk runs inside one repository. Routing sends each pathspec to
// the repository owning the path it names, rewritten relative to that repository with its magic
// kept, and drops from the log every target that got none. A pathspec owned by the root that
// names a directory holding members also gives each of those members the whole of itself (".");
// a root-owned exclusion is added, as given, to every member that got a pathspec. Lexical only:
// nothing is opened.
//
// This module sits above the diff: the log request also parses its operands with the diff's
// operand grammar.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "model/result.hpp"
#include "operation/commit_log/history.hpp"
#include "workspace_ops/pathspec_routing.hpp"

namespace qov_core::commit_log::request {

using operation::commit_log::CommitLogDegradation;
using operation::commit_log::CommitLogTarget;

// One selected target of a log request before its repository is opened.
struct TargetPlan {
    CommitLogTarget target;
    std::filesystem::path repository_dir;   // the workspace root for "@root"
    std::vector<std::string> pathspecs;     // routed, sorted, without duplicates
    std::optional<CommitLogDegradation> degradation;  // set by operand checks before routing
};

using workspace_ops::pathspec_routing::PathspecMagic;
using workspace_ops::pathspec_routing::split_pathspec_magic;

// The kept plans in their order, or the refusal of the first pathspec that cannot be routed
// (`PathEscape` for one outside the workspace). Without pathspecs the plans come back as given.
// `root` and `invocation_dir` are normalised (`normalize_routing_bases`).
Result<std::vector<TargetPlan>> route_pathspecs(const std::filesystem::path& root,
                                                std::span<const artifact::ManifestMember> members,
                                                const std::filesystem::path& invocation_dir,
                                                const std::vector<std::string>& pathspecs,
                                                std::vector<TargetPlan> plans);

}  // namespace qov_core::commit_log::request
