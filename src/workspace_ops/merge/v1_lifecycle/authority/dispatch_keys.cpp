/*
 * Builds the words and YAML trees by which dispatcher keys enter authority digests. A lane is
 * looked up by kind or taken from the member id. Each to_yaml picks one of two shapes through
 * variant_value: a bare name, or data tagged with that name. A changed word or shape changes the
 * digest of the payload holding it.
 */
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

namespace {

std::string_view name_of(ObservationKindName name) {
    return yaml::display_name_of(name, ObservationKindName_display_names);
}

yaml::Value member_mapping(const std::string& member_id) {
    yaml::Mapping data;
    data.push_back(yaml::Value("member_id"), yaml::Value(member_id));
    return yaml::Value(std::move(data));
}

}  // namespace

std::string ObservationKind::lane() const {
    // Participant kinds must be answered first, since their entries in the lane table are empty.
    // Other kinds index it by enum value: Publication is 4, giving "@publication".
    if (names_participant()) return member_id;
    return std::string(observation_lanes[static_cast<std::size_t>(name)]);
}

yaml::Value ObservationKind::to_yaml() const {
    if (names_participant()) return variant_value(name_of(name), member_mapping(member_id));
    return variant_value(name_of(name));
}

yaml::Value PhysicalActionKind::to_yaml() const {
    struct Visit {
        yaml::Value operator()(const Participant& p) const {
            yaml::Mapping data;
            data.push_back(yaml::Value("member_id"), yaml::Value(p.member_id));
            data.push_back(yaml::Value("action"), yaml::encode(p.action));
            return variant_value("Participant", yaml::Value(std::move(data)));
        }
        yaml::Value operator()(const Publication& p) const { return variant_value("Publication", yaml::encode(p.action)); }
        yaml::Value operator()(const Preservation& p) const {
            return variant_value("Preservation", yaml::encode(p.action));
        }
        yaml::Value operator()(const Rollback& p) const { return variant_value("Rollback", yaml::encode(p.action)); }
        yaml::Value operator()(const Archive&) const { return variant_value("Archive"); }
    };
    // std::visit needs an overload for each alternative, so a new action without one fails to
    // compile.
    return std::visit(Visit{}, value);
}

yaml::Value ExecutionDiagnostic::to_yaml() const {
    if (const Failed* failed = std::get_if<Failed>(&value)) return variant_value("Failed", yaml::encode(*failed));
    return variant_value("Success");
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
