#include "yaml/strict.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/text.hpp"
#include "yaml/events.hpp"
#include "yaml/node.hpp"
#include "yaml/scalar.hpp"

namespace qov_core::yaml {

namespace {

using Kind = StrictYamlErrorKind;

// A scalar's value with the one fact the builder needs beyond it.
struct Typed {
    Value value;
    bool merge_key = false;
};

// An open collection: a sequence gathers items, a mapping entries and the key waiting for its
// value.
struct StrictFrame {
    bool mapping = false;
    std::string tag;
    Sequence items;
    Mapping entries;
    std::optional<Value> waiting_key;
    // The text keys of a long mapping, once it has `indexed_from` entries: a record holds mappings
    // with an entry per member, whose keys would otherwise each be compared with every earlier one.
    bool indexed = false;
    std::unordered_set<std::string> text_keys;
};

constexpr std::size_t indexed_from = 16;
constexpr std::size_t initial_entries = 8;

// Whether the mapping already holds a key equal to `key`; a text key is then remembered as held.
bool holds_key(StrictFrame& frame, const Value& key) {
    const std::string* text = key.get_if<std::string>();
    if (text == nullptr || frame.entries.size() < indexed_from) return frame.entries.find(key) != nullptr;
    if (!frame.indexed) {
        for (const auto& [k, v] : frame.entries) {
            if (const std::string* held = k.get_if<std::string>()) frame.text_keys.insert(*held);
        }
        frame.indexed = true;
    }
    // Two keys are equal only when both are texts, so the texts alone decide.
    return !frame.text_keys.insert(*text).second;
}

Value with_tag(std::string tag, Value inner) {
    if (tag.empty()) return inner;
    return Value::tagged(std::move(tag), std::move(inner));
}

bool is_core_merge_tag(std::string_view tag) {
    return tag.size() == core_tag_prefix.size() + 5 && tag.starts_with(core_tag_prefix) && tag.ends_with("merge");
}

// Receives the events of one text and builds its tree; keeps only its first failure.
class StrictTreeBuilder {
  public:
    bool failed() const { return failure_.has_value(); }

    // Takes the scalar's text out of the event.
    void handle(Event& event) {
        latest_event_ = event.start;
        switch (event.kind) {
            case EventKind::StreamStart:
            case EventKind::StreamEnd:
            case EventKind::DocumentEnd: return;
            case EventKind::DocumentStart:
                latest_document_start_ = event.start;
                if (++document_starts_ > 1) fail(Kind::MultipleDocuments, event.start, "multiple YAML documents are forbidden");
                return;
            case EventKind::Alias: fail(Kind::Alias, event.start, "YAML aliases are forbidden"); return;
            default: break;
        }
        if (!event.anchor.empty()) {
            fail(Kind::Anchor, event.start, "YAML anchors are forbidden");
            return;
        }
        switch (event.kind) {
            case EventKind::SequenceStart:
            case EventKind::MappingStart:
                // Every later walk of the tree recurses; the bound keeps a hand-edited file from
                // crashing the process.
                if (stack_.size() >= max_document_depth) {
                    fail(Kind::InvalidSyntax, event.start, "recursion limit exceeded");
                    return;
                }
                stack_.emplace_back();
                stack_.back().mapping = event.kind == EventKind::MappingStart;
                stack_.back().tag = event.tag;
                return;
            case EventKind::SequenceEnd: close(false, event.start); return;
            case EventKind::MappingEnd: close(true, event.start); return;
            case EventKind::Scalar: {
                const bool merge_key = (event.tag.empty() && event.style == ScalarStyle::Plain && event.value == "<<") ||
                                       is_core_merge_tag(event.tag);
                auto value = take_scalar_value(std::move(event.value), event.style, event.tag);
                if (!value) {
                    fail(Kind::InvalidSyntax, event.start, value.error().message);
                    return;
                }
                insert(Typed{std::move(*value), merge_key}, event.start);
                return;
            }
            default: return;
        }
    }

