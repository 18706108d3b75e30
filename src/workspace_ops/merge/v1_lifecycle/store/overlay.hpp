#pragma once

// The unknown keys of a merge record across a rewrite. The record is rewritten whole from a model
// that knows nothing of keys a newer writer added; every such key whose container survives the
// transition is put back, the keys of a container the transition retired go with it, and a key
// that would vanish without its container's retirement refuses the rewrite rather than be lost.

#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/effect.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::store::overlay {

using record_wire::unknown_fields::ContainerPath;
using record_wire::unknown_fields::SemanticIdentity;
using record_wire::unknown_fields::UnknownFieldManifest;

// Puts the surviving unknown keys of the source record into the new record's value (changed in
// place) and answers the manifest the new record must carry when read back.
Result<UnknownFieldManifest> overlay(const StoredV1Record& source, const transition::TransitionEffect& effect,
                                     yaml::Value& next);

// The identity under which the unknown-key manifest names a retired participant drift row.
Result<SemanticIdentity> semantic_drift_identity(const authority::ParticipantDriftIdentity& row);

// The part of `path` after its first field segment `field`, when the path leads into the
// participant `member_id`; none otherwise.
std::optional<ContainerPath> participant_field(const ContainerPath& path, std::string_view member_id,
                                               std::string_view field);

// The text of the identity field "kind", when it is a string.
std::optional<std::string> identity_string(const SemanticIdentity& identity);

// The operation drift kind as the record writes it.
std::optional<std::string> serialized_name(model::common::OperationDriftKind kind);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::store::overlay
