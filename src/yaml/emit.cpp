#include "yaml/emit.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "model/text.hpp"
#include "yaml/scalar.hpp"

namespace qov_core::yaml {

namespace {

constexpr char32_t end_of_text = 0xffffffff;

// The writer's refusals, shared with check_writable.
constexpr std::string_view not_utf8 = "text is not valid UTF-8";
constexpr std::string_view tag_without_value = "a tagged value must hold a value";
constexpr std::string_view nested_tag = "a tagged value cannot hold another tagged value";
constexpr std::string_view empty_tag = "a tag must not be empty";

// The code points of a text that is valid UTF-8 (shortest forms, no surrogates), or nothing.
std::optional<std::vector<char32_t>> decode_strict(std::string_view text) {
    if (!model::is_valid_utf8(text)) return std::nullopt;
    return model::code_points(text);
}

// Without an early exit the compiler checks many bytes at a time, which pays on the long
// embedded texts; the short ones cost the same either way.
bool is_ascii(std::string_view text) {
    unsigned char seen = 0;
    for (const char c : text) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

// An ASCII text is its own code points: most of what a record holds (ids, digests, branch names
// and the embedded manifests and locks) is judged and written without decoding it first.
struct AsciiCodePoints {
    std::string_view text;
    std::size_t size() const { return text.size(); }
    bool empty() const { return text.empty(); }
    char32_t operator[](std::size_t i) const { return static_cast<unsigned char>(text[i]); }
};

bool is_break(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(char32_t c) { return c == ' ' || c == '\t' || is_break(c) || c == end_of_text; }

// Characters the writer puts into plain, single-quoted and literal scalars as they are. Tabs,
// carriage returns and the Unicode line and paragraph separators are escaped instead, because
// readers fold or trim them; a byte-order mark, because readers drop it at the start of a line.
bool is_safe_printable(char32_t c) {
    return c == '\n' || (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xd7ff && c != 0x2028 && c != 0x2029) ||
           (c >= 0xe000 && c <= 0xfffd && c != 0xfeff) || (c >= 0x10000 && c <= 0x10ffff);
}

struct Analysis {
    bool plain = true;
    bool single = true;
    bool block = true;
    bool line_feed = false;
};

template <class CodePoints>
Analysis analyse(const CodePoints& cps) {
    Analysis a;
    if (cps.empty()) {
        a.plain = false;
        a.block = false;
        return a;
    }
    bool indicators = false, special = false, breaks = false;
    bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
    bool break_space = false, space_break = false, previous_space = false, previous_break = false;

    auto starts = [&](char32_t c) { return cps.size() >= 3 && cps[0] == c && cps[1] == c && cps[2] == c; };
    if (starts('-') || starts('.')) indicators = true;

    bool preceded_by_blank = true;
    const std::size_t n = cps.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = cps[i];
        const bool followed_by_blank = is_blank_or_end(i + 1 < n ? cps[i + 1] : end_of_text);
        if (i == 0) {
            switch (c) {
                case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
                case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
                    indicators = true;
                    break;
                case '?': case ':': case '-':
                    if (followed_by_blank) indicators = true;
                    break;
                default: break;
            }
        } else {
            if (c == ':' && followed_by_blank) indicators = true;
            if (c == '#' && preceded_by_blank) indicators = true;
        }
        if (!is_safe_printable(c)) special = true;
        if (c == '\n') a.line_feed = true;
        if (is_break(c)) breaks = true;

        if (c == ' ') {
            if (i == 0) leading_space = true;
            if (i + 1 == n) trailing_space = true;
            if (previous_break) break_space = true;
            previous_space = true;
            previous_break = false;
        } else if (is_break(c)) {
            if (i == 0) leading_break = true;
            if (i + 1 == n) trailing_break = true;
            if (previous_space) space_break = true;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = false;
            previous_break = false;
        }
        preceded_by_blank = is_blank_or_end(c);
    }

    if (leading_space || leading_break || trailing_space || trailing_break || breaks || indicators) a.plain = false;
    if (trailing_space) a.block = false;
    if (break_space) a.plain = a.single = false;
    if (space_break || special) a.plain = a.single = a.block = false;
    return a;
}

// For an ASCII text with a line feed only one question is left: whether a literal block carries
// it, which a control character other than the line feed, a space before a break or a trailing
// space rule out. The embedded manifests and locks are most of a record's bytes and all take
// this path, so it asks that question alone, a byte at a time.
bool ascii_block_allowed(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != ' ') continue;
        if (c == '\n') continue;
        if (c != ' ') return false;
        if (i + 1 == n) return false;
        const unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if (next == '\n' || next == '\r') return false;
    }
    return true;
}

// A word of letters, digits and "_", "-", ".", "/" that starts with a letter or "_": every key of
// a record and most of its values (ids, branch names, paths, state words). No indicator, blank or
// break can be in it and no number can start that way, so it is plain unless it reads back as a
// null word or a boolean.
bool is_simple_word(std::string_view text) {
    if (text.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text[0])) return false;
    for (const char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '/') return false;
    }
    return true;
}

