#pragma once

// The clone-local command: a verbatim copy of a whole workspace on this machine, recorded as a
// member of the local family whose root is the workspace that founded it. It checks the request,
// finds where the source stands in a family, refuses a source that is not ready, works out the
// destination and the path the family records, captures the source, takes the family lock,
// founds the family when there is none yet and hands everything to the installer; then it turns
// the installer's result into a one-line report or an error that says what was left behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "copy_contract.hpp"
#include "family_model.hpp"
#include "local_clone/adapters/install.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/local_family.hpp"
#include "workspace_install.hpp"

namespace qov_core::local_clone::create {

// Where the source stands in a family.
struct Placement {
    std::filesystem::path family_root;         // canonical; the source itself when in no family
    std::filesystem::path source_root;         // canonical
    std::optional<std::string> source_path;    // the source's validated member path when it is a member
    std::optional<std::string> family_id;      // absent when in no family
    friend bool operator==(const Placement&, const Placement&) = default;
};

// What a finished clone reports.
struct CreateReport {
    std::filesystem::path destination;  // the intended destination
    std::string row_path;
    std::filesystem::path family_root;
    std::string family_id;
    std::optional<qov_copy_contract::CopyReport> copy;
    std::uint64_t removed_remotes = 0;
    std::vector<adapters::install::RepositoryVerification> verifications;
    bool founded = false;

    // "created local clone `{name}` at {destination} (verbatim; ...; family {id}[, founded])".
    std::string message(const qov_family_model::MemberName& name) const;
};

// The operation carries the backend and records the command's two events.
Result<protocol::messages::CloneLocalWorkspaceResponse> clone_local(const operation::Operation& operation,
                                                                    protocol::messages::CloneLocalWorkspaceRequest request);

Result<Placement> place(const std::filesystem::path& workspace_root);

// The path with every symbolic link resolved; IoError "{path} does not resolve: {error}".
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// InvalidRequest naming every repository of the source that is neither its root nor a member.
Result<void> reject_unregistered_workspace_repositories(
    const std::vector<adapters::inventory::IncludedRepository>& included, const std::filesystem::path& source_root,
    const qov_family_model::MemberName& name);

model::ModelError port_error(const qov_family_model::MemberName& name, const std::filesystem::path& destination,
                             const qov_workspace_install::InstallPortError& error);
model::ModelError root_boundary_error(const qov_family_model::MemberName& name,
                                      const std::filesystem::path& destination,
                                      const std::filesystem::path& family_root,
                                      const qov_workspace_install::InstallPortError& error);
// `founded_family_kept`: this clone founded the family and its empty index stays.
model::ModelError failure_error(const qov_family_model::MemberName& name, const std::filesystem::path& destination,
                                const qov_workspace_install::InstallFailure& failure, bool founded_family_kept);

}  // namespace qov_core::local_clone::create
