#pragma once

// What a version 1 record's publication candidate must be, and where the live root may stand
// while the publication is under way. A candidate is proved to be exactly what the frozen
// acceptance implies; the live lock, commit marker and boundary are classified as one of the
// publication's prefixes (baseline, marker, lock, boundary, in the order they are written) and
// held to the prefixes the recorded step allows. Also the two small rules the validator and the
// engine share: whether a merge needs a root publication, and which finalization action resumes a
// record. Pure.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/marker.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::acceptance {

namespace workspace {

// For legacy records: some participant that fast-forwarded, merged or continued has no result,
// or one other than where it started.
bool publication_required(const model::common::MergeParticipants& participants);

}  // namespace workspace

namespace publication {

using Record = model::v1::MergeOperationRecordV1;
using Prefix = model::v1::journal::PublicationPrefixV1;

// Digests of the live files of the root, each absent when the file does not exist.
struct CandidatePublicationObservation {
    std::optional<std::string> lock_sha256;
    std::optional<std::string> marker_sha256;  // of the file at the recorded candidate marker path
    std::optional<std::string> boundary_sha256;
};

// The part of a record the prefix rules read; status views build it from other sources.
struct PublicationView {
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    std::string source_ref;
    std::vector<std::string> selected_targets;
    model::common::MergeParticipants participants;
    model::common::MergeBaseline baseline;
    std::vector<model::common::OperationDrift> operation_drift;
    std::optional<model::common::PublicationProgress> publication;

    static PublicationView of(const Record& record);
};

// The single refusal of a candidate that is not what the acceptance implies; it never says which
// check failed.
qov_core::model::ModelError integrity_refusal(std::string_view merge_id);

Result<void> validate_candidate_semantics_for_v1(const Record& record);
// The frozen resulting commit of a selected target.
Result<std::string> accepted_result(const Record& record, std::string_view target_id);
bool marker_merge_is_exact(const Record& record, const artifact::MarkerArtifact& marker);
bool publication_required_for_v1(const Record& record);

// "archive_completed", "validate_results", "prepare_candidate", "create_or_adopt_evidence",
// "publish_candidate", "verify_publication" or "complete_no_publication".
Result<std::string_view> finalization_next_action_for_v1(const Record& record);

// The prefix the live files stand at; none when they match no prefix.
Result<std::optional<Prefix>> classify_candidate_publication_for_v1(const Record& record,
                                                                    const CandidatePublicationObservation& observed);
Result<std::optional<Prefix>> classify_candidate_publication_view(const PublicationView& view,
                                                                  const CandidatePublicationObservation& observed);
Result<bool> publication_prefix_allowed_view(const PublicationView& view, Prefix prefix);

}  // namespace publication

}  // namespace qov_core::workspace_ops::merge::acceptance