    // The result once the events are through and the parser did not fail.
    std::expected<Value, StrictYamlError> finish() && {
        if (failure_) return std::unexpected(std::move(*failure_));
        if (root_ && root_->kind() == Value::Kind::Mapping) return std::move(*root_);
        const Mark at = latest_document_start_.value_or(latest_event_);
        return std::unexpected(error(Kind::RootNotMapping, at, "document root is not a mapping"));
    }

    std::expected<Value, StrictYamlError> failure() && { return std::unexpected(std::move(*failure_)); }

  private:
    static StrictYamlError error(Kind kind, Mark at, std::string detail) {
        return StrictYamlError{kind, at.line + 1, at.column, std::move(detail)};
    }

    void fail(Kind kind, Mark at, std::string detail) {
        if (!failure_) failure_ = error(kind, at, std::move(detail));
    }

    void close(bool mapping, Mark at) {
        if (stack_.empty() || stack_.back().mapping != mapping) {
            fail(Kind::InvalidSyntax, at, mapping ? "unbalanced mapping" : "unbalanced sequence");
            return;
        }
        StrictFrame frame = std::move(stack_.back());
        stack_.pop_back();
        if (mapping && frame.waiting_key) {
            fail(Kind::InvalidSyntax, at, "mapping key has no value");
            return;
        }
        Value inner = mapping ? Value(std::move(frame.entries)) : Value(std::move(frame.items));
        insert(Typed{with_tag(std::move(frame.tag), std::move(inner))}, at);
    }

    void insert(Typed typed, Mark at) {
        if (stack_.empty()) {
            if (root_) {
                fail(Kind::MultipleDocuments, at, "multiple document roots are forbidden");
                return;
            }
            root_ = std::move(typed.value);
            return;
        }
        StrictFrame& top = stack_.back();
        if (!top.mapping) {
            top.items.push_back(std::move(typed.value));
            return;
        }
        if (!top.waiting_key) {
            if (typed.merge_key) {
                fail(Kind::MergeKey, at, "YAML merge keys are forbidden");
                return;
            }
            top.waiting_key = std::move(typed.value);
            return;
        }
        Value key = std::move(*top.waiting_key);
        top.waiting_key.reset();
        if (holds_key(top, key)) {
            fail(Kind::DuplicateKey, at, "duplicate mapping key");
            return;
        }
        // A record's mappings mostly hold a handful of fields; room for them at once spares the
        // growth from one entry moving every entry again.
        if (top.entries.entries.empty()) top.entries.entries.reserve(initial_entries);
        top.entries.push_back(std::move(key), std::move(typed.value));
    }

    std::optional<StrictYamlError> failure_;
    std::size_t document_starts_ = 0;
    std::optional<Mark> latest_document_start_;
    Mark latest_event_;
    std::vector<StrictFrame> stack_;
    std::optional<Value> root_;
};

}  // namespace

namespace {

// The tree, or the first fault the reader meets on its way through the text.
std::expected<Value, StrictYamlError> build_tree(std::string_view bytes) {
    EventReader reader(bytes);
    StrictTreeBuilder builder;
    for (;;) {
        auto event = reader.next();
        if (!event) {
            const Error& e = event.error();
            StrictYamlError syntax{Kind::InvalidSyntax, std::nullopt, std::nullopt, e.message};
            if (e.mark) {
                syntax.line = e.mark->line + 1;
                syntax.column = e.mark->column;
            }
            return std::unexpected(std::move(syntax));
        }
        builder.handle(*event);
        // Only the first failure counts, so nothing after it needs reading.
        if (builder.failed()) return std::move(builder).failure();
        if (event->kind == EventKind::StreamEnd) return std::move(builder).finish();
    }
}

}  // namespace

std::expected<Value, StrictYamlError> parse_strict_yaml(std::string_view bytes) {
    // libyaml refuses every byte that is not strict UTF-8 as it reads, so a text it reads to the
    // end is valid and needs no pass of its own over a record of a megabyte; only a text refused
    // on the way is checked, and its encoding fault is given instead of the refusal.
    auto tree = build_tree(bytes);
    if (tree) return tree;
    if (auto fault = model::utf8_fault_description(bytes)) {
        return std::unexpected(StrictYamlError{Kind::InvalidEncoding, std::nullopt, std::nullopt, std::move(*fault)});
    }
    return tree;
}

}  // namespace qov_core::yaml
