#pragma once

// Which family workspace a `merge --remote` token names. A token is matched only against the
// root and the family's rows, never against a Git remote of the same name.

#include <optional>
#include <string>
#include <string_view>

#include "family_model.hpp"

namespace qov_family_model::resolve {

struct BoundMember {
    std::string name;
    std::string path;  // "." for the root
    MemberKind kind = MemberKind::Checkout;
    bool is_root = false;

    friend bool operator==(const BoundMember&, const BoundMember&) = default;
};

struct Resolution {
    enum class Kind { Bound, NotMember };

    Kind kind = Kind::NotMember;
    BoundMember bound;              // Bound
    std::string token;              // NotMember
    std::optional<RowState> state;  // NotMember: the state of a row of that name that is not ready

    friend bool operator==(const Resolution&, const Resolution&) = default;
};

Resolution not_a_member(std::string_view token, std::optional<RowState> state);

Resolution resolve_remote_token(const FamilyView* view, std::string_view token);

}  // namespace qov_family_model::resolve
