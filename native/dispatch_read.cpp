#include "dispatch_road.hpp"
#include "operation/operation_context.hpp"
#include "protocol/generated/lifecycle.hpp"
#include "protocol/generated/status.hpp"
#include "protocol/generated/transport.hpp"
#include "workspace_ops/transport_capabilities.hpp"
#include "shims.hpp"
#include "status/status_member.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/handle_list_snapshots.hpp"
#include "workspace_ops/handle_ls.hpp"
#include "workspace_ops/target_listing.hpp"

namespace qov_core::native::dispatch::read {

namespace gen = protocol::generated;
namespace transport = protocol::transport_capabilities;
namespace create_repo = workspace_ops::handle_create_repo;

// The answer of a command whose response is its envelope alone.
template <class Response>
Result<Response> envelope_response(Result<gen::ResponseEnvelope> envelope) {
    if (!envelope) return std::unexpected(std::move(envelope).error());
    return Response{std::move(*envelope)};
}

// Each command below gets a backend made for this one call, destroyed when the call returns.

codec::Outcome<cbor::Bytes> call_add_existing_repo(const CallInput& input, const MethodSpec& spec) {
    if (spec.name != "add_existing_repo") return std::unexpected(BoundaryError::unsupported_method(spec.name));
    return road<gen::AddExistingRepoRequest>(input, spec, [&](gen::AddExistingRepoRequest request) {
        const auto git = git::Git2Repository::make();
        const auto operation_id = shims::operation_id_for(request.meta.request_id);
        return envelope_response<gen::AddExistingRepoResponse>(
            create_repo::handle_add_existing_repo(git, input.invocation_dir, request, operation_id));
    });
}

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    if (spec.name == "ls" || spec.name == "resolve_forall_targets") {
        const bool forall = spec.name == "resolve_forall_targets";
        return road<gen::LsRequest>(input, spec, [&](gen::LsRequest request) -> Result<gen::LsResponse> {
            const auto operation_id = shims::operation_id_for(request.meta.request_id);
            if (forall) {
                return workspace_ops::target_listing::resolve_forall_targets(input.invocation_dir, request,
                                                                             operation_id);
            }
            return workspace_ops::handle_ls::handle_ls(input.invocation_dir, request, operation_id);
        });
    }
    if (spec.name == "status") {
        return road<gen::StatusRequest>(input, spec, [&](gen::StatusRequest request) -> Result<gen::StatusResponse> {
            git::Git2Repository backend = git::Git2Repository::make();
            const std::string operation_id = shims::operation_id_for(request.meta.request_id);
            const auto context =
                QOV_TRY(operation::OperationRequest(gen::ActionKind::Status, request.meta).context(operation_id));
            return status::status_member::handle_status(input.invocation_dir, request, context, backend);
        });
    }
    if (spec.name == "transport_capabilities") {
        return road<gen::TransportCapabilitiesRequest>(input, spec, [](gen::TransportCapabilitiesRequest request) {
            return transport::handle(std::move(request));
        });
    }
    if (spec.name == "configure_transport_runtime") {
        return road<gen::TransportRuntimeRequest>(
            input, spec, [](gen::TransportRuntimeRequest request) -> Result<gen::TransportRuntimeResponse> {
                auto timeout = transport::configure_runtime(std::move(request));
                if (!timeout) return std::unexpected(std::move(timeout).error());
                return gen::TransportRuntimeResponse{*timeout};
            });
    }
    if (spec.name == "create_repo") {
        return road<gen::CreateRepoRequest>(input, spec, [&](gen::CreateRepoRequest request) {
            const auto git = git::Git2Repository::make();
            const auto operation_id = shims::operation_id_for(request.meta.request_id);
            return envelope_response<gen::CreateRepoResponse>(
                create_repo::handle_create_repo(git, input.invocation_dir, request, operation_id));
        });
    }
    if (spec.name == "create_workspace") {
        return road<gen::CreateWorkspaceRequest>(input, spec, [](gen::CreateWorkspaceRequest request) {
            // Takes where the workspace goes from the request alone, never the process directory.
            return envelope_response<gen::CreateWorkspaceResponse>(
                create_repo::handle_create_workspace(request, shims::operation_id_for(request.meta.request_id)));
        });
    }
    if (spec.name == "add_existing_repo") return call_add_existing_repo(input, spec);
    if (spec.name == "list_snapshots") {
        return road<gen::ListSnapshotsRequest>(input, spec, [&](gen::ListSnapshotsRequest request) {
            const auto operation_id = shims::operation_id_for(request.meta.request_id);
            return workspace_ops::handle_list_snapshots::handle_list_snapshots(input.invocation_dir, request,
                                                                               operation_id);
        });
    }
    return not_built(input, spec);
}

}  // namespace qov_core::native::dispatch::read
