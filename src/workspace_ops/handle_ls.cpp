#include "workspace_ops/handle_ls.hpp"

#include "operation/operation_context.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/target_listing.hpp"

namespace qov_core::workspace_ops::handle_ls {

namespace msg = protocol::messages;

Result<msg::LsResponse> handle_ls(const std::filesystem::path& working_dir, const msg::LsRequest& request,
                                  std::string operation_id) {
    auto context =
        QOV_TRY(operation::OperationRequest(msg::ActionKind::Ls, request.meta).context(std::move(operation_id)));
    auto entries = QOV_TRY(target_listing::target_entries(
        working_dir, request.meta, request.include_unmaterialized.value_or(false), msg::ActionKind::Ls));
    return msg::LsResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {}),
                           std::move(entries)};
}

}  // namespace qov_core::workspace_ops::handle_ls
