#pragma once

// The system's disposal ports: what the disposal procedure may know of one member's tree and of
// the surviving family, over the real disk, libgit2 and the family store. Observing changes
// nothing, and whatever cannot be observed becomes an unknown reason, which no waiver covers. The
// history of a doomed repository counts as preserved only when a surviving workspace of the family
// (the root or a ready member other than the one disposed of) holds a repository of the same key
// whose object store reaches every protected root; a repository that lies inside the tree being
// deleted never stands as that proof, whatever path leads to it. Removal goes through the tree
// remover, and only when the configuration-integrity marker admitted at observation is still the
// one admitted.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "family_model.hpp"
#include "filesystem/file_system.hpp"
#include "history_check.hpp"
#include "local_clone/adapters/inventory.hpp"
#include "local_clone/adapters/merge_probe.hpp"
#include "local_disposal.hpp"

namespace qov_core::local_clone::adapters::disposal {

// The bounds of one history check against one witness.
inline constexpr qov_history_check::HistoryLimits witness_limits{100'000, 268'435'456, 67'108'864};

class CoreDisposalPorts final : public qov_local_disposal::DisposalPorts {
  public:
    // `root` is the canonical family root and `view` the index read under the family lock; the
    // ports read the workspaces' files through `fs`.
    CoreDisposalPorts(const filesystem::FileSystem& fs, std::filesystem::path root, qov_family_model::FamilyView view,
                      qov_family_model::MemberName member, std::optional<std::string> marker_head,
                      MergeProbe open_merge_probe);

    std::expected<qov_local_disposal::TargetEvidence, qov_local_disposal::PortError> observe_target(
        const std::filesystem::path& target) override;
    qov_local_disposal::HistoryVerdict check_history(const qov_local_disposal::HistoryQuery& query) override;
    std::expected<void, qov_local_disposal::RemovalFailure> remove_directory(const std::filesystem::path& target) override;

    // The admitted head of a regenerated marker in the target's root repository, set by observation.
    const std::optional<std::string>& marker_head() const { return marker_head_; }

  private:
    const filesystem::FileSystem& fs_;
    std::filesystem::path root_;
    qov_family_model::FamilyView view_;
    qov_family_model::MemberName member_;
    std::optional<std::string> marker_head_;
    MergeProbe open_merge_probe_;
    // The observed target, made canonical when it stands: no witness may lie inside it.
    std::optional<std::filesystem::path> deletion_target_;
};

// A surviving repository that may hold a doomed repository's history.
struct WitnessPath {
    std::string candidate;        // "root" or the member's name
    std::filesystem::path path;   // the candidate joined with the repository's place in it
    friend bool operator==(const WitnessPath&, const WitnessPath&) = default;
};

// The witnesses of `key`, in order: the root, then every ready member other than `member` in name
// order, each paired through its own manifest (a candidate without one, or without a member of that
// id, is left out). Paths are not normalised.
std::vector<WitnessPath> witnesses(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   const qov_family_model::FamilyView& view,
                                   const qov_family_model::MemberName& member, const qov_repo_contract::RepoKey& key);

// Drops the work entries that are the workspace's own structure, not the user's: an entry whose
// path (less one trailing "/") is a structural path or lies below one. Everything else is kept.
void strip_structural_work(qov_repo_contract::WorkObservation& observation,
                           const std::vector<std::filesystem::path>& structural);

// The structural paths of `repository` among `included`: ".qov" and "qov.conf/.tmp" for the
// root, then each other included repository strictly below it, relative to it.
std::vector<std::filesystem::path> structural_paths(const inventory::IncludedRepository& repository,
                                                    const std::vector<inventory::IncludedRepository>& included);

}  // namespace qov_core::local_clone::adapters::disposal
