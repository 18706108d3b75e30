#include "checked_artifact/catalog/classifier.hpp"

namespace qov_core::checked_artifact::catalog::classifier {

std::optional<records::CatalogBootstrapRecordV1> CatalogAttemptBindingV1::record_from_scratch(
    const scratch::CatalogScratchNameV1& name) const {
    if (name.target_digest != target_digest) return std::nullopt;
    return records::CatalogBootstrapRecordV1::owner_issue(root_kind, profile, name.target_digest, name.recovery_digest,
                                                          private_parent_identity, private_parent_path,
                                                          name.ownership_token);
}

}  // namespace qov_core::checked_artifact::catalog::classifier
