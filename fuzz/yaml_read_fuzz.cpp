// Feeds arbitrary bytes to the YAML reader. Whatever it accepts must survive the writer and
// read back as the same value, and the typed binding must refuse or accept without fault.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "yaml/bind.hpp"
#include "yaml/emit.hpp"
#include "yaml/node.hpp"

namespace {

namespace yaml = qov_core::yaml;

enum class Kind : std::uint8_t { Git = 0, Local = 1 };
// The numbers must equal the enumerator values above, since they are what ties a word to a Kind: 1
// stands for Local and is written "local".
constexpr yaml::EnumWord kind_words[] = {{0, "git"}, {1, "local"}};
// The parameter is unnamed because just its type matters: it selects the word table for Kind.
constexpr yaml::EnumWords yaml_enum_words(Kind) { return {"Kind", kind_words}; }

// Used both as a list element and as a map value in Record, so one row type is exercised in both
// positions.
struct Row {
    std::string path;
    std::optional<bool> dirty;
    std::optional<std::uint32_t> count;
    Kind kind = Kind::Git;

    static constexpr std::string_view yaml_name = "struct Row";
    // A new member needs an entry here as well. Left out, it would keep its default on both sides
    // of the round trip, and the comparison below would not notice.
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("path", &Row::path), yaml::field("dirty", &Row::dirty),
                          yaml::field("count", &Row::count), yaml::field("kind", &Row::kind));
    }
    friend bool operator==(const Row&, const Row&) = default;
};

struct Record {
    std::string schema;
    bool flag = false;
    std::vector<Row> rows;
    std::map<std::string, Row> members;
    std::optional<std::string> note;

    static constexpr std::string_view yaml_name = "struct Record";
    static constexpr auto yaml_fields() {
        // Uses three kinds of field binding, plain, with default and with null, so that the fuzzer
        // reaches each of them.
        return std::tuple(yaml::field("schema", &Record::schema), yaml::field_or_default("flag", &Record::flag),
                          yaml::field("rows", &Record::rows), yaml::field("members", &Record::members),
                          yaml::field_or_null("note", &Record::note));
    }
    friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace

// Runs two independent passes over the same bytes, typed binding first and then the untyped value.
// A refusal by the binding does not end the run, as most inputs will not have the shape of a
// Record.
QOV_FUZZ_TARGET(yaml_read_fuzz) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto record = yaml::from_text<Record>(text)) {
        auto written = yaml::to_text(*record);
        // broken does not return, so the dereference on the next line is reached just when there
        // is a written text.
        if (!written) qov_fuzz::broken("an accepted record cannot be written");
        auto again = yaml::from_text<Record>(*written);
        if (!again || !(*again == *record)) qov_fuzz::broken("a written record reads back otherwise");
    }

    auto doc = yaml::compose_document(text);
    if (!doc) return 0;
    auto value = yaml::to_value(*doc);
    if (!value) return 0;
    auto written = yaml::emit(*value);
    // Stricter than strict_yaml_fuzz, which lets the writer decline: here each value that to_value
    // accepts must be writable.
    if (!written) qov_fuzz::broken("an accepted value cannot be written");
    auto reread = yaml::compose_document(*written);
    if (!reread) qov_fuzz::broken("a written value does not compose");
    auto back = yaml::to_value(*reread);
    if (!back || !(*back == *value)) qov_fuzz::broken("a written value reads back otherwise");
    auto rewritten = yaml::emit(*back);
    // Equal values may still be written differently, so the two written texts are compared as
    // well. The input itself is not, since it may be laid out in another way.
    if (!rewritten || *rewritten != *written) qov_fuzz::broken("writing is not a fixed point");
    return 0;
}
