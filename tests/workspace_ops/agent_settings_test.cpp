/*
 * Checks how the deny rule for qov.conf gets into .claude/settings.json, and the JSON writer used
 * for that file. The settings are read with the YAML reader into a value tree, the rule is
 * appended to permissions.deny, and the tree is written out as JSON, so an update keeps values and
 * key order but not the layout. Whenever the result could differ from what the user wrote, the
 * file keeps its bytes and the update carries a reason, from which warning() makes the text for
 * the user. Failures to read or write are errors and not outcomes. The JsonEmit tests pin the
 * writer's format by itself, which the expected files of the settings table depend on.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/workspace_bootstrap/agent_settings.hpp"
#include "workspace_ops/workspace_bootstrap/json_emit.hpp"
#include "yaml/value.hpp"

namespace {

namespace fs = std::filesystem;
namespace yaml = qov_core::yaml;
using qov_core::ErrorCode;
using qov_core::filesystem::IoError;
using qov_core::filesystem::IoErrorKind;
using qov_core::workspace_ops::workspace_bootstrap::AgentSettingsUpdate;
using qov_core::workspace_ops::workspace_bootstrap::ensure_agent_settings_in;
using qov_core::workspace_ops::workspace_bootstrap::push_json;
using qov_core::workspace_ops::workspace_bootstrap::push_json_string;
using qov_test::read_file;
using qov_test::write_file;
using Outcome = AgentSettingsUpdate::Outcome;

// The whole file when there is nothing else to keep: the result for a missing file as well as for
// an empty object. The final newline belongs to the file; push_json itself ends at the closing
// brace.
const std::string seven_lines =
    "{\n"
    "  \"permissions\": {\n"
    "    \"deny\": [\n"
    "      \"Edit(/qov.conf/**)\"\n"
    "    ]\n"
    "  }\n"
    "}\n";

// Spells out the warning around a given reason, so the table can check that warning() carries the
// very reason stored in the update.
std::string warning_for(std::string_view reason) {
    return "left .claude/settings.json untouched (" + std::string(reason) +
           "); add Edit(/qov.conf/**) to its permissions.deny by hand";
}

// The fixture creates nothing under .claude; a test that needs a settings file writes it first,
// and the creation test relies on its absence.
class AgentSettings : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path(); }
    fs::path settings() const { return tmp_ / ".claude/settings.json"; }

    qov_test::TempDir tmp_;
    const qov_core::filesystem::FileSystem& fs_ = *qov_core::filesystem::native::NativeFileSystem::shared();
};

TEST_F(AgentSettings, CreatesDirectoryAndFileWhenMissing) {
    auto update = ensure_agent_settings_in(fs_, root());
    ASSERT_TRUE(update) << update.error().debug();
    EXPECT_EQ(update->outcome, Outcome::Created);
    EXPECT_EQ(update->warning(), std::nullopt);
    EXPECT_EQ(read_file(settings()), seven_lines);
}

// Each case: the file as the user left it, then what the system does with it. `after` is the
// file's new text for Updated; for every other outcome the file must keep its bytes.
struct SettingsCase {
    const char* name;
    // Written to disk byte for byte before the call, and compared again afterwards unless the
    // outcome is Updated.
    std::string before;
    Outcome outcome;
    std::string after_or_reason;  // new text when Updated, the reason when LeftUntouched
    bool reason_is_prefix = false;  // the reason goes on with the reader's own wording
};

// Joins the fixture with a table row as parameter, so each row runs as a test of its own with a
// fresh temporary directory.
class AgentSettingsTable : public AgentSettings, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(AgentSettingsTable, UpdatesOrLeavesTheFileAlone) {
    const SettingsCase& c = GetParam();
    write_file(settings(), c.before);
    auto update = ensure_agent_settings_in(fs_, root());
    ASSERT_TRUE(update) << update.error().debug();
    EXPECT_EQ(update->outcome, c.outcome);
    // The outcome was compared just above with a non-fatal check, so the branch follows the row:
    // if the outcome is wrong, the file is still compared with what the row asks for.
    switch (c.outcome) {
        case Outcome::Updated:
            EXPECT_EQ(read_file(settings()), c.after_or_reason);
            EXPECT_EQ(update->warning(), std::nullopt);
            break;
        case Outcome::LeftUntouched:
            EXPECT_EQ(read_file(settings()), c.before);
            if (c.after_or_reason.empty()) {
                // The reader's own wording; only that there is one is fixed.
                EXPECT_FALSE(update->reason.empty());
            } else if (c.reason_is_prefix) {
                EXPECT_TRUE(update->reason.starts_with(c.after_or_reason)) << update->reason;
                // The reason must be longer than the prefix, which proves that the reader's
                // message really follows it.
                EXPECT_GT(update->reason.size(), c.after_or_reason.size());
            } else {
                EXPECT_EQ(update->reason, c.after_or_reason);
            }
            EXPECT_EQ(update->warning(), warning_for(update->reason));
            break;
        // Of the remaining outcomes the table uses only AlreadyPresent: the rule was found, so
        // there is neither a change nor a warning.
        default:
            EXPECT_EQ(read_file(settings()), c.before);
            EXPECT_EQ(update->warning(), std::nullopt);
    }
    // No temporary file is left beside the settings file, whatever the outcome.
    std::vector<std::string> names;
    // The check covers the refused rows too, so a temporary file made before a refusal would have
    // to be gone again.
    for (const auto& entry : fs::directory_iterator(tmp_ / ".claude")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Whether a number blocks the update depends on reading it back. 1.0 is written as 1, which
// returns as an integer and no longer equals the double, so the file is left alone. 1e21 becomes a
// 1 with 21 zeros, too large for 64 bits, so it returns as the same double and passes. Notation
// may change while the value holds: 25E-1 becomes 2.5. Block YAML is accepted as input and turned
// into JSON, but a tag on a value or an integer key has no JSON form and leaves the file
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentSettingsTable,
    ::testing::Values(
        SettingsCase{"EmptyObject", "{}", Outcome::Updated, seven_lines},
        SettingsCase{"EmptyObjectWithNewline", "{}\n", Outcome::Updated, seven_lines},
        SettingsCase{"KeysAroundPermissionsKeepTheirOrder",
                     "{\"model\": \"x\", \"permissions\": {\"allow\": [\"Bash(ls)\"], \"deny\": [\"Read(.env)\"], "
                     "\"mode\": null}, \"hooks\": {}, \"z\": [1, -2, true, false]}",
                     Outcome::Updated,
                     "{\n"
                     "  \"model\": \"x\",\n"
                     "  \"permissions\": {\n"
                     "    \"allow\": [\n"
                     "      \"Bash(ls)\"\n"
                     "    ],\n"
                     "    \"deny\": [\n"
                     "      \"Read(.env)\",\n"
                     "      \"Edit(/qov.conf/**)\"\n"
                     "    ],\n"
                     "    \"mode\": null\n"
                     "  },\n"
                     "  \"hooks\": {},\n"
                     "  \"z\": [\n"
                     "    1,\n"
                     "    -2,\n"
                     "    true,\n"
                     "    false\n"
                     "  ]\n"
                     "}\n"},
        SettingsCase{"MissingDenyIsAppendedLast", "{\"permissions\": {\"allow\": []}}", Outcome::Updated,
                     "{\n  \"permissions\": {\n    \"allow\": [],\n    \"deny\": [\n"
                     "      \"Edit(/qov.conf/**)\"\n    ]\n  }\n}\n"},
        SettingsCase{"MissingPermissionsIsAppendedLast", "{\"a\": 1}", Outcome::Updated,
                     "{\n  \"a\": 1,\n  \"permissions\": {\n    \"deny\": [\n"
                     "      \"Edit(/qov.conf/**)\"\n    ]\n  }\n}\n"},
        SettingsCase{"CompactJsonWithoutSpaces", "{\"permissions\":{\"deny\":[\"Read(x)\"]},\"n\":[]}",
                     Outcome::Updated,
                     "{\n  \"permissions\": {\n    \"deny\": [\n      \"Read(x)\",\n"
                     "      \"Edit(/qov.conf/**)\"\n    ]\n  },\n  \"n\": []\n}\n"},
        SettingsCase{"RuleAlreadyListedAnywhere",
                     "{\"permissions\": {\"deny\": [\"Edit(/qov.conf/**)\", \"Read(x)\"]}}", Outcome::AlreadyPresent,
                     ""},
        SettingsCase{"TopLevelArray", "[1, 2]", Outcome::LeftUntouched, "top level is not a JSON object"},
        SettingsCase{"TopLevelString", "\"text\"", Outcome::LeftUntouched, "top level is not a JSON object"},
        SettingsCase{"PermissionsArray", "{\"permissions\": []}", Outcome::LeftUntouched,
                     "`permissions` is not a JSON object"},
        SettingsCase{"DenyString", "{\"permissions\": {\"deny\": \"Edit(x)\"}}", Outcome::LeftUntouched,
                     "`permissions.deny` is not a JSON array"},
        SettingsCase{"IntegralFloatDoesNotRoundTrip", "{\"n\": 1.0}", Outcome::LeftUntouched,
                     "emitted JSON did not round-trip to the same value"},
        SettingsCase{"NegativeZeroDoesNotRoundTrip", "{\"n\": -0.0}", Outcome::LeftUntouched,
                     "emitted JSON did not round-trip to the same value"},
        // Numbers the value tree cannot hold exactly would be rewritten with other digits (or as
        // text) while the tree still compares equal to itself.
        SettingsCase{"IntegerBeyondSixtyFourBitsKeepsItsDigits",
                     "{\"permissions\": {\"deny\": []}, \"n\": 123456789012345678901234567890}\n",
                     Outcome::LeftUntouched, "number 123456789012345678901234567890 cannot be written back exactly"},
        SettingsCase{"DigitsBeyondADoubleKeepTheirDigits", "{\"x\": [1, 0.10000000000000000001]}",
                     Outcome::LeftUntouched, "number 0.10000000000000000001 cannot be written back exactly"},
        SettingsCase{"ExponentBeyondADoubleStaysANumber", "{\"x\": {\"y\": -1e400}}", Outcome::LeftUntouched,
                     "number -1e400 cannot be written back exactly"},
        SettingsCase{"SyntaxError", "{\"permissions\": {\"deny\": [}", Outcome::LeftUntouched, ""},
        SettingsCase{"EmptyFile", "", Outcome::LeftUntouched, ""},
        SettingsCase{"TaggedValue", "{\"a\": !custom 1}", Outcome::LeftUntouched, "file holds non-JSON values"},
        SettingsCase{"NonStringKey", "{1: \"one\"}", Outcome::LeftUntouched, "file holds non-JSON values"},
        SettingsCase{"BlockYamlIsRewrittenAsJson", "permissions:\n  deny:\n    - Read(x)\n", Outcome::Updated,
                     "{\n  \"permissions\": {\n    \"deny\": [\n      \"Read(x)\",\n"
                     "      \"Edit(/qov.conf/**)\"\n    ]\n  }\n}\n"},
        SettingsCase{"NonIntegralAndLargeNumbersKeepTheirValue",
                     "{\"f\": 2.5, \"g\": 1e21, \"h\": 0.000125, \"i\": 18446744073709551615, "
                     "\"j\": -9223372036854775808, \"k\": -1.5e-3, \"l\": 25E-1}",
                     Outcome::Updated,
                     "{\n  \"f\": 2.5,\n  \"g\": 1000000000000000000000,\n  \"h\": 0.000125,\n"
                     "  \"i\": 18446744073709551615,\n  \"j\": -9223372036854775808,\n  \"k\": -0.0015,\n  \"l\": 2.5,\n"
                     "  \"permissions\": {\n    \"deny\": [\n      \"Edit(/qov.conf/**)\"\n    ]\n  }\n}\n"},
        SettingsCase{"EscapesAreWrittenBackInJsonForm",
                     "{\"permissions\": {\"deny\": [\"Tab\\there\", \"\\u00e9t\\u00e9\", \"q\\\"b\\\\s\\/\", "
                     "\"\\u001f\\u0000\\r\\n\\b\\f\"]}}",
                     Outcome::Updated,
                     "{\n  \"permissions\": {\n    \"deny\": [\n      \"Tab\\there\",\n"
                     "      \"\xc3\xa9t\xc3\xa9\",\n      \"q\\\"b\\\\s/\",\n"
                     "      \"\\u001f\\u0000\\r\\n\\b\\f\",\n"
                     "      \"Edit(/qov.conf/**)\"\n    ]\n  }\n}\n"},
        // DEL is copied as it is, and the YAML reader does not take it back raw: the re-read
        // check keeps the file as it was.
        SettingsCase{"DeleteCharacterDoesNotReRead", "{\"a\": \"x\\u007f\"}", Outcome::LeftUntouched,
                     "emitted JSON did not re-read: ", true}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// The first run appends the rule behind Read(x). The second must recognise it in the file that the
// first one wrote, and so leave the bytes as they are.
TEST_F(AgentSettings, SecondRunFindsTheRuleAndWritesNothing) {
    write_file(settings(), "{\"permissions\": {\"deny\": [\"Read(x)\"]}}");
    ASSERT_EQ(ensure_agent_settings_in(fs_, root())->outcome, Outcome::Updated);
    const std::string once = read_file(settings());
    ASSERT_EQ(ensure_agent_settings_in(fs_, root())->outcome, Outcome::AlreadyPresent);
    EXPECT_EQ(read_file(settings()), once);
}

// In both cases the result holds an error and no update, so callers get no outcome or warning to
// work with.
TEST_F(AgentSettings, InputOutputFailuresAreErrors) {
    // Not UTF-8: nothing can be said about the file's values.
    write_file(settings(), "{\"a\": \"\xff\"}");
    auto bad_text = ensure_agent_settings_in(fs_, root());
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().code, ErrorCode::IoError);
    EXPECT_EQ(read_file(settings()), "{\"a\": \"\xff\"}");

    // A directory where the file should be cannot be read.
    fs::remove(settings());
    fs::create_directories(settings());
    auto unreadable = ensure_agent_settings_in(fs_, root());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, ErrorCode::IoError);
}

// An empty object needs the rule added, so the run does get as far as writing. The new text takes
// effect only through a rename, so when that fails the old file is still whole.
TEST_F(AgentSettings, FailedWriteIsAnErrorAndKeepsTheOldFile) {
    const auto faulty = qov_test::FaultyFileSystem::make();
    write_file(settings(), "{}");
    // Only the rename concerning settings.json is set to fail, with a storage-full error; it must
    // come back as IoError.
    faulty->fail(qov_test::FaultyFileSystem::Op::Rename, "settings.json", IoError::bare(IoErrorKind::StorageFull));
    auto update = ensure_agent_settings_in(*faulty, root());
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().code, ErrorCode::IoError);
    EXPECT_EQ(read_file(settings()), "{}");
}

TEST(JsonEmit, StringsEscapeQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases{
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"/ \x7f \xc3\x9c \xf0\x9f\x98\x80", "\"/ \x7f \xc3\x9c \xf0\x9f\x98\x80\""},
    };
    for (const Case& c : cases) {
        std::string out;
        // The writer appends to its output argument, so each case starts with an empty string.
        push_json_string(c.text, out);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

// Doubles get the fewest digits that still identify them, without an exponent: 0.1 stays 0.1 and
// 1e-7 becomes 0.0000001. A whole double loses its fraction, so 1.0 is written as 1, which is why
// a settings file holding 1.0 fails the round trip.
TEST(JsonEmit, NumbersAreShortestPlainDecimals) {
    struct Case {
        yaml::Value value;
        std::string json;
    };
    // The lowest 64-bit integer is built as -9223372036854775807 - 1 because 9223372036854775808
    // does not fit a signed 64-bit literal. The last row is the smallest positive double, which
    // takes 323 zeros after the point before its single digit 5.
    const std::vector<Case> cases{
        {yaml::Value(0), "0"},
        {yaml::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {yaml::Value(std::int64_t{-9223372036854775807} - 1), "-9223372036854775808"},
        {yaml::Value(2.5), "2.5"},
        {yaml::Value(1.0), "1"},
        {yaml::Value(-3.0), "-3"},
        {yaml::Value(1e21), "1000000000000000000000"},
        {yaml::Value(0.1), "0.1"},
        {yaml::Value(1e-7), "0.0000001"},
        {yaml::Value(123.456), "123.456"},
        {yaml::Value(5e-324), "0." + std::string(323, '0') + "5"},
    };
    for (const Case& c : cases) {
        std::string out;
        // The return value tells whether the value has a JSON form at all, so it is checked along
        // with the text.
        EXPECT_TRUE(push_json(c.value, 0, out));
        EXPECT_EQ(out, c.json);
    }
}

TEST(JsonEmit, RefusesValuesWithoutJsonForm) {
    // A tag on a string key is dropped and the key is written as plain text, unlike a tag on a
    // value, which is refused below.
    yaml::Mapping tagged_key_ok;
    tagged_key_ok.push_back(yaml::Value::tagged("!k", yaml::Value("key")), yaml::Value(1));
    std::string out;
    EXPECT_TRUE(push_json(yaml::Value(tagged_key_ok), 0, out));
    EXPECT_EQ(out, "{\n  \"key\": 1\n}");

    // A key that is not a string is refused and not turned into text, so true does not become
    // "true".
    yaml::Mapping bool_key;
    bool_key.push_back(yaml::Value(true), yaml::Value(1));
    // JSON has no infinity or NaN, and a tag would be lost on writing. The sequence row shows that
    // a refusal deep inside reaches the caller: its first element, 1, is fine, but the tagged
    // second one fails the whole value.
    const std::vector<yaml::Value> refused{
        yaml::Value(std::numeric_limits<double>::infinity()),
        yaml::Value(std::numeric_limits<double>::quiet_NaN()),
        yaml::Value::tagged("!t", yaml::Value("x")),
        yaml::Value(yaml::Sequence{yaml::Value(1), yaml::Value::tagged("!t", yaml::Value())}),
        yaml::Value(bool_key),
    };
    for (const yaml::Value& value : refused) {
        std::string text;
        // Only the false return is checked; what the output holds after a refusal is left open.
        EXPECT_FALSE(push_json(value, 0, text)) << text;
    }
}

TEST(JsonEmit, NestedCollectionsIndentTwoSpacesPerLevel) {
    yaml::Mapping inner;
    inner.push_back(yaml::Value("e"), yaml::Value(yaml::Sequence{}));
    inner.push_back(yaml::Value("m"), yaml::Value(yaml::Mapping{}));
    const yaml::Value value(yaml::Sequence{yaml::Value(inner), yaml::Value()});
    // The text already present must survive, which shows that push_json appends and does not clear
    // its output.
    std::string out = "x";
    // The second argument is the nesting level at which the value stands. At level 1 the opening
    // bracket gets no indent, since it follows text already written; the elements get 2 x 2 = 4
    // spaces, the keys of the inner mapping 6, and the closing bracket 2. Empty collections stay
    // on one line, and a default-constructed value is written as null.
    ASSERT_TRUE(push_json(value, 1, out));
    EXPECT_EQ(out, "x[\n    {\n      \"e\": [],\n      \"m\": {}\n    },\n    null\n  ]");
}

}  // namespace
