/*
 * Reads the scalar leaves for the templates in decode.hpp: text, booleans and enumeration words.
 * The string and boolean readers look through tags and set `out` only on success. For an
 * enumeration, decode_enum matches the word found here and asks for the refusal text if none fits.
 */
#include "yaml/decode.hpp"

#include <fmt/format.h>

namespace qov_core::yaml {

const Value& untagged(const Value& value) {
    const Value* node = &value;
    while (const Tagged* t = node->get_if<Tagged>()) {
        // A tag without a value ends the walk, so the Tagged node itself is returned and the typed
        // readers refuse it.
        if (!t->value.has_value()) break;
        node = t->value.get();
    }
    return *node;
}

namespace detail {

YamlResult<void> decode_string(const ValueCursor& at, std::string& out) {
    const Value& node = untagged(at.value);
    if (const std::string* text = node.get_if<std::string>()) {
        out = *text;
        return {};
    }
    return std::unexpected(at.fault(invalid_type(describe(node), "a string")));
}

YamlResult<void> decode_bool(const ValueCursor& at, bool& out) {
    const Value& node = untagged(at.value);
    if (const bool* b = node.get_if<bool>()) {
        out = *b;
        return {};
    }
    return std::unexpected(at.fault(invalid_type(describe(node), "a boolean")));
}

YamlResult<std::string_view> decode_enum_word(const ValueCursor& at, const EnumWords& info) {
    // Not untagged first, since the tag is the word. The returned view points into the tree, which
    // must outlive it.
    if (const Tagged* t = at.value.get_if<Tagged>()) {
        // The tagged form names the variant in its tag and carries nothing else.
        if (t->value.has_value() && !t->value->is_null()) {
            return std::unexpected(at.fault(invalid_type(describe(*t->value), "unit variant")));
        }
        std::string_view word = t->tag;
        // Strips one mark only: "!!fast" becomes "!fast".
        if (word.starts_with('!')) word.remove_prefix(1);
        return word;
    }
    if (const std::string* text = at.value.get_if<std::string>()) return std::string_view(*text);
    return std::unexpected(at.fault(invalid_type(describe(at.value), fmt::format("enum {}", info.name))));
}

std::string unknown_enum_word(std::string_view word, const EnumWords& info) {
    std::vector<std::string_view> words;
    words.reserve(info.words.size());
    for (const EnumWord& w : info.words) words.push_back(w.word);
    return unknown_variant(word, words);
}

}  // namespace detail

}  // namespace qov_core::yaml
