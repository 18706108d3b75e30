#include "workspace_runtime/open_gate.hpp"

#include <fmt/format.h>

namespace qov_core::workspace_ops::merge::runtime::open_gate {

Result<void> enforce_open_merge_gate_for_envelope(const std::optional<open_record::OpenRecordEnvelope>& envelope,
                                                  mutation_guard::WorkspaceMutationKind kind) {
    if (!envelope) return {};
    // A remote's SSH identity lives only in per-repository Git configuration, which no merge
    // step reads back or restores.
    if (kind == mutation_guard::WorkspaceMutationKind::remote_identity) return {};
    return fail(ErrorCode::OpenOperation,
                fmt::format("merge '{}' is open; this command is blocked until it is recovered; use merge status, "
                            "merge continue, or merge abort",
                            envelope->merge_id));
}

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
