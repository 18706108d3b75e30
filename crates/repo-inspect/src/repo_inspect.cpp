/*
 * Connects the contract's inspector and object reader interfaces to the functions that do the
 * work. The inspector methods pass straight through, adding the inspector itself or its
 * coordination roots where needed. The reader opens lazily: retained_roots and read_object both go
 * through repository(), which on a successful open fills the repository handle, the graft flag and
 * the pack set, and later calls reuse them.
 */
#include "repo_inspect.hpp"

#include <fmt/format.h>

#include "repo_inspect_layout.hpp"
#include "repo_inspect_objects.hpp"
#include "repo_inspect_packs.hpp"
#include "repo_inspect_work.hpp"

namespace qov_repo_inspect {

using namespace qov_repo_contract;

std::expected<RepositoryInfo, LayoutError> LocalRepoInspector::inspect_layout(const std::filesystem::path& path) const {
    return layout::inspect_layout(*this, path);
}

Observation<WorkObservation> LocalRepoInspector::observe_work(const RepositoryInfo& info) const {
    return work::observe_work(info);
}

Observation<ProtectedRoots> LocalRepoInspector::inventory_history(const RepositoryInfo& info) const {
    return history::inventory_history(info, coordination_roots_);
}

LocalObjectReader LocalObjectReader::open(const RepositoryInfo& info) {
    return LocalObjectReader(info.root, info.git_dir, info.object_format);
}

LocalObjectReader::LocalObjectReader(std::filesystem::path root, std::filesystem::path git_dir, ObjectFormat format)
    : root_(std::move(root)), git_dir_(std::move(git_dir)), format_(format) {}
LocalObjectReader::LocalObjectReader(LocalObjectReader&&) noexcept = default;
LocalObjectReader& LocalObjectReader::operator=(LocalObjectReader&&) noexcept = default;
LocalObjectReader::~LocalObjectReader() = default;

std::expected<git_repository*, ReadError> LocalObjectReader::repository() const {
    if (!repository_) {
        auto opened = work::open(git_dir_);
        if (!opened) {
            return std::unexpected(read_error::Failed{fmt::format("{}: {}", git_dir_.native(), opened.error())});
        }
        // Set only after a successful open, so a failure leaves the handle empty and the next call
        // tries again. The graft flag and the pack set are taken at this point and not refreshed
        // while the handle is kept.
        repository_ = std::move(*opened);
        grafted_ = objects::has_grafts(repository_.get());
        // The common directory is used, not git_dir_, because linked worktrees share one object
        // store.
        const std::filesystem::path pack_dir =
            std::filesystem::path(git_repository_commondir(repository_.get())) / "objects" / "pack";
        packs_ = packs::PackSet::open(pack_dir, digest_size(format_));
    }
    return repository_.get();
}

std::expected<std::vector<ProtectedRoot>, ReadError> LocalObjectReader::retained_roots() const {
    auto repository = this->repository();
    if (!repository) return std::unexpected(repository.error());
    auto roots = history::retained_roots(*repository, format_);
    if (!roots) return std::unexpected(read_error::Failed{roots.error()});
    return std::move(*roots);
}

std::expected<ObjectRecord, ReadError> LocalObjectReader::read_object(const ObjectId& id, std::uint64_t limit) const {
    // Checked before anything is opened, so an id of the other format fails without touching the
    // repository.
    if (id.format() != format_) {
        return std::unexpected(read_error::Failed{
            fmt::format("{} is not in this repository's {} object format", id.qualified(), name_of(format_))});
    }
    // Must come before packs_ and grafted_ are used below, since repository() is what fills them.
    auto repository = this->repository();
    if (!repository) return std::unexpected(repository.error());
    auto record = objects::read_object(*repository, packs_.get(), format_, id, limit, grafted_);
    // A walk reads the edges soon after: their first look into the pack index is started now.
    if (record && packs_) {
        for (const ObjectId& edge : record->edges) packs_->prefetch(edge.bytes());
    }
    return record;
}

}  // namespace qov_repo_inspect
