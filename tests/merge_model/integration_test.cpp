// Frozen merge commit messages and the participant integration forms.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"

namespace {

namespace acceptance = qov_core::workspace_ops::merge::acceptance;
namespace git = qov_core::git;
using namespace qov_core::workspace_ops::merge::model;
using qov_core::ErrorCode;
using v1::IntegrationIntent;
using v1::PreparedIntegration;

// Pins the exact text of merge commit messages and the conversions between a prepared integration,
// the pending action written from it and the participant record it must agree with. The message
// tests compare whole strings ending in this trailer block. In the integration tests one intent
// feeds both the action and the participant, so the two agree until a row alters one of them. Data
// runs from a Git merge plan to a form, then to a pending action and back through the decoder.
const std::string trailers = "\n\nQOV-Merge-ID: m-1\nQOV-Operation-ID: op_1";

// An absent custom body selects the default sentence. A refused row must hold a custom body,
// because the test dereferences it to call the validator directly.
struct MessageCase {
    std::string name;
    std::optional<std::string> custom;
    std::string expected;  // the whole message, or the refusal text
    bool refused = false;
};

TEST(MergeCommitMessage, NormalisesOrRefusesTheCustomBody) {
    // In the a\r\r\nb row the first CR stands alone and gives one break, and the CR LF pair gives
    // the second. Trailing line breaks are dropped, but the space and tab after "body" stay. The
    // NUL rows pass an explicit length, since a string built from the literal alone would end at
    // the zero byte and the case would be lost.
    const std::vector<MessageCase> cases = {
        {"default_sentence", std::nullopt, "Merge 'origin/feature' into 'main'" + trailers},
        {"crlf_pairs_at_end_go", "fix\r\n\r\n", "fix" + trailers},
        {"lone_cr_is_a_line_break", "one\rtwo", "one\ntwo" + trailers},
        {"cr_cr_lf_gives_two_breaks", "a\r\r\nb", "a\n\nb" + trailers},
        {"blanks_around_one_line_kept", "  fix it  ", "  fix it  " + trailers},
        {"inner_blank_lines_and_trailing_spaces_kept", "title\n\n\nbody \t\n\n", "title\n\n\nbody \t" + trailers},
        {"spaces_and_line_feeds_only", " \n \r\n\t", "merge commit message must not be empty", true},
        {"empty", "", "merge commit message must not be empty", true},
        {"nul_byte_first_even_when_blank", std::string(" \0 ", 3), "merge commit message contains a NUL byte", true},
        {"nul_byte_in_text", std::string("a\0b", 3), "merge commit message contains a NUL byte", true},
    };
    for (const auto& c : cases) {
        // A failing ASSERT leaves the whole test and skips the remaining rows, so the trace is
        // what tells which row stopped it.
        SCOPED_TRACE(c.name);
        auto message = acceptance::final_member_commit_message(c.custom, "origin/feature", "main", "m-1", "op_1");
        if (c.refused) {
            ASSERT_FALSE(message.has_value());
            EXPECT_EQ(message.error().code, ErrorCode::MergeValidationFailed);
            EXPECT_EQ(message.error().message, c.expected);
            EXPECT_FALSE(message.error().member_id.has_value());
            // The validator called alone must give the same error as the message builder, so a
            // body checked early is refused in the same terms.
            auto checked = acceptance::validate_custom_commit_message(*c.custom);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), message.error());
        } else {
            // The streamed error() is evaluated only when the assertion fails, so it is not read
            // from a result that holds a value.
            ASSERT_TRUE(message.has_value()) << message.error().message;
            EXPECT_EQ(*message, c.expected);
            if (c.custom) {
                EXPECT_TRUE(acceptance::validate_custom_commit_message(*c.custom).has_value());
            }
        }
    }
}

TEST(MergeCommitMessage, EachParticipantGetsItsOwnTargetBranch) {
    EXPECT_EQ(*acceptance::final_member_commit_message(std::nullopt, "src", "develop", "m-1", "op_1"),
              "Merge 'src' into 'develop'" + trailers);
}

// The title is inserted without escaping, quotes included, and the text stops right after op_1.
TEST(MergeCommitMessage, CompositionMessageIsFourLinesWithoutFinalBreak) {
    EXPECT_EQ(acceptance::composition_message("it's \"odd\"", "m-1", "op_1"),
              "qov merge: it's \"odd\"\n\nQOV-Merge-ID: m-1\nQOV-Operation-ID: op_1");
}

