#pragma once

#include <string>
#include <string_view>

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

// Whether emit would write the tree: its first refusal, in the same words, without writing.
YamlResult<void> check_writable(const Value& root);

}  // namespace qov_core::yaml
