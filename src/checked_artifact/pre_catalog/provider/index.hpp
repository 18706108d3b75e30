#pragma once

// Reads the Git index of a retained workspace root into its lossless snapshot facts. Only
// workspace roots are observed; a Git-directory target has no index facts.

#include <functional>
#include <memory>

#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/snapshot.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::index {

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

// A run of observations of one workspace on this thread, as one call makes them, where the Git
// index mostly stays as it is: while the scope lasts, facts an observation hands on with
// `carry_forward` are taken up by the next observation whose index file holds exactly the same
// bytes (the same size and trailing checksum, both read afresh; an index written without a
// checksum compared whole; never by its stat data), which then reads and converts no entry and
// frames no entry's digest items again. Its own index file (opened and identified afresh) and
// every lookup of a tracked path are still its own. Anything else (other bytes, an index the
// library had to read, any failure on the way) observes as if nothing were carried. Nothing
// outlives the scope. The outermost scope of a thread holds; an inner one changes nothing.
class IndexFactsCarry {
public:
    IndexFactsCarry();
    ~IndexFactsCarry();
    IndexFactsCarry(const IndexFactsCarry&) = delete;
    IndexFactsCarry& operator=(const IndexFactsCarry&) = delete;

    struct Carried;

private:
    bool active_ = false;
    std::unique_ptr<Carried> carried_;
};

// Hands facts that `observe` returned, once their observation is done with them, to the scope
// of this thread for the next observation; without a scope they are dropped.
void carry_forward(snapshot::IndexSnapshotFacts facts);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::index
