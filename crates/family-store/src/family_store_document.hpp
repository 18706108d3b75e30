#pragma once

// The YAML the family files need, read through libyaml's event parser and written by hand.
// The files are one small block mapping each, so the reader composes one document into a tree
// that keeps every scalar's text untyped (the files hold only texts) with its position, and
// the writer needs no more than a quoting rule.
//
// This component sits below the core and cannot use its YAML layer; the quoting rule here is
// the same promise that layer makes: every text written reads back as the same text, and a
// text that another YAML reader would type (null, booleans, numbers) is quoted.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qov_family_store::document {

// Line and column from 0, as libyaml counts them.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct NodeEntry;

struct Node {
    enum class Kind { Scalar, Sequence, Mapping };

    Kind kind = Kind::Scalar;
    Mark mark;
    std::string text;     // a scalar's text
    bool plain = false;   // a scalar written without quotes or block indicator
    std::string tag;      // as written, resolved by libyaml; empty when none
    std::vector<Node> items;
    // Document order, repeated keys kept. A vector may name an incomplete element type, a pair
    // may not, so a mapping's key and value sit in an entry of their own.
    std::vector<NodeEntry> entries;

    // A plain "", "~", "null", "Null" or "NULL", or a scalar tagged as null.
    bool is_null() const;
};

struct NodeEntry {
    Node first;   // the key
    Node second;  // the value
};

// Nesting deeper than this is refused ("recursion limit exceeded"); the files nest three deep.
inline constexpr std::size_t max_depth = 128;
// Nodes that aliases may copy, per parser event, before the text is refused ("repetition limit
// exceeded"): an alias bomb must not exhaust memory.
inline constexpr std::size_t max_alias_copies_per_event = 100;

// The one document of the text, or why there is not exactly one: the message ends with the
// position of the fault.
std::expected<Node, std::string> read_single_document(std::string_view text);

// "{path}: {message} at line {L} column {C}", lines and columns from 1; no path at the top.
std::string fault(std::string_view path, std::string_view message, Mark at);

// A text as a scalar: plain where that reads back as the same text and no reader would type
// it, else single-quoted, else double-quoted with escapes. Fails only for text that is not
// UTF-8.
std::expected<std::string, std::string> scalar(std::string_view text);

// A mapping key: as `scalar`, but a key too long for a simple key is written as an explicit
// key ("? key" and ":" on the next line at the same indentation), which `indent` spaces place.
std::expected<std::string, std::string> key_line(std::string_view text, std::size_t indent);

}  // namespace qov_family_store::document
