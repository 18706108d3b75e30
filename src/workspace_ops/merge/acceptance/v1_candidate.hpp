#pragma once

// The publication candidate of a version 1 merge: the exact bytes the root publication commits
// below qov.conf/ (the complete lock, a commit marker describing the merge and the
// conf-integrity marker) and the boundary text it writes, frozen into the record before anything
// is written. Built from the frozen acceptance and a few values the engine captures from the
// live root just before; the same helpers give the engine the evidence commit's files, base and
// message. Pure: reads only its arguments.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <optional>
#include <string>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::acceptance::v1_candidate {

using Record = model::v1::MergeOperationRecordV1;

// What the engine captures from the live workspace root.
struct CandidateInputs {
    std::optional<std::string> conf_integrity_baseline;  // absent when there is no marker file
    std::string marker_id;                               // a fresh UUIDv7
    std::string actor_id;                                // "unknown" without attribution
    git::GitHeadState root_head;
    std::string baseline_boundary_text;
    std::string boundary_text;
};

// What the engine binds: the candidate, its marker path and the digest of its lock.
struct CandidatePayload {
    model::common::PublicationCandidate candidate;
    std::string marker_path;
    std::string lock_sha256;
};

struct CandidateArtifacts {
    artifact::ManifestArtifact manifest;
    artifact::LockArtifact lock;
};

// The evidence commit's parent (absent for an unborn root) and the branch it publishes on.
struct PublicationBase {
    std::optional<std::string> commit;
    std::string branch;
};

Result<CandidatePayload> build_v1_candidate(const Record& record, const CandidateInputs& inputs);
Result<CandidateArtifacts> candidate_artifacts(const Record& record);
Result<PublicationBase> publication_base(const Record& record);
// The lock, then the marker, then the conf-integrity marker when the candidate carries one.
Result<std::vector<git::GitCandidateFile>> candidate_files(const Record& record);
// The same rows of a candidate whose marker lies at `marker_path`.
std::vector<git::GitCandidateFile> candidate_file_rows(const model::common::PublicationCandidate& candidate,
                                                       const std::string& marker_path);
std::string composition_message(const Record& record);

// The conf-integrity marker text of a manifest and a lock text.
Result<std::string> conf_integrity_text(std::string_view manifest_yaml, std::string_view lock_yaml);

// "qov.conf/markers/<marker id>.yaml"
std::string candidate_marker_path(std::string_view marker_id);

}  // namespace qov_core::workspace_ops::merge::acceptance::v1_candidate
