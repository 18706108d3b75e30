/*
 * Converts between merge states and recovery origins by casting the number they share.
 */
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

// The origins are the first six merge states, number for number.
static_assert(static_cast<int>(lifecycle::OperationState::RollingBack) ==
              static_cast<int>(RecoveryOriginStateV1::RollingBack));

lifecycle::OperationState operation_state_of(RecoveryOriginStateV1 origin) {
    return static_cast<lifecycle::OperationState>(origin);
}

std::optional<RecoveryOriginStateV1> recovery_origin_of(lifecycle::OperationState state) {
    // One comparison cuts off every state numbered above rolling_back (5), which have no origin;
    // halted (2) passes and becomes origin Halted (2).
    if (static_cast<int>(state) > static_cast<int>(RecoveryOriginStateV1::RollingBack)) return std::nullopt;
    return static_cast<RecoveryOriginStateV1>(state);
}

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
