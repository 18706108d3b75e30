#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/events.hpp"
#include "yaml/value.hpp"

namespace qov_core::yaml {

// One node of a parsed document as it was written: a scalar keeps its text, style and tag
// untyped, so that a typed reader can tell a plain true from a quoted one. Aliases are already
// replaced by copies of the nodes they name.
struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

    Kind kind = Kind::Scalar;
    Mark mark;                                  // where the node starts
    std::string tag;                            // resolved tag, empty when none
    std::string text;                           // scalar text
    ScalarStyle style = ScalarStyle::Plain;     // scalar style
    std::vector<Node> items;                    // sequence items
    std::vector<std::pair<Node, Node>> entries; // mapping entries in document order, repeated keys kept

    // Defined where Node is complete: the members hold Node itself.
    Node();
    ~Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;

    bool is_scalar() const { return kind == Kind::Scalar; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    bool is_mapping() const { return kind == Kind::Mapping; }
    // An untagged plain scalar with no text: what "key:" with nothing after it holds.
    bool is_empty_plain() const { return kind == Kind::Scalar && style == ScalarStyle::Plain && tag.empty() && text.empty(); }
    // An untagged plain null word, or a scalar with the core null tag.
    bool is_null() const;
};

// Bounds of a parsed document. Records nest a handful of levels and use aliases rarely if at
// all; the bounds keep hostile texts (deep nesting, alias bombs) from exhausting the stack or
// memory.
inline constexpr std::size_t max_document_depth = 128;
// Nodes that alias expansion may copy, per event of the text, before the text is refused.
inline constexpr std::size_t max_alias_copies_per_event = 100;

// Reads a text that must hold exactly one document. No document at all (an empty text, or
// only comments) is "EOF while parsing a value"; more than one is refused as well.
YamlResult<Node> compose_document(std::string_view text);

// The value tree of a document node: scalars typed by their tag and style (see scalar.hpp),
// mapping entries in document order with repeated keys kept, tags on collections kept as
// Tagged values.
YamlResult<Value> to_value(const Node& node);

}  // namespace qov_core::yaml
