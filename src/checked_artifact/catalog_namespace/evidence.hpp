#pragma once

// The evidence the action namespace records after a managed edge: the completed observation's
// parts, and the facts its binding keeps once the live path and parent identity are dropped.
// Nothing is checked here; whether the evidence closes a generation is the successor rules' call.

#include "checked_artifact/catalog_namespace/action_namespace.hpp"

namespace qov_core::checked_artifact::catalog_namespace::evidence {

records::InstalledManagedComponentV1 installed(ManagedInstallObservationV1 observation);
records::RetiredManagedMarkerV1 retired_marker(ManagedInstallObservationV1 observation);

}  // namespace qov_core::checked_artifact::catalog_namespace::evidence