// Whether a text written plain would read back as something other than itself: a null word, a
// boolean or a number, a digit string with a leading zero (which other readers take for an
// octal number), or the merge key.
bool reads_typed(std::string_view text) {
    return plain_scalar_is_typed(text) || digits_but_not_number(text) || text == "<<";
}

// A text of the simple words' characters that may start with any of them: digests, commits,
// numbers, times. The only indicators such a text can hold are a lone "-" and a leading "---" or
// "...", so apart from those it is plain unless it reads back typed.
bool is_plain_word(std::string_view text) {
    if (text.empty() || text == "-" || text.starts_with("---") || text.starts_with("...")) return false;
    for (const char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.' || c == '/';
        if (!word) return false;
    }
    return true;
}

template <class CodePoints>
ScalarStyle style_of(std::string_view text, const CodePoints& cps, bool simple_key) {
    if constexpr (std::is_same_v<CodePoints, AsciiCodePoints>) {
        if (is_simple_word(text)) {
            return is_null_word(text) || parse_bool(text) ? ScalarStyle::SingleQuoted : ScalarStyle::Plain;
        }
        if (is_plain_word(text)) return reads_typed(text) ? ScalarStyle::SingleQuoted : ScalarStyle::Plain;
        if (text.find('\n') != std::string_view::npos) {
            return !simple_key && ascii_block_allowed(text) ? ScalarStyle::Literal : ScalarStyle::DoubleQuoted;
        }
    }
    const Analysis a = analyse(cps);
    if (a.line_feed) return !simple_key && a.block ? ScalarStyle::Literal : ScalarStyle::DoubleQuoted;
    if (a.plain && !reads_typed(text)) return ScalarStyle::Plain;
    return a.single ? ScalarStyle::SingleQuoted : ScalarStyle::DoubleQuoted;
}

template <class CodePoints>
void append_double_quoted(std::string& out, const CodePoints& cps) {
    out += '"';
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        switch (c) {
            case 0x00: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0b: out += "\\v"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            case 0x1b: out += "\\e"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x85: out += "\\N"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                if (is_safe_printable(c)) model::append_utf8(out, c);
                else if (c <= 0xff) out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
                else if (c <= 0xffff) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        }
    }
    out += '"';
}

void append_single_quoted(std::string& out, std::string_view text) {
    out += '\'';
    for (;;) {
        const std::size_t quote = text.find('\'');
        if (quote == std::string_view::npos) break;
        // The quote itself, then its double.
        out.append(text.substr(0, quote + 1));
        out += '\'';
        text.remove_prefix(quote + 1);
    }
    out.append(text);
    out += '\'';
}

