/*
 * Turns a family index, pointer or marker into YAML text and back. Decoding has two stages: the
 * parsed tree is first walked into plain texts, with faults that carry a position, and then the
 * schema and, for the index, the ids, names and known values are checked, with faults that name
 * the field or row. Mappings with fixed keys go through walk_struct, which passes each value to a
 * callback with the key's index, so the order of the key tables must agree with the code that
 * receives the values. Encoding appends lines by hand and gives up at the first text that cannot
 * be written.
 */
#include "family_store_format.hpp"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "family_store_document.hpp"

namespace qov_family_store::format {

namespace {

namespace model = qov_family_model;
using document::Node;

using Read = std::expected<void, std::string>;

// A key's position here is the index that walk_struct hands to the callback, and the switch in
// read_index is written against it: 2 is `root`, 3 is `members`.
constexpr std::array<std::string_view, 4> index_keys = {"schema", "family_id", "root", "members"};
constexpr std::array<bool, 4> index_required = {true, true, true, false};
constexpr std::array<std::string_view, 1> root_keys = {"allocation_id"};
constexpr std::array<bool, 1> root_required = {true};
// The first six names stand in the order of RowText::fields, so their index is also their slot.
// `last_error` is at 6, past the end of that array, and read_row must divert it before indexing.
constexpr std::array<std::string_view, 7> row_keys = {"path", "kind", "state", "allocation_id", "source_path", "mode",
                                                      "last_error"};
constexpr std::array<bool, 7> row_required = {true, true, true, true, true, true, false};
constexpr std::array<std::string_view, 3> pointer_keys = {"schema", "family_id", "root_path"};
constexpr std::array<std::string_view, 3> marker_keys = {"schema", "family_id", "allocation_id"};
constexpr std::array<bool, 3> all_three = {true, true, true};

// Builds the dotted path that faults begin with: `members` at the top, then `members.a`, then
// `members.a.kind`.
std::string child(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string expected_keys(std::span<const std::string_view> keys) {
    const auto ticked = [](std::string_view k) { return fmt::format("`{}`", k); };
    if (keys.size() == 1) return ticked(keys[0]);
    if (keys.size() == 2) return fmt::format("{} or {}", ticked(keys[0]), ticked(keys[1]));
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? ", " : "") + ticked(keys[i]);
    return out;
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Sequence: return "sequence";
        case Node::Kind::Mapping: return "map";
        case Node::Kind::Scalar: break;
    }
    if (node.is_null()) return "unit value";
    return fmt::format("string \"{}\"", node.text);
}

// Returns a bare std::unexpected so that callers with different value types can return it
// directly.
std::unexpected<std::string> invalid_type(const Node& node, std::string_view path, std::string_view expected) {
    return std::unexpected(
        document::fault(path, fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark));
}

// Every scalar is its text, whatever it looks like.
std::expected<std::string, std::string> text_of(const Node& node, std::string_view path) {
    if (node.kind != Node::Kind::Scalar) return invalid_type(node, path, "a string");
    // A plain `null` or `12` comes back as those characters. Null has a meaning in
    // optional_text_of, walk_struct and read_members, not here.
    return node.text;
}

// Null has to be tested before text_of, which would accept it as a string. A plain `null` gives no
// value, while a quoted "null" is not null and gives its text.
std::expected<std::optional<std::string>, std::string> optional_text_of(const Node& node, std::string_view path) {
    if (node.is_null()) return std::optional<std::string>();
    auto text = text_of(node, path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

// Walks a mapping of fixed keys in document order, handing each value to `take` with the key's
// index, and then names the first required key that was not there. An empty value reads as a
// mapping without keys.
template <std::size_t N>
Read walk_struct(const Node& node, std::string_view what, std::string_view path,
                 const std::array<std::string_view, N>& keys, const std::array<bool, N>& required,
                 const std::function<Read(std::size_t, const Node&, const std::string&)>& take) {
    // A null node has no entries, so it skips the loop and fails at the first required key: `root:
    // ~` reports "root: missing field `allocation_id`" rather than a wrong type.
    if (!(node.kind == Node::Kind::Mapping || node.is_null())) {
        return invalid_type(node, path, fmt::format("struct {}", what));
    }
    std::array<bool, N> seen{};
    for (const auto& [key_node, value] : node.entries) {
        if (key_node.kind != Node::Kind::Scalar) return invalid_type(key_node, path, "a string");
        std::size_t index = 0;
        while (index < N && keys[index] != key_node.text) ++index;
        // The index equals N only when the search ran off the table. Keys must match exactly, so a
        // misspelt key is refused rather than ignored.
        if (index == N) {
            return std::unexpected(document::fault(
                path, fmt::format("unknown field `{}`, expected {}", key_node.text, expected_keys(keys)), key_node.mark));
        }
        // The reader keeps repeated keys, so a repeat is caught here, before `take` could
        // overwrite the first value.
        if (seen[index]) {
            return std::unexpected(
                document::fault(path, fmt::format("duplicate field `{}`", key_node.text), key_node.mark));
        }
        seen[index] = true;
        if (auto ok = take(index, value, child(path, keys[index])); !ok) return ok;
    }
    // Runs only after all present keys were accepted, so an unknown or repeated key is reported
    // before a missing one. A missing key has no position of its own, so the fault points at the
    // mapping.
    for (std::size_t i = 0; i < N; ++i) {
        if (required[i] && !seen[i]) {
            return std::unexpected(document::fault(path, fmt::format("missing field `{}`", keys[i]), node.mark));
        }
    }
    return {};
}

// A file's values as the reader gives them, before the index checks.
struct RowText {
    std::array<std::string, 6> fields;  // path, kind, state, allocation_id, source_path, mode
    std::optional<std::string> last_error;
};

struct IndexText {
    std::string schema;
    std::string family_id;
    std::string root_allocation;
    // decode_index checks the rows in this order, so of two bad values the one under the lower
    // name is reported, wherever it stands in the file.
    std::map<std::string, RowText> members;  // byte order of the names
};

Read read_row(const Node& node, const std::string& path, RowText& out) {
    return walk_struct(node, "RowFile", path, row_keys, row_required,
                       [&](std::size_t index, const Node& value, const std::string& at) -> Read {
                           if (index == 6) {
                               auto text = optional_text_of(value, at);
                               if (!text) return std::unexpected(text.error());
                               out.last_error = std::move(*text);
                               return {};
                           }
                           auto text = text_of(value, at);
                           if (!text) return std::unexpected(text.error());
                           out.fields[index] = std::move(*text);
                           return {};
                       });
}

Read read_members(const Node& node, const std::string& path, std::map<std::string, RowText>& out) {
    // A bare `members:` is null and leaves the map empty, as `members: {}` does.
    if (node.is_null()) return {};
    if (node.kind != Node::Kind::Mapping) return invalid_type(node, path, "a map");
    for (const auto& [key_node, value] : node.entries) {
        if (key_node.kind != Node::Kind::Scalar) return invalid_type(key_node, path, "a string");
        // A later row must not silently replace an earlier one of the same name: the next
        // write would lose it for good.
        if (out.contains(key_node.text)) {
            return std::unexpected(
                document::fault(path, fmt::format("duplicate member `{}`", key_node.text), key_node.mark));
        }
        // The row enters the map only once it has been read in full.
        RowText row;
        if (auto ok = read_row(value, child(path, key_node.text), row); !ok) return ok;
        out.emplace(key_node.text, std::move(row));
    }
    return {};
}

// Nested walks fill one IndexText by reference: the outer walk takes the top keys, and `root` and
// `members` start walks of their own below it. Only the shape is judged here, not what the texts
// say.
std::expected<IndexText, std::string> read_index(std::string_view text) {
    auto root = document::read_single_document(text);
    if (!root) return std::unexpected(root.error());
    IndexText out;
    auto ok = walk_struct(*root, "IndexFile", "", index_keys, index_required,
                          [&](std::size_t index, const Node& value, const std::string& at) -> Read {
                              switch (index) {
                                  case 0:
                                  case 1: {
                                      auto t = text_of(value, at);
                                      if (!t) return std::unexpected(t.error());
                                      (index == 0 ? out.schema : out.family_id) = std::move(*t);
                                      return {};
                                  }
                                  case 2:
                                      return walk_struct(value, "RootFile", at, root_keys, root_required,
                                                         [&](std::size_t, const Node& v, const std::string& a) -> Read {
                                                             auto t = text_of(v, a);
                                                             if (!t) return std::unexpected(t.error());
                                                             out.root_allocation = std::move(*t);
                                                             return {};
                                                         });
                                  default: return read_members(value, at, out.members);
                              }
                          });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// A pointer or marker: three text keys.
std::expected<std::array<std::string, 3>, std::string> read_three(std::string_view text, std::string_view what,
                                                                  const std::array<std::string_view, 3>& keys) {
    auto root = document::read_single_document(text);
    if (!root) return std::unexpected(root.error());
    std::array<std::string, 3> out;
    // `what` only names the struct in a type fault. Results keep the order of `keys`, so
    // decode_pointer and decode_marker find the schema at 0 and their two fields at 1 and 2.
    auto ok = walk_struct(*root, what, "", keys, all_three,
                          [&](std::size_t index, const Node& value, const std::string& at) -> Read {
                              auto t = text_of(value, at);
                              if (!t) return std::unexpected(t.error());
                              out[index] = std::move(*t);
                              return {};
                          });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// The whole text must match, version suffix included, so `qov.local-family/v2` is refused where
// `qov.local-family/v1` is expected. format_version only fills the message.
Read check_schema(std::string_view found, std::string_view expected) {
    if (found == expected) return {};
    return std::unexpected(fmt::format(
        "`schema: {}` is not `{}` (format version {}); this file is not in a format this store reads", found, expected,
        format_version));
}

// Turns an empty lookup result into a message that names the row, for example "row `a`: `kind: x`
// is not a known value".
template <class E>
std::expected<E, std::string> known_value(std::string_view name, std::string_view key, std::string_view found,
                                          std::optional<E> value) {
    if (value) return *value;
    return std::unexpected(fmt::format("row `{}`: `{}: {}` is not a known value", name, key, found));
}

// Appends "key: value" at the indentation, the value quoted as it needs.
Read line(std::string& out, std::size_t indent, std::string_view key, std::string_view value) {
    // Quoting comes before anything is appended, so a failed value leaves `out` as it was. The key
    // is written without quoting and must be one that needs none.
    auto written = document::scalar(value);
    if (!written) return std::unexpected(written.error());
    out.append(indent, ' ');
    out += fmt::format("{}: {}\n", key, *written);
    return {};
}

}  // namespace

std::expected<model::FamilyView, std::string> decode_index(std::string_view text) {
    auto read = read_index(text);
    if (!read) return std::unexpected(read.error());
    // The schema is compared before the ids are parsed, so a file with another schema is reported
    // as such instead of as a bad id.
    if (auto ok = check_schema(read->schema, index_schema); !ok) return std::unexpected(ok.error());
    auto family_id = model::FamilyId::make(read->family_id);
    if (!family_id) return std::unexpected("`family_id`: " + family_id.error().display());
    auto root_allocation = model::AllocationId::make(read->root_allocation);
    if (!root_allocation) return std::unexpected("`root.allocation_id`: " + root_allocation.error().display());

    model::FamilyView view{std::move(*family_id), std::move(*root_allocation), {}};
    for (auto& [key, row] : read->members) {
        auto name = model::MemberName::parse(key);
        if (!name) return std::unexpected(fmt::format("member key `{}`: {}", key, name.error().display()));
        // The bindings refer to row.fields and must follow the order of row_keys. `path` and
        // `source_path` are moved out only when the row is built, after the last check.
        auto& [path, kind_text, state_text, allocation_text, source_path, mode_text] = row.fields;
        auto kind = known_value(key, "kind", kind_text, model::member_kind_from_text(kind_text));
        if (!kind) return std::unexpected(kind.error());
        auto state = known_value(key, "state", state_text, model::row_state_from_text(state_text));
        if (!state) return std::unexpected(state.error());
        auto allocation = model::AllocationId::make(allocation_text);
        if (!allocation) {
            return std::unexpected(fmt::format("row `{}`: `allocation_id`: {}", key, allocation.error().display()));
        }
        auto mode = known_value(key, "mode", mode_text, model::clone_mode_from_text(mode_text));
        if (!mode) return std::unexpected(mode.error());
        view.members.emplace(std::move(*name),
                             model::MemberRow{std::move(path), *kind, *state, std::move(*allocation),
                                              std::move(source_path), *mode, std::move(row.last_error)});
    }
    return view;
}

std::expected<std::string, std::string> encode_index(const model::FamilyView& view) {
    std::string out;
    // From here on `ok` chains the lines: after a failure the rest are skipped, and the partial
    // text in `out` is dropped in favour of the error.
    Read ok = line(out, 0, "schema", index_schema);
    if (ok) ok = line(out, 0, "family_id", view.family_id.text());
    if (ok) {
        // Indentation carries the structure: 0 for the top keys, 2 for `allocation_id` under
        // `root` and for member names, 4 for a row's keys.
        out += "root:\n";
        ok = line(out, 2, "allocation_id", view.root_allocation.text());
    }
    if (!ok) return std::unexpected(ok.error());
    if (view.members.empty()) {
        out += "members: {}\n";
        return out;
    }
    out += "members:\n";
    for (const auto& [name, row] : view.members) {
        // Unlike the fixed keys, a member name may need quoting or the explicit key form, so
        // key_line supplies the indentation and colon and only the newline is added here.
        auto key = document::key_line(name.text(), 2);
        if (!key) return std::unexpected(key.error());
        out += *key + "\n";
        ok = line(out, 4, "path", row.path);
        if (ok) ok = line(out, 4, "kind", model::text_of(row.kind));
        if (ok) ok = line(out, 4, "state", model::text_of(row.state));
        if (ok) ok = line(out, 4, "allocation_id", row.allocation_id.text());
        if (ok) ok = line(out, 4, "source_path", row.source_path);
        if (ok) ok = line(out, 4, "mode", model::text_of(row.mode));
        // An absent error writes no line, which the decoder accepts. A present error whose text is
        // "null" is quoted by document::scalar, so it does not read back as absent.
        if (ok && row.last_error) ok = line(out, 4, "last_error", *row.last_error);
        if (!ok) return std::unexpected(ok.error());
    }
    return out;
}

std::expected<PointerFile, std::string> decode_pointer(std::string_view text) {
    auto read = read_three(text, "PointerFile", pointer_keys);
    if (!read) return std::unexpected(read.error());
    if (auto ok = check_schema((*read)[0], pointer_schema); !ok) return std::unexpected(ok.error());
    return PointerFile{std::move((*read)[1]), std::move((*read)[2])};
}

std::expected<std::string, std::string> encode_pointer(const model::FamilyId& family_id, std::string_view root_path) {
    std::string out;
    Read ok = line(out, 0, "schema", pointer_schema);
    if (ok) ok = line(out, 0, "family_id", family_id.text());
    if (ok) ok = line(out, 0, "root_path", root_path);
    if (!ok) return std::unexpected(ok.error());
    return out;
}

std::expected<MarkerFile, std::string> decode_marker(std::string_view text) {
    auto read = read_three(text, "MarkerFile", marker_keys);
    if (!read) return std::unexpected(read.error());
    if (auto ok = check_schema((*read)[0], marker_schema); !ok) return std::unexpected(ok.error());
    return MarkerFile{std::move((*read)[1]), std::move((*read)[2])};
}

// Takes typed ids where decode_marker returns plain texts: the characters of each `text()` are
// what comes back in MarkerFile.
std::expected<std::string, std::string> encode_marker(const model::FamilyId& family_id,
                                                      const model::AllocationId& allocation_id) {
    std::string out;
    Read ok = line(out, 0, "schema", marker_schema);
    if (ok) ok = line(out, 0, "family_id", family_id.text());
    if (ok) ok = line(out, 0, "allocation_id", allocation_id.text());
    if (!ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace qov_family_store::format
