#include "dispatch_road.hpp"
#include "operation/operation_context.hpp"
#include "protocol/generated/lifecycle.hpp"
#include "protocol/generated/status.hpp"
#include "protocol/generated/transport.hpp"
#include "protocol/transport_capabilities.hpp"
#include "shims.hpp"
#include "status/status_member.hpp"
#include "workspace_ops/handle_ls.hpp"
#include "workspace_ops/target_listing.hpp"

namespace qov_core::native::dispatch::read {

namespace gen = protocol::generated;
namespace transport = protocol::transport_capabilities;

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
    return not_built(input, spec);
}

}  // namespace qov_core::native::dispatch::read
