/*
 * Turns the text of one YAML document into a tree of nodes, and writes single texts and mapping
 * keys as YAML that reads back as the same text. Reading pulls libyaml's events one at a time
 * through Composer, which builds the tree by recursion and replaces aliases by copies, with limits
 * on depth and on copying. The first failure ends the reading and comes back as a message with its
 * position. Writing picks the plainest form that keeps a text unchanged: plain, then single
 * quoted, then double quoted with escapes.
 */
#include "family_store_document.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>
#include <yaml.h>

#include "family_model_text.hpp"

namespace qov_family_store::document {

namespace {

namespace text = qov_family_model::text;

// The long form that libyaml reports for a value tagged `!!null`.
constexpr std::string_view null_tag = "tag:yaml.org,2002:null";

// A simple key longer than this (libyaml allows 1024 characters) is written as an explicit key.
constexpr std::size_t longest_simple_key = 1000;

std::string failure_at(std::string_view message, Mark at) {
    return fmt::format("{} at line {} column {}", message, at.line + 1, at.column + 1);
}

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

// Counts the node itself and everything below it, keys included: a list of two scalars is 3, and
// so is a mapping with one scalar key and value. This is the price of copying it for an alias.
std::size_t count_nodes(const Node& node) {
    std::size_t count = 1;
    for (const Node& item : node.items) count += count_nodes(item);
    for (const auto& [k, v] : node.entries) count += count_nodes(k) + count_nodes(v);
    return count;
}

// Composes the events of one libyaml parser into nodes.
class Composer {
  public:
    // The parser keeps a pointer into `input` and does not copy it, so the text must outlive the
    // Composer.
    explicit Composer(std::string_view input) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        // Fixing the encoding switches off libyaml's own detection, so UTF-16 input is not
        // converted.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Composer() {
        // After a failed parse there is no event to free, which is what holding_ records.
        if (holding_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    // A copy would free the same libyaml memory a second time.
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // Walks the fixed frame of events: stream start, document start, the root's events, document
    // end, stream end. May be called once, since it uses up the parser's input.
    std::expected<Node, std::string> document() {
        if (auto ok = next(); !ok) return std::unexpected(ok.error());  // stream start
        if (auto ok = next(); !ok) return std::unexpected(ok.error());
        // Empty input, or input of comments alone, ends the stream before a document starts. That
        // is an error and not a null node.
        if (event_.type == YAML_STREAM_END_EVENT) {
            return std::unexpected(failure_at("EOF while parsing a value", mark_of(event_.start_mark)));
        }
        if (auto ok = next(); !ok) return std::unexpected(ok.error());  // past the document start
        auto root = node(0);
        if (!root) return root;
        // The root's last event is still the current one, so this step reaches the document end
        // and the following one shows whether another document starts.
        if (auto ok = next(); !ok) return std::unexpected(ok.error());  // document end
        if (auto ok = next(); !ok) return std::unexpected(ok.error());
        if (event_.type != YAML_STREAM_END_EVENT) {
            return std::unexpected(failure_at(
                "deserializing from YAML containing more than one document is not supported",
                mark_of(event_.start_mark)));
        }
        return root;
    }

  private:
    // Frees the current event before fetching the next, so pointers into event_ die here and
    // node() copies its strings out first.
    std::expected<void, std::string> next() {
        if (holding_) yaml_event_delete(&event_);
        // Cleared before parsing, so that after a failure the destructor does not delete the old
        // event again.
        holding_ = false;
        if (!yaml_parser_parse(&parser_, &event_)) {
            std::string message = parser_.problem != nullptr ? parser_.problem : "the text is not YAML";
            // The context says what libyaml was doing and the problem what went wrong, as in
            // `while parsing a block mapping: did not find expected key`.
            if (parser_.context != nullptr) message = std::string(parser_.context) + ": " + message;
            return std::unexpected(failure_at(message, mark_of(parser_.problem_mark)));
        }
        holding_ = true;
        // The alias limit grows with this count, so a longer document may copy more.
        ++events_;
        return {};
    }

    // libyaml leaves an absent tag or anchor null; it becomes an empty string here, which the
    // callers read as none.
    static std::string str(const yaml_char_t* chars) {
        return chars == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(chars));
    }

