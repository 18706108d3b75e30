#pragma once

// Stash: keeps the uncommitted work of several repositories of a workspace as one workspace
// stash, and lists, applies, pops or drops it (handle_stash/commands.hpp).

#include <filesystem>
#include <string>

#include "operation/operation.hpp"
#include "model/result.hpp"
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::workspace_ops::handle_stash {

// The common preamble, then the operation's handler. List reads without the mutation guard;
// the others hold it (a dry run applies the open-merge gate alone) and pass the configuration
// gate.
Result<protocol::messages::StashResponse> handle_stash(const operation::Operation& operation,
                                                        protocol::messages::StashRequest request);

}  // namespace qov_core::workspace_ops::handle_stash
