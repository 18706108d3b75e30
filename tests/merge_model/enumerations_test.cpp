// The words, numbers and display names of the merge record's enumerations, and what their
// readers refuse.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using namespace qov_core::workspace_ops::merge::model::common;
using lifecycle::MergeExecutionMode;
using lifecycle::MergeTargetKind;
using lifecycle::OperationState;
using lifecycle::ParticipantState;
using lifecycle::PublicationStep;
using qov_core::model::ErrorCode;
using merge_model_test::tree;

// Every word of an enumeration in order, read through the generic reader.
struct Words {
    // Serves three purposes: the suffix of the generated test names, the text printed on failure,
    // and the name expected after "expected enum" in type errors. It must therefore match the
    // reader's own name for the enumeration, be unique, and hold only characters that GoogleTest
    // accepts in a test name.
    std::string name;
    // Position i must hold the word of the enumerator whose value is i, because the tests use the
    // index both as the value to write and as the number to read back.
    std::vector<std::string> words;
    // Reads a node and gives back the position read, or the error message.
    std::function<std::string(const yaml::Value&)> read;
    // The word written for each position.
    std::function<yaml::Value(std::int64_t)> write;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Words.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Words& w, std::ostream* os) { *os << w.name; }

// Erases the enumeration type: E survives only inside the two lambdas, so enumerations of
// different types fit in one vector and run through the same tests. E appears in no parameter and
// has to be named by the caller.
template <class E>
Words words_of(std::string name, std::vector<std::string> words) {
    return Words{std::move(name), std::move(words),
                 [](const yaml::Value& node) {
                     auto read = yaml::decode<E>(node);
                     // Success and failure share one string result. A position comes back as
                     // decimal digits and a refusal as its message, so a single EXPECT_EQ covers
                     // both, and an unexpected refusal shows its reason in the test output.
                     return read ? std::to_string(static_cast<int>(*read)) : read.error().message;
                 },
                 [](std::int64_t position) { return yaml::encode(static_cast<E>(position)); }};
}

// Rebuilds the tail of an unknown-variant message. Two words give "`member` or `root`"; three give
// "one of `normal`, `ff_only`, `no_ff`", with commas throughout and no "or" before the last.
std::string offered(const std::vector<std::string>& words) {
    if (words.size() == 2) return "`" + words[0] + "` or `" + words[1] + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) out += (i > 0 ? ", `" : "`") + words[i] + "`";
    return out;
}

const std::vector<Words>& all_enumerations() {
    // Built once, on the first call. Each list follows the numeric order of its enumeration, so a
    // new enumerator needs its word inserted at the same position here, not just appended.
    static const std::vector<Words> all = {
        words_of<OperationState>("OperationState",
                                 {"executing", "awaiting_resolution", "halted", "finalizing", "preserving",
                                  "rolling_back", "completed", "aborted", "recovery_required"}),
        words_of<ParticipantState>("ParticipantState",
                                   {"planned", "up_to_date", "fast_forwarded", "merged", "conflicted", "failed",
                                    "unattempted", "continued", "aborted", "rolled_back"}),
        words_of<PublicationStep>("PublicationStep",
                                  {"not_started", "validating_results", "preparing_candidate", "committing_evidence",
                                   "publishing_candidate", "verifying_publication", "complete"}),
        words_of<MergeTargetKind>("MergeTargetKind", {"member", "root"}),
        words_of<MergeExecutionMode>("MergeExecutionMode", {"normal", "ff_only", "no_ff"}),
        words_of<OperationDriftKind>("OperationDriftKind",
                                     {"baseline_lock_changed", "baseline_manifest_changed",
                                      "root_candidate_metadata_invalid", "root_candidate_state_changed",
                                      "record_unreadable"}),
        words_of<ParticipantDriftKind>(
            "ParticipantDriftKind",
            {"branch_changed", "head_advanced", "head_rewound", "head_diverged", "object_missing",
             "target_ref_changed", "worktree_modified", "index_modified", "merge_state_missing",
             "merge_head_changed", "new_integration_state", "foreign_integration_state",
             "pending_action_ambiguous", "repository_missing"}),
        words_of<PendingMergeActionKind>("PendingMergeActionKind",
                                         {"verify_up_to_date", "fast_forward", "true_merge", "resolve_conflict"}),
        words_of<PendingMergeExpectedResult>("PendingMergeExpectedResult",
                                             {"unchanged", "fast_forward", "expected_conflict", "commit"}),
    };
    return all;
}

