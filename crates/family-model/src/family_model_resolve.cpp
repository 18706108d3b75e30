/*
 * Turns a token into the root, a row that is Ready, or a NotMember answer that hands the token
 * back, along with the row's state when the row exists but is not Ready.
 */
#include "family_model_resolve.hpp"

namespace qov_family_model::resolve {

Resolution not_a_member(std::string_view token, std::optional<RowState> state) {
    return Resolution{Resolution::Kind::NotMember, {}, std::string(token), state};
}

Resolution resolve_remote_token(const FamilyView* view, std::string_view token) {
    if (view == nullptr) return not_a_member(token, std::nullopt);
    // A missing view has been answered already, so "root" binds only where there is a family, even
    // one without rows.
    if (token == "root") {
        return Resolution{Resolution::Kind::Bound, BoundMember{"root", ".", MemberKind::Checkout, true}, {}, {}};
    }
    // A token that is not a valid name can name no row.
    const auto name = MemberName::parse(token);
    const auto found = name ? view->members.find(*name) : view->members.end();
    if (found == view->members.end()) return not_a_member(token, std::nullopt);
    const MemberRow& row = found->second;
    if (row.state != RowState::Ready) return not_a_member(token, row.state);
    return Resolution{Resolution::Kind::Bound, BoundMember{std::string(token), row.path, row.kind, false}, {}, {}};
}

}  // namespace qov_family_model::resolve
