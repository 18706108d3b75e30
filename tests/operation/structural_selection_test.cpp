/*
 * Checks that validate_structural_selection refuses a filled selection for six commands that take
 * explicit operands, accepts an empty or absent one for them, and lets LocalFamily and Status
 * through with a selection set.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "operation/structural_selection.hpp"

namespace {

using qov_core::operation::validate_structural_selection;
using qov_core::protocol::messages::ActionKind;
using qov_core::protocol::messages::Selection;

TEST(StructuralSelection, ExplicitOperandCommandsRefuseAnyExplicitSelection) {
    for (auto kind : {ActionKind::CreateWorkspace, ActionKind::InitFromSources, ActionKind::AddExistingRepo,
                      ActionKind::CreateRepo, ActionKind::ListSnapshots, ActionKind::CloneRepoMember}) {
        // Only the last list is filled, so a single entry there is enough for a refusal, whichever
        // of the six kinds is asked.
        const auto refused = validate_structural_selection(kind, Selection{std::nullopt, {}, {}, {}, {"mem_a"}});
        ASSERT_FALSE(refused.has_value()) << qov_core::protocol::enum_name(kind);
        EXPECT_EQ(refused.error().message,
                  std::string(qov_core::protocol::enum_name(kind)) +
                      " uses its explicit operands and does not accept target selection");
        // A default-built Selection names nothing, so it has to pass just as std::nullopt does;
        // refusing it would break callers that send an empty one.
        EXPECT_TRUE(validate_structural_selection(kind, Selection{}).has_value());
        EXPECT_TRUE(validate_structural_selection(kind, std::nullopt).has_value());
    }
    // Whole-workspace commands are refused later, by the grammar, not here.
    const Selection members{std::nullopt, {"mem_a"}, {}, {}, {}};
    EXPECT_TRUE(validate_structural_selection(ActionKind::LocalFamily, members).has_value());
    EXPECT_TRUE(validate_structural_selection(ActionKind::Status, Selection{true, {}, {}, {}, {}}).has_value());
}

}  // namespace
