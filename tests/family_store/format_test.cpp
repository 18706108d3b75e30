/*
 * Checks how the family index, the pointer and the marker are written as YAML and read back.
 * Decoding an index has two stages: the reader checks the shape of the document and names the
 * place of a fault, then the schema, ids, names and fixed words are checked. Row paths pass
 * through both stages untouched and are left to transition::validate_view. Most cases take
 * example_index, change a line or two with edited(), and compare the exact error text, so the line
 * numbers expected below depend on the layout of that example.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "family_model_transition.hpp"
#include "family_store_format.hpp"

namespace {

using namespace qov_family_model;
using namespace qov_family_store::format;
using ::testing::HasSubstr;

// For names known to be valid only, since a refusal is dereferenced unchecked.
MemberName nm(std::string_view text) { return *MemberName::parse(text); }

// The index of a family with one ready member copied from the root and one still being created
// from that member, whose install has stopped.
const std::string example_index =
    "schema: qov.local-family/v1\n"
    "family_id: fam_3f2a9c0d4b7e41a8b6c5d2e1f0a9b8c7\n"
    "root:\n"
    "  allocation_id: alloc_0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a\n"
    "members:\n"
    "  feat:\n"
    "    path: ../ws-feat\n"
    "    kind: checkout\n"
    "    state: ready\n"
    "    allocation_id: alloc_9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b\n"
    "    source_path: .\n"
    "    mode: verbatim\n"
    "  spike:\n"
    "    path: ../ws-spike\n"
    "    kind: checkout\n"
    "    state: creating\n"
    "    allocation_id: alloc_5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f\n"
    "    source_path: ../ws-feat\n"
    "    mode: verbatim\n"
    "    last_error: 'copy tree: no space left on device'\n";

// The text with the lines that `line` touches replaced (or removed when `with` is empty).
std::string edited(std::string text, std::string_view line, std::string_view with) {
    // The first match counts, so "    kind: checkout" changes `feat` and not `spike`. The start of
    // a line is enough to find it, but the indentation must be part of `line`, because anything
    // before the match stays in place.
    const std::size_t at = text.find(line);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_NE(at, std::string::npos) << line;
    // The cut runs through the newline after the match, so the text must have one there. A `line`
    // that spans two lines takes both away.
    const std::size_t end = text.find('\n', at + line.size()) + 1;
    // The newline is put back only with a replacement; otherwise an empty line would remain.
    // `with` may itself hold several lines.
    text.replace(at, end - at, with.empty() ? std::string() : std::string(with) + "\n");
    return text;
}

// Starts from the untouched example on every call. To make two edits in one text, pass the result
// of this one to the longer form.
std::string edited(std::string_view line, std::string_view with) { return edited(example_index, line, with); }

// The error is already a plain string here, unlike the model's errors, which have display().
std::string decoded(std::string_view text) {
    auto view = decode_index(text);
    return view ? "ok" : view.error();
}

// Being equal byte for byte fixes the order of the fields, the indentation, the quotes around a
// text that contains ": ", and the absence of a last_error line for `feat`, which has none.
TEST(FamilyFormat, ExampleIndexRoundTripsByteForByte) {
    auto view = decode_index(example_index);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->family_id.text(), "fam_3f2a9c0d4b7e41a8b6c5d2e1f0a9b8c7");
    EXPECT_EQ(view->root_allocation.text(), "alloc_0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a");
    ASSERT_EQ(view->members.size(), 2u);
    const MemberRow& spike = view->members.at(nm("spike"));
    EXPECT_EQ(spike.state, RowState::Creating);
    EXPECT_EQ(spike.source_path, "../ws-feat");
    EXPECT_EQ(spike.last_error, "copy tree: no space left on device");
    EXPECT_EQ(view->members.at(nm("feat")).last_error, std::nullopt);
    // Decoding does not apply the rules between rows, so the example is checked against them
    // separately.
    EXPECT_TRUE(transition::validate_view(*view));
    EXPECT_EQ(encode_index(*view), example_index);
}

// Decoding a pointer or marker gives plain texts, not checked ids, which is why the expected
// values are built from strings.
TEST(FamilyFormat, PointerAndMarkerExamplesRoundTrip) {
    const std::string pointer =
        "schema: qov.family-root/v1\nfamily_id: fam_3f2a9c0d4b7e41a8b6c5d2e1f0a9b8c7\nroot_path: /srv/work/ws\n";
    const std::string marker =
        "schema: qov.local-clone-allocation/v1\nfamily_id: fam_3f2a9c0d4b7e41a8b6c5d2e1f0a9b8c7\n"
        "allocation_id: alloc_9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b\n";
    const FamilyId family = *FamilyId::make("fam_3f2a9c0d4b7e41a8b6c5d2e1f0a9b8c7");
    EXPECT_EQ(encode_pointer(family, "/srv/work/ws"), pointer);
    EXPECT_EQ(decode_pointer(pointer), (PointerFile{family.text(), "/srv/work/ws"}));
    EXPECT_EQ(encode_marker(family, *AllocationId::make("alloc_9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b")), marker);
    EXPECT_EQ(decode_marker(marker), (MarkerFile{family.text(), "alloc_9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b"}));
    // The lengths count only the characters of the schema text: 4 for "qov.", 12 for
    // "local-family" and 3 for "/v1" make 19. A terminating zero counted by mistake would give 20.
    EXPECT_EQ(index_schema.size(), 19u);
    EXPECT_EQ(pointer_schema.size(), 18u);
    EXPECT_EQ(marker_schema.size(), 29u);
}

TEST(FamilyFormat, MembersAreWrittenInByteOrderAndEmptyAsBraces) {
    FamilyView view{*FamilyId::make("fam_1"), *AllocationId::make("alloc_root"), {}};
    const std::string empty = "schema: qov.local-family/v1\nfamily_id: fam_1\nroot:\n  allocation_id: alloc_root\nmembers: {}\n";
    EXPECT_EQ(encode_index(view), empty);
    // Three spellings of a family without members: empty braces, no `members` key at all, and the
    // key without a value. The last is made by cutting the four characters " {}" and newline off
    // the end and adding the newline again.
    for (const std::string& text : {empty, edited(empty, "members: {}", ""), empty.substr(0, empty.size() - 4) + "\n"}) {
        auto read = decode_index(text);
        ASSERT_TRUE(read) << text << read.error();
        EXPECT_TRUE(read->members.empty());
    }
    // Added out of order on purpose; the view's map sorts them as B, a, b.
    for (std::string_view n : {"b", "a", "B"}) {
        view.members.emplace(nm(n), MemberRow{fmt::format("../{}", n), MemberKind::Bare, RowState::Ready,
                                              *AllocationId::make(fmt::format("alloc_{}", n)), ".", CloneMode::Clean,
                                              std::nullopt});
    }
    auto written = encode_index(view);
    ASSERT_TRUE(written);
    // The newline and the two blanks before the name make the search match a member key only, not
    // the same letter inside a path or an allocation.
    const std::size_t b_upper = written->find("\n  B:\n");
    const std::size_t a = written->find("\n  a:\n");
    const std::size_t b = written->find("\n  b:\n");
    EXPECT_LT(b_upper, a);
    EXPECT_LT(a, b);
    // Only `b` needs this check. A key that is not found gives npos, the largest value, so a
    // missing `B` or `a` would already fail one of the comparisons above, while a missing `b`
    // would pass them.
    EXPECT_NE(b, std::string::npos);
    // A row without an error is written without the key, not with a null.
    EXPECT_THAT(*written, Not(HasSubstr("last_error")));
    EXPECT_EQ(decode_index(*written), view);
}

// These texts have the right shape and fail on a value. The messages name the field, the member
// key or the row, but no line and column, as those come from the reader.
TEST(FamilyFormat, IndexChecksAfterTheReader) {
    struct Case {
        std::string label;
        std::string text;
        std::string expected;
    };
    // The fixed words must match exactly, in lower case and without blanks. The quoted ' ready'
    // keeps its leading blank, which is why its message shows two blanks after `state:`. An id
    // with nothing after the colon reads as an empty text and fails the id rule, not the reader.
    const std::vector<Case> cases = {
        {"v2 schema", edited("schema:", "schema: qov.local-family/v2"),
         "`schema: qov.local-family/v2` is not `qov.local-family/v1` (format version 1); this file is not in a "
         "format this store reads"},
        {"blank family id", edited("family_id:", "family_id: '   '"), "`family_id`: an id must not be empty"},
        {"empty family id", edited("family_id:", "family_id:"), "`family_id`: an id must not be empty"},
        {"blank root allocation", edited("  allocation_id: alloc_0d", "  allocation_id: ''"),
         "`root.allocation_id`: an id must not be empty"},
        {"reserved member key", edited("  spike:", "  origin:"), "member key `origin`: `origin` is a reserved name"},
        {"member key with a blank", edited("  spike:", "  ' feat':"),
         "member key ` feat`: a clone name must not start or end with whitespace"},
        {"kind in another case", edited("    kind: checkout", "    kind: Bare"), "row `feat`: `kind: Bare` is not a known value"},
        {"state in another case", edited("    state: ready", "    state: Ready"), "row `feat`: `state: Ready` is not a known value"},
        {"unknown mode", edited("    mode: verbatim", "    mode: copy"), "row `feat`: `mode: copy` is not a known value"},
        {"padded state", edited("    state: ready", "    state: ' ready'"), "row `feat`: `state:  ready` is not a known value"},
        {"empty row allocation", edited("    allocation_id: alloc_9e", "    allocation_id:"),
         "row `feat`: `allocation_id`: an id must not be empty"},
        // Rows are checked in byte order of their names, whatever the file's order.
        {"first row in name order",
         "schema: qov.local-family/v1\nfamily_id: f\nroot:\n  allocation_id: r\nmembers:\n"
         "  zeta: {path: ../z, kind: x, state: ready, allocation_id: z, source_path: ., mode: bare}\n"
         "  alpha: {path: ../a, kind: y, state: ready, allocation_id: a, source_path: ., mode: bare}\n",
         "row `alpha`: `kind: y` is not a known value"},
        // Paths are taken as they stand here; the change rules refuse them later.
        {"path with a trailing slash", edited("    path: ../ws-feat", "    path: ../x/"), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decoded(c.text), c.expected);
    }
    // The same index decodes but fails the view rules, so whoever reads an index must still call
    // validate_view before relying on its paths.
    auto slashed = decode_index(edited("    path: ../ws-feat", "    path: ../x/"));
    ASSERT_TRUE(slashed);
    EXPECT_EQ(transition::validate_view(*slashed).error().display(),
              "row `feat`: member path `../x/` is not normalised (`../x`)");
}

// A refusal starts with the way to the faulty place, such as `members.spike`, and has no such
// prefix at the top level. These errors come before the check of values: the case where `members`
// is a text also has the unknown schema `s`, but only the wrong type is reported.
TEST(FamilyFormat, ReaderRefusalsNameThePlace) {
    struct Case {
        std::string label;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unknown top-level key", example_index + "comment: x\n",
         "unknown field `comment`, expected one of `schema`, `family_id`, `root`, `members` at line 21 column 1"},
        {"unknown row key", edited("    last_error:", "    note: x\n    last_error: 'copy tree: no space left on device'"),
         "members.spike: unknown field `note`, expected one of `path`, `kind`, `state`, `allocation_id`, "
         "`source_path`, `mode`, `last_error` at line 20 column 5"},
        {"unknown root key", edited("  allocation_id: alloc_0d", "  allocation_id: a\n  other: b"),
         "root: unknown field `other`, expected `allocation_id` at line 5 column 3"},
        {"missing source path", edited("    source_path: .", ""),
         "members.feat: missing field `source_path` at line 7 column 5"},
        {"missing path and kind names path", edited(edited("    path: ../ws-feat", ""), "    kind: checkout", ""),
         "members.feat: missing field `path` at line 7 column 5"},
        {"missing schema", edited("schema:", ""), "missing field `schema` at line 1 column 1"},
        {"duplicate field", edited("    kind: checkout", "    kind: checkout\n    kind: bare"),
         "members.feat: duplicate field `kind` at line 9 column 5"},
        {"duplicate member", example_index + "  feat:\n    path: ../other\n",
         "members: duplicate member `feat` at line 21 column 3"},
        {"row that is a text", edited("  spike:", "  spike: x\n  spoke:"),
         "members.spike: invalid type: string \"x\", expected struct RowFile at line 13 column 10"},
        {"root that is a list", edited("root:\n  allocation_id: alloc_0d", "root: [a]"),
         "root: invalid type: sequence, expected struct RootFile at line 3 column 7"},
        {"members that is a text", "schema: s\nfamily_id: f\nroot: {allocation_id: a}\nmembers: x\n",
         "members: invalid type: string \"x\", expected a map at line 4 column 10"},
        {"id that is a map", edited("family_id:", "family_id: {a: b}"),
         "family_id: invalid type: map, expected a string at line 2 column 12"},
        {"a document that is a list", "- a\n", "invalid type: sequence, expected struct IndexFile at line 1 column 1"},
        {"only an empty value", "---\n", "missing field `schema` at line 2 column 1"},
        {"no document", "", "EOF while parsing a value at line 1 column 1"},
        {"only a comment", "# nothing\n", "EOF while parsing a value at line 2 column 1"},
        {"two documents", example_index + "---\nschema: x\n",
         "deserializing from YAML containing more than one document is not supported at line 21 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decoded(c.text), c.expected);
    }
}

// Also shows that quotes matter for last_error: a plain null means no error, and 'null' is an
// error with that text.
TEST(FamilyFormat, ScalarsAreTextsAndOnlyLastErrorReadsNullAsNone) {
    // Digits, booleans and an empty value are texts wherever a text is read.
    auto typed = decode_index(
        "schema: qov.local-family/v1\nfamily_id: 123\nroot:\n  allocation_id: true\nmembers:\n  '7':\n"
        "    path: ../7\n    kind: checkout\n    state: ready\n    allocation_id: 0x10\n    source_path: .\n"
        "    mode: verbatim\n    last_error: null\n  x:\n    path: ../x\n    kind: bare\n    state: ready\n"
        "    allocation_id: a\n    source_path: .\n    mode: bare\n    last_error: 'null'\n");
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(typed->family_id.text(), "123");
    EXPECT_EQ(typed->root_allocation.text(), "true");
    // The text stays as it was written; 0x10 is not turned into the number 16.
    EXPECT_EQ(typed->members.at(nm("7")).allocation_id.text(), "0x10");
    EXPECT_EQ(typed->members.at(nm("7")).last_error, std::nullopt);
    EXPECT_EQ(typed->members.at(nm("x")).last_error, "null");
    auto written = encode_index(*typed);
    ASSERT_TRUE(written);
    EXPECT_EQ(decode_index(*written), typed);
    // The writer quotes texts that plain YAML could take for a number or a null. This reader would
    // accept 123 without quotes, but for last_error the quotes are needed: a plain null would come
    // back as no error.
    EXPECT_THAT(*written, HasSubstr("family_id: '123'\n"));
    EXPECT_THAT(*written, HasSubstr("last_error: 'null'\n"));

    // A pointer's or marker's empty id decodes: the id rule is the store's business there.
    EXPECT_EQ(decode_pointer("schema: qov.family-root/v1\nfamily_id:\nroot_path: /w\n"), (PointerFile{"", "/w"}));
    EXPECT_EQ(decode_marker("schema: qov.local-clone-allocation/v1\nfamily_id: ''\nallocation_id: a\n"),
              (MarkerFile{"", "a"}));
}

// The two smaller files share the reader's rules and the wording of the schema check with the
// index.
TEST(FamilyFormat, PointerAndMarkerRefusals) {
    const auto pointer = [](std::string_view text) {
        auto p = decode_pointer(text);
        return p ? std::string("ok") : p.error();
    };
    const auto marker = [](std::string_view text) {
        auto m = decode_marker(text);
        return m ? std::string("ok") : m.error();
    };
    // The schema also tells the kinds of file apart: an index schema in a pointer is refused just
    // like a wrong version.
    EXPECT_EQ(pointer("schema: qov.local-family/v1\nfamily_id: f\nroot_path: /w\n"),
              "`schema: qov.local-family/v1` is not `qov.family-root/v1` (format version 1); this file is not in a "
              "format this store reads");
    EXPECT_EQ(marker("schema: qov.local-clone-allocation/v2\nfamily_id: f\nallocation_id: a\n"),
              "`schema: qov.local-clone-allocation/v2` is not `qov.local-clone-allocation/v1` (format version 1); "
              "this file is not in a format this store reads");
    EXPECT_EQ(pointer("schema: qov.family-root/v1\nfamily_id: f\n"), "missing field `root_path` at line 1 column 1");
    // The schema `s` is wrong as well, but the unknown field is found first, while the document is
    // being read.
    EXPECT_EQ(marker("schema: s\nfamily_id: f\nallocation_id: a\nroot_path: x\n"),
              "unknown field `root_path`, expected one of `schema`, `family_id`, `allocation_id` at line 4 column 1");
    EXPECT_EQ(pointer("x"), "invalid type: string \"x\", expected struct PointerFile at line 1 column 1");
    EXPECT_EQ(marker("[]"), "invalid type: sequence, expected struct MarkerFile at line 1 column 1");
}

// Sends each text through the places where free text is written: a pointer's root path, a row's
// last error and, if the name rules accept it, a member key.
TEST(FamilyFormat, EveryTextReadsBackAsWritten) {
    const FamilyId family = *FamilyId::make("fam_1");
    // Covers YAML's indicator characters, words that look like null, booleans or numbers, document
    // markers, line breaks, control characters and a byte order mark. The 5000 letters go past the
    // length YAML allows for a simple key on one line, so such a name needs another form. The text
    // with a zero byte passes its length, 5, to keep what follows the zero.
    const std::vector<std::string> texts = {
        "", " ", " lead", "trail ", "a: b", "a:b", "x:", "#x", "x #y", "x#y", "- x", "-x", "?x", ":x", "!x", "&x",
        "*x", "|", ">", "%x", "@x", "`x", "'q'", "\"q\"", "it's", "a\\b", "<<", "=", "~", "null", "NULL", "true",
        "False", "yes", "no", "on", "123", "0x1f", "1e3", ".5", ".inf", "-.inf", "+1", "---", "...", "... x", "[a]",
        "{a}", "a,b", "tab\there", "line\nbreak", "cr\rx", "\u0085", "\u2028x", "\u00a0", "\ufeffx", "\x01\x7f",
        std::string("nul\0x", 5), "caf\u00e9 \u65e5\u672c", "\U0001F600", std::string(5000, 'y'),
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(::testing::PrintToString(t));
        auto pointer = encode_pointer(family, t);
        ASSERT_TRUE(pointer) << pointer.error();
        auto read = decode_pointer(*pointer);
        ASSERT_TRUE(read) << *pointer << "\n" << read.error();
        EXPECT_EQ(read->root_path, t);

        // The last error is set even when the text is empty, "~" or "null". Each must come back as
        // that text and not as no error, which the comparison of the whole views below would show.
        FamilyView view{family, *AllocationId::make("alloc_root"), {}};
        view.members.emplace(nm("feat"), MemberRow{"../feat", MemberKind::Checkout, RowState::Creating,
                                                   *AllocationId::make("alloc_f"), ".", CloneMode::Verbatim, t});
        // Every name the name rules allow is a key that reads back.
        if (auto name = MemberName::parse(t)) {
            // No text in the list is "feat", so this adds a second row; with an equal key emplace
            // would change nothing and the key would go untested.
            view.members.emplace(*name, MemberRow{"../other", MemberKind::Bare, RowState::Ready,
                                                  *AllocationId::make("alloc_o"), ".", CloneMode::Bare, std::nullopt});
        }
        auto index = encode_index(view);
        ASSERT_TRUE(index) << index.error();
        EXPECT_EQ(decode_index(*index), view) << *index;
    }
    // Text that is not valid UTF-8 is refused when writing, so the encoders return a result that
    // has to be checked.
    EXPECT_EQ(encode_pointer(family, "bad \xff byte").error(), "a text to be written is not valid UTF-8");
}

// Texts that would cost far more to read than their size suggests, or that are broken, must end in
// an error.
TEST(FamilyFormat, HostileTextsAreRefusedNotFollowed) {
    // Aliases are followed within a bound; a bomb is refused.
    auto aliased = decode_pointer("schema: qov.family-root/v1\nfamily_id: &id fam_1\nroot_path: *id\n");
    ASSERT_TRUE(aliased) << aliased.error();
    EXPECT_EQ(aliased->root_path, "fam_1");
    // Each level is a list of ten aliases to the level before. `a` stands for 10 values, `b` for
    // 100 and `h`, the last, for 100 million, from a text of a few hundred bytes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 8; ++level) {
        bomb += fmt::format("{}: &{} [", char('a' + level), char('a' + level));
        // At level 1 this writes `b` as ten times `*a`, with a comma before every entry except the
        // first.
        for (int i = 0; i < 10; ++i) bomb += fmt::format("{}*{}", i ? ", " : "", char('a' + level - 1));
        bomb += "]\n";
    }
    // `a` is no field of an index either, but the limit is what gets reported, so the bound takes
    // effect before the keys are judged.
    EXPECT_THAT(decoded(bomb), HasSubstr("repetition limit exceeded"));
    // 200 nested lists are stopped for their depth, before the wrong type of `schema` is reported.
    EXPECT_THAT(decoded("schema: " + std::string(200, '[') + std::string(200, ']') + "\n"),
                HasSubstr("recursion limit exceeded"));
    EXPECT_THAT(decoded("schema: \xff\n"), HasSubstr("invalid"));
    EXPECT_THAT(decoded("schema: *nothing\n"), HasSubstr("unknown anchor"));
    // For a list that is never closed, only the presence of a position is checked, not the
    // wording.
    EXPECT_THAT(decoded("a: [\n"), HasSubstr("at line"));
}

}  // namespace
