#pragma once

// Following a locator into a record's value tree: the step that decides whether a kept key's
// container still exists in a rewritten record.

#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::overlay {

// The mapping that the path names; nullptr when the container no longer exists (a key gone or
// null, no row with that identity). Tags are looked through at every step.
ManifestResult<const yaml::Mapping*> resolve_container(const yaml::Value& value, const ContainerPath& path);

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::overlay
