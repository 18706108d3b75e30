#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/events.hpp"
#include "yaml/value.hpp"

namespace qov_core::yaml {

// The style in which the writer puts a text, chosen so that the text reads back as the same
// text: a text with a line feed as a literal block (double quotes where a block cannot carry
// it, or in a simple key); plain where YAML allows it and the plain form reads back as text;
// else single quotes; else double quotes with escapes. Never folded.
ScalarStyle text_style(std::string_view text, bool simple_key);

// A tag as the writer writes it: "!name" for a local tag, "!!name" for a core tag, "!<uri>" for
// any other, bytes outside the tag characters %-escaped. Fails for an empty tag.
YamlResult<std::string> written_tag(std::string_view tag);

// Writes a value tree as one YAML document in the canonical layout: block style, two-space
// indentation, sequences under mapping keys at the key's own indentation, "[]" and "{}" for
// empty collections, no document markers, no line folding, raw UTF-8, and a line feed at the
// end. Equal values give identical bytes. Fails for a text that is not valid UTF-8 and for a
// tag that cannot be written (empty, or a tagged value directly inside another).
YamlResult<std::string> emit(const Value& root);

// The entries of a tree's root mapping as a write of the tree wrote them, and those of one mapping
// under a key of it: each entry's key and value with its text. An entry is kept while later trees
// hold an equal one at the same place, shared between the writes that keep it, so a write pays
// only for the entries that changed.
struct KeptEntries {
    struct Entry {
        Value key;
        Value value;
        std::string text;
    };

    // In the mappings' order; the root entry that holds the nested mapping is kept as null.
    std::vector<std::shared_ptr<const Entry>> entries;
    std::vector<std::shared_ptr<const Entry>> nested;
};

// A write and the entries it kept.
struct KeptWrite {
    std::string text;
    KeptEntries kept;
};

// As emit, with the same bytes and refusals, keeping the entries of the root mapping and of the
// untagged mapping under `key` of it: an entry equal (key and value) to the one at its position
// in `previous` is not written again but takes its text from there. An entry's text is a pure
// function of the entry and of its place, which is the same in every tree. `previous` may be
// null; a tree whose root is no mapping keeps nothing.
YamlResult<KeptWrite> emit_keeping(const Value& root, std::string_view key, const KeptEntries* previous);

// Whether emit would write the tree: its first refusal, in the same words, without writing.
YamlResult<void> check_writable(const Value& root);

}  // namespace qov_core::yaml