// A literal block: the header (with an indentation indicator when the text starts with a space
// or a line break, and the chomping that keeps exactly the text's final line feeds), then each
// line at the content indentation; empty lines stay empty.
void append_literal(std::string& out, std::string_view text, std::size_t content_indent) {
    out += '|';
    if (text.front() == ' ' || text.front() == '\n') out += '2';
    std::string_view body = text;
    if (text.back() != '\n') {
        out += '-';
    } else {
        body.remove_suffix(1);
        if (body.empty() || body.back() == '\n') out += '+';
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = body.find('\n', start);
        const std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += '\n';
        if (!line.empty()) {
            out.append(content_indent, ' ');
            out += line;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// Characters a tag is written with as they are; every other byte is %-escaped, which readers
// decode again.
bool is_tag_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~;/?:@&=+$*'()").find(c) != std::string_view::npos;
}

std::string escape_tag(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_tag_char(c)) out += c;
        else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

YamlResult<std::string> tag_text(std::string_view tag) {
    if (tag.empty()) return yaml_fail(std::string(empty_tag));
    if (tag.starts_with(core_tag_prefix) && tag.size() > core_tag_prefix.size()) {
        return "!!" + escape_tag(tag.substr(core_tag_prefix.size()));
    }
    if (tag.front() == '!') return "!" + escape_tag(tag.substr(1));
    return "!<" + escape_tag(tag) + ">";
}

// What a value holds once its tag is looked through, or the writer's refusal of the tag's content.
YamlResult<const Value*> content_of(const Value& v) {
    const Tagged* t = v.get_if<Tagged>();
    if (t == nullptr) return &v;
    if (!t->value) return yaml_fail(std::string(tag_without_value));
    if (t->value->get_if<Tagged>() != nullptr) return yaml_fail(std::string(nested_tag));
    return t->value.get();
}

// Keys longer than this, or holding a line feed, or that are non-empty collections, are written
// in the explicit "? key" form; readers limit implicit keys in length.
constexpr std::size_t max_simple_key_length = 128;

bool is_block_collection(const Value& v) {
    if (const Sequence* s = v.get_if<Sequence>()) return !s->empty();
    if (const Mapping* m = v.get_if<Mapping>()) return !m->empty();
    return false;
}

// About the bytes a text takes as a scalar whose lines start at `content_indent`: the text, its
// quotes or block header, and the indentation of every further line.
std::size_t text_size_hint(std::string_view text, std::size_t content_indent) {
    // Counted in runs that a byte counter holds, which the compiler turns into wide compares.
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size(); start += 255) {
        const std::size_t end = std::min(text.size(), start + 255);
        unsigned char run = 0;
        for (std::size_t i = start; i < end; ++i) run += text[i] == '\n' ? 1 : 0;
        lines += run;
    }
    return text.size() + 4 + lines * content_indent;
}

std::size_t value_size_hint(const Value& v, std::size_t column);

// A scalar at `content_indent`, or a collection whose entries stand at `column`.
std::size_t entry_size_hint(const Value& v, std::size_t content_indent, std::size_t column) {
    const Value* inner = &v;
    std::size_t tag = 0;
    if (const Tagged* t = v.get_if<Tagged>()) {
        if (!t->value) return t->tag.size() + 4;
        tag = t->tag.size() + 4;
        inner = t->value.get();
    }
    if (is_block_collection(*inner)) return tag + 1 + value_size_hint(*inner, column);
    if (const std::string* s = inner->get_if<std::string>()) return tag + 1 + text_size_hint(*s, content_indent);
    return tag + 24;
}

// About the bytes a block collection takes with its entries at `column`. The writer reserves
// this much up front: a record is written in one allocation instead of one for every doubling
// of the text, each of which copies what was written so far.
std::size_t value_size_hint(const Value& v, std::size_t column) {
    std::size_t size = 0;
    if (const Sequence* items = v.get_if<Sequence>()) {
        for (const Value& item : *items) size += column + 2 + entry_size_hint(item, column + 2, column + 2);
    } else if (const Mapping* map = v.get_if<Mapping>()) {
        for (const auto& [k, item] : *map) {
            // Mappings go two deeper than their key, sequences stay at the key's column.
            const std::size_t nested = item.get_if<Sequence>() != nullptr ? column : column + 2;
            size += column + 1 + entry_size_hint(k, column + 2, column + 2) + entry_size_hint(item, column + 2, nested);
        }
    }
    return size;
}

class Writer {
  public:
    Writer() = default;
    // Keeps the entries of the root mapping, and under `key` of it those of an untagged mapping.
    Writer(const Value& root, std::string_view key, const KeptEntries* previous, KeptEntries& kept)
        : previous_(previous), kept_(&kept) {
        root_map_ = root.get_if<Mapping>();
        const Value* under = root_map_ != nullptr ? root_map_->find(key) : nullptr;
        kept_map_ = under != nullptr ? under->get_if<Mapping>() : nullptr;
    }

    YamlResult<std::string> run(const Value& root) {
        out_.reserve(entry_size_hint(root, 2, 0));
        if (auto done = value(root, Pos::Root, 0); !done) return std::unexpected(done.error());
        return std::move(out_);
    }

  private:
    // Where a value is written: at the start of the document; after "key:"; or after an
    // indicator ("- ", "? ", ": ") that leaves the cursor on the line.
    enum class Pos { Root, AfterKey, Inline };

    struct Untagged {
        std::string tag;  // written form, empty when untagged
        const Value* inner = nullptr;
    };

    YamlResult<Untagged> untag(const Value& v) {
        auto inner = content_of(v);
        if (!inner) return std::unexpected(inner.error());
        const Tagged* t = v.get_if<Tagged>();
        if (t == nullptr) return Untagged{"", &v};
        auto text = tag_text(t->tag);
        if (!text) return std::unexpected(text.error());
        return Untagged{std::move(*text), *inner};
    }

    // `indent`: for AfterKey the key's column, for Inline the column the content starts at.
    YamlResult<void> value(const Value& v, Pos pos, std::size_t indent) {
        auto u = untag(v);
        if (!u) return std::unexpected(u.error());
        const Value& inner = *u->inner;
        if (!is_block_collection(inner)) {
            if (pos == Pos::AfterKey) out_ += ' ';
            if (!u->tag.empty()) out_ += u->tag + ' ';
            const std::size_t content = pos == Pos::AfterKey ? indent + 2 : pos == Pos::Inline ? indent : 2;
            if (auto done = scalar(inner, content, false); !done) return done;
            out_ += '\n';
            return {};
        }
        const bool is_map = inner.get_if<Mapping>() != nullptr;
        // Mapping entries go two deeper than their key; sequence items stay at the key's column.
        std::size_t column = pos == Pos::Root ? 0 : pos == Pos::Inline ? indent : (is_map ? indent + 2 : indent);
        bool first_inline = pos == Pos::Inline;
        if (!u->tag.empty()) {
            if (pos == Pos::AfterKey) out_ += ' ';
            out_ += u->tag;
            out_ += '\n';
            first_inline = false;
        } else if (pos == Pos::AfterKey) {
            out_ += '\n';
        }
        if (is_map) return mapping(*inner.get_if<Mapping>(), column, first_inline);
        return sequence(*inner.get_if<Sequence>(), column, first_inline);
    }

    YamlResult<void> sequence(const Sequence& items, std::size_t column, bool first_inline) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0 || !first_inline) out_.append(column, ' ');
            out_ += "- ";
            if (auto done = value(items[i], Pos::Inline, column + 2); !done) return done;
        }
        return {};
    }

    YamlResult<void> mapping(const Mapping& map, std::size_t column, bool first_inline) {
        if (kept_ != nullptr && (&map == root_map_ || &map == kept_map_) && !first_inline) {
            return kept_mapping(map, column);
        }
        bool first = true;
        for (const auto& [k, v] : map) {
            if (auto done = entry(k, v, column, first && first_inline); !done) return done;
            first = false;
        }
        return {};
    }

    using Kept = std::vector<std::shared_ptr<const KeptEntries::Entry>>;

    // The root mapping's entries stand at the start of a line and its nested mapping under a key
    // of it, so each entry's text depends on the entry alone.
    YamlResult<void> kept_mapping(const Mapping& map, std::size_t column) {
        static const Kept none;
        const bool root = &map == root_map_;
        const Kept& before = previous_ == nullptr ? none : root ? previous_->entries : previous_->nested;
        Kept& after = root ? kept_->entries : kept_->nested;
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            const auto& [k, v] = map.entries[i];
            // The nested mapping's own entries are kept one by one instead.
            if (root && kept_map_ != nullptr && v.get_if<Mapping>() == kept_map_) {
                if (auto done = entry(k, v, column, false); !done) return done;
                after.push_back(nullptr);
                continue;
            }
            if (i < before.size() && before[i] != nullptr && before[i]->key == k && before[i]->value == v) {
                out_ += before[i]->text;
                after.push_back(before[i]);
                continue;
            }
            const std::size_t start = out_.size();
            if (auto done = entry(k, v, column, false); !done) return done;
            after.push_back(std::make_shared<const KeptEntries::Entry>(KeptEntries::Entry{k, v, out_.substr(start)}));
        }
        return {};
    }

    YamlResult<void> entry(const Value& k, const Value& v, std::size_t column, bool on_begun_line) {
        if (!on_begun_line) out_.append(column, ' ');
        auto simple = simple_key(k);
        if (!simple) return std::unexpected(simple.error());
        if (*simple) {
            if (auto done = key(k); !done) return done;
            out_ += ':';
            return value(v, Pos::AfterKey, column);
        }
        out_ += "? ";
        if (auto done = value(k, Pos::Inline, column + 2); !done) return done;
        out_.append(column, ' ');
        out_ += ": ";
        return value(v, Pos::Inline, column + 2);
    }

    YamlResult<bool> simple_key(const Value& k) {
        auto u = untag(k);
        if (!u) return std::unexpected(u.error());
        if (is_block_collection(*u->inner)) return false;
        if (const std::string* s = u->inner->get_if<std::string>()) {
            return s->find('\n') == std::string::npos && u->tag.size() + s->size() <= max_simple_key_length;
        }
        return true;
    }

    YamlResult<void> key(const Value& k) {
        auto u = untag(k);
        if (!u) return std::unexpected(u.error());
        if (!u->tag.empty()) out_ += u->tag + ' ';
        return scalar(*u->inner, 0, true);
    }

    YamlResult<void> scalar(const Value& v, std::size_t content_indent, bool in_key) {
        switch (v.kind()) {
            case Value::Kind::Null: out_ += "null"; return {};
            case Value::Kind::Bool: out_ += *v.get_if<bool>() ? "true" : "false"; return {};
            case Value::Kind::Unsigned:
            case Value::Kind::Negative:
            case Value::Kind::Float: out_ += number_text(v); return {};
            case Value::Kind::Sequence: out_ += "[]"; return {};
            case Value::Kind::Mapping: out_ += "{}"; return {};
            case Value::Kind::Tagged: return yaml_fail(std::string(nested_tag));
            case Value::Kind::String: break;
        }
        const std::string& text = *v.get_if<std::string>();
        if (is_ascii(text)) {
            text_scalar(text, AsciiCodePoints{text}, content_indent, in_key);
            return {};
        }
        const auto cps = decode_strict(text);
        if (!cps) return yaml_fail(std::string(not_utf8));
        text_scalar(text, *cps, content_indent, in_key);
        return {};
    }

    template <class CodePoints>
    void text_scalar(std::string_view text, const CodePoints& cps, std::size_t content_indent, bool in_key) {
        switch (style_of(text, cps, in_key)) {
            case ScalarStyle::Plain: out_ += text; break;
            case ScalarStyle::SingleQuoted: append_single_quoted(out_, text); break;
            case ScalarStyle::Literal: append_literal(out_, text, content_indent); break;
            default: append_double_quoted(out_, cps); break;
        }
    }

    std::string out_;
    const KeptEntries* previous_ = nullptr;
    KeptEntries* kept_ = nullptr;
    const Mapping* root_map_ = nullptr;
    const Mapping* kept_map_ = nullptr;
};

}  // namespace

