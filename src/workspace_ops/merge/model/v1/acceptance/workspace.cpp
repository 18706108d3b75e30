/*
 * Converts the metadata source and the root base to and from tagged YAML through the shared
 * variant codec. Both pairs work alike: writing hands over the held variant, and reading wraps the
 * decoded one or returns the codec's error unchanged.
 */
#include "workspace_ops/merge/model/v1/acceptance/workspace.hpp"

#include "yaml/tagged_variant.hpp"

namespace qov_core::workspace_ops::merge::model::v1::acceptance {

yaml::Value AcceptedMetadataSourceV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<AcceptedMetadataSourceV1> AcceptedMetadataSourceV1::from_yaml(const yaml::Value& node) {
    // The target type comes from the member itself, so a new alternative in the variant reaches
    // the reader without a change here.
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "AcceptedMetadataSourceV1");
    if (!read) return std::unexpected(std::move(read).error());
    return AcceptedMetadataSourceV1{std::move(*read)};
}

yaml::Value AcceptedRootBaseV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<AcceptedRootBaseV1> AcceptedRootBaseV1::from_yaml(const yaml::Value& node) {
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "AcceptedRootBaseV1");
    if (!read) return std::unexpected(std::move(read).error());
    return AcceptedRootBaseV1{std::move(*read)};
}

}  // namespace qov_core::workspace_ops::merge::model::v1::acceptance
