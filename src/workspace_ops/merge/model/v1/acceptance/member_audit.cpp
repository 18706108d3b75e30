/*
 * Converts one member's verdict to and from tagged YAML through the shared variant codec. Reading
 * yields either a complete verdict or the codec's own error, handed on unchanged for the caller to
 * report.
 */
#include "workspace_ops/merge/model/v1/acceptance/member_audit.hpp"

#include "yaml/tagged_variant.hpp"

namespace qov_core::workspace_ops::merge::model::v1::acceptance {

yaml::Value MemberAcceptanceV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<MemberAcceptanceV1> MemberAcceptanceV1::from_yaml(const yaml::Value& node) {
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "MemberAcceptanceV1");
    if (!read) return std::unexpected(std::move(read).error());
    return MemberAcceptanceV1{std::move(*read)};
}

}  // namespace qov_core::workspace_ops::merge::model::v1::acceptance
