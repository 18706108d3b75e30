#pragma once

// Reads the Git index of a retained workspace root into its lossless snapshot facts. Only
// workspace roots are observed; a Git-directory target has no index facts.

#include "checked_artifact/capability/pre_catalog/provider/snapshot.hpp"

namespace qov_core::checked_artifact::capability::pre_catalog::provider::index {

// The index must be the file "index" of the root's own Git directory; a missing index file gives
// facts without identity or digest. Every tracked path is looked up in the worktree without
// following links, except Git links, which are never looked up.
CheckedResult<snapshot::IndexSnapshotFacts> observe(const retained::RetainedPlatformRoot& root);

}  // namespace qov_core::checked_artifact::capability::pre_catalog::provider::index
