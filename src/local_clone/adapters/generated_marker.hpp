#pragma once

// Three decisions about a workspace root's configuration-integrity marker, which every write of
// the manifest or the lock regenerates: whether it is committed unchanged, which HEAD admits an
// uncommitted marker as nothing but the marker the committed manifest and lock give, and taking
// such a marker out of observed work. Reads the root repository through libgit2 and the working
// files directly; writes nothing and never fails: what cannot be read answers no or none.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "repo_contract.hpp"

namespace qov_core::local_clone::adapters::generated_marker {

bool source_marker_is_committed(const std::filesystem::path& root);

// The HEAD commit's id in hexadecimal, or none.
std::optional<std::string> admitted_marker_head(const filesystem::FileSystem& fs, const std::filesystem::path& root);

// Removes the marker's entries from a known observation of the root when they are an admitted
// regeneration; the admitted head, or none and the observation unchanged.
std::optional<std::string> discount_generated_marker(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, qov_repo_contract::Observation<qov_repo_contract::WorkObservation>& observation);

}  // namespace qov_core::local_clone::adapters::generated_marker
