#include "workspace_ops/merge/v1_lifecycle/finalization/execute.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute {

Result<void> publication(const operation_context::OperationServices&, const StoredV1Record&,
                         authority::PublicationPhysicalAction) {
    return fail(ErrorCode::MergePhaseUnsupported,
                "merge root publication is not built yet; the workspace root was not changed");
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute
