/*
 * Gives a source kind its display name and reads a kind from a YAML value, which may hold either
 * its word or its index. Text is tried first, then unsigned and signed numbers, and the branch
 * taken decides which error an unusable value gets.
 */
#include "artifact/source_kind.hpp"

#include <vector>

namespace qov_core::artifact {

std::string_view display_name(ArtifactSourceKind kind) {
    switch (kind) {
        case ArtifactSourceKind::Git: return "Git";
        case ArtifactSourceKind::Archive: return "Archive";
        case ArtifactSourceKind::Package: return "Package";
        case ArtifactSourceKind::Local: return "Local";
        case ArtifactSourceKind::Generated: return "Generated";
    }
    // Reached only by a value that matches none of the cases above, such as one cast from an
    // out-of-range number.
    return "Unknown";
}

yaml::YamlResult<ArtifactSourceKind> source_kind_from_value(const yaml::Value& value) {
    constexpr std::size_t count = std::size(artifact_source_kind_words);
    if (const auto* word = value.get_if<std::string>()) {
        if (const auto kind = yaml::enum_from_word<ArtifactSourceKind>(*word)) return *kind;
        std::vector<std::string_view> words;
        for (const yaml::EnumWord& w : artifact_source_kind_words) words.push_back(w.word);
        return yaml::yaml_fail(yaml::unknown_variant(*word, words));
    }
    if (const auto* number = value.get_if<std::uint64_t>()) {
        // The bound follows the word list, but the messages spell it out as 5, so both must change
        // together.
        if (*number < count) return static_cast<ArtifactSourceKind>(*number);
        return yaml::yaml_fail(yaml::invalid_value(yaml::describe(value), "variant index 0 <= i < 5"));
    }
    // A number held as signed is refused whatever its value, as a bad index rather than a wrong
    // type.
    if (value.get_if<std::int64_t>() != nullptr) {
        return yaml::yaml_fail(yaml::invalid_value(yaml::describe(value), "variant index 0 <= i < 5"));
    }
    return yaml::yaml_fail(yaml::invalid_type(yaml::describe(value), "enum ArtifactSourceKind"));
}

}  // namespace qov_core::artifact
