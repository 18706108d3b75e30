/*
 * Reads a participant state from an already buffered value by handing it to the shared unit-enum
 * reader.
 */
#include "workspace_ops/merge/model/common/lifecycle.hpp"

#include "yaml/variant.hpp"

namespace qov_core::workspace_ops::merge::model::lifecycle {

yaml::YamlResult<ParticipantState> participant_state_from_buffered(const yaml::Value& value) {
    return yaml::unit_enum_from_buffered<ParticipantState>(value);
}

}  // namespace qov_core::workspace_ops::merge::model::lifecycle
