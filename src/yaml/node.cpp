/*
 * Turns YAML text into a Node tree, and a Node tree into typed Values. The composer pulls parser
 * events one at a time, keeps a stack of open collections, and hands each finished node to the
 * collection above it or makes it the root. Anchored nodes are stored as copies, and an alias
 * copies the stored node again, so the resulting tree has no shared parts. Depth and copying are
 * bounded along the way, and the first failure ends the run.
 */
#include "yaml/node.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "yaml/scalar.hpp"

namespace qov_core::yaml {

Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

bool Node::is_null() const {
    if (kind != Kind::Scalar) return false;
    // Style matters here: a plain ~ is null, while a quoted "~" or "" stays text.
    if (tag.empty()) return style == ScalarStyle::Plain && is_null_word(text);
    // The length check makes prefix and suffix together cover the whole tag, with nothing between
    // them. The scalar's text and style play no part once it has a tag.
    return tag.size() == core_tag_prefix.size() + 4 && tag.starts_with(core_tag_prefix) && tag.ends_with("null");
}

namespace {

struct Size {
    std::size_t nodes = 0;
    std::size_t depth = 0;  // collections on the deepest path, the node itself included
};

// Counts the node itself and everything below it, keys included. For [a, [b]] that gives 4 nodes
// and depth 2; a lone scalar has depth 0 and an empty list depth 1.
Size size_of(const Node& node) {
    Size size{1, 0};
    std::size_t deepest = 0;
    for (const Node& item : node.items) {
        const Size s = size_of(item);
        size.nodes += s.nodes;
        deepest = std::max(deepest, s.depth);
    }
    for (const auto& [k, v] : node.entries) {
        const Size sk = size_of(k);
        const Size sv = size_of(v);
        size.nodes += sk.nodes + sv.nodes;
        deepest = std::max({deepest, sk.depth, sv.depth});
    }
    size.depth = node.kind == Node::Kind::Scalar ? 0 : deepest + 1;
    return size;
}

// The size is kept beside the copy so that an alias can be checked against both limits without
// walking the node again.
struct Anchored {
    Node node;
    Size size;
};

// A collection still being read. The key is set only in a mapping, between a key and its value.
struct Frame {
    Node node;
    std::string anchor;
    std::optional<Node> key;
};

class Composer {
  public:
    explicit Composer(std::string_view text) : reader_(text) {}

    // Good for one call per Composer, since the root is moved out and the counters are not reset.
    YamlResult<Node> run() {
        std::size_t documents = 0;
        for (;;) {
            auto event = reader_.next();
            if (!event) return std::unexpected(std::move(event).error());
            ++events_;
            switch (event->kind) {
                case EventKind::StreamStart:
                case EventKind::DocumentEnd: break;
                case EventKind::StreamEnd:
                    if (documents == 0 || !root_) return yaml_fail("EOF while parsing a value");
                    return std::move(*root_);
                case EventKind::DocumentStart:
                    if (++documents > 1) {
                        return yaml_fail("deserializing from YAML containing more than one document is not supported");
                    }
                    break;
                case EventKind::Scalar: {
                    Node node;
                    node.kind = Node::Kind::Scalar;
                    node.mark = event->start;
                    node.tag = std::move(event->tag);
                    node.text = std::move(event->value);
                    node.style = event->style;
                    if (auto done = complete(std::move(node), event->anchor); !done) return std::unexpected(done.error());
                    break;
                }
                case EventKind::SequenceStart:
                case EventKind::MappingStart: {
                    // Checked before the push, so at most 128 collections are open at once. This
                    // also bounds the recursion of size_of and to_value.
                    if (stack_.size() >= max_document_depth) return yaml_fail("recursion limit exceeded", event->start);
                    Frame frame;
                    frame.node.kind = event->kind == EventKind::SequenceStart ? Node::Kind::Sequence : Node::Kind::Mapping;
                    frame.node.mark = event->start;
                    frame.node.tag = std::move(event->tag);
                    frame.anchor = std::move(event->anchor);
                    stack_.push_back(std::move(frame));
                    break;
                }
                case EventKind::SequenceEnd:
                case EventKind::MappingEnd: {
                    // Needs the matching start event to have pushed a frame. The frame is popped
                    // before complete runs, so that the top of the stack is then the parent.
                    Frame frame = std::move(stack_.back());
                    stack_.pop_back();
                    if (auto done = complete(std::move(frame.node), frame.anchor); !done) {
                        return std::unexpected(done.error());
                    }
                    break;
                }
                case EventKind::Alias: {
                    const auto found = anchors_.find(event->anchor);
                    if (found == anchors_.end()) return yaml_fail("unknown anchor", event->start);
                    const Anchored& target = found->second;
                    // The copy brings its own nesting: with 126 collections open, an alias to a
                    // node of depth 2 fits and one of depth 3 is refused.
                    if (stack_.size() + target.size.depth > max_document_depth) {
                        return yaml_fail("recursion limit exceeded", event->start);
                    }
                    // Charged before the copy is made, so a refused alias costs no memory.
                    if (!charge(target.size.nodes)) return yaml_fail("repetition limit exceeded", event->start);
                    // The empty anchor keeps the copy from being registered and charged a second
                    // time. The copy keeps the mark of the anchored node, not that of the alias.
                    if (auto done = complete(Node(target.node), ""); !done) return std::unexpected(done.error());
                    break;
                }
            }
        }
    }

