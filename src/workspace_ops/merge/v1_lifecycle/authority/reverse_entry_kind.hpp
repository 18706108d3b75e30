#pragma once

// Which reverse entry a merge takes when it turns around: into preservation, straight into
// rollback, or into rollback after preservation was exhausted. Entry authorities carry it, so its
// YAML form (the variant's name) is fixed.

#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reverse_entry {

#define QOV_WORDS_ReverseEntryKind(V)                                                              \
    V(Preservation, Preservation, 0) V(DirectRollback, DirectRollback, 1)                          \
    V(ExhaustedRollback, ExhaustedRollback, 2)
QOV_YAML_WORD_ENUM(ReverseEntryKind)

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reverse_entry
