#pragma once

// Init from sources: a new workspace in one step from a list of Git sources. The root becomes a
// Git repository, every source is cloned into its own member directory (in parallel, grouped by
// Git host), and only when every clone succeeded are the manifest, the lock, the exclude block
// and the agent files written. When any clone fails, every member directory of the run is
// removed again and no workspace file exists; the root repository stays.
//
// Where a workspace already exists, nothing is changed: the answer is the plan of what the
// sources would become there.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "filesystem/file_system.hpp"
#include "operation/operation.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::workspace_ops::handle_init_from_sources {

namespace msg = protocol::messages;

// What one source becomes, in request order.
struct InitSourcePlan {
    std::string url;  // as resolved for the invocation
    workspace::MemberPath member_path;
    std::string member_id;
    std::string source_id;
    std::optional<std::string> remote;
    std::optional<std::string> branch;

    // The row of a plan that is only answered, never run.
    msg::MemberResponse planned_response() const;
};

// Plans every source against the manifest: no path may collide with an active member's or
// another source's, and no id may be one the manifest already has (active or not).
Result<std::vector<InitSourcePlan>> init_source_plans(const artifact::ManifestArtifact& manifest,
                                                      std::span<const msg::SourceUrl> sources);

// Only the plain head target: absent, or kind head with none of its texts.
Result<void> assert_init_target_is_head(const std::optional<msg::MaterializeTarget>& target);

// A fresh init clones each source as it is: no branch, the remote "origin", and a member
// directory that is absent or empty.
Result<void> preflight_init_execution_targets_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 std::span<const InitSourcePlan> plans);

Result<msg::InitFromSourcesResponse> handle_init_from_sources(const operation::Operation& operation,
                                                              msg::InitFromSourcesRequest request);

}  // namespace qov_core::workspace_ops::handle_init_from_sources