ScalarStyle text_style(std::string_view text, bool simple_key) {
    if (is_ascii(text)) return style_of(text, AsciiCodePoints{text}, simple_key);
    const auto cps = decode_strict(text);
    if (!cps) return ScalarStyle::DoubleQuoted;
    return style_of(text, *cps, simple_key);
}

YamlResult<std::string> emit(const Value& root) { return Writer().run(root); }

YamlResult<KeptWrite> emit_keeping(const Value& root, std::string_view key, const KeptEntries* previous) {
    KeptWrite write;
    auto text = Writer(root, key, previous, write.kept).run(root);
    if (!text) return std::unexpected(text.error());
    write.text = std::move(*text);
    return write;
}

YamlResult<std::string> written_tag(std::string_view tag) { return tag_text(tag); }

YamlResult<void> check_writable(const Value& value) {
    // The writer's own order: a tag before what it holds, a key before its value.
    auto content = content_of(value);
    if (!content) return std::unexpected(content.error());
    if (const Tagged* t = value.get_if<Tagged>()) {
        if (auto text = tag_text(t->tag); !text) return std::unexpected(text.error());
    }
    const Value* inner = *content;
    if (const std::string* text = inner->get_if<std::string>()) {
        if (!model::is_valid_utf8(*text)) return yaml_fail(std::string(not_utf8));
    } else if (const Sequence* items = inner->get_if<Sequence>()) {
        for (const Value& item : *items) {
            if (auto done = check_writable(item); !done) return done;
        }
    } else if (const Mapping* map = inner->get_if<Mapping>()) {
        for (const auto& [k, v] : *map) {
            if (auto done = check_writable(k); !done) return done;
            if (auto done = check_writable(v); !done) return done;
        }
    }
    return {};
}

}  // namespace qov_core::yaml
