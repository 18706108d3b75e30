#pragma once

// The last steps of the rollback of a merge that selected the workspace root: the root's manifest
// and lock go back from the selected root's merge result to the operation baseline's exact bytes,
// one file per journal step (manifest, then lock, then complete), each through a checked,
// crash-safe replace. Then an exact read proves that both files hold the baseline. Every file
// operation goes through the operation's file system. Refusals carry MergeRecoveryRequired and
// name the workspace root; those of the checked artifacts and of Git pass through.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "filesystem/file_system.hpp"
#include "model/error.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/rollback/step_observation.hpp"

namespace qov_core::workspace_ops::merge::rollback {

using Services = operation::OperationServices;
using Record = model::v1::MergeOperationRecordV1;
using RootMetadataStep = model::v1::journal::RootMetadataRollbackStepV1;

// The root's manifest and lock as the merge left them: the files at the root participant's
// result commit, or the baseline's texts when the root was never integrated.
struct RootResultArtifacts {
    std::string manifest;
    std::string lock;
    friend bool operator==(const RootResultArtifacts&, const RootResultArtifacts&) = default;
};

// The baseline digests that the exhausted rollback reports.
struct BaselineDigests {
    std::string manifest_sha256;
    std::string lock_sha256;
    friend bool operator==(const BaselineDigests&, const BaselineDigests&) = default;
};

// Which side of the rollback one root file is on.
enum class ArtifactState : std::uint8_t {
    AtResult = 0,    // the result bytes, which differ from the baseline's
    AtBaseline = 1,  // the baseline bytes
    Other = 2,       // absent, no regular file, or other bytes
};

Result<RootResultArtifacts> selected_root_result_artifacts(const Services& services, const std::filesystem::path& root,
                                                           const Record& record);

// At `step`, the file the step rewrites is judged by the crash state of its checked replace,
// the other by its bytes.
Result<StepObservation> observe_v1_root_metadata_rollback(const Services& services, const std::filesystem::path& root,
                                                          const Record& record, RootMetadataStep step);

// Rewrites the step's file from an exact before state; `complete` writes nothing and is refused.
Result<void> execute_v1_root_metadata_rollback(const Services& services, const std::filesystem::path& root,
                                               const Record& record, RootMetadataStep step);

// The manifest and then the lock hold exactly the baseline's bytes.
Result<BaselineDigests> observe_v1_selected_root_baseline(const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& root, const Record& record);

// The bytes of the regular file at `relative` below the root, reached one directory at a time
// without following a link, and still named by its directory entry once opened.
Result<filesystem::Bytes> observe_final_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 std::string_view relative);

ArtifactState artifact_state(const checked_artifact::CheckedArtifactFact& observed, std::string_view result,
                             std::string_view baseline);
// The bytes as text; `name` ("manifest", "lock") names them in the refusal.
Result<std::string> utf8_artifact(std::string_view name, const filesystem::Bytes& bytes);
qov_core::model::ModelError noncanonical_artifact(std::string_view path);

}  // namespace qov_core::workspace_ops::merge::rollback
