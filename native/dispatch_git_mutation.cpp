/*
 * Makes the roads of the git mutation methods from their rows; the includes bring in the message
 * types and handlers the roads work with.
 */
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "road.hpp"
#include "workspace_ops/handle_commit.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/handle_stage.hpp"
#include "workspace_ops/pull_head_member_preflight.hpp"
#include "workspace_ops/push_member.hpp"

namespace qov_core::native::dispatch {

QOV_NATIVE_GIT_MUTATION_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