// The parameterized tests run under the name "All/Enumeration", while the plain TEST cases further
// down belong to "Enumeration" and do not use this fixture. A filter on one name alone does not
// select the other group.
class Enumeration : public testing::TestWithParam<Words> {};

// Checks both directions for each position: the number is written as a bare word, and that word is
// read back to the same number.
TEST_P(Enumeration, EachValueWritesItsPlainWordAndReadsBack) {
    const Words& e = GetParam();
    for (std::size_t i = 0; i < e.words.size(); ++i) {
        const yaml::Value written = e.write(static_cast<std::int64_t>(i));
        EXPECT_EQ(written, yaml::Value(e.words[i])) << e.words[i];
        EXPECT_EQ(e.read(written), std::to_string(i)) << e.words[i];
        // The tagged form: the word as a tag on null, the tag's one leading "!" dropped.
        EXPECT_EQ(e.read(tree("!" + e.words[i])), std::to_string(i)) << e.words[i];
        // Here the null after the tag is spelled out; in the line before it is implied by the
        // missing content. Both have to read as the same value.
        EXPECT_EQ(e.read(tree("!" + e.words[i] + " ~")), std::to_string(i)) << e.words[i];
    }
}

TEST_P(Enumeration, OtherSpellingsAreUnknownVariantsOfferingEveryWordInOrder) {
    const Words& e = GetParam();
    // The whole list is compared, so a missing, extra or reordered word in the reader's offer
    // fails here even when every single word still decodes.
    const std::string offer = ", expected " + offered(e.words);
    EXPECT_EQ(e.read(tree("nonsense")), "unknown variant `nonsense`" + offer);
    // A quoted empty scalar is a string, not a null, so it is refused as an unknown word and not
    // with the type message that "~" gets.
    EXPECT_EQ(e.read(tree("''")), "unknown variant ``" + offer);
    EXPECT_EQ(e.read(tree("!nonsense")), "unknown variant `nonsense`" + offer);
    for (const std::string& word : e.words) {
        // Builds the CamelCase spelling by dropping underscores and raising the letter after each:
        // "ff_only" becomes "FfOnly". The starting value of the flag raises the first letter too.
        std::string camel;
        bool upper = true;
        for (char c : word) {
            if (c == '_') {
                upper = true;
                continue;
            }
            // The offset arithmetic is valid only for 'a' to 'z', so words in the table must
            // consist of lowercase letters and underscores.
            camel += upper ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        EXPECT_EQ(e.read(yaml::Value(camel)), "unknown variant `" + camel + "`" + offer);
        std::string shouted = word;
        // The underscore is kept apart because the letter offset would turn it into '?' (95 - 97 +
        // 65 = 63).
        for (char& c : shouted) c = c == '_' ? '_' : static_cast<char>(c - 'a' + 'A');
        EXPECT_EQ(e.read(yaml::Value(shouted)), "unknown variant `" + shouted + "`" + offer);
        // A word without an underscore, such as "merged", would come out of the replacement
        // unchanged and be accepted, so it has no hyphenated form to refuse.
        if (word.find('_') != std::string::npos) {
            std::string hyphens = word;
            for (char& c : hyphens) c = c == '_' ? '-' : c;
            EXPECT_EQ(e.read(yaml::Value(hyphens)), "unknown variant `" + hyphens + "`" + offer);
        }
    }
}

// Two kinds of refusal are told apart. A node of the wrong type is reported against the
// enumeration's name, while a known tag with content is reported against "unit variant", since the
// word itself was already recognised.
TEST_P(Enumeration, OtherNodeKindsAreRefused) {
    const Words& e = GetParam();
    const std::string expected = ", expected enum " + e.name;
    // A position is not a word.
    EXPECT_EQ(e.read(tree("3")), "invalid type: integer `3`" + expected);
    // Null is accepted only as the content of a tagged word; on its own it names no value.
    EXPECT_EQ(e.read(tree("~")), "invalid type: unit value" + expected);
    EXPECT_EQ(e.read(tree("[" + e.words[0] + "]")), "invalid type: sequence" + expected);
    // This reader refuses a one-pair mapping even when its key is a valid word and its value null.
    // The buffered reader tested at the end of the file accepts that same shape.
    EXPECT_EQ(e.read(tree("{" + e.words[0] + ": ~}")), "invalid type: map" + expected);
    // The tagged form carries nothing but its tag.
    EXPECT_EQ(e.read(tree("!" + e.words[0] + " x")), "invalid type: string \"x\", expected unit variant");
    EXPECT_EQ(e.read(tree("!" + e.words[0] + " {a: 1}")), "invalid type: map, expected unit variant");
}

// Runs the three parameterized tests once for each of the nine enumerations, 27 tests in all, each
// with the enumeration's name as its suffix.
INSTANTIATE_TEST_SUITE_P(All, Enumeration, testing::ValuesIn(all_enumerations()),
                         [](const auto& info) { return info.param.name; });

// Words shared or nearly shared between enumerations stay with their own enumeration.
TEST(Enumeration, NeighbouringWordsStayApart) {
    // "aborted" is position 7 in OperationState but 8 in ParticipantState, so a number taken from
    // one must not be cast to the other.
    EXPECT_EQ(yaml::decode<OperationState>(yaml::Value("aborted")), OperationState::Aborted);
    EXPECT_EQ(static_cast<int>(OperationState::Aborted), 7);
    EXPECT_EQ(yaml::decode<ParticipantState>(yaml::Value("aborted")), ParticipantState::Aborted);
    EXPECT_EQ(static_cast<int>(ParticipantState::Aborted), 8);
    EXPECT_EQ(yaml::decode<PublicationStep>(yaml::Value("complete")), PublicationStep::Complete);
    // "complete" belongs to PublicationStep and "completed" to OperationState; each reader has to
    // refuse the other's form.
    EXPECT_FALSE(yaml::decode<PublicationStep>(yaml::Value("completed")).has_value());
    EXPECT_FALSE(yaml::decode<OperationState>(yaml::Value("complete")).has_value());
    // "fast_forward" sits at position 1 in both pending-action enumerations, so only the type
    // requested from decode tells the two apart.
    EXPECT_EQ(yaml::decode<PendingMergeActionKind>(yaml::Value("fast_forward")), PendingMergeActionKind::FastForward);
    EXPECT_EQ(yaml::decode<PendingMergeExpectedResult>(yaml::Value("fast_forward")),
              PendingMergeExpectedResult::FastForward);
    // Part of a word is not enough: "merge" does not match "true_merge".
    EXPECT_FALSE(yaml::decode<PendingMergeActionKind>(yaml::Value("merge")).has_value());
}

// Display names are the CamelCase spellings that the readers refuse, so text made for display
// cannot be stored in place of the plain word.
TEST(Enumeration, DisplayNames) {
    EXPECT_EQ(lifecycle::display_name(OperationState::RecoveryRequired), "RecoveryRequired");
    EXPECT_EQ(lifecycle::display_name(OperationState::AwaitingResolution), "AwaitingResolution");
    EXPECT_EQ(lifecycle::display_name(ParticipantState::FastForwarded), "FastForwarded");
    EXPECT_EQ(lifecycle::display_name(ParticipantState::RolledBack), "RolledBack");
    EXPECT_EQ(display_name(ParticipantDriftKind::HeadDiverged), "HeadDiverged");
    EXPECT_EQ(display_name(ParticipantDriftKind::RepositoryMissing), "RepositoryMissing");
}

// Participant drift kinds travel with protocol numbers of their own, not their positions.
TEST(Enumeration, ParticipantDriftKindProtocolNumbers) {
    // Listed by position, with the protocol number beside each word. The two part ways at position
    // 3: "head_diverged" is sent as 10, while "target_ref_changed", at position 5, is sent as 3.
    const std::vector<std::pair<const char*, int>> expected = {
        {"branch_changed", 0},       {"head_advanced", 1},          {"head_rewound", 2},
        {"head_diverged", 10},       {"object_missing", 11},        {"target_ref_changed", 3},
        {"worktree_modified", 4},    {"index_modified", 5},         {"merge_state_missing", 6},
        {"merge_head_changed", 7},   {"new_integration_state", 8},  {"foreign_integration_state", 12},
        {"pending_action_ambiguous", 13}, {"repository_missing", 9}};
    // One flag for each number from 0 to 13. The table's numbers index it directly, so a kind
    // numbered 14 or more needs a larger vector.
    std::vector<bool> numbers_seen(14, false);
    for (std::size_t position = 0; position < expected.size(); ++position) {
        const auto [word, number] = expected[position];
        auto kind = yaml::decode<ParticipantDriftKind>(yaml::Value(word));
        // Has to stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(kind.has_value()) << word;
        EXPECT_EQ(static_cast<std::size_t>(*kind), position) << word;
        EXPECT_EQ(protocol_number(*kind), number) << word;
        numbers_seen[static_cast<std::size_t>(number)] = true;
    }
    // Fourteen kinds setting fourteen flags means that no number is used twice and none is
    // skipped. A duplicate in the table would leave the count at 13.
    EXPECT_EQ(std::count(numbers_seen.begin(), numbers_seen.end(), true), 14);
}

TEST(Enumeration, DriftKindListsAreShownByDisplayName) {
    // An empty list still gets its brackets, so it shows as "[]" and not as empty text.
    EXPECT_EQ(display_drift_kinds({}), "[]");
    const std::vector<ParticipantDriftKind> one = {ParticipantDriftKind::ObjectMissing};
    EXPECT_EQ(display_drift_kinds(one), "[ObjectMissing]");
    const std::vector<ParticipantDriftKind> two = {ParticipantDriftKind::HeadAdvanced,
                                                   ParticipantDriftKind::WorktreeModified};
    EXPECT_EQ(display_drift_kinds(two), "[HeadAdvanced, WorktreeModified]");
}

// Member is 0 and Root is 1 in the record, but the protocol has them the other way round. Casting
// the stored position instead of calling protocol_target_kind would swap the two.
TEST(Enumeration, TargetKindIsFlippedForTheProtocol) {
    EXPECT_EQ(static_cast<int>(MergeTargetKind::Member), 0);
    EXPECT_EQ(static_cast<int>(MergeTargetKind::Root), 1);
    EXPECT_EQ(static_cast<int>(protocol_target_kind(MergeTargetKind::Root)), 0);
    EXPECT_EQ(static_cast<int>(protocol_target_kind(MergeTargetKind::Member)), 1);
}

// Error codes are stored by their snake_case words, all 73 of them in code order.
TEST(Enumeration, ErrorCodeWords) {
    const auto words = yaml_enum_words(ErrorCode{}).words;
    // Fatal on purpose: the fixed indexes below, up to 71, are only valid once the size is known.
    ASSERT_EQ(words.size(), 73u);
    EXPECT_EQ(words.front().word, "ok");
    EXPECT_EQ(words[1].word, "invalid_request");
    EXPECT_EQ(words[2].word, "workspace_not_found");
    EXPECT_EQ(words[71].word, "disposal_incomplete");
    EXPECT_EQ(words.back().word, "url_scheme_unavailable");
    // Ties four things together for each code: its index, its listed number, the name from
    // error_code_yaml_name and the round trip through YAML. The cast from the index relies on the
    // codes running from 0 without gaps.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(words[i].number, static_cast<std::int64_t>(i));
        EXPECT_EQ(yaml::encode(code), yaml::Value(qov_core::model::error_code_yaml_name(code)));
        EXPECT_EQ(yaml::decode<ErrorCode>(yaml::encode(code)), code);
    }
    EXPECT_EQ(yaml::decode<ErrorCode>(tree("!merge_validation_failed")), ErrorCode::MergeValidationFailed);
    auto camel = yaml::decode<ErrorCode>(yaml::Value("MergeValidationFailed"));
    ASSERT_FALSE(camel.has_value());
    // Only the start and end of the message are compared, which pins the order of the offer
    // without repeating all 73 words.
    EXPECT_TRUE(camel.error().message.starts_with(
        "unknown variant `MergeValidationFailed`, expected one of `ok`, `invalid_request`, `workspace_not_found`, "))
        << camel.error().message;
    EXPECT_TRUE(camel.error().message.ends_with("`disposal_incomplete`, `url_scheme_unavailable`"))
        << camel.error().message;
    // 38 lies within the range of codes, 0 to 72, so the refusal is about the node's type and not
    // its size.
    auto number = yaml::decode<ErrorCode>(tree("38"));
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().message, "invalid type: integer `38`, expected enum ErrorCode");
}

