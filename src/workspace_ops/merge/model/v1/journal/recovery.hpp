#pragma once

// The record's `recovery_context`: present exactly while the merge is in recovery_required, it
// names the state the merge left when an observation could not tell whether an action took
// effect; resuming returns the merge to that state and removes the block. It is bound into
// transition digests, so its form is the one key `origin_state` with its plain word.

#include <optional>
#include <string_view>
#include <tuple>

#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "yaml/bind.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

// The working states a merge can leave for recovery, in the order and with the words of the
// first six merge states.
#define QOV_WORDS_RecoveryOriginStateV1(V)                                                         \
    V(Executing, executing, 0) V(AwaitingResolution, awaiting_resolution, 1) V(Halted, halted, 2) \
    V(Finalizing, finalizing, 3) V(Preserving, preserving, 4) V(RollingBack, rolling_back, 5)
QOV_YAML_WORD_ENUM(RecoveryOriginStateV1)

struct RecoveryContextV1 {
    RecoveryOriginStateV1 origin_state = RecoveryOriginStateV1::Executing;

    static constexpr std::string_view yaml_name = "struct RecoveryContextV1";
    static constexpr auto yaml_fields() {
        return std::tuple(
            yaml::word_form(yaml::WordForm::ValueTagged, yaml::field("origin_state", &RecoveryContextV1::origin_state)));
    }
    friend bool operator==(const RecoveryContextV1&, const RecoveryContextV1&) = default;
};

// The merge state an origin stands for, and the origin a merge state can be recorded as (none for
// completed, aborted and recovery_required).
lifecycle::OperationState operation_state_of(RecoveryOriginStateV1 origin);
std::optional<RecoveryOriginStateV1> recovery_origin_of(lifecycle::OperationState state);

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
