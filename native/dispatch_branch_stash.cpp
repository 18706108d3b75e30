/*
 * Makes the roads of the branch and stash methods from their table rows.
 */
#include "protocol/messages/git_mutation.hpp"
#include "road.hpp"
#include "workspace_ops/handle_branch.hpp"
#include "workspace_ops/handle_stash/handle_stash.hpp"

namespace qov_core::native::dispatch {

QOV_NATIVE_BRANCH_STASH_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
