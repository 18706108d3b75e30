#pragma once

// The small steps every extractor is made of. A label is the human name of the block being read;
// it stands in the refusal texts ("{label} is not a mapping", "{label}.{key} is missing").

#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "workspace_ops/merge/record_wire/unknown_fields/manifest.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::support {

using KnownKeys = std::initializer_list<std::string_view>;

// The value inside any number of tags.
const yaml::Value& look_through(const yaml::Value& value);

// The value under a text key, or nullptr.
const yaml::Value* field(const yaml::Mapping& mapping, std::string_view key);
// The value under a text key that is present and not null, or nullptr.
const yaml::Value* present_field(const yaml::Mapping& mapping, std::string_view key);

ManifestResult<const yaml::Value*> required_field(const yaml::Mapping& mapping, std::string_view key,
                                                  std::string_view label);
ManifestResult<std::string> string_field(const yaml::Mapping& mapping, std::string_view key, std::string_view label);
ManifestResult<const yaml::Mapping*> mapping(const yaml::Value& value, std::string_view label);
ManifestResult<const yaml::Sequence*> sequence(const yaml::Value& value, std::string_view label);

ContainerPath child(ContainerPath path, std::string key);
ContainerPath map_child(ContainerPath path, std::string key);
ContainerPath identity_child(ContainerPath path, SemanticIdentity identity);

SemanticIdentity identity(std::string kind, std::vector<IdentityField> fields, std::uint64_t occurrence);

// Tags are not looked through: a tagged scalar is no identity value.
ManifestResult<IdentityValue> scalar_identity(const yaml::Value& value, std::string_view label);
// Null when the key is absent; the label becomes "{label}.{key}".
ManifestResult<IdentityValue> optional_identity(const yaml::Mapping& mapping, std::string_view key,
                                                std::string_view label);
ManifestResult<void> require_unique(std::set<SemanticIdentity>& seen, const SemanticIdentity& identity,
                                    std::string_view label);

// Records every key of the mapping that is not known, under (path, key), with a copy of its value.
ManifestResult<void> collect_unknown(const yaml::Mapping& mapping, std::span<const std::string_view> known,
                                     const ContainerPath& path, UnknownFieldManifest& manifest);
inline ManifestResult<void> collect_unknown(const yaml::Mapping& mapping, KnownKeys known, const ContainerPath& path,
                                            UnknownFieldManifest& manifest) {
    return collect_unknown(mapping, std::span<const std::string_view>(known.begin(), known.size()), path, manifest);
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::support
