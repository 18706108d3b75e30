#pragma once

// The identities of the rows (and single blocks) of a merge record that hold unknown keys. Each
// names its row by the fields that stay put while the row's other content changes; a field that
// may be left out counts as null, so a left-out and an explicit null field name the same row.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::identity {

ManifestResult<SemanticIdentity> candidate_hash(const yaml::Mapping& row);
ManifestResult<SemanticIdentity> conflict(const yaml::Mapping& row);
ManifestResult<SemanticIdentity> operation_drift(const yaml::Mapping& row);
// Occurrence: how many earlier rows of the same drift list have the same kind and fields.
ManifestResult<SemanticIdentity> participant_drift(const yaml::Mapping& row, std::uint64_t occurrence);
// Read from the participant's own mapping: the scope that binds its error to its path and kind.
ManifestResult<SemanticIdentity> participant_error_scope(const yaml::Mapping& participant);
ManifestResult<SemanticIdentity> participant_error(const yaml::Mapping& error);
ManifestResult<SemanticIdentity> pending_action(const yaml::Mapping& action);
// "participant:{id}" or "publication-root": a preservation list holds one row per owner.
SemanticIdentity preservation_owner(std::string owner_label);
ManifestResult<SemanticIdentity> recovery_context(const yaml::Mapping& context);
ManifestResult<SemanticIdentity> pending_rollback(const yaml::Mapping& rollback);
ManifestResult<SemanticIdentity> pending_preservation(const yaml::Mapping& preservation);

// The named fields of one mapping, each required and scalar, as identity fields under their own
// names (prefixed with `name_prefix`).
ManifestResult<void> required_scalars(const yaml::Mapping& mapping, std::span<const std::string_view> names,
                                      std::string_view label, std::string_view name_prefix,
                                      std::vector<IdentityField>& fields);

// The identity of a mapping by the kind of `expected` (the identity a locator names), to compare
// with it. Every kind above is known; any other is refused.
ManifestResult<SemanticIdentity> identity_for_mapping(const yaml::Mapping& mapping, const SemanticIdentity& expected);

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::identity
