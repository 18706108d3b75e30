/*
 * Decides from the form of the open record and the kind of the command whether the command may
 * pass, and words the refusals. The gate only compares bits; the record has been found and
 * classified before it is called.
 */
#include "workspace_runtime/open_gate.hpp"

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::runtime::open_gate {

namespace {

using qov_core::model::ModelError;

}  // namespace

ModelError open_merge_blocked_error(std::string_view merge_id) {
    return ModelError(ErrorCode::OpenOperation,
                      fmt::format("merge '{}' is open; this command is blocked until it is recovered; use merge "
                                  "status, merge continue, or merge abort",
                                  merge_id));
}

Result<void> enforce_open_merge_gate_for_envelope(const std::optional<open_record::OpenRecordEnvelope>& envelope,
                                                  mutation_guard::WorkspaceMutationKind kind) {
    if (!envelope) return {};
    // The remainder keeps the shift below the width of the type. A stage is kind 1, so its bit is
    // 0x2, set in 0x076C16A7 and clear in 0x076C16A5; a commit is kind 6, bit 0x40, clear in both.
    const std::uint32_t bit = std::uint32_t{1} << (static_cast<std::uint32_t>(kind) % 32);
    if (envelope->form == open_record::OpenRecordForm::V1) {
        if (bit & v1_open_mask) return {};
        return fail(open_merge_blocked_error(envelope->merge_id));
    }
    if (bit & legacy_open_mask) return {};
    // The form is not V1 at this point, so this call returns the refusal.
    return envelope->refuse_if_pre_014();
}

ModelError open_merge_start_error(std::string_view merge_id) {
    return ModelError(ErrorCode::OpenOperation,
                      fmt::format("merge '{}' is open; use merge status, merge continue, or merge abort", merge_id));
}

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
