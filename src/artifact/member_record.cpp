/*
 * Checks the fields that snapshots and commit markers share, and the form of a target reference,
 * by handing each value to the common text rules and returning the first refusal.
 */
#include "artifact/member_record.hpp"

#include "artifact/record_rules.hpp"

namespace qov_core::artifact {

Result<void> validate_member_record(std::string_view created_at, std::string_view actor_id,
                                    std::span<const std::string> selected,
                                    const std::map<std::string, ResolvedMemberArtifact>& members) {
    QOV_TRY(require_non_empty("created_at", created_at));
    QOV_TRY(require_non_empty("created_by.actor_id", actor_id));
    for (const std::string& id : selected) QOV_TRY(parse_id("selected member", "mem_", id));
    for (const auto& [id, row] : members) {
        QOV_TRY(parse_id("member id", "mem_", id));
        // False lets a row omit its source id; one that is present must still start with "src_".
        QOV_TRY(row.validate(false));
    }
    return {};
}

Result<void> validate_target_ref(std::string_view label, std::string_view value) {
    if (value.starts_with('@')) return {};
    return parse_id(label, "mem_", value);
}

}  // namespace qov_core::artifact
