#pragma once

// The inspector of local repositories and the object reader of one repository, both reached by
// policy code only through the contract's interfaces. The component reaches repositories through
// libgit2 directly (never through the core's Git backend), opens every repository afresh for
// each inspection and never writes. libgit2 must already be initialised by the process.
//
// Modules: environment (Git's location variables), paths and config_scan (where configured paths
// lead), layout (the layout verdict), history (protected roots), objects (one object's edges),
// oid (ids between the contract and libgit2), work (opening at an exact Git directory).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repo_contract.hpp"
#include "repo_inspect_environment.hpp"
#include "repo_inspect_history.hpp"
#include "repo_inspect_support.hpp"

namespace qov_repo_inspect {

namespace packs {
class PackSet;
}

// An object named by one of the system's own coordination records, which the history inventory
// must protect.
struct CoordinationRoot {
    std::string record;
    std::string object;
    qov_repo_contract::ObjectId id;
    friend bool operator==(const CoordinationRoot&, const CoordinationRoot&) = default;
};

class LocalRepoInspector : public qov_repo_contract::RepoInspector {
  public:
    LocalRepoInspector(environment::Environment environment, std::vector<CoordinationRoot> coordination_roots)
        : environment_(std::move(environment)), coordination_roots_(std::move(coordination_roots)) {}
    // The process environment and no coordination roots: what the local commands use.
    static LocalRepoInspector for_process() { return LocalRepoInspector(environment::Environment::process(), {}); }

    const environment::Environment& environment() const { return environment_; }
    const std::vector<CoordinationRoot>& coordination_roots() const { return coordination_roots_; }

    std::expected<qov_repo_contract::RepositoryInfo, qov_repo_contract::LayoutError> inspect_layout(
        const std::filesystem::path& path) const override;
    qov_repo_contract::Observation<qov_repo_contract::WorkObservation> observe_work(
        const qov_repo_contract::RepositoryInfo& info) const override;
    qov_repo_contract::Observation<qov_repo_contract::ProtectedRoots> inventory_history(
        const qov_repo_contract::RepositoryInfo& info) const override;

  private:
    environment::Environment environment_;
    std::vector<CoordinationRoot> coordination_roots_;
};

// Opens its repository on first use and keeps it until it is dropped; a failed open is tried
// again on the next call. One caller at a time.
class LocalObjectReader : public qov_repo_contract::ObjectReader {
  public:
    // Nothing is opened yet, so this cannot fail.
    static LocalObjectReader open(const qov_repo_contract::RepositoryInfo& info);
    // Out of line, where the pack set is a complete type.
    LocalObjectReader(LocalObjectReader&&) noexcept;
    LocalObjectReader& operator=(LocalObjectReader&&) noexcept;
    ~LocalObjectReader() override;

    std::expected<std::vector<qov_repo_contract::ProtectedRoot>, qov_repo_contract::ReadError> retained_roots()
        const override;
    std::expected<qov_repo_contract::ObjectRecord, qov_repo_contract::ReadError> read_object(
        const qov_repo_contract::ObjectId& id, std::uint64_t limit) const override;

  private:
    LocalObjectReader(std::filesystem::path root, std::filesystem::path git_dir,
                      qov_repo_contract::ObjectFormat format);
    std::expected<git_repository*, qov_repo_contract::ReadError> repository() const;

    std::filesystem::path root_;
    std::filesystem::path git_dir_;
    qov_repo_contract::ObjectFormat format_;
    mutable support::Repository repository_;
    mutable bool grafted_ = false;
    mutable std::unique_ptr<packs::PackSet> packs_;
};

}  // namespace qov_repo_inspect
