#pragma once

// Reads the Git index of a retained workspace root into its lossless snapshot facts. Only
// workspace roots are observed; a Git-directory target has no index facts.

#include <functional>

#include "checked_artifact/capability/pre_catalog/provider/snapshot.hpp"

namespace qov_core::checked_artifact::capability::pre_catalog::provider::index {

// Work on the index entries that needs nothing of the worktree, given the facts with every entry
// (sorted) while the tracked paths are still being looked up; their worktree rows hold no kinds
// yet. It must not touch the file system, and what it finds must wait for observe's answer.
using WithEntries = std::function<void(const snapshot::IndexSnapshotFacts&)>;

// The index must be the file "index" of the root's own Git directory; a missing index file gives
// facts without identity or digest. Every tracked path is looked up in the worktree without
// following links, except Git links, which are never looked up. `with_entries` is called once
// every entry is read, and not when one of them is refused.
CheckedResult<snapshot::IndexSnapshotFacts> observe(const retained::RetainedPlatformRoot& root,
                                                    const WithEntries& with_entries = {});

}  // namespace qov_core::checked_artifact::capability::pre_catalog::provider::index
