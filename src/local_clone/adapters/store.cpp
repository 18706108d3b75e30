/*
 * Turns a family view into a map from member name to observation by handing the store the root,
 * the view's family id and the member's row, one row at a time.
 */
#include "local_clone/adapters/store.hpp"

#include "family_store.hpp"

namespace qov_core::local_clone::adapters::store {

std::map<qov_family_model::MemberName, qov_family_model::TargetObservation> member_targets(
    const std::filesystem::path& root, const qov_family_model::FamilyView& view) {
    std::map<qov_family_model::MemberName, qov_family_model::TargetObservation> observed;
    for (const auto& [name, row] : view.members) {
        observed.emplace(name, qov_family_store::YamlFamilyStore::observe_member_target(root, view.family_id.text(), row));
    }
    return observed;
}

}  // namespace qov_core::local_clone::adapters::store
