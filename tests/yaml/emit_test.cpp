/*
 * Checks the writing side of YAML: emit must give exact bytes for a value, and much of the output
 * is parsed again with compose_document and to_value to prove it reads back equal. Golden tests
 * fix the layout, a table fixes how texts are quoted, and further tests cover keys, tags and
 * refusals, where check_writable must agree with emit. The last part covers emit_keeping, which
 * takes what an earlier write kept and must still give the bytes of a full write. Row and entry
 * order matters throughout, since mappings are written in insertion order.
 */
#include <string>

#include <gtest/gtest.h>

#include "yaml/emit.hpp"
#include "yaml/node.hpp"

namespace {

using qov_core::yaml::check_writable;
using qov_core::yaml::compose_document;
using qov_core::yaml::emit;
using qov_core::yaml::Mapping;
using qov_core::yaml::Null;
using qov_core::yaml::ScalarStyle;
using qov_core::yaml::Sequence;
using qov_core::yaml::Tagged;
using qov_core::yaml::text_style;
using qov_core::yaml::to_value;
using qov_core::yaml::Value;

// Appends the pairs in the order given, which is the order emit writes them in, so the golden
// texts depend on it. Nested braces convert to Value, so a pair can hold a string, number, mapping
// or list directly.
Mapping emit_map(std::initializer_list<std::pair<Value, Value>> entries) {
    Mapping m;
    for (const auto& [k, v] : entries) m.push_back(k, v);
    return m;
}

// The value must read back equal from the text the writer made of it.
void expect_reads_back(const Value& value, const std::string& text) {
    // A failed ASSERT returns from this helper alone and the calling test goes on, so callers
    // place it after their own comparison of the bytes. Both steps are checked apart, since text
    // can compose and still fail to convert.
    auto doc = compose_document(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().display() << "\n" << text;
    auto back = to_value(*doc);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
    EXPECT_EQ(*back, value) << text;
}

TEST(EmitGolden, RecordLayout) {
    // The url holds a colon and an at sign inside the text; neither forces quotes, because the
    // colon has no space after it and the at sign is not the first character.
    const Value remote = emit_map({{"name", "origin"}, {"url", "git@example.com:team/app.git"}, {"fetch", true},
                                   {"push", false}});
    const Value member_a = emit_map({{"private", true},
                                     {"id", "mem_app"},
                                     {"path", "apps/app"},
                                     {"type", "git"},
                                     {"source_id", "src_app"},
                                     {"active", true},
                                     {"desired", emit_map({{"branch", "main"}})},
                                     {"remotes", Sequence{remote, emit_map({{"name", "backup"},
                                                                            {"url", "https://example.com/app.git"},
                                                                            {"fetch", false},
                                                                            {"push", true}})}}});
    const Value member_b = emit_map({{"id", "mem_lib"}, {"path", "libs/core lib"}, {"type", "local"},
                                     {"source_id", "src_lib"}, {"active", false}, {"remotes", Sequence{}}});
    const Value row = emit_map({{"path", "apps/app"}, {"source_id", "src_app"}, {"source_kind", "git"},
                                {"commit", "0123456789abcdef0123456789abcdef01234567"}, {"branch", "main"},
                                {"dirty", false}, {"materialized", true}});
    // Gathers the layouts that differ from each other: nested mappings, lists of mappings, a list
    // inside a list, empty collections, a text of several lines, and null both in a list and as a
    // mapping value.
    const Value root = emit_map({{"schema", "qov.workspace/v0"},
                                 {"workspace", emit_map({{"id", "ws_demo"}})},
                                 {"members", Sequence{member_a, member_b}},
                                 {"lock_members", emit_map({{"mem_app", row}, {"mem_empty", Mapping{}}})},
                                 {"notes", "first line\nsecond line\n"},
                                 {"selected", Sequence{"@root", Sequence{1, -2, 2.5}, Null{}, Sequence{}}},
                                 {"count", 3},
                                 {"nothing", Null{}}});
    // A list under a key starts at the key's own column, so members: and its dashes line up, while
    // a nested mapping is indented by two. The first entry of a mapping in a list shares the dash
    // line and the others align with it; a list in a list does the same, giving "- - 1". Empty
    // collections stay on the key's line as [] or {}. Only '@root' needs quotes, as it starts with
    // an at sign.
    const std::string expected =
        "schema: qov.workspace/v0\n"
        "workspace:\n"
        "  id: ws_demo\n"
        "members:\n"
        "- private: true\n"
        "  id: mem_app\n"
        "  path: apps/app\n"
        "  type: git\n"
        "  source_id: src_app\n"
        "  active: true\n"
        "  desired:\n"
        "    branch: main\n"
        "  remotes:\n"
        "  - name: origin\n"
        "    url: git@example.com:team/app.git\n"
        "    fetch: true\n"
        "    push: false\n"
        "  - name: backup\n"
        "    url: https://example.com/app.git\n"
        "    fetch: false\n"
        "    push: true\n"
        "- id: mem_lib\n"
        "  path: libs/core lib\n"
        "  type: local\n"
        "  source_id: src_lib\n"
        "  active: false\n"
        "  remotes: []\n"
        "lock_members:\n"
        "  mem_app:\n"
        "    path: apps/app\n"
        "    source_id: src_app\n"
        "    source_kind: git\n"
        "    commit: 0123456789abcdef0123456789abcdef01234567\n"
        "    branch: main\n"
        "    dirty: false\n"
        "    materialized: true\n"
        "  mem_empty: {}\n"
        "notes: |\n"
        "  first line\n"
        "  second line\n"
        "selected:\n"
        "- '@root'\n"
        "- - 1\n"
        "  - -2\n"
        "  - 2.5\n"
        "- null\n"
        "- []\n"
        "count: 3\n"
        "nothing: null\n";
    auto text = emit(root);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, expected);
    expect_reads_back(root, *text);
}

TEST(EmitGolden, DigestRecordNeedsNoQuoting) {
    // A colon followed directly by a digit or letter is ordinary text in a plain scalar, so
    // sha256: and its 64 digits stay unquoted. The same goes for keys with slashes and dots.
    const std::string digest = "sha256:" + std::string(64, '0');
    const Value marker(emit_map({{"schema", "qov.conf-integrity/v0"},
                                 {"files", emit_map({{"qov.conf/qov.lock.yml", Value(digest)},
                                                     {"qov.conf/qov.yml", Value("sha256:" + std::string(64, 'f'))}})}}));
    auto text = emit(marker);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "schema: qov.conf-integrity/v0\nfiles:\n  qov.conf/qov.lock.yml: " + digest +
                         "\n  qov.conf/qov.yml: sha256:" + std::string(64, 'f') + "\n");
}

