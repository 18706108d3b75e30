#pragma once

// A named regular file of a retained directory observed for a later move or proof: never through
// a link, with its identity taken through the opened handle, and read within a frozen bound, one
// byte past it to tell, never truncated. Each caller names its own operations and refusals.

#include <string_view>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::bounded_file {

using durable_identity::DurableObjectIdentityV1;
using filesystem::Bytes;

// The file as observed: durable identity, encoded identity fact (what publication proves a
// source by) and exact bytes.
struct ObservedFileV1 {
    DurableObjectIdentityV1 identity;
    Bytes encoded_identity;
    Bytes content;
    friend bool operator==(const ObservedFileV1&, const ObservedFileV1&) = default;
};

// The caller's operation names (Io) and refusal details (Ambiguous with the caller's fact;
// Unsupported with PrivateNamespaceCollisionScan for the allocation).
struct BoundedFileTexts {
    std::string_view observe;
    std::string_view open;
    std::string_view read;
    std::string_view allocation_failed;
    std::string_view not_regular;
    std::string_view exceeds_bound;
};

CheckedResult<ObservedFileV1> observe(const filesystem::FsDirectory& directory, std::string_view name,
                                      std::uint64_t bound, std::string_view fact, const BoundedFileTexts& texts);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::bounded_file
