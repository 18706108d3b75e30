#pragma once

// The `diff` method: the request's operands become one comparison, planned over the workspace
// root and the selected members, each planned repository is diffed, and the answer lists the
// changed files with summaries. Patch and raw bytes go to a diff output log, filled before the
// answer leaves, which the answer names. The workspace is only read; no lease is taken.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "diff/log_service.hpp"
#include "diff/output.hpp"
#include "diff/plan.hpp"
#include "diff/render/options.hpp"
#include "git/diff_service_records.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/diff.hpp"

namespace qov_core::diff::handle_diff {

// Asks the file system whether a Git member's checkout is a repository (no upward search).
class FsMaterializationOracle : public plan::MaterializationOracle {
  public:
    explicit FsMaterializationOracle(std::filesystem::path workspace_root) : root_(std::move(workspace_root)) {}
    bool is_materialized(const artifact::ManifestMember& member) const override;

  private:
    std::filesystem::path root_;
};

// The outcome of one planned target.
struct RepoResult {
    std::filesystem::path directory;
    model::RepoDiffOptions options;
    model::RepoDiffComparison comparison;
    model::RepoDiffManifest manifest;
    render::options::RenderOptions render;
    plan::PlanScope scope;
    std::optional<render::patch::PlannedBytes> planned;  // when the bytes came with the plan
    std::vector<protocol::messages::DiffFileEntry> files;  // the answer's entries, one per manifest entry
    std::vector<output::EncodedFile> encoded;  // the output records of the planned bytes, when there are bytes
};

struct DiffOutcome {
    protocol::messages::DiffManifestResponse response;
    std::optional<std::string> log_id;
};

// The patch output goes to a new log of the operation's diff output logs.
Result<DiffOutcome> run_diff(const operation::Operation& operation, const protocol::messages::DiffRequest& request);

// The dispatch's form of `run_diff`: the answer alone. Diff answers carry no operation id.
Result<protocol::messages::DiffManifestResponse> handle_diff(const operation::Operation& operation,
                                                              protocol::messages::DiffRequest request);

model::RepoDiffOptions build_backend_options(const protocol::messages::DiffOptions& options);

render::options::PrefixPolicy prefix_policy(const protocol::messages::DiffOptions& options);

// Drops the root's entries at or under the excluded prefixes and recomputes the totals.
model::RepoDiffManifest filter_root_deltas(model::RepoDiffManifest manifest, const std::vector<std::string>& excluded);

protocol::messages::DiffFileEntry project_entry(const model::RepoDiffEntry& entry,
                                                 const protocol::messages::DiffRepoScope& scope,
                                                 const std::string& member_path, std::string file_id);

}  // namespace qov_core::diff::handle_diff