TEST(EmitGolden, EmptyCollectionsAndScalarsAtTheRoot) {
    // With no key in front, the output is the bare node and a line feed. A text of several lines
    // still indents its block by two at the root, and a mapping in a root list starts on the dash
    // line.
    EXPECT_EQ(*emit(Value(Mapping{})), "{}\n");
    EXPECT_EQ(*emit(Value(Sequence{})), "[]\n");
    EXPECT_EQ(*emit(Value(Null{})), "null\n");
    EXPECT_EQ(*emit(Value("a\nb")), "|-\n  a\n  b\n");
    EXPECT_EQ(*emit(Value(Sequence{"a", emit_map({{"k", "v"}, {"l", "w"}})})), "- a\n- k: v\n  l: w\n");
}

struct StyleCase {
    const char* name;
    // Held as std::string because the nul case has a zero byte in the middle: its length of 3 is
    // passed along, where a plain C string would end after the first letter.
    std::string text;
    // The line feed that ends the entry is left out here and added by the test. For literal_keep,
    // "|+", a line with a, and one line feed are written here; the added one forms the empty line
    // that carries the second line feed of the text.
    const char* written;  // the line "k: <written>\n" holds the text
};

// Prints the name alone in test output, which keeps control bytes and invalid-looking texts out of
// the log.
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class TextQuoting : public testing::TestWithParam<StyleCase> {};

// Runs each text twice, as a value and as a key. For the value the exact bytes are fixed; for the
// key only reading back is checked, because the chosen form may differ there.
TEST_P(TextQuoting, WritesTheTextSoThatItReadsBackTheSame) {
    const auto& c = GetParam();
    const Value value(emit_map({{"k", Value(c.text)}}));
    auto text = emit(value);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // Comparing the bytes as well as reading back matters: needless quotes would read back equal
    // and go unnoticed by the round trip.
    EXPECT_EQ(*text, std::string("k: ") + c.written + "\n");
    expect_reads_back(value, *text);

    // As a key the same text reads back too (a key never takes a literal block).
    const Value keyed(emit_map({{Value(c.text), "v"}}));
    auto key_text = emit(keyed);
    ASSERT_TRUE(key_text.has_value());
    expect_reads_back(keyed, *key_text);
}

