/*
 * Fits the read family's commands to the shape their roads call and makes those roads from the
 * table rows. The adapters take what the road supplies, such as a backend, the starting directory,
 * the decoded request and the operation id, and pass on what the command wants. Commands that
 * yield a bare envelope have it wrapped in their response message. A model error passes through
 * unchanged.
 */
#include "operation/operation_context.hpp"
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

// The handlers of the read rows whose commands answer in another shape than their road hands
// over. Each backend is made for this one call and destroyed when the call returns.
namespace read {

namespace {

// The answer of a command whose response is its envelope alone.
template <class Response>
Result<Response> envelope_response(Result<msg::ResponseEnvelope> envelope) {
    // The error moves across as it is; only the success type differs between the two results.
    if (!envelope) return std::unexpected(std::move(envelope).error());
    // Brace initialization puts the envelope in the response's first field, so a response used
    // here has to begin with it.
    return Response{std::move(*envelope)};
}

// The status command wants an operation context instead of an id, so one is built from the
// request's meta.
Result<msg::StatusResponse> status(git::Git2Repository& backend, const std::filesystem::path& dir,
                                   msg::StatusRequest request, std::string operation_id) {
    // A context that cannot be built ends the call here, before the backend is used.
    const auto context =
        QOV_TRY(operation::OperationRequest(msg::ActionKind::Status, request.meta).context(operation_id));
    return status::status_member::handle_status(dir, request, context, backend);
}

// The explicit template argument names the response, since it cannot be deduced from an envelope.
Result<msg::CreateRepoResponse> create_repo(git::Git2Repository& backend, const std::filesystem::path& dir,
                                            msg::CreateRepoRequest request, std::string operation_id) {
    return envelope_response<msg::CreateRepoResponse>(
        create_repo::handle_create_repo(backend, dir, request, operation_id));
}

Result<msg::AddExistingRepoResponse> add_existing_repo(git::Git2Repository& backend, const std::filesystem::path& dir,
                                                       msg::AddExistingRepoRequest request, std::string operation_id) {
    return envelope_response<msg::AddExistingRepoResponse>(
        create_repo::handle_add_existing_repo(backend, dir, request, operation_id));
}

// Directory and operation id are handed on unchanged; the command does the work and this only
// wraps its envelope.
Result<msg::RepoSyncResponse> repo_sync(git::Git2Repository& backend, const std::filesystem::path& dir,
                                        msg::RepoSyncRequest request, std::string operation_id) {
    return envelope_response<msg::RepoSyncResponse>(create_repo::handle_repo_sync(backend, dir, request, operation_id));
}

// Takes where the workspace goes from the request alone, never the process directory.
Result<msg::CreateWorkspaceResponse> create_workspace(const std::filesystem::path&, msg::CreateWorkspaceRequest request,
                                                      std::string operation_id) {
    // No backend is passed either: this adapter has the shape of a road without one.
    return envelope_response<msg::CreateWorkspaceResponse>(
        create_repo::handle_create_workspace(request, operation_id));
}

// Takes the request alone, with neither operation id nor directory.
Result<msg::TransportRuntimeResponse> configure_transport_runtime(msg::TransportRuntimeRequest request) {
    // The request is moved away here, so the answer is built from the timeout that comes back and
    // not from the request.
    auto timeout = transport::configure_runtime(std::move(request));
    if (!timeout) return std::unexpected(std::move(timeout).error());
    return msg::TransportRuntimeResponse{*timeout};
}

}  // namespace

}  // namespace read

// The adapters above are local to this unit, so rows that use them have to be expanded here, below
// them.
QOV_NATIVE_READ_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
