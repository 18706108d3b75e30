#pragma once

#include <string>
#include <string_view>

#include "filesystem/io_error.hpp"

// The component normalisers that give path identities their volume's name rules. Both are pure
// and available on every host, so identities made on one platform can be checked on another.
namespace qov_core::filesystem::native::legacy_identity::platform {

// The macOS rule: the component must be UTF-8; it is put into canonical decomposition (NFD) and,
// on a case-insensitive volume, then given the Unicode default full lower-case mapping.
IoResult<std::string> component_identity(std::string_view component, bool case_sensitive);

// The Linux rule: a case-sensitive directory compares names as stored bytes, so the component is
// kept byte for byte (UTF-8 or not). A case-folding directory compares UTF-8 names by their full
// case folding in canonical decomposition, which is what the component becomes.
IoResult<std::string> linux_component_identity(std::string_view component, bool case_sensitive);

}  // namespace qov_core::filesystem::native::legacy_identity::platform