// The case for this text stores a pointer into its buffer as the expected output, so the string
// has to outlive the test parameters. A local or temporary string would leave that pointer
// dangling.
const std::string long_text =
    "a text far longer than any line width a writer might fold at, with plenty of spaces in it so that "
    "folding would have had every chance to happen, and still one line";

// Plain is used when it reads back as the same text, then single quotes, then double quotes for
// characters that need escapes. Texts of several lines take a literal block unless a line ends in
// a space or holds a tab or control character. The header ends in - for no final line feed,
// nothing for one, + for more; an indentation 2 is added when the text starts with a space or line
// feed, as in "|2-" for " a\nb". Split literals such as "\x85""b" stop the hex escape from taking
// in the b.
INSTANTIATE_TEST_SUITE_P(
    Table, TextQuoting,
    testing::Values(
        StyleCase{"word", "main", "main"},
        StyleCase{"path", "libs/core lib", "libs/core lib"},
        StyleCase{"url", "https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        StyleCase{"scp_url", "git@example.com:a/b.git", "git@example.com:a/b.git"},
        StyleCase{"utf8", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
        StyleCase{"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        StyleCase{"long_line_not_folded", long_text, long_text.c_str()},
        StyleCase{"yes_is_text", "yes", "yes"},
        StyleCase{"upper_hex_is_text", "0X1F", "0X1F"},
        StyleCase{"colon_inside", "a:b", "a:b"},
        StyleCase{"hash_inside", "a#b", "a#b"},
        StyleCase{"question_then_text", "?a", "?a"},
        StyleCase{"dash_then_text", "-a", "-a"},
        // texts that plain would read as something else
        StyleCase{"empty", "", "''"},
        StyleCase{"true", "true", "'true'"},
        StyleCase{"False", "False", "'False'"},
        StyleCase{"null", "null", "'null'"},
        StyleCase{"tilde", "~", "'~'"},
        StyleCase{"integer", "42", "'42'"},
        StyleCase{"negative", "-7", "'-7'"},
        StyleCase{"hex", "0x1f", "'0x1f'"},
        StyleCase{"float", "1.0", "'1.0'"},
        StyleCase{"exponent", "1e5", "'1e5'"},
        StyleCase{"underflow", "1e-400", "'1e-400'"},
        StyleCase{"infinity", ".inf", "'.inf'"},
        StyleCase{"leading_zero", "012", "'012'"},
        StyleCase{"signed_leading_zero", "-09", "'-09'"},
        StyleCase{"merge_key", "<<", "'<<'"},
        StyleCase{"upper_true", "TRUE", "'TRUE'"},
        StyleCase{"word_that_starts_like_null", "Nullable", "Nullable"},
        StyleCase{"word_that_starts_like_true", "trueish", "trueish"},
        StyleCase{"path_word", "_a-b/c.d9", "_a-b/c.d9"},
        StyleCase{"word_ending_in_dot", "v1.", "v1."},
        StyleCase{"digest", "0a1b2c3d4e5f", "0a1b2c3d4e5f"},
        StyleCase{"digits_then_letters", "0123abc", "0123abc"},
        StyleCase{"version", "1.2.3", "1.2.3"},
        StyleCase{"leading_slash", "/srv/a", "/srv/a"},
        StyleCase{"leading_dot", ".config", ".config"},
        StyleCase{"lone_dot", ".", "."},
        StyleCase{"double_dash", "--a", "--a"},
        StyleCase{"dot_float", ".5", "'.5'"},
        StyleCase{"octal", "0o17", "'0o17'"},
        StyleCase{"binary", "0b101", "'0b101'"},
        StyleCase{"negative_infinity", "-.inf", "'-.inf'"},
        StyleCase{"integer_beyond_64_bits", "99999999999999999999", "'99999999999999999999'"},
        StyleCase{"document_end", "...", "'...'"},
        // texts that plain YAML cannot carry
        StyleCase{"leading_space", " a", "' a'"},
        StyleCase{"trailing_space", "a ", "'a '"},
        StyleCase{"colon_space", "a: b", "'a: b'"},
        StyleCase{"trailing_colon", "a:", "'a:'"},
        StyleCase{"space_hash", "a #b", "'a #b'"},
        StyleCase{"leading_hash", "#a", "'#a'"},
        StyleCase{"leading_at", "@root", "'@root'"},
        StyleCase{"leading_backquote", "`a", "'`a'"},
        StyleCase{"leading_bracket", "[a]", "'[a]'"},
        StyleCase{"leading_brace", "{a}", "'{a}'"},
        StyleCase{"leading_comma", ",a", "',a'"},
        StyleCase{"anchor", "&a", "'&a'"},
        StyleCase{"alias", "*a", "'*a'"},
        StyleCase{"tag", "!a", "'!a'"},
        StyleCase{"pipe", "|a", "'|a'"},
        StyleCase{"greater", ">a", "'>a'"},
        StyleCase{"percent", "%a", "'%a'"},
        StyleCase{"dash_space", "- a", "'- a'"},
        StyleCase{"lone_dash", "-", "'-'"},
        StyleCase{"question_space", "? a", "'? a'"},
        StyleCase{"document_start", "---", "'---'"},
        StyleCase{"document_end_prefix", "...x", "'...x'"},
        StyleCase{"single_quote", "'a", "'''a'"},
        StyleCase{"quote_inside_plain", "it's", "it's"},
        StyleCase{"quotes_doubled", "a: 'b' c'", "'a: ''b'' c'''"},
        StyleCase{"quotes_only", "''", "''''''"},
        StyleCase{"double_quote", "\"a", "'\"a'"},
        // texts single quotes cannot carry
        StyleCase{"tab", "a\tb", "\"a\\tb\""},
        StyleCase{"carriage_return", "a\rb", "\"a\\rb\""},
        StyleCase{"nul", std::string("a\0b", 3), "\"a\\0b\""},
        StyleCase{"escape", "a\x1b", "\"a\\e\""},
        StyleCase{"bell", "\x01", "\"\\x01\""},
        StyleCase{"delete", "a\x7f", "\"a\\x7F\""},
        StyleCase{"next_line", "a\xc2\x85""b", "\"a\\Nb\""},
        StyleCase{"line_separator", "a\xe2\x80\xa8""b", "\"a\\Lb\""},
        StyleCase{"paragraph_separator", "a\xe2\x80\xa9""b", "\"a\\Pb\""},
        StyleCase{"byte_order_mark", "\xef\xbb\xbf""a", "\"\\uFEFFa\""},
        StyleCase{"noncharacter", "\xef\xbf\xbe", "\"\\uFFFE\""},
        StyleCase{"c1_control", "\xc2\x9b", "\"\\x9B\""},
        StyleCase{"backslash_in_double", "\t\\\"", "\"\\t\\\\\\\"\""},
        // texts with line feeds
        StyleCase{"literal_strip", "line one\nline two", "|-\n  line one\n  line two"},
        StyleCase{"literal_clip", "line one\n", "|\n  line one"},
        StyleCase{"literal_keep", "a\n\n", "|+\n  a\n"},
        StyleCase{"literal_only_line_feed", "\n", "|2+\n"},
        StyleCase{"literal_leading_line_feed", "\na", "|2-\n\n  a"},
        StyleCase{"literal_leading_space", " a\nb", "|2-\n   a\n  b"},
        StyleCase{"literal_indented_line", "a\n  b\n", "|\n  a\n    b"},
        StyleCase{"literal_inner_empty_line", "a\n\nb", "|-\n  a\n\n  b"},
        StyleCase{"literal_indicator_lines", "- a\n# b\n--- c\n", "|\n  - a\n  # b\n  --- c"},
        StyleCase{"double_trailing_space_line", "a \nb", "\"a \\nb\""},
        StyleCase{"double_trailing_space", "a\nb ", "\"a\\nb \""},
        StyleCase{"double_tab_line", "a\n\tb", "\"a\\n\\tb\""},
        StyleCase{"double_carriage_return_line", "a\r\nb", "\"a\\r\\nb\""},
        StyleCase{"double_delete_line", "a\n\x7f", "\"a\\n\\x7F\""},
        StyleCase{"double_space_only_line", "a\n \nb", "\"a\\n \\nb\""},
        StyleCase{"literal_spaces_inside_lines", "a b\n c", "|-\n  a b\n   c"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextStyle, KeysNeverTakeALiteralBlock) {
    // The second argument says whether the text is a key. It changes the answer for a text with a
    // line feed, while "a" and the empty text are judged by content. It does not settle what emit
    // does with an explicit key: the next test expects a two-line key as a literal block after the
    // question mark.
    EXPECT_EQ(text_style("a\nb", false), ScalarStyle::Literal);
    EXPECT_EQ(text_style("a\nb", true), ScalarStyle::DoubleQuoted);
    EXPECT_EQ(text_style("a", true), ScalarStyle::Plain);
    EXPECT_EQ(text_style("", true), ScalarStyle::SingleQuoted);
}

TEST(EmitKeys, LongAndMultiLineKeysAndCollectionKeysUseTheExplicitForm) {
    // The two lengths sit on either side of the limit: a key of 128 letters is still written as
    // "key: value", and one of 129 moves to the explicit form with "? " and ": " on lines of their
    // own.
    const std::string key128(128, 'k');
    const std::string key129(129, 'k');
    // A non-empty list as a key needs the explicit form, and its mapping value then starts on the
    // colon line with the second entry aligned under the first. An empty list fits on one line and
    // is written as "[]:". The last pair sets a null key against the text null, of which only the
    // text is quoted.
    const Value value(emit_map({{Value(key128), 1},
                                {Value(key129), 2},
                                {Value("two\nlines"), 3},
                                {Value(Sequence{1, 2}), emit_map({{"a", 1}, {"b", 2}})},
                                {Value(Sequence{}), Sequence{"x"}},
                                {Value(7), true},
                                {Value(Null{}), Value("null")}}));
    auto text = emit(value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, key128 + ": 1\n? " + key129 +
                         "\n: 2\n? |-\n  two\n  lines\n: 3\n? - 1\n  - 2\n: a: 1\n  b: 2\n[]:\n- x\n7: true\n"
                         "null: 'null'\n");
    expect_reads_back(value, *text);
}

TEST(EmitTags, WritesLocalCoreAndVerbatimTags) {
    // The same digits are tagged once as a number and once as text, and the output must tell them
    // apart: !n 12 and !n '12'. Quoting is therefore decided by the value under the tag, not by
    // the tag.
    const Value value(emit_map({{"local", Value::tagged("!n", Value(12))},
                                {"local_text", Value::tagged("!n", Value("12"))},
                                {"escaped", Value::tagged("!a!b c", Value("x"))},
                                {"core", Value::tagged("tag:yaml.org,2002:set", Value(emit_map({{"a", Null{}}})))},
                                {"verbatim", Value::tagged("tag:example.com,2000:app/x", Value(Sequence{1}))},
                                {"in_list", Sequence{Value::tagged("!m", Value(emit_map({{"k", "v"}}))),
                                                     Value::tagged("!e", Value(Sequence{}))}},
                                {Value::tagged("!k", Value("key")), "tagged key"}}));
    auto text = emit(value);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // An exclamation mark or space inside a local tag is percent-encoded, as %21 and %20, since
    // the bare characters would end the tag or be taken for a handle. Tags with the yaml.org
    // prefix shorten to !!, and other full tags go into !<...>, with the comma encoded as %2C. A
    // tag on a filled collection stays on the line of its key or dash and the content starts on
    // the next line, while an empty one follows its tag directly.
    EXPECT_EQ(*text,
              "local: !n 12\n"
              "local_text: !n '12'\n"
              "escaped: !a%21b%20c x\n"
              "core: !!set\n"
              "  a: null\n"
              "verbatim: !<tag:example.com%2C2000:app/x>\n"
              "- 1\n"
              "in_list:\n"
              "- !m\n"
              "  k: v\n"
              "- !e []\n"
              "!k key: tagged key\n");
    expect_reads_back(value, *text);
}

// Each input has no faithful YAML form, so emit has to return an error instead of text. The
// messages are compared in full, as callers see them.
TEST(EmitFaults, RefusesWhatCannotBeWrittenFaithfully) {
    EXPECT_EQ(emit(Value(emit_map({{"k", "a\xff"}}))).error().message, "text is not valid UTF-8");
    EXPECT_EQ(emit(Value("\xc0\x80")).error().message, "text is not valid UTF-8");      // overlong
    EXPECT_EQ(emit(Value("\xed\xa0\x80")).error().message, "text is not valid UTF-8");  // surrogate
    // A YAML node carries at most one tag, so a tag directly around another cannot be written
    // without losing one of them.
    EXPECT_EQ(emit(Value::tagged("!a", Value::tagged("!b", Value(1)))).error().message,
              "a tagged value cannot hold another tagged value");
    // The fault sits inside a list, which shows that nested nodes are checked and not just the
    // root.
    EXPECT_EQ(emit(Value(Sequence{Value::tagged("", Value(1))})).error().message, "a tag must not be empty");
}

// check_writable answers what emit would, first fault first, without writing.
TEST(EmitFaults, CheckWritableAgreesWithTheWriter) {
    // A Tagged with a default-constructed box cannot be made through Value::tagged, which takes a
    // value. The loop below fixes no message for it, only that both functions give the same
    // answer.
    Tagged empty_box{"!t", qov_core::model::Box<Value>()};
    // Faults appear in a value, in a key, at the root and deep under a tag, so the two functions
    // have to walk the tree alike. The last tree has none of the faults refused above and covers
    // agreement on success.
    const Value trees[] = {
        Value(emit_map({{"k", "a\xff"}})),
        Value(emit_map({{"k\xff", "v"}})),
        Value("\xc0\x80"),
        Value::tagged("!a", Value::tagged("!b", Value(1))),
        Value(Sequence{Value::tagged("", Value(1))}),
        Value(empty_box),
        // The key's fault comes before its value's.
        Value(emit_map({{Value::tagged("", Value("k")), Value("\xff")}})),
        Value(Sequence{Value("ok"), Value::tagged("!x", Value(emit_map({{"a", Sequence{Value("\xfe")}}})))}),
        Value(emit_map({{"fine", Sequence{Value::tagged("!x", Value(1)), Value(2.5), Value(Null{})}}})),
    };
    for (const Value& tree : trees) {
        const auto written = emit(tree);
        const auto checked = check_writable(tree);
        // This has to be an ASSERT: the message comparison below calls error() on both results,
        // which is valid only when both have failed.
        ASSERT_EQ(written.has_value(), checked.has_value()) << (written ? *written : written.error().message);
        if (!written) {
            EXPECT_EQ(checked.error().message, written.error().message);
        }
    }
}

}  // namespace

namespace keeping {

using qov_core::yaml::emit_keeping;
using qov_core::yaml::KeptEntries;

// Builds one participant row. An extra of Null means that no such entry is added, while an empty
// list is not null and does add one, making the row longer. The second path holds a line feed, so
// a kept row includes a literal block and not only single lines.
Value row(std::string head, Value extra = Null{}) {
    Mapping m = emit_map({{"state", "planned"}, {"head", std::move(head)}, {"paths", Sequence{"a", "b\nc"}}});
    if (!extra.is_null()) m.push_back("extra", std::move(extra));
    return m;
}

// Fixes the order of the root entries: schema 0, state 1, participants 2, lock 3. The root_kept
// lists below are indexed by it, so a new or moved entry here means changing them all.
Value tree(Value participants, std::string state = "executing") {
    return emit_map({{"schema", "x.v1"}, {"state", std::move(state)}, {"participants", std::move(participants)},
                     {"lock", "members:\n  - app\n"}});
}

// A write that keeps entries of an earlier one gives the bytes of the full write of the same tree
// and takes the earlier text exactly for the entries that are equal at their place: a changed
// row, even one of the same length with one field changed, is written anew.
TEST(EmitKeeping, GivesTheFullWritesBytesAndKeepsOnlyEqualEntries) {
    // The heads have equal length, so changing 2222 to 2223 leaves every length and offset as it
    // was. Only a comparison of the values themselves can notice such a change.
    const Value first = tree(emit_map({{"mem_a", row("1111")}, {"mem_b", row("2222")}, {"mem_c", row("3333")}}));
    struct Case {
        std::string name;
        Value next;
        std::vector<bool> root_kept;    // per root entry; the participants entry is never kept whole
        // Left empty when participants is tagged or has no rows, since nothing is then kept per
        // participant.
        std::vector<bool> nested_kept;  // per participant
    };
    // Entries are matched by position as well as content. With mem_a gone, mem_b moves from place
    // 1 to 0 and is compared with mem_a, so neither remaining row is kept although both are
    // unchanged. When mem_a only grows, the rows behind it stay at places 1 and 2 and are kept,
    // even though their bytes now start later in the text. A renamed key counts as a change of its
    // entry, as at place 1 for mem_x.
    const std::vector<Case> cases = {
        {"nothing_changed", first, {true, true, false, true}, {true, true, true}},
        {"one_field_same_length",
         tree(emit_map({{"mem_a", row("1111")}, {"mem_b", row("2223")}, {"mem_c", row("3333")}})),
         {true, true, false, true},
         {true, false, true}},
        {"a_key_renamed", tree(emit_map({{"mem_a", row("1111")}, {"mem_x", row("2222")}, {"mem_c", row("3333")}})),
         {true, true, false, true},
         {true, false, true}},
        {"a_row_grew_and_the_state_moved",
         tree(emit_map({{"mem_a", row("1111", Sequence{})}, {"mem_b", row("2222")}, {"mem_c", row("3333")}}),
              "finalizing"),
         {true, false, false, true},
         {false, true, true}},
        {"a_row_gone_and_the_rest_moved_up", tree(emit_map({{"mem_b", row("2222")}, {"mem_c", row("3333")}})),
         {true, true, false, true},
         {false, false}},
        {"participants_tagged", tree(Value::tagged("!rows", emit_map({{"mem_a", row("1111")}}))),
         {true, true, false, true},
         {}},
        {"participants_empty", tree(Mapping{}), {true, true, false, true}, {}},
    };
    // With no earlier write to draw on, everything is written anew. This result stays alive for
    // the whole test because each case passes a pointer to its kept part and compares against its
    // entries.
    const auto kept_first = emit_keeping(first, "participants", nullptr);
    ASSERT_TRUE(kept_first.has_value());
    EXPECT_EQ(kept_first->text, *emit(first));
    ASSERT_EQ(kept_first->kept.nested.size(), 3u);
    for (const auto& c : cases) {
        // Adds the case name to any failure reported in this pass of the loop, the ASSERTs
        // included.
        SCOPED_TRACE(c.name);
        const auto next = emit_keeping(c.next, "participants", &kept_first->kept);
        ASSERT_TRUE(next.has_value());
        // The bytes are compared with a separate full write, so a stale entry taken over by
        // mistake shows up here even if the flags below happen to match.
        EXPECT_EQ(next->text, *emit(c.next));
        const auto& root_kept = c.root_kept;
        // Sizes are asserted before the loops index into the vectors. The earlier write has four
        // root entries, the same number as in these cases.
        ASSERT_EQ(next->kept.entries.size(), root_kept.size());
        for (std::size_t i = 0; i < root_kept.size(); ++i) {
            // Identity is compared, not text: an entry that was written anew with equal bytes
            // would not count as kept. The null check is needed because two null entries would
            // also compare equal.
            EXPECT_EQ(next->kept.entries[i] != nullptr && next->kept.entries[i] == kept_first->kept.entries[i],
                      root_kept[i])
                << "root entry " << i;
        }
        // No case has more than the three rows of the first write, so the index also stays within
        // kept_first's nested entries.
        ASSERT_EQ(next->kept.nested.size(), c.nested_kept.size());
        for (std::size_t i = 0; i < c.nested_kept.size(); ++i) {
            EXPECT_EQ(next->kept.nested[i] == kept_first->kept.nested[i], c.nested_kept[i]) << "participant " << i;
        }
        // What the write kept describes it: a third write from it gives the full bytes again.
        const auto again = emit_keeping(first, "participants", &next->kept);
        ASSERT_TRUE(again.has_value());
        // Goes back from the changed tree to the first one, for example from two rows to three, so
        // the kept data must also serve a tree that differs from the one it was made for.
        EXPECT_EQ(again->text, *emit(first));
    }
}

// The kept write refuses what the writer refuses, in the same words, and a tree whose root is no
// mapping keeps nothing.
TEST(EmitKeeping, RefusesAsTheWriterAndKeepsNothingWithoutARootMapping) {
    // The invalid byte sits in the head of a row, so the refusal has to come from within a
    // participant and not from a root entry.
    const Value bad = tree(emit_map({{"mem_a", row(std::string("\xff", 1))}}));
    const auto refused = emit_keeping(bad, "participants", nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, emit(bad).error().message);
    // The root is a list, so there is no participants entry to find. The write must still succeed
    // with the full bytes, and a later write would have nothing to take over.
    const Value list = Sequence{"a", row("1")};
    const auto written = emit_keeping(list, "participants", nullptr);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->text, *emit(list));
    EXPECT_TRUE(written->kept.entries.empty());
    EXPECT_TRUE(written->kept.nested.empty());
}

}  // namespace keeping
