/*
 * Checks the binding between YAML text and C++ records in both directions. Each record describes
 * itself with a name and a tuple of fields, which the reader and writer use to match keys, order
 * output and word errors. One sample document is written, compared as exact text and read back; a
 * second text covers the looser spellings a reader accepts. A table then pairs faulty texts with
 * the full error expected, path and position included. The last tests cover strict records,
 * aliases and enumeration words.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/bind.hpp"

namespace {

namespace yaml = qov_core::yaml;

// Small records shaped like the workspace records: nested records, lists of records, optional
// and defaulted fields, an enumeration, a map keyed by id, a strict record.

enum class BindKind : std::uint8_t { Git = 0, Archive = 1, Package = 2, Local = 3, Generated = 4 };
// Each number must equal the value of the enumerator it names, since the word is looked up through
// it: 3 is BindKind::Local and is written as "local". A new enumerator needs a row here as well.
constexpr yaml::EnumWord kind_words[] = {{0, "git"}, {1, "archive"}, {2, "package"}, {3, "local"}, {4, "generated"}};
// The unnamed parameter picks this table by its type; its value is not used. "Kind" is the name
// that faults print, as in "expected enum Kind", and the order of the words is the order in which
// an unknown variant error lists them.
constexpr yaml::EnumWords yaml_enum_words(BindKind) { return {"Kind", kind_words}; }

// Both fields use the plain rule, so a false fetch is still written out, as the second remote of
// the sample shows.
struct Remote {
    std::string name;
    bool fetch = false;

    // This text goes into error messages as it stands, after "expected", so it carries the word
    // "struct" itself.
    static constexpr std::string_view yaml_name = "struct Remote";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("name", &Remote::name), yaml::field("fetch", &Remote::fetch));
    }
    friend bool operator==(const Remote&, const Remote&) = default;
};

// Both fields are optional, so an unset one is left out on writing. A Desired with nothing set is
// still different from no Desired at all: "desired: {}" gives the first, "desired: ~" the second.
struct Desired {
    std::optional<std::string> branch;
    std::optional<bool> local_only;

    static constexpr std::string_view yaml_name = "struct Desired";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("branch", &Desired::branch), yaml::field("local_only", &Desired::local_only));
    }
    friend bool operator==(const Desired&, const Desired&) = default;
};

// The C++ member is_private is bound to the key "private", a reserved word that could not name a
// field. The order of the tuple, not of the keys in the input, decides the order of the output.
struct Member {
    bool is_private = false;
    std::string id;
    BindKind type = BindKind::Git;
    std::optional<Desired> desired;
    std::optional<std::uint32_t> weight;
    std::vector<Remote> remotes;

    static constexpr std::string_view yaml_name = "struct Member";
    static constexpr auto yaml_fields() {
        using M = Member;
        // A field_or_default key may be missing on reading and is left out on writing when it
        // holds its default, so the sample's second member has no "private" line. A given null is
        // still refused there. The plain rule writes an empty list as "remotes: []".
        return std::tuple(yaml::field_or_default("private", &M::is_private), yaml::field("id", &M::id),
                          yaml::field("type", &M::type), yaml::field("desired", &M::desired),
                          yaml::field("weight", &M::weight), yaml::field("remotes", &M::remotes));
    }
    friend bool operator==(const Member&, const Member&) = default;
};

// Holds two optionals with different writing rules. An unset dirty leaves no line, while an unset
// branch is written as "branch: null". On reading, branch may be missing altogether, as in "{path:
// p}".
struct Row {
    std::string path;
    std::optional<bool> dirty;
    std::optional<std::string> branch;

    static constexpr std::string_view yaml_name = "struct Row";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("path", &Row::path), yaml::field("dirty", &Row::dirty),
                          yaml::field_or_null("branch", &Row::branch));
    }
    friend bool operator==(const Row&, const Row&) = default;
};

// The root record of these tests. Rows live in a sorted map, so they are written by ascending key
// whatever order they were added in, and an offset of 0 is not written.
struct Doc {
    std::string schema;
    std::vector<Member> members;
    std::map<std::string, Row> rows;
    std::int64_t offset = 0;

    static constexpr std::string_view yaml_name = "struct Doc";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("schema", &Doc::schema), yaml::field("members", &Doc::members),
                          yaml::field("rows", &Doc::rows), yaml::field_or_default("offset", &Doc::offset));
    }
    friend bool operator==(const Doc&, const Doc&) = default;
};

// Declares that unknown keys are refused; the other records here do not, and skip them. Its
// printed name is "struct Strict", which differs from the C++ name.
struct BindStrict {
    std::string a;
    std::optional<std::string> b;

    static constexpr std::string_view yaml_name = "struct Strict";
    static constexpr yaml::UnknownKeys yaml_unknown_keys = yaml::UnknownKeys::Refuse;
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("a", &BindStrict::a), yaml::field("b", &BindStrict::b));
    }
    friend bool operator==(const BindStrict&, const BindStrict&) = default;
};

// Chooses values that exercise the writer: the texts "true" and "007" would read as a boolean and
// a number if left plain, so they must come out quoted. The second member sets just its id, which
// shows the defaults, and mem_b is added before mem_a to show the sorting.
Doc sample() {
    Doc d;
    d.schema = "test/v0";
    Member a;
    a.is_private = true;
    a.id = "mem_a";
    a.type = BindKind::Local;
    a.desired = Desired{"main", std::nullopt};
    a.weight = 7;
    a.remotes = {Remote{"origin", true}, Remote{"true", false}};
    Member b;
    b.id = "007";
    d.members = {a, b};
    d.rows["mem_b"] = Row{"b", false, std::nullopt};
    d.rows["mem_a"] = Row{"a", std::nullopt, "main"};
    return d;
}

TEST(Bind, WritesFieldsInDeclarationOrderByTheirPresenceRules) {
    // The offset is 0 in the sample, so the expected text ends with the rows.
    auto text = yaml::to_text(sample());
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text,
              "schema: test/v0\n"
              "members:\n"
              "- private: true\n"
              "  id: mem_a\n"
              "  type: local\n"
              "  desired:\n"
              "    branch: main\n"
              "  weight: 7\n"
              "  remotes:\n"
              "  - name: origin\n"
              "    fetch: true\n"
              "  - name: 'true'\n"
              "    fetch: false\n"
              "- id: '007'\n"
              "  type: git\n"
              "  remotes: []\n"
              "rows:\n"
              "  mem_a:\n"
              "    path: a\n"
              "    branch: main\n"
              "  mem_b:\n"
              "    path: b\n"
              "    dirty: false\n"
              "    branch: null\n");
    // Reading the text back must give an equal record, so nothing the writer leaves out may lose
    // information.
    auto back = yaml::from_text<Doc>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, sample());
}

// Covers input that a writer would not produce but a reader takes: plain numbers for text, other
// letter cases of booleans, hexadecimal integers, unknown keys, and keys with nothing after the
// colon.
TEST(Bind, ReadsTheLenientFormsOfValues) {
    auto doc = yaml::from_text<Doc>(
        "# a header comment\n"
        "schema: 12\n"
        "extra: {ignored: [1, 2]}\n"
        "members:\n"
        "- id: 1.0\n"
        "  type: 'archive'\n"
        "  private: False\n"
        "  desired: ~\n"
        "  weight:\n"
        "  remotes:\n"
        "- id: x\n"
        "  type: generated\n"
        "  desired:\n"
        "  remotes:\n"
        "  - {name: o, fetch: TRUE, unknown: 1}\n"
        "- id: y\n"
        "  type: git\n"
        "  desired: {}\n"
        "  weight: 0x10\n"
        "  remotes: []\n"
        "rows:\n"
        "offset: -3\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    // A plain scalar bound to a text field keeps its spelling: 12 becomes "12" and 1.0 stays
    // "1.0", with no trip through a number.
    EXPECT_EQ(doc->schema, "12");
    // Fatal on purpose, because the lines below index the first three members.
    ASSERT_EQ(doc->members.size(), 3u);
    EXPECT_EQ(doc->members[0].id, "1.0");
    EXPECT_EQ(doc->members[0].type, BindKind::Archive);
    EXPECT_FALSE(doc->members[0].is_private);
    EXPECT_FALSE(doc->members[0].desired.has_value());
    EXPECT_FALSE(doc->members[0].weight.has_value());
    // A key with nothing after it reads as an empty list or map. A written null does not: the
    // fault table has "members: null" and "rows: ~" refused.
    EXPECT_TRUE(doc->members[0].remotes.empty());
    EXPECT_FALSE(doc->members[1].desired.has_value());
    EXPECT_EQ(doc->members[1].remotes, (std::vector<Remote>{Remote{"o", true}}));
    // An empty mapping is a present value with no field set, unlike the bare "desired:" of the
    // member before it.
    EXPECT_EQ(doc->members[2].desired, Desired{});
    EXPECT_EQ(doc->members[2].weight, 16u);
    EXPECT_TRUE(doc->rows.empty());
    EXPECT_EQ(doc->offset, -3);
}

// One row of the fault table. The name becomes part of the test's name, so it must be unique and
// use letters, digits and underscores.
struct FaultCase {
    const char* name;
    const char* text;
    const char* error;
};

// GoogleTest finds this by overload and prints the case name; without it the struct would be shown
// as raw bytes, which are pointers here.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BindFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(BindFaults, FirstFaultWithItsPathAndPosition) {
    const auto& c = GetParam();
    auto doc = yaml::from_text<Doc>(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().display(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BindFaults,
    testing::Values(
        FaultCase{"empty_text", "", "EOF while parsing a value"},
        FaultCase{"comments_only", "# nothing\n", "EOF while parsing a value"},
        FaultCase{"two_documents", "schema: a\n---\nschema: b\n",
                  "deserializing from YAML containing more than one document is not supported"},
        FaultCase{"empty_document", "---\n", "missing field `schema` at line 2 column 1"},
        FaultCase{"root_not_mapping", "- a\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
        FaultCase{"root_scalar", "hello\n", "invalid type: string \"hello\", expected struct Doc at line 1 column 1"},
        FaultCase{"first_missing_in_declaration_order", "rows: {}\n", "missing field `schema` at line 1 column 1"},
        FaultCase{"missing_after_walk", "schema: a\nrows: {}\n", "missing field `members` at line 1 column 1"},
        FaultCase{"duplicate_field", "schema: a\nmembers: []\nschema: b\n",
                  "duplicate field `schema` at line 3 column 1"},
        FaultCase{"duplicate_field_wins_over_later_missing", "schema: a\nschema: b\n",
                  "duplicate field `schema` at line 2 column 1"},
        FaultCase{"nested_missing", "schema: a\nmembers:\n- type: git\n  remotes: []\nrows: {}\n",
                  "members[0]: missing field `id` at line 3 column 3"},
        FaultCase{"nested_duplicate", "schema: a\nmembers:\n- id: a\n  type: git\n  id: b\n",
                  "members[0]: duplicate field `id` at line 5 column 3"},
        FaultCase{"member_as_scalar", "schema: a\nmembers:\n- x\n",
                  "members[0]: invalid type: string \"x\", expected struct Member at line 3 column 3"},
        FaultCase{"members_null", "schema: a\nmembers: null\n",
                  "members: invalid type: unit value, expected a sequence at line 2 column 10"},
        FaultCase{"members_mapping", "schema: a\nmembers: {a: 1}\n",
                  "members: invalid type: map, expected a sequence at line 2 column 10"},
        FaultCase{"text_from_sequence", "schema: [a]\n",
                  "schema: invalid type: sequence, expected a string at line 1 column 9"},
        FaultCase{"quoted_boolean", "schema: a\nmembers:\n- id: a\n  type: git\n  remotes:\n  - name: o\n    fetch: 'true'\n",
                  "members[0].remotes[0].fetch: invalid type: string \"true\", expected a boolean at line 7 column 12"},
        FaultCase{"yes_is_not_boolean", "schema: a\nmembers:\n- id: a\n  type: git\n  remotes:\n  - name: o\n    fetch: yes\n",
                  "members[0].remotes[0].fetch: invalid type: string \"yes\", expected a boolean at line 7 column 12"},
        FaultCase{"number_is_not_boolean", "schema: a\nmembers:\n- id: a\n  type: git\n  remotes:\n  - {name: o, fetch: 1}\n",
                  "members[0].remotes[0].fetch: invalid type: integer `1`, expected a boolean at line 6 column 22"},
        FaultCase{"defaulted_given_as_null", "schema: a\nmembers:\n- private: ~\n",
                  "members[0].private: invalid type: unit value, expected a boolean at line 3 column 12"},
        FaultCase{"unknown_variant", "schema: a\nmembers:\n- id: a\n  type: Git\n",
                  "members[0].type: unknown variant `Git`, expected one of `git`, `archive`, `package`, `local`, "
                  "`generated` at line 4 column 9"},
        FaultCase{"variant_as_sequence", "schema: a\nmembers:\n- id: a\n  type: [git]\n",
                  "members[0].type: invalid type: sequence, expected enum Kind at line 4 column 9"},
        FaultCase{"desired_as_sequence", "schema: a\nmembers:\n- id: a\n  type: git\n  desired: []\n",
                  "members[0].desired: invalid type: sequence, expected struct Desired at line 5 column 12"},
        FaultCase{"integer_out_of_range", "schema: a\nmembers:\n- {id: a, type: git, weight: 5000000000}\n",
                  "members[0].weight: invalid value: integer `5000000000`, expected u32 at line 3 column 30"},
        FaultCase{"negative_for_unsigned", "schema: a\nmembers:\n- {id: a, type: git, weight: -1}\n",
                  "members[0].weight: invalid value: integer `-1`, expected u32 at line 3 column 30"},
        FaultCase{"quoted_integer", "schema: a\nmembers:\n- {id: a, type: git, weight: '5'}\n",
                  "members[0].weight: invalid type: string \"5\", expected u32 at line 3 column 30"},
        FaultCase{"float_for_integer", "schema: a\nmembers: []\nrows: {}\noffset: 1.5\n",
                  "offset: invalid type: floating point `1.5`, expected i64 at line 4 column 9"},
        FaultCase{"collection_key", "? [a]\n: 1\n",
                  "invalid type: sequence, expected field identifier at line 1 column 3"},
        FaultCase{"map_null", "schema: a\nmembers: []\nrows: ~\n",
                  "rows: invalid type: unit value, expected a map at line 3 column 7"},
        FaultCase{"map_repeated_key", "schema: a\nmembers: []\nrows:\n  mem_a: {path: a}\n  mem_a: {path: b}\n",
                  "rows: duplicate entry with key `mem_a` at line 5 column 3"},
        FaultCase{"map_row_missing", "schema: a\nmembers: []\nrows:\n  mem_a:\n",
                  "rows.mem_a: missing field `path` at line 4 column 9"},
        FaultCase{"syntax", "schema: a\nmembers: [\n",
                  "did not find expected node content at line 3 column 1, while parsing a flow node at line 3 "
                  "column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bind, StrictRecordsRefuseUnknownKeys) {
    EXPECT_EQ(yaml::from_text<BindStrict>("a: x\nb: y\n")->b, "y");
    auto refused = yaml::from_text<BindStrict>("a: x\nc: y\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "unknown field `c`, expected `a` or `b` at line 2 column 1");
}

// Row b is an alias of row a and must read as an equal record. The alias under the unknown key x
// is skipped like any other unknown value.
TEST(Bind, AliasesAreFollowed) {
    auto doc = yaml::from_text<Doc>("schema: &s v0\nmembers: []\nrows:\n  a: &r {path: p}\n  b: *r\noffset: 1\nx: *s\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    EXPECT_EQ(doc->rows.at("b"), doc->rows.at("a"));
}

// Words match by exact case, so "Package" yields an empty result and not BindKind::Package.
TEST(Bind, EnumWordsBothWays) {
    EXPECT_EQ(yaml::enum_word(BindKind::Generated), "generated");
    EXPECT_EQ(yaml::enum_from_word<BindKind>("package"), BindKind::Package);
    EXPECT_FALSE(yaml::enum_from_word<BindKind>("Package").has_value());
}

}  // namespace
