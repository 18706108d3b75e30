/*
 * Builds the rows of a family listing: `observe_members` looks at the members' directories,
 * `members` has the family model combine those observations with the view, and `entry` turns each
 * row into its wire form. Enumerations cross by number, not by name.
 */
#include "local_clone/list/list.hpp"

#include <cstdint>

#include "local_clone/adapters/store.hpp"
#include "model/text.hpp"

namespace qov_core::local_clone::list {

namespace msg = protocol::messages;

namespace {

// The family model numbers its enumerations as the wire does.
template <class Wire, class Model>
constexpr Wire numbered(Model value) {
    // Goes through eight bits, so an enumerator above 255 would be cut short.
    return static_cast<Wire>(static_cast<std::uint8_t>(value));
}

// Each assertion pins one enumerator of its pair. Renumbering another one would still compile, so
// keep both sides in step by hand.
static_assert(numbered<msg::ListState>(qov_family_model::ListState::Unobserved) == msg::ListState::Unobserved);
static_assert(numbered<msg::LocalFamilyMemberState>(qov_family_model::RowState::Disposing) ==
              msg::LocalFamilyMemberState::disposing);
static_assert(numbered<msg::LocalFamilyMemberKind>(qov_family_model::MemberKind::Bare) == msg::LocalFamilyMemberKind::bare);

}  // namespace

Observations observe_members(const std::filesystem::path& root, const qov_family_model::FamilyView& view) {
    return adapters::store::member_targets(root, view);
}

std::vector<msg::LocalFamilyMemberEntry> members(const qov_family_model::FamilyView& view,
                                                 const Observations& observations) {
    std::vector<msg::LocalFamilyMemberEntry> entries;
    // Row order and list state come from `project_list`; nothing is sorted or filtered here.
    for (const auto& row : qov_family_model::project_list(view, observations)) entries.push_back(entry(row));
    return entries;
}

msg::LocalFamilyMemberEntry entry(const qov_family_model::ListRow& row) {
    msg::LocalFamilyMemberEntry out;
    out.name = row.name;
    out.kind = numbered<msg::LocalFamilyMemberKind>(row.kind);
    out.state = numbered<msg::LocalFamilyMemberState>(row.state);
    out.list_state = numbered<msg::ListState>(row.list_state);
    out.path = row.path;
    out.last_error = row.detail;
    return out;
}

std::optional<std::string> root_path(const std::optional<qov_family_store_contract::LocatedView>& located) {
    // None means no family was located, which differs from an empty path.
    if (!located) return std::nullopt;
    return model::lossy_utf8(located->root.native());
}

}  // namespace qov_core::local_clone::list
