/*
 * Matches a request's action kind against its target selection, so a refusal depends on these two
 * values alone.
 */
#include "operation/structural_selection.hpp"

#include <fmt/format.h>

namespace qov_core::operation {

using protocol::messages::ActionKind;
using protocol::messages::Selection;

bool has_explicit_target_selection(const std::optional<Selection>& selection) {
    // The null test comes first because dereferencing an empty optional is undefined; a selection
    // that is present but asks for nothing counts as none.
    return selection && protocol::messages::is_explicit(*selection);
}

Result<void> validate_structural_selection(ActionKind kind, const std::optional<Selection>& selection) {
    switch (kind) {
        case ActionKind::CreateWorkspace:
        case ActionKind::InitFromSources:
        case ActionKind::AddExistingRepo:
        case ActionKind::CreateRepo:
        case ActionKind::ListSnapshots:
        case ActionKind::CloneRepoMember:
            if (has_explicit_target_selection(selection)) {
                return fail(ErrorCode::InvalidRequest,
                            fmt::format("{} uses its explicit operands and does not accept target selection",
                                        protocol::enum_name(kind)));
            }
            return {};
        // A kind added to the enum is accepted here, whatever its selection, until it is listed
        // above.
        default: return {};
    }
}

}  // namespace qov_core::operation
