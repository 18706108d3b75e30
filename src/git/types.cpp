/*
 * Turns repository states into their printed names, and index listings whose rows point into
 * shared storage into snapshots that own their bytes. A snapshot therefore outlives the listing,
 * at the cost of separate id and path buffers for its entries.
 */
#include "git/types.hpp"

namespace qov_core::git {

std::string_view repository_state_name(GitRepositoryState state) {
    switch (state) {
        case GitRepositoryState::Clean: return "Clean";
        case GitRepositoryState::Merge: return "Merge";
        case GitRepositoryState::Revert: return "Revert";
        case GitRepositoryState::RevertSequence: return "RevertSequence";
        case GitRepositoryState::CherryPick: return "CherryPick";
        case GitRepositoryState::CherryPickSequence: return "CherryPickSequence";
        case GitRepositoryState::Bisect: return "Bisect";
        case GitRepositoryState::Rebase: return "Rebase";
        case GitRepositoryState::RebaseInteractive: return "RebaseInteractive";
        case GitRepositoryState::RebaseMerge: return "RebaseMerge";
        case GitRepositoryState::ApplyMailbox: return "ApplyMailbox";
        case GitRepositoryState::ApplyMailboxOrRebase: return "ApplyMailboxOrRebase";
    }
    // Reached only by a number outside the enumerators, such as one cast from an integer.
    return "?";
}

GitIndexSnapshot snapshot_of(const GitIndexListing& listing) {
    GitIndexSnapshot snapshot;
    snapshot.path = listing.path;
    snapshot.entries.reserve(listing.rows.size());
    for (const GitIndexRow& row : listing.rows) {
        GitIndexEntry entry;
        // Assigns just the shared base part, so a stat field added to GitIndexStat is carried over
        // without a change here.
        static_cast<GitIndexStat&>(entry) = static_cast<const GitIndexStat&>(row);
        // A row holds no id length; the listing's id_size applies to all its rows, for example 20
        // bytes for SHA-1.
        entry.id.assign(row.id, row.id + listing.id_size);
        entry.flags = row.flags;
        entry.flags_extended = row.flags_extended;
        const std::string_view path = row.path_view();
        entry.path.assign(path.begin(), path.end());
        snapshot.entries.push_back(std::move(entry));
    }
    return snapshot;
}

}  // namespace qov_core::git
