#pragma once

// Where a merge's root publication stands, read from a record view and the live root without
// writing anything and without the engine's authority: how far the candidate's files are written,
// and whether the root's HEAD is the evidence commit, its parent, or something else. Merge status
// answers from these; the engine's own observations hold the root to the same rules.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"

namespace qov_core::workspace_ops::merge::publication {

using open_record::MergeStatusRecordView;
using Prefix = acceptance::publication::Prefix;

// HEAD against the evidence commit the record describes.
struct RootEvidenceObservation {
    // HEAD is exactly the evidence parent (no evidence on it yet, or it was rolled back); for a
    // root unborn before the merge and not selected, the unborn HEAD.
    struct AtParent {
        friend bool operator==(const AtParent&, const AtParent&) = default;
    };
    // HEAD is the verified evidence commit.
    struct Evidence {
        git::GitScopedCommitResult commit;
        friend bool operator==(const Evidence&, const Evidence&) = default;
    };
    struct NotExact {
        friend bool operator==(const NotExact&, const NotExact&) = default;
    };
    std::variant<AtParent, Evidence, NotExact> value;

    bool at_parent() const { return std::holds_alternative<AtParent>(value); }
    const Evidence* evidence() const { return std::get_if<Evidence>(&value); }
    friend bool operator==(const RootEvidenceObservation&, const RootEvidenceObservation&) = default;
};

// The frozen candidate; MergeRecordUnreadable "publication progress is missing" or "publication
// candidate is missing".
Result<const model::common::PublicationCandidate*> candidate_view(const MergeStatusRecordView& view);

// The lock, the marker at the recorded candidate marker path, then the conf-integrity marker when
// the candidate carries one. Refuses as candidate_view does, and "candidate marker path is
// missing".
Result<std::vector<git::GitCandidateFile>> candidate_files_view(const MergeStatusRecordView& view);

// The evidence commit's message.
std::string composition_message_view(const MergeStatusRecordView& view);

// The lower-case hex SHA-256 of a regular file's bytes; none when the path names no regular file
// (a symbolic link is never followed: it is not the file the candidate wrote) or cannot be read.
std::optional<std::string> file_sha256(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// How far the candidate is written in the live root (lock, commit marker, boundary); none when
// the live files match no prefix. Refuses a view without a candidate.
Result<std::optional<Prefix>> classify_candidate_publication_view(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  const MergeStatusRecordView& view);

// Whether the recorded publication step allows that live prefix.
Result<bool> publication_prefix_allowed_view(const MergeStatusRecordView& view, Prefix prefix);

// The root's HEAD against the recorded evidence. Errors of reading HEAD and of the record are
// returned; a commit that fails verification is NotExact.
Result<RootEvidenceObservation> observe_root_evidence_view(const git::GitRepository& git,
                                                           const std::filesystem::path& root,
                                                           const MergeStatusRecordView& view);

}  // namespace qov_core::workspace_ops::merge::publication
