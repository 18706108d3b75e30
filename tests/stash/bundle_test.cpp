/*
 * Checks the text form and the validation rules of stash bundles, mostly through tables of small
 * changes to one valid bundle. One table edits the golden text and expects from_yaml to refuse it
 * with an exact message; the others edit the object and expect validate to name the first broken
 * rule and to_yaml to refuse alike. The last test keeps one BundleRendering through a run of
 * changes and compares it at each step with a direct to_yaml, so what it saw earlier must not show
 * in the result.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "stash/bundle.hpp"

namespace {

using namespace qov_stash_test;
using qov_core::ErrorCode;
using qov_core::ModelError;

TEST(BundleText, RendersTheGoldenBytesEveryTimeAndReadsThemBackEqual) {
    const std::string expected = golden("bundle_saved.yaml");
    const auto first = saved_bundle().to_yaml();
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(saved_bundle().to_yaml(), first);
    const auto read = StashBundle::from_yaml(expected);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, saved_bundle());
    // Rendering what was just read must give the same bytes again, so a read followed by a write
    // leaves a file unchanged.
    EXPECT_EQ(read->to_yaml(), first);
    // The member without branch and head wrote both as null, and read them back absent.
    EXPECT_EQ(read->members[1].branch_before, std::nullopt);
    EXPECT_EQ(read->members[1].head_before, std::nullopt);
}

TEST(BundleText, WarningsAndDriftAreWrittenOnlyWhenTheyHoldRows) {
    // Both lists come at the end of the text, so the expected output is the golden text with rows
    // appended. An empty list leaves no key behind, which is why base can be used as it stands.
    const std::string base = golden("bundle_saved.yaml");
    StashBundle warned = saved_bundle();
    // The second warning has no member, and its member_id line is left out, not written as null.
    // In a drift row the parser requires member_id.
    warned.warnings = {StashWarning{"missing_native_stash", "native stash is gone", "@root"},
                       StashWarning{"note", "no member", std::nullopt}};
    EXPECT_EQ(warned.to_yaml(), base +
                                    "warnings:\n- code: missing_native_stash\n  message: native stash is gone\n"
                                    "  member_id: '@root'\n- code: note\n  message: no member\n");
    StashBundle drifted = saved_bundle();
    drifted.drift = {StashDrift{"head_moved", "HEAD moved", "mem_app"}};
    EXPECT_EQ(drifted.to_yaml(), base + "drift:\n- code: head_moved\n  message: HEAD moved\n  member_id: mem_app\n");
    for (const StashBundle& bundle : {warned, drifted}) EXPECT_EQ(StashBundle::from_yaml(*bundle.to_yaml()), bundle);
}

TEST(BundleText, EmptyAndNullListsReadAsEmpty) {
    StashBundle empty = saved_bundle();
    empty.selected_members.clear();
    empty.members.clear();
    const std::string head =
        "schema: qov.stash-bundle/v0\nworkspace_id: ws_demo\nstash_id: stash_1\ncreated_at: unix-ms:1700000000000\n"
        "message_suffix: wip\ninclude_untracked: true\ninclude_ignored: false\n";
    EXPECT_EQ(empty.to_yaml(), head + "selected_members: []\nmembers: []\n");
    // A key without a value, ~ and null are all YAML null and must read like []. The last text
    // does the same for warnings and drift, whose keys the writer leaves out when they are empty.
    for (const std::string lists : {"selected_members: []\nmembers: []\n", "selected_members:\nmembers: ~\n",
                                    "selected_members: null\nmembers:\nwarnings: ~\ndrift:\n"}) {
        EXPECT_EQ(StashBundle::from_yaml(head + lists), empty) << lists;
    }
}

// detail is the message without the opening words that the test puts in front of it. change edits
// the text in place and relies on the layout of the golden file.
struct BundleParseCase {
    const char* name;
    std::function<void(std::string&)> change;  // applied to the golden text
    std::string detail;
};

// GoogleTest finds this overload by the argument's type and prints the case name in its reports
// instead of the bytes of the struct.
void PrintTo(const BundleParseCase& c, std::ostream* os) { *os << c.name; }

// Replaces the first match, so a pattern found in both members changes the root. ASSERT_NE returns
// from this helper alone: if the pattern is missing, the text stays as it was, the calling test
// goes on, and the refusal it expects does not come.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

class BundleParseRefusals : public testing::TestWithParam<BundleParseCase> {};

TEST_P(BundleParseRefusals, Table) {
    std::string text = golden("bundle_saved.yaml");
    GetParam().change(text);
    const auto read = StashBundle::from_yaml(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              ModelError(ErrorCode::ManifestInvalid, "failed to parse stash bundle YAML: " + GetParam().detail));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleParseRefusals,
    testing::Values(
        BundleParseCase{"unknown_top_level_key", [](auto& t) { t += "note: x\n"; },
                        "unknown field `note`, expected one of `schema`, `workspace_id`, `stash_id`, `created_at`, "
                        "`message_suffix`, `include_untracked`, `include_ignored`, `selected_members`, `members`, "
                        "`warnings`, `drift` at line 40 column 1"},
        BundleParseCase{"unknown_row_key", [](auto& t) { replace_once(t, "  path: apps/web\n", "  path: apps/web\n  x: 1\n"); },
                        "members[1]: unknown field `x`, expected one of `member_id`, `path`, `participation`, "
                        "`push_lifecycle`, `restore_state`, `branch_before`, `head_before`, `full_stash_message`, "
                        "`dirty_summary`, `native_stash_object_id`, `native_stash_display_ref`, `error` at line 29 "
                        "column 3"},
        BundleParseCase{"unknown_summary_key", [](auto& t) { replace_once(t, "    ignored: false\n", "    other: false\n"); },
                        "members[0].dirty_summary: unknown field `other`, expected one of `staged`, `unstaged`, "
                        "`untracked`, `ignored` at line 24 column 5"},
        BundleParseCase{"unknown_warning_key", [](auto& t) { t += "warnings:\n- {code: a, message: b, level: 1}\n"; },
                        "warnings[0]: unknown field `level`, expected one of `code`, `message`, `member_id` at line "
                        "41 column 25"},
        BundleParseCase{"unknown_error_key",
                        [](auto& t) { replace_once(t, "  native_stash_object_id", "  error: {code: a, message: b, at: 1}\n  native_stash_object_id"); },
                        "members[0].error: unknown field `at`, expected `code` or `message` at line 25 column 32"},
        BundleParseCase{"key_twice", [](auto& t) { replace_once(t, "  path: .\n", "  path: .\n  path: x\n"); },
                        "members[0]: duplicate field `path` at line 14 column 3"},
        BundleParseCase{"missing_dirty_summary",
                        [](auto& t) { t = t.substr(0, t.rfind("  dirty_summary:")); },
                        "members[1]: missing field `dirty_summary` at line 27 column 3"},
        BundleParseCase{"missing_summary_flag", [](auto& t) { replace_once(t, "    staged: true\n", ""); },
                        "members[0].dirty_summary: missing field `staged` at line 21 column 5"},
        BundleParseCase{"drift_member_required", [](auto& t) { t += "drift:\n- {code: a, message: b}\n"; },
                        "drift[0]: missing field `member_id` at line 41 column 3"},
        BundleParseCase{"unknown_enum_word",
                        [](auto& t) { replace_once(t, "restore_state: noop", "restore_state: done"); },
                        "members[1].restore_state: unknown variant `done`, expected one of `pending`, `applied`, "
                        "`popped`, `dropped`, `noop`, `missing` at line 31 column 18"},
        BundleParseCase{"quoted_boolean", [](auto& t) { replace_once(t, "include_ignored: false", "include_ignored: 'false'"); },
                        "include_ignored: invalid type: string \"false\", expected a boolean at line 7 column 18"},
        BundleParseCase{"two_documents", [](auto& t) { t += "---\n" + t; },
                        "deserializing from YAML containing more than one document is not supported"},
        BundleParseCase{"empty_text", [](auto& t) { t.clear(); }, "EOF while parsing a value"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty message marks a change that the rules accept, so refusals and accepted limits stand
// side by side in one table.
struct BundleRuleCase {
    const char* name;
    std::function<void(StashBundle&)> change;
    std::string message;  // InvalidRequest unless code says otherwise; empty when valid
    ErrorCode code = ErrorCode::InvalidRequest;
};

void PrintTo(const BundleRuleCase& c, std::ostream* os) { *os << c.name; }

class BundleValidation : public testing::TestWithParam<BundleRuleCase> {};

// Where a change breaks several rules, the error must come from the rule checked first, so these
// cases fix the order of the checks as well as their messages.
TEST_P(BundleValidation, ReportsTheFirstBrokenRule) {
    StashBundle bundle = saved_bundle();
    GetParam().change(bundle);
    const auto checked = bundle.validate();
    if (GetParam().message.empty()) {
        EXPECT_TRUE(checked) << checked.error().debug();
        // A value that validation lets through must also survive being written and read back.
        EXPECT_EQ(StashBundle::from_yaml(*bundle.to_yaml()), bundle);
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ModelError(GetParam().code, GetParam().message));
    // An invalid bundle is never rendered.
    EXPECT_EQ(bundle.to_yaml().error(), checked.error());
}

// at() throws on a missing row, so a table entry with a wrong index fails its test instead of
// writing outside the vector.
StashBundleMember& row(StashBundle& b, std::size_t i) { return b.members.at(i); }

const std::string object_id_form = " must be a 40 or 64 character Git object id";

// Some entries break two rules to fix their order: workspace_id is reported before the empty
// stash_id, and created_at before the empty message_suffix. A schema with another version number
// is SchemaUnsupported, while one without a number after /v is ManifestInvalid. White space alone
// counts as empty. Among the selected ids @root is accepted without the mem_ prefix, @default is
// not. Selecting nothing is valid as long as there are no rows either.
INSTANTIATE_TEST_SUITE_P(
    Header, BundleValidation,
    testing::Values(
        BundleRuleCase{"other_version", [](auto& b) { b.schema = "qov.stash-bundle/v1"; },
                       "unsupported schema qov.stash-bundle/v1; expected qov.stash-bundle/v0", ErrorCode::SchemaUnsupported},
        BundleRuleCase{"no_version", [](auto& b) { b.schema = "qov.stash-bundle"; }, "invalid schema qov.stash-bundle",
                       ErrorCode::ManifestInvalid},
        BundleRuleCase{"no_number", [](auto& b) { b.schema = "qov.stash-bundle/v"; }, "invalid schema qov.stash-bundle/v",
                       ErrorCode::ManifestInvalid},
        BundleRuleCase{"workspace_id", [](auto& b) { b.workspace_id = "demo"; b.stash_id = ""; },
                       "workspace_id must start with ws_ and contain only portable characters"},
        BundleRuleCase{"stash_id_prefix_only", [](auto& b) { b.stash_id = "stash_"; },
                       "stash_id must start with stash_ and contain only portable characters"},
        BundleRuleCase{"stash_id_blank", [](auto& b) { b.stash_id = "stash_a b"; },
                       "stash_id must start with stash_ and contain only portable characters"},
        BundleRuleCase{"stash_id_non_ascii", [](auto& b) { b.stash_id = "stash_\xc3\xa9"; },
                       "stash_id must start with stash_ and contain only portable characters"},
        BundleRuleCase{"created_at", [](auto& b) { b.created_at = " "; b.message_suffix = ""; },
                       "created_at must not be empty"},
        BundleRuleCase{"message_suffix", [](auto& b) { b.message_suffix = "\n"; }, "message_suffix must not be empty"},
        BundleRuleCase{"selected_form", [](auto& b) { b.selected_members[1] = "@default"; },
                       "selected_members must start with mem_ and contain only portable characters"},
        BundleRuleCase{"selected_twice", [](auto& b) { b.selected_members.push_back("@root"); },
                       "duplicate selected stash member '@root'"},
        BundleRuleCase{"nothing_selected", [](auto& b) { b.selected_members.clear(); b.members.clear(); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The root's path must be exactly '.', so even './' is refused, while another member at '.' fails
// the general path rule with PathEscape. Object ids are tried around the limits: 39, 41 and 65
// characters fail, 40 and 64 pass, and upper-case digits are accepted. In an error detail the code
// is checked before the message, as the entry with both blank shows. Ids and rows must match in
// both directions.
INSTANTIATE_TEST_SUITE_P(
    Rows, BundleValidation,
    testing::Values(
        BundleRuleCase{"member_id", [](auto& b) { row(b, 1).member_id = "app"; },
                       "member_id must start with mem_ and contain only portable characters"},
        BundleRuleCase{"root_path_empty", [](auto& b) { row(b, 0).path = ""; }, "root stash member path must be '.'"},
        BundleRuleCase{"root_path_dot_slash", [](auto& b) { row(b, 0).path = "./"; }, "root stash member path must be '.'"},
        BundleRuleCase{"member_at_dot_takes_the_member_path_rule", [](auto& b) { row(b, 1).path = "."; },
                       "member path must not contain '.' components", ErrorCode::PathEscape},
        BundleRuleCase{"member_path_escaping", [](auto& b) { row(b, 1).path = "../x"; },
                       "member path escapes the workspace", ErrorCode::PathEscape},
        BundleRuleCase{"skipped_whatever_else", [](auto& b) {
                           // The head_before set next breaks the object id form as well, so the
                           // expected message shows that participation is checked first.
                           row(b, 1).participation = StashParticipation::Skipped;
                           row(b, 1).head_before = "x";
                       },
                       "persisted stash members must not be skipped"},
        BundleRuleCase{"saved_and_missing", [](auto& b) { row(b, 0).restore_state = StashRestoreState::Missing; }, ""},
        BundleRuleCase{"failed_and_pending",
                       [](auto& b) {
                           // Failed together with Pending is accepted, as is Saved with Missing in
                           // the entry above: validation does not refuse these pairs.
                           row(b, 1).push_lifecycle = StashPushLifecycle::Failed;
                           row(b, 1).restore_state = StashRestoreState::Pending;
                           row(b, 1).error = StashErrorDetail{"GitCommandFailed", "stash failed"};
                       },
                       ""},
        BundleRuleCase{"blank_branch_before", [](auto& b) { row(b, 0).branch_before = " "; },
                       "branch_before must not be empty"},
        BundleRuleCase{"head_before_upper_case_and_64", [](auto& b) { row(b, 0).head_before = std::string(64, 'F'); }, ""},
        BundleRuleCase{"head_before_39", [](auto& b) { row(b, 0).head_before = head_id.substr(1); },
                       "head_before" + object_id_form},
        BundleRuleCase{"head_before_41", [](auto& b) { row(b, 0).head_before = head_id + "0"; },
                       "head_before" + object_id_form},
        BundleRuleCase{"head_before_not_hex", [](auto& b) { row(b, 0).head_before = "g" + head_id.substr(1); },
                       "head_before" + object_id_form},
        BundleRuleCase{"full_message", [](auto& b) { row(b, 1).full_stash_message = ""; },
                       "full_stash_message must not be empty"},
        BundleRuleCase{"native_id_65", [](auto& b) { row(b, 0).native_stash_object_id = std::string(65, 'a'); },
                       "native_stash_object_id" + object_id_form},
        BundleRuleCase{"native_id_upper_case", [](auto& b) { row(b, 0).native_stash_object_id = std::string(40, 'A'); },
                       ""},
        BundleRuleCase{"display_ref", [](auto& b) { row(b, 0).native_stash_display_ref = "\t"; },
                       "native_stash_display_ref must not be empty"},
        BundleRuleCase{"error_code", [](auto& b) { row(b, 1).error = StashErrorDetail{" ", ""}; },
                       "error.code must not be empty"},
        BundleRuleCase{"error_message", [](auto& b) { row(b, 1).error = StashErrorDetail{"IoError", ""}; },
                       "error.message must not be empty"},
        BundleRuleCase{"row_twice", [](auto& b) { b.members.push_back(b.members[1]); },
                       "duplicate stash member record 'mem_app'"},
        // Rows are checked before the selected list, so the unselected row is reported even though a
        // selected member lacks its row.
        BundleRuleCase{"row_not_selected_before_selected_without_row",
                       [](auto& b) { b.selected_members[1] = "mem_other"; },
                       "stash member 'mem_app' was not part of selected_members"},
        BundleRuleCase{"selected_without_row", [](auto& b) { b.selected_members.push_back("mem_other"); },
                       "selected stash member 'mem_other' has no member record"}),
    [](const auto& info) { return std::string(info.param.name); });

// In a warning the code is checked before the member: the first entry has an empty code and the
// malformed member 'x', and the code is reported. A drift row must have a member, so an empty id
// is refused like a malformed one. The bare word root does not stand for @root.
INSTANTIATE_TEST_SUITE_P(
    WarningsAndDrift, BundleValidation,
    testing::Values(
        BundleRuleCase{"warning_code", [](auto& b) { b.warnings = {StashWarning{"", "m", "x"}}; },
                       "warning.code must not be empty"},
        BundleRuleCase{"warning_message", [](auto& b) { b.warnings = {StashWarning{"c", " ", std::nullopt}}; },
                       "warning.message must not be empty"},
        BundleRuleCase{"warning_member", [](auto& b) { b.warnings = {StashWarning{"c", "m", "root"}}; },
                       "warning.member_id must start with mem_ and contain only portable characters"},
        BundleRuleCase{"drift_code", [](auto& b) { b.drift = {StashDrift{"", "m", "@root"}}; },
                       "drift.code must not be empty"},
        BundleRuleCase{"drift_message", [](auto& b) { b.drift = {StashDrift{"c", "", "@root"}}; },
                       "drift.message must not be empty"},
        BundleRuleCase{"drift_member", [](auto& b) { b.drift = {StashDrift{"c", "m", ""}}; },
                       "drift.member_id must start with mem_ and contain only portable characters"},
        BundleRuleCase{"warnings_before_drift",
                       [](auto& b) {
                           // The first warning is valid and the second is not, so the check has to
                           // go through the warnings to the end before it turns to drift, whose
                           // empty code would otherwise be reported.
                           b.drift = {StashDrift{"", "m", "@root"}};
                           b.warnings = {StashWarning{"c", "m", "@root"}, StashWarning{"c", "", std::nullopt}};
                       },
                       "warning.message must not be empty"},
        BundleRuleCase{"warning_and_drift_of_unselected_members",
                       [](auto& b) {
                           // Neither id is selected or has a row. In warnings and drift the form
                           // of the id is checked, not whether the bundle holds such a member.
                           b.warnings = {StashWarning{"c", "m", "mem_zz"}};
                           b.drift = {StashDrift{"c", "m", "mem_yy"}};
                       },
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// One rendering follows a bundle through a run of changes, each made on the version before, as a
// push or restore rewrites its bundle; every version must give exactly what to_yaml gives, text
// or refusal, and a refused version must not spoil the ones after it.
TEST(BundleRenderingOfVersions, GivesToYamlsBytesAndRefusalsAtEveryStep) {
    using Step = std::pair<const char*, std::function<void(StashBundle&)>>;
    // Taken from a separate bundle before the run, because a late step puts this row back after
    // the rows were cleared. That step's lambda holds it by reference, so it must outlive steps.
    const StashBundleMember app = saved_bundle().members[1];
    // The order matters, as each step works on what the earlier ones left. A step that breaks a
    // rule is followed by one that mends it, so the renderer has to recover from the refusal. The
    // new suffix puts a line that looks like the members key into the header. Renaming a member
    // takes two steps, and the version between them is refused: mem_web has a row but is not
    // selected.
    const std::vector<Step> steps = {
        {"first version", [](StashBundle&) {}},
        {"unchanged", [](StashBundle&) {}},
        {"one row moves on", [](StashBundle& b) {
             // Changes a value and also removes an optional field, while the second row stays as
             // it was.
             b.members[0].restore_state = StashRestoreState::Popped;
             b.members[0].native_stash_display_ref.reset();
         }},
        {"an error over lines with quotes and non-ASCII text", [](StashBundle& b) {
             b.members[1].error = StashErrorDetail{"StashConflict", "conflict in 'straße.txt':\n  both changed"};
         }},
        {"a changed row breaks a rule", [](StashBundle& b) { b.members[1].head_before = "not-an-id"; }},
        {"mended again", [](StashBundle& b) { b.members[1].head_before = head_id; }},
        {"two changed rows break rules: the first in order is named", [](StashBundle& b) {
             // Row 1 is broken first here, but rows are checked in list order, so the refusal
             // concerns row 0, where 'xyz' is no object id.
             b.members[1].full_stash_message.clear();
             b.members[0].native_stash_object_id = "xyz";
         }},
        {"mended again", [](StashBundle& b) {
             // Both rows have to be mended: with either still broken this version would be refused
             // too, and the count at the end would be 5.
             b.members[1].full_stash_message = "qov:stash_1: wip";
             b.members[0].native_stash_object_id = stash_object;
         }},
        {"a row the writer cannot write", [](StashBundle& b) { b.members[1].branch_before = std::string("\xff"); }},
        {"mended again", [](StashBundle& b) { b.members[1].branch_before = "topic"; }},
        {"the header changes over lines", [](StashBundle& b) { b.message_suffix = "first line\nmembers: []\n"; }},
        {"warnings and drift", [](StashBundle& b) {
             b.warnings = {StashWarning{"orphan_native_stash", "no bundle", "mem_app"}};
             b.drift = {StashDrift{"missing_native_stash", "gone", "@root"}};
         }},
        {"a row's id changes and breaks a rule across rows", [](StashBundle& b) { b.members[1].member_id = "mem_web"; }},
        {"the ids follow", [](StashBundle& b) { b.selected_members[1] = "mem_web"; }},
        {"no members", [](StashBundle& b) {
             // Both lists must be cleared in one step, since selected ids without rows would be
             // refused.
             b.members.clear();
             b.selected_members.clear();
         }},
        {"members again", [&](StashBundle& b) {
             b.selected_members = {"mem_app"};
             b.members = {app};
         }},
    };
    StashBundle bundle = saved_bundle();
    // Must live across the whole loop: one made anew at each step would have seen no earlier
    // version, and the test would compare first renderings alone.
    BundleRendering rendering;
    std::size_t refused = 0;
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change(bundle);
        const auto expected = bundle.to_yaml();
        const auto rendered = rendering.to_yaml(bundle);
        // This has to be fatal: the lines below use the text or the error of rendered according to
        // what expected holds, which works just when the two agree.
        ASSERT_EQ(rendered.has_value(), expected.has_value())
            << (rendered ? *rendered : rendered.error().debug()) << "\nagainst\n"
            << (expected ? *expected : expected.error().debug());
        if (expected) {
            EXPECT_EQ(*rendered, *expected);
        } else {
            EXPECT_EQ(rendered.error(), expected.error());
            ++refused;
        }
    }
    // The run holds refusals of each kind, and texts: the comparison above covered both.
    EXPECT_EQ(refused, 4u);
}

}  // namespace
