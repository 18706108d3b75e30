#pragma once

// Collecting the unknown keys of a parsed merge record. Extraction reads the value tree as the
// strict reader gave it, never changes it and never looks inside an unknown value: a kept value
// is carried whole, tags included. The first refusal ends it; nothing is partly returned.

#include <cstdint>
#include <string>

#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract {

// The record versions whose blocks differ in the keys they know.
enum class RecordVersion : std::uint8_t { V0, V1 };

ManifestResult<UnknownFieldManifest> extract_v1(const yaml::Value& record);
ManifestResult<UnknownFieldManifest> extract_v0(const yaml::Value& record);

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::common {

// The blocks both versions share: baseline, participants, publication, operation drift.
ManifestResult<void> extract(const yaml::Mapping& record, const ContainerPath& path, RecordVersion version,
                             UnknownFieldManifest& manifest);
ManifestResult<void> extract_preservation(const yaml::Mapping& participant, const ContainerPath& path,
                                          const std::string& owner_label, RecordVersion version,
                                          UnknownFieldManifest& manifest);
ManifestResult<void> extract_preservation_rows(const yaml::Value& preservation, const ContainerPath& path,
                                               const std::string& owner_label, RecordVersion version,
                                               UnknownFieldManifest& manifest);
ManifestResult<void> extract_participant_drift(const yaml::Mapping& participant, const ContainerPath& path,
                                               UnknownFieldManifest& manifest);

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::common

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::accepted {

// The accepted workspace of a version 1 record, when it has one that is not null.
ManifestResult<void> extract(const yaml::Mapping& record, const ContainerPath& path, UnknownFieldManifest& manifest);
// `path` is the accepted workspace's own container.
ManifestResult<void> extract_root(const yaml::Value& accepted_workspace, const ContainerPath& path,
                                  UnknownFieldManifest& manifest);

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::accepted

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::journals {

// The journal blocks of a version 1 record: recovery context, pending rollback, pending
// preservation and the preservation publication hand-off.
ManifestResult<void> extract(const yaml::Mapping& record, const ContainerPath& path, UnknownFieldManifest& manifest);

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::journals
