#include "workspace_ops/publication.hpp"

#include <utility>
#include <vector>

#include "git/repository.hpp"
#include "model/attribution.hpp"

namespace qov_core::workspace_ops::publication {

namespace gen = protocol::generated;

namespace {

std::vector<gen::TransportObservation> logged(const operation_context::OperationServices& services) {
    if (!services.git) return {};
    const auto log = services.git->transport_observations();
    return log ? log->snapshot() : std::vector<gen::TransportObservation>{};
}

}  // namespace

void attach_transport(const operation_context::OperationServices& services, gen::ResponseMeta& meta) {
    auto combined = logged(services);
    if (meta.transport) {
        for (auto& entry : *meta.transport) combined.push_back(std::move(entry));
    }
    if (combined.empty()) {
        meta.transport.reset();
    } else {
        meta.transport = std::move(combined);
    }
}

ModelError attach_transport_error(const operation_context::OperationServices& services, ModelError error,
                                  const operation::OperationContext& context) {
    auto combined = logged(services);
    if (error.response_meta && error.response_meta->transport) {
        const auto& carried = *error.response_meta->transport;
        combined.insert(combined.end(), carried.begin(), carried.end());
    }
    // An error whose meta lists no attempt, when none were logged, stays exactly as it was.
    if (combined.empty()) return error;
    gen::ResponseMeta meta;
    meta.request_id = context.request_id;
    meta.schema_version = context.schema_version;
    meta.action = context.action;
    meta.aggregate_status = gen::AggregateStatus::Failed;
    if (!context.operation_id.empty()) meta.operation_id = context.operation_id;
    if (context.attribution) meta.attribution = model::to_protocol(*context.attribution);
    meta.transport = std::move(combined);
    return std::move(error).with_response_meta(std::move(meta));
}

}  // namespace qov_core::workspace_ops::publication
