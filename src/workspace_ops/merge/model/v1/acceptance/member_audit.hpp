#pragma once

// The member audit of the acceptance evidence: one verdict per member id of how that member
// stands in the accepted result, and the member's lock row as the acceptance took it. The rows are
// compared with the rows of lock texts by equality, so a row keeps the keys it does not know and
// writes them back; its reader exists twice over one declaration: from the record's strict value
// tree (yaml::decode) and from lock text through the general reader (yaml::read_value), where any
// scalar serves as a text. The form is bound into transition digests: keys, order and words are
// fixed, and every key of a row is written, an absent one as null.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "artifact/source_kind.hpp"
#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/unknown_fields.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::model::v1::acceptance {

// One member row of a lock, as the acceptance took it: the lock row's keys in its order, with the
// source id required and the keys this version does not know kept, in byte order after the nine.
struct AcceptedLockMemberV1 {
    std::string path;
    std::string source_id;
    artifact::ArtifactSourceKind source_kind = artifact::ArtifactSourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<bool> detached;
    std::optional<std::string> upstream;
    std::optional<bool> dirty;
    std::optional<bool> materialized;
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct AcceptedLockMemberV1";
    // Inside a record a row only ever stands in an audit entry's content, where null is no row.
    static constexpr bool yaml_null_is_empty = false;
    static constexpr auto yaml_tagged_unknown = yaml::TaggedUnknown::EnumInput;
    static constexpr auto yaml_fields() {
        using R = AcceptedLockMemberV1;
        return std::tuple(yaml::field("path", &R::path), yaml::field("source_id", &R::source_id),
                          yaml::field("source_kind", &R::source_kind), yaml::field_or_null("commit", &R::commit),
                          yaml::field_or_null("branch", &R::branch), yaml::field_or_null("detached", &R::detached),
                          yaml::field_or_null("upstream", &R::upstream), yaml::field_or_null("dirty", &R::dirty),
                          yaml::field_or_null("materialized", &R::materialized));
    }
    static constexpr auto yaml_unknown_fields() { return &AcceptedLockMemberV1::unknown_fields; }
    friend bool operator==(const AcceptedLockMemberV1&, const AcceptedLockMemberV1&) = default;
};

// A selected member's integration: its target branch, where that branch stood before the merge and
// where the merge left it.
struct AcceptedIntegrationRefV1 {
    std::string branch;
    std::string before_commit;
    std::string resulting_commit;

    static constexpr std::string_view yaml_name = "struct AcceptedIntegrationRefV1";
    static constexpr bool yaml_positional = true;
    static constexpr bool yaml_null_is_empty = false;
    static constexpr auto yaml_fields() {
        using R = AcceptedIntegrationRefV1;
        return std::tuple(yaml::field("branch", &R::branch), yaml::field("before_commit", &R::before_commit),
                          yaml::field("resulting_commit", &R::resulting_commit));
    }
    friend bool operator==(const AcceptedIntegrationRefV1&, const AcceptedIntegrationRefV1&) = default;
};

// The attached checkout a selected member ended in.
struct AcceptedAttachedCheckoutV1 {
    std::string branch;
    std::string commit;

    static constexpr std::string_view yaml_name = "struct AcceptedAttachedCheckoutV1";
    static constexpr bool yaml_positional = true;
    static constexpr bool yaml_null_is_empty = false;
    static constexpr auto yaml_fields() {
        using R = AcceptedAttachedCheckoutV1;
        return std::tuple(yaml::field("branch", &R::branch), yaml::field("commit", &R::commit));
    }
    friend bool operator==(const AcceptedAttachedCheckoutV1&, const AcceptedAttachedCheckoutV1&) = default;
};

// How one member stands in the accepted result.
struct MemberAcceptanceV1 {
    // One of the merge's selected targets.
    struct Selected {
        AcceptedIntegrationRefV1 integration;
        AcceptedAttachedCheckoutV1 final_checkout;
        AcceptedLockMemberV1 lock_member;

        static constexpr std::string_view yaml_kind = "selected";
        static constexpr std::string_view yaml_name = "struct variant MemberAcceptanceV1::Selected";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            using R = Selected;
            return std::tuple(yaml::field("integration", &R::integration),
                              yaml::field("final_checkout", &R::final_checkout),
                              yaml::field("lock_member", &R::lock_member));
        }
        friend bool operator==(const Selected&, const Selected&) = default;
    };
    // Not selected, with a row in the accepted lock.
    struct UnselectedPresent {
        AcceptedLockMemberV1 lock_member;

        static constexpr std::string_view yaml_kind = "unselected_present";
        static constexpr std::string_view yaml_name = "struct variant MemberAcceptanceV1::UnselectedPresent";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            return std::tuple(yaml::field("lock_member", &UnselectedPresent::lock_member));
        }
        friend bool operator==(const UnselectedPresent&, const UnselectedPresent&) = default;
    };
    // Not selected, and in no lock the acceptance knows.
    struct Absent {
        static constexpr std::string_view yaml_kind = "absent";
        static constexpr std::string_view yaml_name = "struct variant MemberAcceptanceV1::Absent";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple<>(); }
        friend bool operator==(const Absent&, const Absent&) = default;
    };

    std::variant<Selected, UnselectedPresent, Absent> value;

    yaml::Value to_yaml() const;
    static yaml::YamlResult<MemberAcceptanceV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const MemberAcceptanceV1&, const MemberAcceptanceV1&) = default;
};

// The audit: one verdict per member id, in ascending byte order of the id.
using MemberAuditV1 = std::map<std::string, MemberAcceptanceV1>;

}  // namespace qov_core::workspace_ops::merge::model::v1::acceptance
