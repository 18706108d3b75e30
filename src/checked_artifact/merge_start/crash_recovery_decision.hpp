#pragma once

// Whether a merge started in a workspace can rely on the checked catalog for crash recovery. The
// answer comes from the catalog's own admission probe, so a workspace called supported here is
// exactly one whose catalog can be created; an unsupported one still says whether checked
// artifacts (which need only handle identities) remain usable on its volume.

#include <filesystem>

#include "checked_artifact/artifact/entry.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"

namespace qov_core::checked_artifact::entry {

// Supported when the workspace at `root` passes the catalog admission probe. A probe refused as
// unsupported or by an I/O failure gives Unsupported, described by the root's volume; a probe
// that found a fact it cannot trust is refused as "merge artifact catalog" instead, since going on
// without recovery would hide it. Takes no lock and keeps no handle.
Result<CrashRecoveryDecision> crash_recovery_decision_in(const operation::OperationServices& services,
                                                         const std::filesystem::path& root);

}  // namespace qov_core::checked_artifact::entry
