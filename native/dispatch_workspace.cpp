#include "operation/operation.hpp"
#include "protocol/generated/lifecycle.hpp"
#include "protocol/generated/status.hpp"
#include "protocol/generated/transport.hpp"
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

namespace gen = protocol::generated;
namespace transport = protocol::transport_capabilities;
namespace create_repo = workspace_ops::handle_create_repo;

// The handlers of the workspace rows whose commands answer in another shape than their road
// hands over.
namespace workspace_rows {

namespace {

using operation::Operation;

// The answer of a command whose response is its envelope alone.
template <class Response>
Result<Response> envelope_response(Result<gen::ResponseEnvelope> envelope) {
    if (!envelope) return std::unexpected(std::move(envelope).error());
    return Response{std::move(*envelope)};
}

Result<gen::StatusResponse> status(const Operation& operation, gen::StatusRequest request) {
    return status::status_member::handle_status(operation, request);
}

Result<gen::CreateRepoResponse> create_repo(const Operation& operation, gen::CreateRepoRequest request) {
    return envelope_response<gen::CreateRepoResponse>(create_repo::handle_create_repo(operation, request));
}

Result<gen::AddExistingRepoResponse> add_existing_repo(const Operation& operation,
                                                       gen::AddExistingRepoRequest request) {
    return envelope_response<gen::AddExistingRepoResponse>(create_repo::handle_add_existing_repo(operation, request));
}

Result<gen::RepoSyncResponse> repo_sync(const Operation& operation, gen::RepoSyncRequest request) {
    return envelope_response<gen::RepoSyncResponse>(create_repo::handle_repo_sync(operation, request));
}

Result<gen::CreateWorkspaceResponse> create_workspace(const Operation& operation,
                                                      gen::CreateWorkspaceRequest request) {
    return envelope_response<gen::CreateWorkspaceResponse>(create_repo::handle_create_workspace(operation, request));
}

Result<gen::TransportRuntimeResponse> configure_transport_runtime(gen::TransportRuntimeRequest request) {
    auto timeout = transport::configure_runtime(std::move(request));
    if (!timeout) return std::unexpected(std::move(timeout).error());
    return gen::TransportRuntimeResponse{*timeout};
}

}  // namespace

}  // namespace workspace_rows

QOV_NATIVE_WORKSPACE_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
