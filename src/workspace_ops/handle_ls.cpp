#include "workspace_ops/handle_ls.hpp"

#include "operation/operation.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/target_listing.hpp"

namespace qov_core::workspace_ops::handle_ls {

namespace msg = protocol::messages;

Result<msg::LsResponse> handle_ls(const operation::Operation& operation, const msg::LsRequest& request) {
    auto entries = QOV_TRY(target_listing::target_entries(operation, request.meta,
                                                          request.include_unmaterialized.value_or(false)));
    return msg::LsResponse{preamble_records::response_envelope(operation.context, msg::AggregateStatus::Ok, {}),
                           std::move(entries)};
}

}  // namespace qov_core::workspace_ops::handle_ls
