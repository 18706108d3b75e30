#include "workspace_ops/handle_ls.hpp"

#include "operation/operation.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/target_listing.hpp"

namespace qov_core::workspace_ops::handle_ls {

namespace gen = protocol::generated;

Result<gen::LsResponse> handle_ls(const operation::Operation& operation, const gen::LsRequest& request) {
    auto entries = QOV_TRY(target_listing::target_entries(operation, request.meta,
                                                          request.include_unmaterialized.value_or(false)));
    return gen::LsResponse{preamble_records::response_envelope(operation.context, gen::AggregateStatus::Ok, {}),
                           std::move(entries)};
}

}  // namespace qov_core::workspace_ops::handle_ls
