#pragma once

// The one conversion from the filesystem layer's persistent identity to the checked layer's
// identity fact. Every place that queries a persistent identity directly maps it here, so a
// platform value that fails the checked constructors is refused the same way everywhere.

#include "checked_artifact/capability/durable_identity.hpp"
#include "filesystem/file_system.hpp"

namespace qov_core::checked_artifact::capability::platform {

// The invocation identity passes through unchanged; the durable part is built by the checked
// constructor of its platform's variant, whose refusal is returned.
CheckedResult<durable_identity::ObjectIdentityFact> map_identity(filesystem::FsPersistentObjectIdentity identity);

// A failed filesystem fact as the checked layer reports it: an I/O failure keeps its label and
// error; an unsupported fact names the capability it concerns.
CheckedFsError map_fact_error(filesystem::FsFactError error);

}  // namespace qov_core::checked_artifact::capability::platform
