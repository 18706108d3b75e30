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
#include "operation/operation_context.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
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

// "-A" with a selection while a merge is open: the frozen participants the selection keeps, each
// staging ".", in the record's order. Every selector and exclusion must name a participant.
Result<std::vector<StageTarget>> selected_open_merge_targets(const merge::open_record::MergeStatusRecordView& view,
                                                             const protocol::messages::Selection& selection);

// Stage while a merge is open: pathspecs route by the manifest the merge was planned against;
// only the merge's conflicted participants may be staged, each by the paths its pathspecs cover,
// and the conflicts of other paths stay. The root's exclude block is left alone.
Result<protocol::messages::StageResponse> handle_open_merge_stage(
    const operation::Operation& operation, const std::filesystem::path& root,
    const merge::open_record::MergeStatusRecordView& view, const protocol::messages::StageRequest& request,
    const std::filesystem::path& caller, operation::OperationContext context);

}  // namespace qov_core::workspace_ops::handle_stage
