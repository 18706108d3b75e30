/*
 * Makes the roads of the materialize methods from their rows, with message types and handlers
 * taken from the includes.
 */
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "road.hpp"
#include "workspace_ops/clone_workspace.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/handle_repo_lifecycle.hpp"
#include "workspace_ops/handle_tag.hpp"

namespace qov_core::native::dispatch {

QOV_NATIVE_MATERIALIZE_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
