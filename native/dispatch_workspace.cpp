/*
 * Fits the workspace family's commands to roads that hand over a built Operation, and makes those
 * roads from the table rows. The Operation stands in the place of a separate backend, directory
 * and operation id, so the adapters pass just it and the request. Commands that yield only an
 * envelope get it wrapped in their response message, and errors pass through unchanged.
 */
#include "operation/operation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/status.hpp"
#include "protocol/messages/transport.hpp"
#include "road.hpp"
#include "status/status_member.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/handle_list_snapshots.hpp"
#include "workspace_ops/handle_init_from_sources.hpp"
#include "workspace_ops/handle_ls.hpp"
#include "workspace_ops/handle_remote_identity.hpp"
#include "workspace_ops/handle_repo_lifecycle.hpp"
#include "workspace_ops/target_listing.hpp"
#include "workspace_ops/transport_capabilities.hpp"

namespace qov_core::native::dispatch {

namespace msg = protocol::messages;
namespace transport = protocol::transport_capabilities;
namespace create_repo = workspace_ops::handle_create_repo;

// The handlers of the workspace rows whose commands answer in another shape than their road
// hands over.
namespace workspace_rows {

namespace {

using operation::Operation;

// The answer of a command whose response is its envelope alone.
template <class Response>
Result<Response> envelope_response(Result<msg::ResponseEnvelope> envelope) {
    // A failed command has no envelope to wrap, so its error is moved into the result of the
    // response type.
    if (!envelope) return std::unexpected(std::move(envelope).error());
    return Response{std::move(*envelope)};
}

// The Operation is borrowed for the call; the request is owned by the adapter and lives until the
// command returns.
Result<msg::CreateRepoResponse> create_repo(const Operation& operation, msg::CreateRepoRequest request) {
    return envelope_response<msg::CreateRepoResponse>(create_repo::handle_create_repo(operation, request));
}

Result<msg::AddExistingRepoResponse> add_existing_repo(const Operation& operation,
                                                       msg::AddExistingRepoRequest request) {
    return envelope_response<msg::AddExistingRepoResponse>(create_repo::handle_add_existing_repo(operation, request));
}

Result<msg::RepoSyncResponse> repo_sync(const Operation& operation, msg::RepoSyncRequest request) {
    return envelope_response<msg::RepoSyncResponse>(create_repo::handle_repo_sync(operation, request));
}

// Unlike a command that takes only the request, this one is given the Operation as well.
Result<msg::CreateWorkspaceResponse> create_workspace(const Operation& operation,
                                                      msg::CreateWorkspaceRequest request) {
    return envelope_response<msg::CreateWorkspaceResponse>(create_repo::handle_create_workspace(operation, request));
}

// The one adapter here without an Operation: it is called with the request alone.
Result<msg::TransportRuntimeResponse> configure_transport_runtime(msg::TransportRuntimeRequest request) {
    auto timeout = transport::configure_runtime(std::move(request));
    // On failure the model error is returned and no response is built, so a response always holds
    // a timeout that was obtained.
    if (!timeout) return std::unexpected(std::move(timeout).error());
    return msg::TransportRuntimeResponse{*timeout};
}

}  // namespace

}  // namespace workspace_rows

// Stays below the adapters, which have to be declared before a row can use them and are visible in
// this unit alone.
QOV_NATIVE_WORKSPACE_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
