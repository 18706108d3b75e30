/*
 * Rebuilds the bootstrap record a scratch name implies, tests whether a record claims the attempt,
 * and turns record bytes into a fact.
 */
#include "checked_artifact/catalog/classifier.hpp"

#include "checked_artifact/protocol/bounded.hpp"

namespace qov_core::checked_artifact::catalog::classifier {

std::optional<records::CatalogBootstrapRecordV1> CatalogAttemptBindingV1::record_from_scratch(
    const scratch::CatalogScratchNameV1& name) const {
    // Only the target is compared. The recovery digest and token are taken from the name, so a
    // name whose recovery digest differs from the binding's still yields a record.
    if (name.target_digest != target_digest) return std::nullopt;
    return records::CatalogBootstrapRecordV1::owner_issue(root_kind, profile, name.target_digest, name.recovery_digest,
                                                          private_parent_identity, private_parent_path,
                                                          name.ownership_token);
}

bool CatalogAttemptBindingV1::claims(const records::CatalogBootstrapRecordV1& record) const {
    return record.matches_attempt(root_kind, profile, target_digest, private_parent_identity, private_parent_path);
}

CatalogRecordFactV1 decode_record_fact(std::span<const std::uint8_t> bytes) {
    protocol::bounded::CursorSource source(bytes);
    auto record = protocol::bounded::read_bounded_record<records::CatalogBootstrapRecordV1>(source);
    // The read error is dropped: every failure becomes the same Unusable fact.
    if (!record) return {CatalogRecordFactV1::Unusable{}};
    return {CatalogRecordFactV1::Decoded{std::move(*record)}};
}

}  // namespace qov_core::checked_artifact::catalog::classifier