// The terminal state of a rollback journal entry arrives buffered: plain content without tags,
// in which a state may also be a one-pair mapping naming it by word or position.
struct BufferedCase {
    // Becomes the test name suffix, so it must be unique within the table and use only letters,
    // digits and underscores.
    const char* name;
    const char* text;
    const char* result;  // the state's word, or the error message
};

void PrintTo(const BufferedCase& c, std::ostream* os) { *os << c.name; }

class BufferedParticipantState : public testing::TestWithParam<BufferedCase> {};

TEST_P(BufferedParticipantState, Reads) {
    const BufferedCase& c = GetParam();
    // Calls the buffered reader directly instead of yaml::decode, whose rules for mappings and
    // positions are stricter.
    auto state = lifecycle::participant_state_from_buffered(tree(c.text));
    if (state) {
        // The state is turned back into its word so that one result column serves both outcomes.
        // If a text meant to be refused is accepted, its word is compared with the expected
        // message and the case fails.
        EXPECT_EQ(yaml::encode(*state), yaml::Value(c.result));
    } else {
        EXPECT_EQ(state.error().message, c.result);
    }
}

// The accepted shapes are a bare word, or a mapping with exactly one pair whose key is a word or a
// position from 0 to 9 and whose value is null or an empty map. The refusals sit next to these
// limits: positions 10 and -1, no pair or two pairs, and a value with content. A position counts
// only as a key, so "{3: ~}" reads as "merged" while a bare 3 is a type error.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferedParticipantState,
    testing::Values(
        BufferedCase{"word", "merged", "merged"},
        BufferedCase{"word_key_null", "{aborted: ~}", "aborted"},
        BufferedCase{"word_key_empty_map", "{rolled_back: {}}", "rolled_back"},
        BufferedCase{"position_key", "{3: ~}", "merged"},
        BufferedCase{"last_position", "{9: ~}", "rolled_back"},
        BufferedCase{"position_too_large", "{10: ~}",
                     "invalid value: integer `10`, expected variant index 0 <= i < 10"},
        BufferedCase{"negative_position", "{-1: ~}",
                     "invalid value: integer `-1`, expected variant index 0 <= i < 10"},
        BufferedCase{"bare_integer", "3", "invalid type: integer `3`, expected string or map"},
        BufferedCase{"null", "~", "invalid type: unit value, expected string or map"},
        BufferedCase{"sequence", "[merged]", "invalid type: sequence, expected string or map"},
        BufferedCase{"two_pairs", "{aborted: ~, merged: ~}",
                     "invalid value: map, expected map with a single key"},
        BufferedCase{"no_pair", "{}", "invalid value: map, expected map with a single key"},
        BufferedCase{"boolean_key", "{true: ~}", "invalid type: boolean `true`, expected variant identifier"},
        BufferedCase{"value_with_content", "{merged: x}", "invalid type: string \"x\", expected unit variant"},
        BufferedCase{"value_non_empty_map", "{merged: {a: 1}}", "invalid type: map, expected unit variant"},
        BufferedCase{"display_name", "Merged",
                     "unknown variant `Merged`, expected one of `planned`, `up_to_date`, `fast_forwarded`, "
                     "`merged`, `conflicted`, `failed`, `unattempted`, `continued`, `aborted`, `rolled_back`"},
        BufferedCase{"display_name_key", "{Merged: ~}",
                     "unknown variant `Merged`, expected one of `planned`, `up_to_date`, `fast_forwarded`, "
                     "`merged`, `conflicted`, `failed`, `unattempted`, `continued`, `aborted`, `rolled_back`"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
