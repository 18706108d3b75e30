#pragma once

// Short texts of unknown-key addresses, so that a test compares whole manifests at a glance:
//   participants/<mem_a>/drift/[participant_drift kind="x" live_head=null #1].note

#include <string>
#include <vector>

#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"

namespace merge_model_test {

std::string locator_text(const qov_core::workspace_ops::merge::record_wire::unknown_fields::UnknownFieldLocator& l);

std::string identity_text(const qov_core::workspace_ops::merge::record_wire::unknown_fields::SemanticIdentity& id);

// The manifest's locators in manifest order.
std::vector<std::string> locator_texts(
    const qov_core::workspace_ops::merge::record_wire::unknown_fields::UnknownFieldManifest& manifest);

// The steps of a container path: a fixed key of a block, an entry of a keyed map, a list row.
qov_core::workspace_ops::merge::record_wire::unknown_fields::ContainerSegment child(std::string key);
qov_core::workspace_ops::merge::record_wire::unknown_fields::ContainerSegment map_child(std::string key);
qov_core::workspace_ops::merge::record_wire::unknown_fields::ContainerSegment row(
    qov_core::workspace_ops::merge::record_wire::unknown_fields::SemanticIdentity identity);

}  // namespace merge_model_test
