#pragma once

#include <cstdint>
#include <string_view>

#include "yaml/bind.hpp"

namespace qov_core::artifact {

// Where a member comes from.
enum class ArtifactSourceKind : std::uint8_t { Git = 0, Archive = 1, Package = 2, Local = 3, Generated = 4 };

inline constexpr yaml::EnumWord artifact_source_kind_words[] = {
    {0, "git"}, {1, "archive"}, {2, "package"}, {3, "local"}, {4, "generated"}};

constexpr yaml::EnumWords yaml_enum_words(ArtifactSourceKind) {
    return {"ArtifactSourceKind", artifact_source_kind_words};
}

// The name shown in messages: "Git", "Archive", "Package", "Local", "Generated".
std::string_view display_name(ArtifactSourceKind kind);

// The kind from a value tree that a record buffered before handing its values on: one of the
// five words, or the kind's number 0 to 4.
yaml::YamlResult<ArtifactSourceKind> source_kind_from_value(const yaml::Value& value);

}  // namespace qov_core::artifact