    // The node whose first event is the current one; leaves its last event current.
    std::expected<Node, std::string> node(std::size_t depth) {
        const Mark at = mark_of(event_.start_mark);
        // Bounds the recursion, and with it the use of the stack. The root has depth 0, so
        // max_depth levels are accepted.
        if (depth >= max_depth) return std::unexpected(failure_at("recursion limit exceeded", at));
        Node out;
        out.mark = at;
        std::string anchor;
        switch (event_.type) {
            case YAML_ALIAS_EVENT: {
                // An anchor is stored once its node is complete, so an alias inside its own anchor
                // is unknown and the tree cannot contain a cycle.
                const auto found = anchors_.find(str(event_.data.alias.anchor));
                if (found == anchors_.end()) return std::unexpected(failure_at("unknown anchor", at));
                // Charged before the copy is made. With `&a [x, y]` each `*a` adds 3. Nested
                // aliases, where each level repeats the one before, grow fast in nodes but slowly
                // in events, and so run into the limit.
                copied_ += count_nodes(found->second);
                if (copied_ > max_alias_copies_per_event * events_) {
                    return std::unexpected(failure_at("repetition limit exceeded", at));
                }
                return found->second;
            }
            case YAML_SCALAR_EVENT:
                out.kind = Node::Kind::Scalar;
                // Takes the length and not the terminator, since a quoted scalar can hold a zero
                // character written as `\0`.
                out.text.assign(reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length);
                // Keeps the difference between a bare `null`, which is_null accepts, and the
                // quoted text "null".
                out.plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                out.tag = str(event_.data.scalar.tag);
                anchor = str(event_.data.scalar.anchor);
                break;
            case YAML_SEQUENCE_START_EVENT:
                out.kind = Node::Kind::Sequence;
                out.tag = str(event_.data.sequence_start.tag);
                anchor = str(event_.data.sequence_start.anchor);
                // The end event stays current when the loop breaks, as the caller expects of a
                // finished node.
                while (true) {
                    if (auto ok = next(); !ok) return std::unexpected(ok.error());
                    if (event_.type == YAML_SEQUENCE_END_EVENT) break;
                    auto item = node(depth + 1);
                    if (!item) return item;
                    out.items.push_back(std::move(*item));
                }
                break;
            case YAML_MAPPING_START_EVENT:
                out.kind = Node::Kind::Mapping;
                out.tag = str(event_.data.mapping_start.tag);
                anchor = str(event_.data.mapping_start.anchor);
                while (true) {
                    if (auto ok = next(); !ok) return std::unexpected(ok.error());
                    if (event_.type == YAML_MAPPING_END_EVENT) break;
                    auto key = node(depth + 1);
                    if (!key) return key;
                    // The key left its last event current, so one more step is needed to reach the
                    // first event of the value.
                    if (auto ok = next(); !ok) return std::unexpected(ok.error());
                    auto value = node(depth + 1);
                    if (!value) return value;
                    // Entries keep the order of the document, and a repeated key is stored again
                    // without being checked here.
                    out.entries.push_back(NodeEntry{std::move(*key), std::move(*value)});
                }
                break;
            default: return std::unexpected(failure_at("unexpected event", at));
        }
        // A name used again replaces the earlier node, so a later alias gets the latest one.
        if (!anchor.empty()) anchors_[anchor] = out;
        return out;
    }

    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool holding_ = false;
    std::size_t events_ = 0;
    std::size_t copied_ = 0;
    // Complete nodes by anchor name. Aliases inside them have already become copies, so
    // count_nodes sees their full size.
    std::map<std::string, Node> anchors_;
};

bool is_line_break(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029; }

// What YAML lets a quoted scalar hold as it stands, on one line.
bool printable_in_line(char32_t c) {
    // A tab fails here too, so a text with one ends up double quoted, as `\t`.
    if (c == 0x09 || is_line_break(c) || c == 0xFEFF) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    return c != 0xFFFE && c != 0xFFFF;
}

// Texts that some reader would take for null, a boolean or a number, and the document markers.
bool looks_typed(std::string_view s) {
    static constexpr std::string_view words[] = {
        "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes",
        "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", ".inf", ".Inf", ".INF",
        ".nan", ".NaN", ".NAN"};
    for (std::string_view w : words) {
        if (s == w) return true;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Needs a text that is not empty, which plain_allowed makes sure of. A leading digit is
    // enough, so `1abc` is quoted as well as `12`; signed numbers are caught by the first
    // character test in plain_allowed.
    if (digit(s[0])) return true;
    if (s.size() >= 2 && s[0] == '.' && digit(s[1])) return true;
    return s.starts_with("---") || s.starts_with("...");
}

// Stricter than YAML demands: a refused text merely gets quotes, while one wrongly accepted would
// read back as something else.
bool plain_allowed(std::string_view s, const std::vector<char32_t>& chars) {
    if (s.empty() || looks_typed(s)) return false;
    static constexpr std::string_view bad_first = "-?:,[]{}#&*!|>'\"%@`<=~+ ";
    // A trailing space would be lost on reading, and a trailing colon would turn the text into a
    // key.
    if (bad_first.find(s.front()) != std::string_view::npos || s.back() == ' ' || s.back() == ':') return false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (!printable_in_line(c)) return false;
        if (c == U',' || c == U'[' || c == U']' || c == U'{' || c == U'}') return false;
        // `a: b` would read back as a mapping, while `a:b` may stay plain.
        if (c == U':' && i + 1 < chars.size() && chars[i + 1] == U' ') return false;
        // A space and `#` start a comment, so `a #b` would read back as `a`.
        if (c == U'#' && i > 0 && chars[i - 1] == U' ') return false;
    }
    return true;
}

// The leading byte carries the length and the top bits, the following ones six bits each: U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The form for texts that need escapes, such as line breaks and control characters. Characters
// with a short escape are finished inside the switch, and the rest fall through to the numeric
// escapes or are copied as UTF-8.
std::string double_quoted(const std::vector<char32_t>& chars) {
    std::string out = "\"";
    for (char32_t c : chars) {
        switch (c) {
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case 0x00: out += "\\0"; continue;
            case 0x07: out += "\\a"; continue;
            case 0x08: out += "\\b"; continue;
            case 0x09: out += "\\t"; continue;
            case 0x0A: out += "\\n"; continue;
            case 0x0B: out += "\\v"; continue;
            case 0x0C: out += "\\f"; continue;
            case 0x0D: out += "\\r"; continue;
            case 0x1B: out += "\\e"; continue;
            case 0x85: out += "\\N"; continue;
            case 0x2028: out += "\\L"; continue;
            case 0x2029: out += "\\P"; continue;
            default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += fmt::format("\\x{:02X}", static_cast<std::uint32_t>(c));
        } else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
        } else {
            append_utf8(out, c);
        }
    }
    return out + "\"";
}

}  // namespace

