/*
 * Decodes a participant state from a buffered YAML value in either of two forms: a plain word, or
 * a map with one entry whose key picks the state and whose value is empty. Words in both forms go
 * through the same lookup, so they accept the same spellings and fail with the same message. The
 * first mismatch ends the decoding with an error.
 */
#include "workspace_ops/merge/model/lifecycle.hpp"

#include <iterator>

#include <fmt/format.h>

#include "yaml/decode.hpp"
#include "yaml/messages.hpp"

namespace qov_core::workspace_ops::merge::model::lifecycle {

namespace {

constexpr std::size_t participant_state_count = std::size(ParticipantState_yaml_words);

yaml::YamlResult<ParticipantState> from_word(std::string_view word) {
    if (const auto state = yaml::enum_from_word<ParticipantState>(word)) return *state;
    return yaml::yaml_fail(yaml::detail::unknown_enum_word(word, yaml_enum_words(ParticipantState{})));
}

}  // namespace

yaml::YamlResult<ParticipantState> participant_state_from_buffered(const yaml::Value& value) {
    if (const std::string* word = value.get_if<std::string>()) return from_word(*word);
    const yaml::Mapping* map = value.get_if<yaml::Mapping>();
    if (map == nullptr) return yaml::yaml_fail(yaml::invalid_type(yaml::describe(value), "string or map"));
    // Exactly one entry is required before `front()` is read below; an empty map has none to read.
    if (map->size() != 1) {
        return yaml::yaml_fail(yaml::invalid_value(fmt::format("map with {} entries", map->size()),
                                                   "map with a single key"));
    }
    const auto& [key, inner] = map->entries.front();
    ParticipantState state{};
    if (const std::string* word = key.get_if<std::string>()) {
        auto named = from_word(*word);
        if (!named) return named;
        state = *named;
    } else if (key.kind() == yaml::Value::Kind::Unsigned || key.kind() == yaml::Value::Kind::Negative) {
        const std::uint64_t* position = key.get_if<std::uint64_t>();
        // A negative key has no unsigned value, so it gets the same range error as a position past
        // the end. The bound must hold before the cast below.
        if (position == nullptr || *position >= participant_state_count) {
            return yaml::yaml_fail(yaml::invalid_value(
                yaml::describe(key), fmt::format("variant index 0 <= i < {}", participant_state_count)));
        }
        state = static_cast<ParticipantState>(*position);
    } else {
        return yaml::yaml_fail(yaml::invalid_type(yaml::describe(key), "variant identifier"));
    }
    const yaml::Mapping* content = inner.get_if<yaml::Mapping>();
    // Null and an empty map both count as no content; anything else is refused even when the key
    // was good.
    if (!inner.is_null() && (content == nullptr || !content->empty())) {
        return yaml::yaml_fail(yaml::invalid_type(yaml::describe(inner), "unit variant"));
    }
    return state;
}

}  // namespace qov_core::workspace_ops::merge::model::lifecycle
