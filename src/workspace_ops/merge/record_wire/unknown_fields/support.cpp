/*
 * Reads YAML values for the extractors and builds the locators under which unknown fields are
 * kept. The readers turn a missing key or a wrong type into an error that carries the caller's
 * label, and the path builders assemble the container paths that collect_unknown files its entries
 * under. Nothing here holds state: the manifest and the set of seen identities belong to the
 * caller and are filled in place.
 */
#include "workspace_ops/merge/record_wire/unknown_fields/support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "yaml/scalar.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::support {

// The result refers into the argument, which must therefore outlive it.
const yaml::Value& look_through(const yaml::Value& value) {
    const yaml::Value* v = &value;
    while (const yaml::Tagged* t = v->get_if<yaml::Tagged>()) v = &*t->value;
    return *v;
}

const yaml::Value* field(const yaml::Mapping& mapping, std::string_view key) { return mapping.find(key); }

const yaml::Value* present_field(const yaml::Mapping& mapping, std::string_view key) {
    const yaml::Value* v = mapping.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// Only absence is an error: a key with a null value passes and is left for the caller to judge.
ManifestResult<const yaml::Value*> required_field(const yaml::Mapping& mapping, std::string_view key,
                                                  std::string_view label) {
    const yaml::Value* v = mapping.find(key);
    if (v == nullptr) return manifest_error(fmt::format("{}.{} is missing", label, key));
    return v;
}

ManifestResult<std::string> string_field(const yaml::Mapping& mapping, std::string_view key, std::string_view label) {
    auto v = required_field(mapping, key, label);
    if (!v) return std::unexpected(v.error());
    // The first star opens the result, the second follows the pointer to the value. A null value
    // gets this far and is then refused as not a string.
    const std::string* text = look_through(**v).get_if<std::string>();
    if (text == nullptr) return manifest_error(fmt::format("{}.{} is not a string", label, key));
    return *text;
}

ManifestResult<const yaml::Mapping*> mapping(const yaml::Value& value, std::string_view label) {
    const yaml::Mapping* m = look_through(value).get_if<yaml::Mapping>();
    if (m == nullptr) return manifest_error(fmt::format("{} is not a mapping", label));
    return m;
}

ManifestResult<const yaml::Sequence*> sequence(const yaml::Value& value, std::string_view label) {
    const yaml::Sequence* s = look_through(value).get_if<yaml::Sequence>();
    if (s == nullptr) return manifest_error(fmt::format("{} is not a sequence", label));
    return s;
}

// The path is taken by value, so a caller can pass the same prefix for several children and keep
// it unchanged.
ContainerPath child(ContainerPath path, std::string key) {
    path.push_back({ContainerSegment::Child{std::move(key)}});
    return path;
}

// MapChild marks a key that comes from the data, such as a participant id, where Child marks a
// fixed name such as "participants". The check on derived lock members tells the two apart.
ContainerPath map_child(ContainerPath path, std::string key) {
    path.push_back({ContainerSegment::MapChild{std::move(key)}});
    return path;
}

ContainerPath identity_child(ContainerPath path, SemanticIdentity identity) {
    path.push_back({ContainerSegment::Row{std::move(identity)}});
    return path;
}

SemanticIdentity identity(std::string kind, std::vector<IdentityField> fields, std::uint64_t occurrence) {
    return SemanticIdentity{std::move(kind), std::move(fields), occurrence};
}

// The three numeric kinds share one form, their text. The kind has already settled the type, so
// the pointers from get_if are used without a test.
ManifestResult<IdentityValue> scalar_identity(const yaml::Value& value, std::string_view label) {
    switch (value.kind()) {
        case yaml::Value::Kind::Null: return IdentityValue::null();
        case yaml::Value::Kind::Bool: return IdentityValue::boolean(*value.get_if<bool>());
        case yaml::Value::Kind::Unsigned:
        case yaml::Value::Kind::Negative:
        case yaml::Value::Kind::Float: return IdentityValue::number(yaml::number_text(value));
        case yaml::Value::Kind::String: return IdentityValue::string(*value.get_if<std::string>());
        case yaml::Value::Kind::Sequence:
        case yaml::Value::Kind::Mapping:
        case yaml::Value::Kind::Tagged: break;
    }
    return manifest_error(fmt::format("{} is not a scalar identity field", label));
}

// An absent key and an explicit null give the same identity value, so rows that differ only in
// this count as equal.
ManifestResult<IdentityValue> optional_identity(const yaml::Mapping& mapping, std::string_view key,
                                                std::string_view label) {
    const yaml::Value* v = mapping.find(key);
    if (v == nullptr) return IdentityValue::null();
    return scalar_identity(*v, fmt::format("{}.{}", label, key));
}

// Tests and records in one step, so the caller must pass the same set for all rows that are to
// differ.
ManifestResult<void> require_unique(std::set<SemanticIdentity>& seen, const SemanticIdentity& identity,
                                    std::string_view label) {
    if (!seen.insert(identity).second) return manifest_error(fmt::format("{} identity is duplicated", label));
    return {};
}

ManifestResult<void> collect_unknown(const yaml::Mapping& mapping, std::span<const std::string_view> known,
                                     const ContainerPath& path, UnknownFieldManifest& manifest) {
    for (const auto& [key, value] : mapping) {
        const std::string* text = look_through(key).get_if<std::string>();
        // Refused even before the known keys are consulted, since a locator can name a field only
        // by text.
        if (text == nullptr) return manifest_error("unknown field key is not a string");
        if (std::find(known.begin(), known.end(), *text) != known.end()) continue;
        // emplace does not overwrite, so a key met twice under one path, for instance once plain
        // and once tagged, is an error and not a silent loss of one value.
        if (!manifest.entries.emplace(UnknownFieldLocator{path, *text}, value).second) {
            return manifest_error("unknown-field locator is not unique");
        }
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::support
