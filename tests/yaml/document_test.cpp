/*
 * Checks the reading side of YAML in three steps: EventReader turns text into a run of events,
 * compose_document builds a Node tree from text, and to_value turns that tree into typed values. A
 * mistake surfaces at the step that detects it: an unknown anchor fails in compose_document, while
 * a malformed !!int scalar still composes and fails only in to_value. Marks count lines and
 * columns from 0, but the display text of an error counts from 1, so expectations differ by one
 * depending on which is compared.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "yaml/events.hpp"
#include "yaml/node.hpp"

namespace {

using qov_core::yaml::compose_document;
using qov_core::yaml::Event;
using qov_core::yaml::EventKind;
using qov_core::yaml::EventReader;
using qov_core::yaml::Mapping;
using qov_core::yaml::Node;
using qov_core::yaml::Null;
using qov_core::yaml::ScalarStyle;
using qov_core::yaml::Sequence;
using qov_core::yaml::to_value;
using qov_core::yaml::Value;

// Pulls events until StreamEnd, which is included in the result. On an error it records a test
// failure and returns the events read so far, so a caller that indexes into the result relies on
// its text being valid.
std::vector<Event> all_events(std::string_view text) {
    EventReader reader(text);
    std::vector<Event> out;
    for (;;) {
        auto e = reader.next();
        // The streamed operand is evaluated only when the expectation fails, so error() is not
        // reached while e holds an event.
        EXPECT_TRUE(e.has_value()) << e.error().display();
        if (!e) break;
        out.push_back(*e);
        if (e->kind == EventKind::StreamEnd) break;
    }
    return out;
}

TEST(EventReader, ReportsStylesTagsAnchorsMarksAndDocumentBoundaries) {
    // Event indexes used below: 0 to 2 open the stream, document and mapping; 3 and 4 are a and
    // 'x', 5 and 6 are b and "7", 7 and 8 are c and the literal, 9 and 10 are d and the alias. 11
    // and 12 close the first document, 13 to 17 are the second, and 18 ends the stream. Any change
    // to this text shifts them.
    const auto events = all_events("a: 'x'\nb: !!int \"7\"\nc: &k |\n  l1\n  l2\nd: *k\n--- [1]\n...\n");
    std::vector<EventKind> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    using K = EventKind;
    EXPECT_EQ(kinds, (std::vector<K>{K::StreamStart, K::DocumentStart, K::MappingStart, K::Scalar, K::Scalar,
                                     K::Scalar, K::Scalar, K::Scalar, K::Scalar, K::Scalar, K::Alias,
                                     K::MappingEnd, K::DocumentEnd, K::DocumentStart, K::SequenceStart,
                                     K::Scalar, K::SequenceEnd, K::DocumentEnd, K::StreamEnd}));
    EXPECT_TRUE(events[1].implicit);
    EXPECT_TRUE(events[12].implicit);   // the first document ends at the next marker, without "..."
    EXPECT_FALSE(events[13].implicit);  // "---"
    EXPECT_FALSE(events[17].implicit);  // "..."
    EXPECT_TRUE(events[14].flow);

    const Event& quoted = events[4];
    EXPECT_EQ(quoted.value, "x");
    EXPECT_EQ(quoted.style, ScalarStyle::SingleQuoted);
    EXPECT_EQ(quoted.start.line, 0u);
    // Column of the opening quote, not of the x inside it: a, colon and space take columns 0 to 2.
    EXPECT_EQ(quoted.start.column, 3u);

    const Event& tagged = events[6];
    EXPECT_EQ(tagged.tag, "tag:yaml.org,2002:int");
    EXPECT_EQ(tagged.style, ScalarStyle::DoubleQuoted);
    EXPECT_EQ(tagged.start.line, 1u);

    const Event& literal = events[8];
    EXPECT_EQ(literal.anchor, "k");
    EXPECT_EQ(literal.style, ScalarStyle::Literal);
    // The block's two-space indentation is stripped, and the final line feed stays because the
    // header is a bare | without a chomping sign.
    EXPECT_EQ(literal.value, "l1\nl2\n");
    EXPECT_EQ(events[10].anchor, "k");
}

TEST(EventReader, ColumnsCountCharactersNotBytes) {
    // Each accented letter takes two bytes, so x sits at byte 6 but at character 4.
    const auto events = all_events("\xc3\xa9\xc3\xa9: x\n");
    EXPECT_EQ(events[4].value, "x");
    EXPECT_EQ(events[4].start.column, 4u);
}

TEST(EventReader, AFailureIsStickyAndCarriesThePosition) {
    // The bracket opened on the second line is never closed, so the reader has to fail somewhere
    // past valid events. The loop below is capped at 20 calls, so a reader that neither fails nor
    // ends cannot hang the test.
    EventReader reader("a: 1\nb: [2\nc: 3\n");
    qov_core::yaml::Error first;
    for (int i = 0; i < 20; ++i) {
        auto e = reader.next();
        if (!e) {
            first = e.error();
            break;
        }
    }
    ASSERT_TRUE(first.mark.has_value());
    EXPECT_FALSE(first.message.empty());
    // One more call after the failure must return the same error, not resume with later events or
    // report the end of the stream.
    auto again = reader.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), first);
    EXPECT_NE(first.display().find(" at line "), std::string::npos) << first.display();
}

TEST(EventReader, RefusesBytesThatAreNotUtf8EvenAfterAUtf16Mark) {
    // The second text is a UTF-16 byte order mark and two UTF-16 units. Its length 6 is given
    // because the zero bytes would otherwise end the string early, and the literal is split so
    // that the letter a is not read as a further digit of the hex escape.
    for (std::string text : {std::string("a: \xff\n"), std::string("\xff\xfe" "a\0:\0", 6)}) {
        EventReader reader(text);
        bool failed = false;
        for (int i = 0; i < 10 && !failed; ++i) {
            auto e = reader.next();
            if (!e) failed = true;
            else if (e->kind == EventKind::StreamEnd) break;
        }
        EXPECT_TRUE(failed);
    }
}

struct DocCase {
    const char* name;
    const char* text;
    const char* error;  // expected display text, or nullptr for success
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }

class ComposeFaults : public testing::TestWithParam<DocCase> {};

TEST_P(ComposeFaults, Table) {
    const auto& c = GetParam();
    auto doc = compose_document(c.text);
    if (c.error == nullptr) {
        EXPECT_TRUE(doc.has_value()) << doc.error().display();
    } else {
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().display(), c.error);
    }
}

// An empty text or one with only comments holds no document and fails, while a bare --- opens one
// and composes. In the self reference, x is not yet a known anchor inside its own list: the alias
// stands at offset 7, shown as column 8.
INSTANTIATE_TEST_SUITE_P(
    Documents, ComposeFaults,
    testing::Values(
        DocCase{"empty", "", "EOF while parsing a value"},
        DocCase{"only_comments", "# Machine-managed by qov.\n# nothing else\n", "EOF while parsing a value"},
        DocCase{"empty_explicit_document", "---\n", nullptr},
        DocCase{"two_documents", "a: 1\n---\nb: 2\n",
                "deserializing from YAML containing more than one document is not supported"},
        DocCase{"explicit_start_and_end", "---\na: 1\n...\n", nullptr},
        DocCase{"unknown_anchor", "a: *nope\n", "unknown anchor at line 1 column 4"},
        DocCase{"self_reference", "a: &x [*x]\n", "unknown anchor at line 1 column 8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Compose, KeepsStylesRepeatedKeysAndDocumentOrder) {
    auto doc = compose_document("# header\nb: 'true'\na: true\nb: 3\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    ASSERT_TRUE(doc->is_mapping());
    // Both b entries survive composing, in document order, so a repeated key is neither merged nor
    // refused at this step.
    ASSERT_EQ(doc->entries.size(), 3u);
    EXPECT_EQ(doc->entries[0].first.text, "b");
    EXPECT_EQ(doc->entries[0].second.style, ScalarStyle::SingleQuoted);
    EXPECT_EQ(doc->entries[1].first.text, "a");
    EXPECT_EQ(doc->entries[2].first.text, "b");
    EXPECT_EQ(doc->entries[1].second.mark.line, 2u);
}

TEST(Compose, FollowsAliasesToCopiesOfTheAnchoredNode) {
    auto doc = compose_document("base: &b {x: 1, y: [2]}\ncopy: *b\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    auto value = to_value(*doc);
    ASSERT_TRUE(value.has_value());
    const Mapping* root = value->get_if<Mapping>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(*root->find("copy"), *root->find("base"));
}

TEST(Compose, BoundsNestingDepth) {
    // Exactly max_document_depth nested lists must still compose, which pins the limit as
    // inclusive.
    const std::string ok = std::string(qov_core::yaml::max_document_depth, '[') +
                           std::string(qov_core::yaml::max_document_depth, ']');
    EXPECT_TRUE(compose_document(ok).has_value());
    // No bracket is closed here, yet the expected message is about depth, so the limit has to trip
    // before the end of the text is reached.
    const std::string deep(100000, '[');
    auto doc = compose_document(deep);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "recursion limit exceeded");

    // An alias may not carry a deep node below the bound either.
    std::string nested = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: " +
                         std::string(40, '[') + "*a" + std::string(40, ']') + "\n";
    doc = compose_document(nested);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "recursion limit exceeded");
}

TEST(Compose, RefusesAliasBombs) {
    // Eleven short lines, a to k, each list holding ten aliases of the one before it. Expanded, b
    // stands for 100 scalars and k for 10^11, so the reader must stop on repetition and not on
    // text size or depth, which are both small.
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'k'; ++level) {
        const char prev = static_cast<char>(level - 1);
        text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level, prev);
    }
    auto doc = compose_document(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "repetition limit exceeded");
}

TEST(ToValue, TypesScalarsAndKeepsTagsOnCollections) {
    // 012 stays text and is not read as a number, quotes and !!str turn 5 into text, and 1.0
    // becomes a float. Tags on collections survive: !!seq is kept in its long form around the
    // list.
    auto doc = compose_document("n: ~\ni: 012\nq: '5'\nf: 1.0\nt: !x {a: 1}\ns: !!seq [yes]\nk: !!str 5\n");
    ASSERT_TRUE(doc.has_value());
    auto value = to_value(*doc);
    ASSERT_TRUE(value.has_value());
    Mapping expected;
    expected.push_back("n", Value(Null{}));
    expected.push_back("i", Value("012"));
    expected.push_back("q", Value("5"));
    expected.push_back("f", Value(1.0));
    Mapping inner;
    inner.push_back("a", Value(1));
    expected.push_back("t", Value::tagged("!x", Value(inner)));
    expected.push_back("s", Value::tagged("tag:yaml.org,2002:seq", Value(Sequence{Value("yes")})));
    expected.push_back("k", Value("5"));
    EXPECT_EQ(*value, Value(expected));

    // Composing does not check the scalar against its tag, so this succeeds and the fault appears
    // only when to_value converts it. The reported column 4 is where the tag starts, not the x.
    auto bad = compose_document("a: !!int x\n");
    ASSERT_TRUE(bad.has_value());
    auto typed = to_value(*bad);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().display(), "invalid explicitly tagged integer at line 1 column 4");
}

}  // namespace
