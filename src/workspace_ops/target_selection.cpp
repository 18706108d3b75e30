/*
 * Refuses an explicit target selection for the action kinds that name their targets as operands,
 * and lets other kinds through. It checks the request's shape only and looks up no member.
 */
#include "workspace_ops/target_selection.hpp"

#include <fmt/format.h>

namespace qov_core::workspace_ops::target_selection {

using protocol::generated::ActionKind;

Result<void> validate_structural_selection(ActionKind kind,
                                           const std::optional<protocol::generated::Selection>& selection) {
    switch (kind) {
        case ActionKind::CreateWorkspace:
        case ActionKind::InitFromSources:
        case ActionKind::AddExistingRepo:
        case ActionKind::CreateRepo:
        case ActionKind::ListSnapshots:
        case ActionKind::CloneRepoMember:
            // An absent selection passes, and so does one that is present but not explicit.
            if (selection && protocol::generated::is_explicit(*selection)) {
                return fail(ErrorCode::InvalidRequest,
                            fmt::format("{} uses its explicit operands and does not accept target selection",
                                        protocol::enum_name(kind)));
            }
            return {};
        default: return {};
    }
}

}  // namespace qov_core::workspace_ops::target_selection