// The values sit at awkward ranges: the author time and offset are negative, and 9,000,000,000
// seconds exceeds even an unsigned 32-bit integer (4,294,967,295), so a narrowed field or a lost
// sign shows up in the round trip.
git::GitPreparedCommit commit_plan() {
    return {"tree1", {"Ann", "ann@x", -5, -120}, {"Bob", "bob@x", 9'000'000'000LL, 330}};
}

IntegrationIntent intent() { return {"main", "b1", "s1", "msg" + trailers}; }

// Copies the four inputs the decoder compares and leaves expected_merge_head unassigned, so the
// head comparison matters only in rows that set it.
common::MergeParticipantRecord participant_of(const IntegrationIntent& i) {
    common::MergeParticipantRecord p;
    p.path = "app";
    p.target_branch = i.target_branch;
    p.before_commit = i.before_commit;
    p.source_commit = i.source_commit;
    p.commit_message = i.commit_message;
    return p;
}

// The class number and the plan must agree: 0 takes only up to date, 1 only fast forward, and 2
// takes a conflict or a commit. Class 7 with a conflict is accepted as a true merge, so numbers
// outside the known three are not refused for being unknown.
TEST(PreparedIntegration, FromMergeMatchesClassAndPlan) {
    const git::GitPreparedMerge up{git::GitPreparedMerge::UpToDate{}};
    const git::GitPreparedMerge ff{git::GitPreparedMerge::FastForward{}};
    const git::GitPreparedMerge conflict{git::GitPreparedMerge::Conflict{}};
    const git::GitPreparedMerge commit{commit_plan()};
    struct Case {
        std::string name;
        int integration_class;
        git::GitPreparedMerge plan;
        std::optional<PreparedIntegration::Form> form;  // absent: refused
    };
    const std::vector<Case> cases = {
        {"up_to_date", 0, up, PreparedIntegration::VerifyUpToDate{}},
        {"fast_forward", 1, ff, PreparedIntegration::FastForward{}},
        {"true_merge_conflict", 2, conflict, PreparedIntegration::TrueMergeConflict{}},
        {"true_merge_commit", 2, commit, PreparedIntegration::TrueMergeCommit{commit_plan()}},
        {"other_class_counts_as_true_merge", 7, conflict, PreparedIntegration::TrueMergeConflict{}},
        {"class_0_with_fast_forward", 0, ff, std::nullopt},
        {"class_1_with_up_to_date", 1, up, std::nullopt},
        {"class_1_with_commit", 1, commit, std::nullopt},
        {"class_2_with_fast_forward", 2, ff, std::nullopt},
        {"class_2_with_up_to_date", 2, up, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = PreparedIntegration::from_merge(intent(), c.integration_class, c.plan);
        if (!c.form) {
            ASSERT_FALSE(prepared.has_value());
            EXPECT_EQ(prepared.error(), "prepared merge kind does not match its exact result");
            continue;
        }
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        EXPECT_EQ(prepared->form, *c.form);
        EXPECT_EQ(prepared->intent, intent());
    }
}

// Kind alone does not identify a form: TrueMerge covers both a conflict and a commit, told apart
// by the expected result. Result alone is not enough either, since a true merge commit and a
// resolution both expect Commit.
TEST(PreparedIntegration, EveryFormSurvivesThePendingActionRoundTrip) {
    using Kind = common::PendingMergeActionKind;
    using Result = common::PendingMergeExpectedResult;
    struct Case {
        std::string name;
        PreparedIntegration prepared;
        Kind kind;
        Result result;
    };
    const std::vector<Case> cases = {
        {"verify", {intent(), PreparedIntegration::VerifyUpToDate{}}, Kind::VerifyUpToDate, Result::Unchanged},
        {"fast_forward", {intent(), PreparedIntegration::FastForward{}}, Kind::FastForward, Result::FastForward},
        {"conflict", {intent(), PreparedIntegration::TrueMergeConflict{}}, Kind::TrueMerge, Result::ExpectedConflict},
        {"merge_commit", {intent(), PreparedIntegration::TrueMergeCommit{commit_plan()}}, Kind::TrueMerge,
         Result::Commit},
        {"resolution", PreparedIntegration::resolution(intent(), commit_plan()), Kind::ResolveConflict,
         Result::Commit},
    };
    for (const auto& [name, prepared, kind, result] : cases) {
        SCOPED_TRACE(name);
        const common::PendingMergeAction action = prepared.to_pending();
        EXPECT_EQ(action.kind, kind);
        EXPECT_EQ(action.expected_result, result);
        EXPECT_EQ(IntegrationIntent::from_pending(action), intent());
        EXPECT_TRUE(action.unknown_fields.empty());
        const bool commits = result == Result::Commit;
        // The commit specification is present exactly when the result is Commit; the decoder
        // refuses the other pairings.
        ASSERT_EQ(action.commit_spec.has_value(), commits);
        if (commits) {
            EXPECT_TRUE(action.commit_spec->unknown_fields.empty());
            // These literals check the stored fields directly. Converting back with
            // prepared_commit alone would miss two conversions that swap or alter a field in the
            // same way.
            EXPECT_EQ(action.commit_spec->committer.time_seconds, 9'000'000'000LL);
            EXPECT_EQ(action.commit_spec->author.timezone_offset_minutes, -120);
            EXPECT_EQ(v1::prepared_commit(*action.commit_spec), commit_plan());
        }
        auto decoded = v1::decode_for_participant(action, participant_of(intent()));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, prepared);
    }
}

TEST(PreparedIntegration, DecodeRefusals) {
    using Kind = common::PendingMergeActionKind;
    using Result = common::PendingMergeExpectedResult;
    const std::string inputs = "pending action inputs do not match the frozen participant record";
    const std::string head = "pending action source does not match the participant's expected merge head";
    const std::string incomplete = "pending action lacks a complete result class and exact commit specification";
    const common::PendingCommitSpec spec = v1::pending_commit_spec(commit_plan());

    struct Case {
        std::string name;
        Kind kind;
        std::optional<Result> result;
        bool with_spec;
        std::string refusal;  // empty: decodes
        // Null means no change. The lambdas capture nothing, which is what lets them convert to
        // this plain function pointer.
        void (*change)(common::PendingMergeAction&, common::MergeParticipantRecord&) = nullptr;
    };
    // A missing result is accepted for FastForward and VerifyUpToDate, where the kind leaves one
    // outcome, but not for TrueMerge or ResolveConflict. The message comparison is exact: one
    // added line feed is enough for a refusal.
    const std::vector<Case> cases = {
        {"fast_forward_without_result_decodes", Kind::FastForward, std::nullopt, false, ""},
        {"verify_without_result_decodes", Kind::VerifyUpToDate, std::nullopt, false, ""},
        {"true_merge_without_result", Kind::TrueMerge, std::nullopt, false, incomplete},
        {"true_merge_commit_without_spec", Kind::TrueMerge, Result::Commit, false, incomplete},
        {"true_merge_conflict_with_spec", Kind::TrueMerge, Result::ExpectedConflict, true, incomplete},
        {"verify_with_spec", Kind::VerifyUpToDate, Result::Unchanged, true, incomplete},
        {"fast_forward_with_wrong_result", Kind::FastForward, Result::Unchanged, false, incomplete},
        {"resolution_without_result", Kind::ResolveConflict, std::nullopt, true, incomplete},
        {"resolution_expecting_conflict", Kind::ResolveConflict, Result::ExpectedConflict, false, incomplete},
        {"message_differs_by_trailing_line_feed", Kind::FastForward, Result::FastForward, false, inputs,
         [](common::PendingMergeAction& a, common::MergeParticipantRecord&) { a.commit_message += "\n"; }},
        {"branch_differs", Kind::FastForward, Result::FastForward, false, inputs,
         [](common::PendingMergeAction&, common::MergeParticipantRecord& p) { p.target_branch = "other"; }},
        {"expected_merge_head_differs", Kind::TrueMerge, Result::ExpectedConflict, false, head,
         [](common::PendingMergeAction&, common::MergeParticipantRecord& p) { p.expected_merge_head = "s2"; }},
        {"expected_merge_head_equal", Kind::TrueMerge, Result::ExpectedConflict, false, "",
         [](common::PendingMergeAction&, common::MergeParticipantRecord& p) { p.expected_merge_head = "s1"; }},
        // Inputs are checked before the form, so a broken form with other inputs reports the inputs.
        {"inputs_before_form", Kind::TrueMerge, std::nullopt, false, inputs,
         [](common::PendingMergeAction& a, common::MergeParticipantRecord&) { a.before_commit = "b2"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a fast forward gives matching inputs and no commit specification, so the
        // overwrites below decide the form, even where no real form would produce that
        // combination.
        common::PendingMergeAction action = PreparedIntegration{intent(), PreparedIntegration::FastForward{}}.to_pending();
        action.kind = c.kind;
        action.expected_result = c.result;
        if (c.with_spec) action.commit_spec = spec;
        common::MergeParticipantRecord participant = participant_of(intent());
        // Runs after the row's kind, result and specification are set, so a change has the last
        // word on both objects.
        if (c.change) c.change(action, participant);
        auto decoded = v1::decode_for_participant(action, participant);
        if (c.refusal.empty()) {
            EXPECT_TRUE(decoded.has_value()) << decoded.error();
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), c.refusal);
        }
    }
}

}  // namespace
