/*
 * Derives the names that tie preservation artifacts to a merge and its owner, and reads and writes
 * the owner's tagged form. Everything is computed from the arguments, so the same merge id and
 * owner give the same names again after a restart.
 */
#include "workspace_ops/merge/model/v1/journal/preservation_owner.hpp"

#include <fmt/format.h>

#include "git/preservation.hpp"
#include "model/error.hpp"
#include "yaml/tagged_variant.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

bool PreservationOwnerV1::stands_for_root() const {
    if (std::holds_alternative<PublicationRoot>(value)) return true;
    // Participant is the only other alternative, so the get cannot throw here.
    return std::get<Participant>(value).member_id == qov_core::model::root_member_id;
}

std::string PreservationOwnerV1::ref_segment() const {
    // Both root owners share one segment, and so one backup ref name within a merge.
    if (stands_for_root()) return "root";
    return std::get<Participant>(value).member_id;
}

std::string backup_ref_name(std::string_view merge_id, const PreservationOwnerV1& owner) {
    return fmt::format("{}{}/{}{}", git::preservation::backup_ref_prefix, merge_id, owner.ref_segment(),
                       git::preservation::backup_ref_suffix);
}

std::string preservation_stash_id(std::string_view merge_id) { return fmt::format("stash_{}", merge_id); }

yaml::Value PreservationOwnerV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<PreservationOwnerV1> PreservationOwnerV1::from_yaml(const yaml::Value& node) {
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "PreservationOwnerV1");
    if (!read) return std::unexpected(std::move(read).error());
    return PreservationOwnerV1{std::move(*read)};
}

Result<GitObjectIdV1> GitObjectIdV1::from_observed(std::string_view hex) {
    // Only the length is examined; an empty id falls through to the refusal as well.
    if (hex.size() == 40) return GitObjectIdV1{GitObjectAlgorithmV1::Sha1, std::string(hex)};
    if (hex.size() == 64) return GitObjectIdV1{GitObjectAlgorithmV1::Sha256, std::string(hex)};
    return fail(ErrorCode::PreservationEvidenceMismatch, "stash object id has an unsupported width");
}

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
