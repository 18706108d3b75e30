#include "workspace_ops/merge/integrity.hpp"

#include "artifact/conf_paths.hpp"

namespace qov_core::workspace_ops::merge::integrity {

void append_baseline(const model::common::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files,
                     std::vector<std::string>& absent_paths) {
    if (!candidate.conf_integrity) return;
    const auto& baseline = candidate.conf_integrity->baseline;
    if (baseline) {
        files.push_back({std::string(artifact::conf_integrity_file), *baseline});
    } else {
        absent_paths.emplace_back(artifact::conf_integrity_file);
    }
}

void append_candidate(const model::common::PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files) {
    if (!candidate.conf_integrity) return;
    const std::string& text = candidate.conf_integrity->yaml;
    files.push_back({std::string(artifact::conf_integrity_file), git::Bytes(text.begin(), text.end())});
}

}  // namespace qov_core::workspace_ops::merge::integrity
