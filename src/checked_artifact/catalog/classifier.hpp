#pragma once

// What the classifier knows of one catalog bootstrap attempt before it reads the private parent,
// and the record a scratch file of that attempt must hold. The scratch name carries every value
// that varies between attempts of one binding, so a scratch file's whole content follows from its
// name and the binding.

#include <optional>

#include "checked_artifact/catalog/scratch.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace qov_core::checked_artifact::catalog::classifier {

struct CatalogAttemptBindingV1 {
    capability::path::durable::DurablePathV1 private_parent_path;  // relative to the catalog target
    capability::durable_identity::DurableObjectIdentityV1 private_parent_identity;
    scratch::Value32 target_digest{};
    protocol::generated::CheckedCatalogRootKind root_kind{};
    protocol::generated::CheckedFilesystemProfile profile{};  // the observation's profile byte

    // Nothing when the scratch name belongs to an attempt on another target.
    std::optional<records::CatalogBootstrapRecordV1> record_from_scratch(const scratch::CatalogScratchNameV1& name) const;

    friend bool operator==(const CatalogAttemptBindingV1&, const CatalogAttemptBindingV1&) = default;
};

}  // namespace qov_core::checked_artifact::catalog::classifier
