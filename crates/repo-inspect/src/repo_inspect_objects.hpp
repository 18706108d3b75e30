#pragma once

// Reads one object's kind, size and outgoing edges, so that the history check can walk history
// from its roots. The size is compared with the caller's limit from the object header alone, so
// an oversized object is refused without being loaded; blobs are never loaded. `grafted` says the
// repository has grafts or is shallow (see has_grafts), whose commits' parents libgit2 rewrites.

#include <cstdint>
#include <expected>

#include <git2.h>

#include "repo_contract.hpp"

namespace qov_repo_inspect::packs {
class PackSet;
}

namespace qov_repo_inspect::objects {

// `packs`, when given, are the repository's own packs, read directly for what they store whole.
std::expected<qov_repo_contract::ObjectRecord, qov_repo_contract::ReadError> read_object(
    git_repository* repository, packs::PackSet* packs, qov_repo_contract::ObjectFormat format,
    const qov_repo_contract::ObjectId& id, std::uint64_t limit, bool grafted);

// Whether libgit2 replaces some commits' parents in this repository: it has a grafts file or is
// shallow.
bool has_grafts(git_repository* repository);

}  // namespace qov_repo_inspect::objects
