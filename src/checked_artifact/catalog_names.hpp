#pragma once

// The names the checked catalog reserves in its private parent: ".qov" of a workspace root, or
// "qov" of a Git directory.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qov_core::checked_artifact::catalog_names {

enum class CatalogPrivateNameV1 : std::uint8_t {
    CatalogFinal = 0,
    CheckedArtifacts = 1,
    BootstrapScratch = 2,  // the stem of scratch names
    BootstrapActive = 3,
    BootstrapStaging = 4,
};

inline constexpr std::string_view catalog_final = "catalog-final";
inline constexpr std::string_view checked_artifacts = "checked-artifacts";
inline constexpr std::string_view bootstrap_scratch_stem = "checked-artifacts-catalog-bootstrap-v1.scratch";
inline constexpr std::string_view bootstrap_active = "checked-artifacts-catalog-bootstrap-v1.active";
inline constexpr std::string_view bootstrap_staging = "checked-artifacts-catalog-bootstrap-v1.staging";

std::string_view name(CatalogPrivateNameV1 value);

// ".qov" or "qov".
std::string_view private_parent(bool in_git_directory);

// "<private parent>/<name>".
std::filesystem::path relative_path(CatalogPrivateNameV1 value, bool in_git_directory);
std::vector<std::uint8_t> relative_bytes(CatalogPrivateNameV1 value, bool in_git_directory);

}  // namespace qov_core::checked_artifact::catalog_names