bool Node::is_null() const {
    if (kind != Kind::Scalar) return false;
    if (tag == null_tag) return true;
    // Quotes or another tag make the same letters a text. A key with nothing after its colon has
    // an empty plain value and is null.
    return plain && tag.empty() && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

std::expected<Node, std::string> read_single_document(std::string_view input) {
    Composer composer(input);
    return composer.document();
}

std::string fault(std::string_view path, std::string_view message, Mark at) {
    const std::string located = failure_at(message, at);
    return path.empty() ? located : fmt::format("{}: {}", path, located);
}

// Tries the forms from plain to double quoted and takes the first that fits; fails on text that is
// not UTF-8.
std::expected<std::string, std::string> scalar(std::string_view s) {
    std::vector<char32_t> chars;
    chars.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        const text::Decoded d = text::decode_at(s, at);
        // A genuine U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that could
        // not be decoded.
        if (d.character == 0xFFFD && d.length == 1) return std::unexpected("a text to be written is not valid UTF-8");
        chars.push_back(d.character);
        at += d.length;
    }
    if (plain_allowed(s, chars)) return std::string(s);
    bool single = true;
    for (char32_t c : chars) single = single && printable_in_line(c);
    if (!single) return double_quoted(chars);
    std::string out = "'";
    // Doubling the quote is the sole escape in this form: `'tis` becomes `'''tis'`. Going byte by
    // byte is enough, as no byte of a longer UTF-8 character equals a quote.
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Ends at the colon without a line break, so the caller appends the value.
std::expected<std::string, std::string> key_line(std::string_view s, std::size_t indent) {
    auto written = scalar(s);
    if (!written) return written;
    const std::string pad(indent, ' ');
    // Counts bytes, which are at least as many as the characters that libyaml limits. With an
    // indent of 4, a written key of 996 bytes is still simple and one of 997 becomes explicit,
    // with the colon on a line of its own.
    if (indent + written->size() <= longest_simple_key) return pad + *written + ":";
    return pad + "? " + *written + "\n" + pad + ":";
}

}  // namespace qov_family_store::document
