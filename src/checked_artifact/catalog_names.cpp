/*
 * Maps each reserved name to its text and joins it to the private parent, as a path or as bytes.
 */
#include "checked_artifact/catalog_names.hpp"

#include <string>

namespace qov_core::checked_artifact::catalog_names {

std::string_view name(CatalogPrivateNameV1 value) {
    switch (value) {
        case CatalogPrivateNameV1::CatalogFinal: return catalog_final;
        case CatalogPrivateNameV1::CheckedArtifacts: return checked_artifacts;
        case CatalogPrivateNameV1::BootstrapScratch: return bootstrap_scratch_stem;
        case CatalogPrivateNameV1::BootstrapActive: return bootstrap_active;
        case CatalogPrivateNameV1::BootstrapStaging: return bootstrap_staging;
    }
    // Reached only by a value outside the enumerators, which takes a cast to produce.
    return catalog_final;
}

std::string_view private_parent(bool in_git_directory) { return in_git_directory ? "qov" : ".qov"; }

std::filesystem::path relative_path(CatalogPrivateNameV1 value, bool in_git_directory) {
    return std::filesystem::path(private_parent(in_git_directory)) / name(value);
}

std::vector<std::uint8_t> relative_bytes(CatalogPrivateNameV1 value, bool in_git_directory) {
    // The separator is written out, so the bytes do not depend on the platform's path format:
    // `.qov/catalog-final` is 18 bytes everywhere.
    const std::string text = std::string(private_parent(in_git_directory)) + "/" + std::string(name(value));
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace qov_core::checked_artifact::catalog_names
