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
    return "?";
}

}  // namespace qov_core::git
