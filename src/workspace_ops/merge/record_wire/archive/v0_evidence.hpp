#pragma once

// The checks that make a legacy version 0 record trustworthy enough to read evidence from: its
// own fields, its baseline texts, its publication candidate, and the commit marker inside the
// candidate against the record (the marker check serves version 1 archives too), and the root
// the merge left behind. Every failure is a plain refusal; the archive reader words it. Pure.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "workspace_ops/merge/model/archive_projection.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::v0_evidence {

namespace projection = merge::model::archive_projection;
using V0 = record_wire::v0::MergeOperationRecordV0;

struct Refused {
    friend bool operator==(Refused, Refused) = default;
};
template <class T>
using Checked = std::expected<T, Refused>;

bool validate_common(const V0& record);

struct BaselineTexts {
    std::optional<artifact::ManifestArtifact> manifest;  // absent when its text was not recorded
    std::optional<artifact::LockArtifact> lock;
};
Checked<BaselineTexts> validate_baseline(const V0& record);

struct CandidateEvidence {
    artifact::LockArtifact lock;
    artifact::LockArtifact baseline_lock;
    bool lock_digest_recorded = false;
    bool composition_recorded = false;
    bool publication_evidence_complete = false;
};
Checked<CandidateEvidence> validate_candidate(const V0& record, const merge::model::common::PublicationProgress& publication);

// The parts of a record of either version that the marker of its candidate must repeat.
struct MarkerMergeView {
    const std::string& created_at;
    const std::string& merge_id;
    const std::string& operation_id;
    const std::string& source_ref;
    const std::vector<std::string>& selected_targets;
    const merge::model::common::MergeParticipants& participants;
    const merge::model::common::MergeBaseline& baseline;
};
bool validate_marker_merge_view(const MarkerMergeView& view, const merge::model::common::PublicationProgress& publication,
                                const artifact::MarkerArtifact& marker, const artifact::LockArtifact& candidate_lock);
bool validate_marker_merge(const V0& record, const merge::model::common::PublicationProgress& publication,
                           const artifact::MarkerArtifact& marker, const artifact::LockArtifact& candidate_lock);

// The root the merge left, when it can be derived; with an expected branch, the root must
// publish on it.
Checked<std::optional<projection::AcceptedRootProjection>> project_root(const V0& record,
                                                                        const std::optional<std::string>& expected_branch);

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v0_evidence
