/*
 * Decides which variant a block or buffered value names, and reports the first fault as a message.
 * find_internally_tagged does the walk and returns positions that point into the caller's value;
 * read_internally_tagged runs it and then copies out everything but the tag.
 * unit_variant_from_buffered stands apart: it accepts a bare word or a one-entry map and yields
 * the variant's declared number, not its position.
 */
#include "yaml/variant.hpp"

#include <vector>

#include <fmt/format.h>

#include "yaml/decode.hpp"
#include "yaml/messages.hpp"

namespace qov_core::yaml {

namespace {

// The position of the word a tag value names.
YamlResult<std::size_t> variant_index(const Value& tag, std::span<const std::string_view> words) {
    // Tags around the word are looked through here, whereas the rest of the block is refused if it
    // holds a tagged value.
    const std::string* word = untagged(tag).get_if<std::string>();
    if (word == nullptr) return yaml_fail(invalid_type(describe(untagged(tag)), "variant identifier"));
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == *word) return i;
    }
    return yaml_fail(unknown_variant(*word, words));
}

YamlResult<void> plain_content(const Value& value) {
    if (find_tagged(value) != nullptr) return yaml_fail(enum_input_unsupported());
    return {};
}

}  // namespace

YamlResult<TaggedVariantAt> find_internally_tagged(const Value& value, std::string_view type_name,
                                                   std::span<const std::string_view> words, std::string_view tag_key) {
    TaggedVariantAt out;
    out.block = &value;
    if (const Mapping* map = value.get_if<Mapping>()) {
        bool tagged = false;
        for (std::size_t i = 0; i < map->entries.size(); ++i) {
            const auto& [key, inner] = map->entries[i];
            const std::string* text = key.get_if<std::string>();
            if (text != nullptr && *text == tag_key) {
                // A repeated tag is refused before its word is read, so a second tag with an
                // unknown word still reports the duplicate.
                if (tagged) return yaml_fail(duplicate_field(tag_key));
                auto index = variant_index(inner, words);
                if (!index) return std::unexpected(std::move(index).error());
                out.index = *index;
                // The entry's position is kept because the tag may stand anywhere in the mapping;
                // readers use it to pass over the tag.
                out.tag_entry = i;
                tagged = true;
                continue;
            }
            // Checked inside the walk, not after it, so that a tagged value standing before a bad
            // or missing tag is the fault reported.
            if (auto plain = plain_content(inner); !plain) return std::unexpected(std::move(plain).error());
        }
        if (!tagged) return yaml_fail(missing_field(tag_key));
        return out;
    }
    if (const Sequence* items = value.get_if<Sequence>()) {
        // Without this check, front() below would read from an empty vector.
        if (items->empty()) return yaml_fail(missing_field(tag_key));
        auto index = variant_index(items->front(), words);
        if (!index) return std::unexpected(std::move(index).error());
        out.index = *index;
        out.positional = true;
        for (std::size_t i = 1; i < items->size(); ++i) {
            if (auto plain = plain_content((*items)[i]); !plain) return std::unexpected(std::move(plain).error());
        }
        return out;
    }
    return yaml_fail(invalid_type(describe(value), fmt::format("internally tagged enum {}", type_name)));
}

// Copies the kept content, so the result does not depend on the lifetime of the block, unlike that
// of find_internally_tagged.
YamlResult<TaggedVariant> read_internally_tagged(const Value& value, std::string_view type_name,
                                                 std::span<const std::string_view> words, std::string_view tag_key) {
    auto found = find_internally_tagged(value, type_name, words, tag_key);
    if (!found) return std::unexpected(std::move(found).error());
    TaggedVariant out;
    out.index = found->index;
    out.positional = found->positional;
    if (found->positional) {
        const Sequence& items = *value.get_if<Sequence>();
        // Skipping one item is valid because an empty sequence has already been refused as a
        // missing tag.
        out.items.assign(items.begin() + 1, items.end());
        return out;
    }
    const Mapping& map = *value.get_if<Mapping>();
    for (std::size_t i = 0; i < map.entries.size(); ++i) {
        if (i != found->tag_entry) out.entries.push_back(map.entries[i].first, map.entries[i].second);
    }
    return out;
}

std::string positional_expectation(std::string_view what, std::size_t fields) {
    return fmt::format("{} with {} element{}", what, fields, fields == 1 ? "" : "s");
}

// With two fields, one item gives the caller's expectation text, while three items give "2
// elements in sequence". Callers can read items by index once this succeeds.
YamlResult<void> check_positional_length(std::size_t given, std::size_t fields, std::string_view expectation) {
    if (given < fields) return yaml_fail(invalid_length(given, expectation));
    if (given > fields) {
        return yaml_fail(invalid_length(given, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s")));
    }
    return {};
}

// The key is judged before the content beside it, so an unknown word is reported even when its
// value is also wrong.
YamlResult<std::int64_t> unit_variant_from_buffered(const Value& value, const EnumWords& info) {
    std::vector<std::string_view> words;
    words.reserve(info.words.size());
    // These views borrow the text of info.words and serve only to list the choices in the
    // unknown-word message.
    for (const EnumWord& w : info.words) words.push_back(w.word);
    const auto from_word = [&](std::string_view word) -> YamlResult<std::int64_t> {
        for (const EnumWord& w : info.words) {
            if (w.word == word) return w.number;
        }
        return yaml_fail(unknown_variant(word, words));
    };
    if (const std::string* word = value.get_if<std::string>()) return from_word(*word);
    const Mapping* map = value.get_if<Mapping>();
    if (map == nullptr) return yaml_fail(invalid_type(describe(value), "string or map"));
    if (map->size() != 1) {
        return yaml_fail(invalid_value("map", "map with a single key"));
    }
    const auto& [key, inner] = map->entries.front();
    std::int64_t number = 0;
    if (const std::string* word = key.get_if<std::string>()) {
        auto named = from_word(*word);
        if (!named) return named;
        number = *named;
    } else if (key.kind() == Value::Kind::Unsigned || key.kind() == Value::Kind::Negative) {
        // A negative key leaves this pointer null, so -1 is reported as a value out of range and
        // not as a wrong type. With three words, keys 0 to 2 are accepted and 3 is refused.
        const std::uint64_t* position = key.get_if<std::uint64_t>();
        if (position == nullptr || *position >= info.words.size()) {
            return yaml_fail(invalid_value(describe(key), fmt::format("variant index 0 <= i < {}", info.words.size())));
        }
        // The key counts positions in the list; the result is the number declared at that
        // position, and the two need not be equal.
        number = info.words[*position].number;
    } else {
        return yaml_fail(invalid_type(describe(key), "variant identifier"));
    }
    // A unit variant carries no data, so only null or an empty map may stand beside its key.
    const Mapping* content = inner.get_if<Mapping>();
    if (!inner.is_null() && (content == nullptr || !content->empty())) {
        return yaml_fail(invalid_type(describe(inner), "unit variant"));
    }
    return number;
}

}  // namespace qov_core::yaml
