/*
 * Checks one member's resolved state, stopping at the first broken rule, and encodes it as a YAML
 * value.
 */
#include "artifact/resolved_member.hpp"

#include "artifact/record_rules.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::artifact {

Result<void> ResolvedMemberArtifact::validate(bool require_source_id) const {
    QOV_TRY(workspace::MemberPath::parse(path));
    // Entered when the id is required or present, so the inner test fails only for a required id
    // that is absent.
    if (require_source_id || source_id) {
        if (!source_id) return fail(ErrorCode::InvalidRequest, "resolved member source_id is required");
        QOV_TRY(parse_id("member.source_id", "src_", *source_id));
    }
    QOV_TRY(validate_optional_text("commit", commit));
    QOV_TRY(validate_optional_text("branch", branch));
    QOV_TRY(validate_optional_text("upstream", upstream));
    return {};
}

yaml::Value ResolvedMemberArtifact::to_yaml_value() const { return yaml::encode(*this); }

}  // namespace qov_core::artifact
