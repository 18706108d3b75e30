#pragma once

// What the local commands observe of a family through its store without the family lock.

#include <filesystem>
#include <map>

#include "family_model.hpp"

namespace qov_core::local_clone::adapters::store {

// For every member row of the view, what stands at its directory, judged against the view's family
// and the row's allocation. Failures to read are observations too: this cannot fail.
std::map<qov_family_model::MemberName, qov_family_model::TargetObservation> member_targets(
    const std::filesystem::path& root, const qov_family_model::FamilyView& view);

}  // namespace qov_core::local_clone::adapters::store
