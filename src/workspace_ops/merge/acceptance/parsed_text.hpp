#pragma once

// A merge carries the same manifest, lock and marker texts (the baseline, the accepted metadata
// base, the accepted lock, the publication candidate) through every rewrite of its record, and each
// rewrite is validated more than once; parsing those texts is most of a validation. Digest and parse are pure, so each thread
// keeps the results of the last few texts of each kind. An entry is shared: a caller keeps what it
// was given even after the entry leaves the thread's slots.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "yaml/bind.hpp"

namespace qov_core::workspace_ops::merge::acceptance {

// One text with its digest and, when it parses, what it parses to.
template <class Parsed>
struct ParsedText {
    std::string text;
    std::string digest;
    std::optional<Parsed> value;
};

// How each kind of text is read, exactly as the workspace readers read it.
template <class Parsed>
std::optional<Parsed> parse_text(std::string_view text) {
    if constexpr (requires { Parsed::from_yaml(text); }) {
        auto parsed = Parsed::from_yaml(text);
        if (!parsed) return std::nullopt;
        return std::move(parsed).value();
    } else {
        auto parsed = yaml::from_text<Parsed>(text);
        if (!parsed) return std::nullopt;
        return std::move(parsed).value();
    }
}

template <class Parsed>
std::shared_ptr<const ParsedText<Parsed>> parsed_text(const std::string& text) {
    // Four slots hold every text of one kind that one record's validation reads.
    thread_local std::array<std::shared_ptr<const ParsedText<Parsed>>, 4> slots;
    thread_local std::size_t next = 0;
    for (const auto& slot : slots) {
        if (slot && slot->text == text) return slot;
    }
    auto entry = std::make_shared<ParsedText<Parsed>>();
    entry->text = text;
    entry->digest = digest(text);
    entry->value = parse_text<Parsed>(text);
    slots[next] = entry;
    next = (next + 1) % slots.size();
    return entry;
}

}  // namespace qov_core::workspace_ops::merge::acceptance
