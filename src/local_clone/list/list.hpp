#pragma once

// The listing of a local family: the root's row, then every member in name order with the state
// that its row and what stands at its directory give together. It reads without the family lock,
// so it may see a family in the middle of another process's change; it reports no error of its
// own, only what it saw.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "family_model.hpp"
#include "family_store_contract.hpp"
#include "protocol/messages/local_family.hpp"

namespace qov_core::local_clone::list {

using Observations = std::map<qov_family_model::MemberName, qov_family_model::TargetObservation>;

Observations observe_members(const std::filesystem::path& root, const qov_family_model::FamilyView& view);

std::vector<protocol::messages::LocalFamilyMemberEntry> members(const qov_family_model::FamilyView& view,
                                                                const Observations& observations);

// The row as the wire carries it, every field unchanged.
protocol::messages::LocalFamilyMemberEntry entry(const qov_family_model::ListRow& row);

// The located root's path as text (bytes that are not UTF-8 replaced), none outside any family.
std::optional<std::string> root_path(const std::optional<qov_family_store_contract::LocatedView>& located);

}  // namespace qov_core::local_clone::list