  private:
    // Copies made for anchors and aliases, against a budget proportional to the text read so far.
    bool charge(std::size_t nodes) {
        // Stored anchors and aliases share this count: a five-node list anchored once and aliased
        // twice costs 15. After 10 events the limit stands at 1000.
        copied_ += nodes;
        return copied_ <= max_alias_copies_per_event * events_;
    }

    YamlResult<void> complete(Node node, const std::string& anchor) {
        if (!anchor.empty()) {
            const Size size = size_of(node);
            if (!charge(size.nodes)) return yaml_fail("repetition limit exceeded", node.mark);
            // A collection is registered only once it is closed, so an alias inside it cannot name
            // it and no cycle can form. A reused anchor name replaces the earlier node for later
            // aliases only.
            anchors_.insert_or_assign(anchor, Anchored{node, size});
        }
        if (stack_.empty()) {
            root_ = std::move(node);
            return {};
        }
        Frame& top = stack_.back();
        if (top.node.kind == Node::Kind::Sequence) {
            top.node.items.push_back(std::move(node));
        } else if (!top.key) {
            top.key = std::move(node);
        } else {
            top.node.entries.emplace_back(std::move(*top.key), std::move(node));
            // A moved-from optional still counts as set; without the reset the next key would be
            // taken for a value.
            top.key.reset();
        }
        return {};
    }

    EventReader reader_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::optional<Node> root_;
    std::size_t events_ = 0;
    std::size_t copied_ = 0;
};

}  // namespace

YamlResult<Node> compose_document(std::string_view text) { return Composer(text).run(); }

YamlResult<Value> to_value(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Scalar: {
            auto value = scalar_value(node.text, node.style, node.tag);
            // The scalar functions see only text, so the position is added here. Enclosing
            // collections pass the error up unchanged.
            if (!value) value.error().mark = node.mark;
            return value;
        }
        case Node::Kind::Sequence: {
            Sequence items;
            items.reserve(node.items.size());
            for (const Node& item : node.items) {
                auto v = to_value(item);
                if (!v) return v;
                items.push_back(std::move(*v));
            }
            // Any tag on a collection is kept, core tags included, whereas a core tag on a scalar
            // only selects its type.
            if (!node.tag.empty()) return Value::tagged(node.tag, Value(std::move(items)));
            return Value(std::move(items));
        }
        case Node::Kind::Mapping: {
            Mapping mapping;
            mapping.entries.reserve(node.entries.size());
            for (const auto& [k, v] : node.entries) {
                auto key = to_value(k);
                if (!key) return key;
                auto value = to_value(v);
                if (!value) return value;
                mapping.push_back(std::move(*key), std::move(*value));
            }
            if (!node.tag.empty()) return Value::tagged(node.tag, Value(std::move(mapping)));
            return Value(std::move(mapping));
        }
    }
    return Value();
}

}  // namespace qov_core::yaml
