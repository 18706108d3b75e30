#pragma once

// Stage: adds changes to the indexes of the workspace root and of member repositories in one
// call, each pathspec going to the repository that owns it, or everything with the all flag.
// Only indexes change; no workspace record is written. Before the root's index is touched its
// managed exclude block is refreshed, so member repositories never enter it. Targets are staged
// one after another in target order; a failure leaves earlier targets staged.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "operation/operation.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_ops/stage_routing.hpp"

namespace qov_core::workspace_ops::handle_stage {

using stage_routing::StageTarget;

// The targets an explicit selection allows.
struct SelectionScope {
    std::string label;                   // the selected keys in selection order, joined with ", "
    std::set<std::string> member_paths;  // the paths of the selected members
    bool root = false;                   // whether the root was selected

    static Result<SelectionScope> resolve(const artifact::ManifestArtifact& manifest,
                                          const std::optional<protocol::messages::Selection>& selection);

    // Keeps the targets the scope allows. A target outside it is dropped when it was only implied
    // (by the all flag or a covering root pathspec) and refuses the whole call when a pathspec
    // was routed to it directly.
    Result<std::vector<StageTarget>> constrain(std::vector<StageTarget> targets) const;
};

Result<protocol::messages::StageResponse> handle_stage(const operation::Operation& operation,
                                                        protocol::messages::StageRequest request);

}  // namespace qov_core::workspace_ops::handle_stage
