#pragma once

// The configuration-integrity marker of a merge publication, as the expected state of the root
// index: the marker a candidate replaces and the marker it leaves behind. A candidate without a
// conf-integrity block does not touch the marker, and then adds nothing.

#include <string>
#include <vector>

#include "git/types.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"

namespace qov_core::workspace_ops::merge::integrity {

// The baseline marker's row, or, when there was no marker, its path among the paths that must
// have no index entry.
void append_baseline(const model::common::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files,
                     std::vector<std::string>& absent_paths);

// The candidate marker's row.
void append_candidate(const model::common::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files);

}  // namespace qov_core::workspace_ops::merge::integrity
