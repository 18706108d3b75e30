/*
 * Checks commit markers from their YAML text to the files that hold them. The first tests compare
 * rendering and reading with golden text, and a table of edits to that text pins the refusals of
 * the parser. Two further tables change a valid marker, or its merge section alone, and expect the
 * first broken rule to be reported. The file tests then write markers into a temporary workspace
 * and list them again. Reading comes before the rules, so a text with a key left out fails as a
 * parse error, while a blank value in a complete marker fails in validate().
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/marker.hpp"
#include "records_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_test::write_file;

TEST(MarkerText, RendersTheGoldenFileAndReadsItBackEqual) {
    const std::string expected = golden("marker_merge.yaml");
    const auto text = merge_marker().to_yaml();
    ASSERT_TRUE(text) << text.error().debug();
    EXPECT_EQ(*text, expected);
    // Compares the whole result with a marker, so a refusal fails here as well as a difference in
    // content.
    EXPECT_EQ(MarkerArtifact::from_yaml(expected), merge_marker());
}

TEST(MarkerText, APlainMarkerWritesItsEmptyCollectionsAndNoOptionalKey) {
    // Empty lists and the empty members map are written out, while origin_url_hash, merge and the
    // optional keys of root leave no trace when absent.
    const std::string text = "schema: qov.marker/v0\nqov_commit_id: " + std::string(commit_id_a) +
                             "\nworkspace_id: ws_demo\ncreated_at: unix-ms:1700000000000\ncreated_by:\n"
                             "  actor_id: unknown\nroot:\n  path: .\nselected_targets: []\ncommitted_targets: []\n"
                             "members: {}\n";
    EXPECT_EQ(plain_marker().to_yaml(), text);
    EXPECT_EQ(MarkerArtifact::from_yaml(text), plain_marker());
}

TEST(MarkerText, NullOptionalsAndUnknownKeysReadAsAbsent) {
    // Keys in any order; null optionals; unknown keys at the top and in root are dropped.
    const auto read = MarkerArtifact::from_yaml(
        "members: {}\nmerge: ~\norigin_url_hash: null\nnote: dropped\nroot: {path: ., before_commit: ~, extra: 1}\n"
        "committed_targets: []\nselected_targets: []\ncreated_by: {actor_id: unknown}\ncreated_at: "
        "unix-ms:1700000000000\nworkspace_id: ws_demo\nqov_commit_id: " +
        std::string(commit_id_a) + "\nschema: qov.marker/v0\n");
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, plain_marker());
    // Writing again restores the canonical key order, so the reversed input leaves nothing behind
    // in the text.
    EXPECT_EQ(read->to_yaml(), plain_marker().to_yaml());
}

struct MarkerParseCase {
    const char* name;
    std::function<void(std::string&)> change;  // applied to the golden text
    std::string detail;
};

void PrintTo(const MarkerParseCase& c, std::ostream* os) { *os << c.name; }

class MarkerParseRefusals : public testing::TestWithParam<MarkerParseCase> {};

// Changes the first occurrence only. It fails when the text is not found, since a golden file that
// had changed would otherwise be tested without the edit. The ASSERT leaves just this function,
// not the test that called it, and needs the void return type.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST_P(MarkerParseRefusals, Table) {
    // Each case works on its own copy of the golden text, so the lines in the expected messages
    // are those of that text after the edit.
    std::string text = golden("marker_merge.yaml");
    GetParam().change(text);
    const auto read = MarkerArtifact::from_yaml(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ModelError(ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + GetParam().detail));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerParseRefusals,
    testing::Values(
        MarkerParseCase{"root_path_required", [](auto& t) { replace_once(t, "  path: .\n", ""); },
                        "root: missing field `path` at line 9 column 3"},
        MarkerParseCase{"first_missing_top_level_key",
                        [](auto& t) {
                            // Both keys go, and the message names workspace_id although created_at
                            // is removed first: the order of the fields in the marker decides, not
                            // the order of the edits. The position is that of the whole top
                            // mapping.
                            replace_once(t, "created_at: unix-ms:1700000000000\n", "");
                            replace_once(t, "workspace_id: ws_demo\n", "");
                        },
                        "missing field `workspace_id` at line 1 column 1"},
        MarkerParseCase{"key_twice", [](auto& t) { t = "created_at: x\n" + t; },
                        "duplicate field `created_at` at line 6 column 1"},
        MarkerParseCase{"root_of_wrong_shape", [](auto& t) {
                            // Both searches take the first match, which is the top-level section.
                            // That matters for selected_targets, as the merge section further down
                            // has a key of the same name.
                            const auto from = t.find("root:"), to = t.find("selected_targets:");
                            t.replace(from, to - from, "root: .\n");
                        },
                        "root: invalid type: string \".\", expected struct MarkerRootArtifact at line 8 column 7"},
        MarkerParseCase{"unknown_target_kind", [](auto& t) { replace_once(t, "target_kind: root", "target_kind: top"); },
                        "merge.participants.@root.target_kind: unknown variant `top`, expected `member` or `root` at "
                        "line 32 column 20"},
        MarkerParseCase{"participant_key_missing",
                        [](auto& t) { replace_once(t, "      source_commit: '5555'\n", ""); },
                        "merge.participants.@root: missing field `source_commit` at line 32 column 7"},
        MarkerParseCase{"section_of_wrong_shape",
                        [](auto& t) { t = t.substr(0, t.find("merge:")) + "merge: [x]\n"; },
                        "merge: invalid type: sequence, expected struct MarkerMergeArtifact at line 23 column 8"},
        MarkerParseCase{"participant_twice",
                        [](auto& t) { replace_once(t, "  root_merge_commit", "    mem_app: {target_kind: member}\n  root_merge_commit"); },
                        "merge.participants: duplicate entry with key `mem_app` at line 43 column 5"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MarkerRuleCase {
    const char* name;
    std::function<void(MarkerArtifact&)> change;
    // An empty message means the marker must be accepted, so a row cannot expect a refusal with no
    // text.
    std::string message;  // InvalidRequest unless code says otherwise; empty when valid
    // Only rows that expect another code have to give one, such as the schema and the path of a
    // member row.
    ErrorCode code = ErrorCode::InvalidRequest;
};

void PrintTo(const MarkerRuleCase& c, std::ostream* os) { *os << c.name; }

class MarkerValidation : public testing::TestWithParam<MarkerRuleCase> {};

TEST_P(MarkerValidation, ReportsTheFirstBrokenRule) {
    // The starting point has a merge section, so a change to selected_targets can also break its
    // match with that section. Rows that are about other rules remove the section first.
    MarkerArtifact marker = merge_marker();
    GetParam().change(marker);
    const auto checked = marker.validate();
    if (GetParam().message.empty()) {
        EXPECT_TRUE(checked) << checked.error().debug();
        // An accepted marker must also survive being written and read back, which shows that the
        // reader takes whatever these rows allow.
        const auto again = MarkerArtifact::from_yaml(*marker.to_yaml());
        EXPECT_EQ(again, marker);
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ModelError(GetParam().code, GetParam().message));
    // Writing refuses with the same error, so an invalid marker does not become text.
    EXPECT_EQ(marker.to_yaml().error(), checked.error());
}

// Used once the prefix is right but the rest is not: nothing after it, 63 or 65 digits, or upper
// case digits. A wrong prefix, SHA256: included, has a message of its own.
const std::string hash_form = "origin_url_hash must be sha256:<64 lowercase hex chars>";
// One message for each way the id can be wrong, be it version, letter case or length.
const std::string uuid_form = "qov_commit_id must be a canonical UUIDv7";

// In the canonical form of 8-4-4-4-12 digits, index 14 is the version digit and index 19 the
// variant digit. A 6 in the first is refused, while an f in the second is accepted. Some rows
// break two rules to show the order: the schema comes before the commit id, workspace_id before
// the hash, and root.path before root.branch. The root path is compared as text, so ./ is refused
// although it means the same directory.
INSTANTIATE_TEST_SUITE_P(
    Header, MarkerValidation,
    testing::Values(
        MarkerRuleCase{"schema_first", [](auto& m) { m.schema = "qov.marker"; m.qov_commit_id = ""; },
                       "invalid schema qov.marker", ErrorCode::ManifestInvalid},
        MarkerRuleCase{"uuid_version_6", [](auto& m) { m.qov_commit_id[14] = '6'; }, uuid_form},
        MarkerRuleCase{"uuid_upper_case", [](auto& m) { m.qov_commit_id[0] = 'A'; m.qov_commit_id[1] = 'B'; },
                       uuid_form},
        MarkerRuleCase{"uuid_too_long", [](auto& m) { m.qov_commit_id += "0"; }, uuid_form},
        MarkerRuleCase{"uuid_any_variant_digit", [](auto& m) { m.qov_commit_id[19] = 'f'; }, ""},
        MarkerRuleCase{"workspace_id", [](auto& m) { m.workspace_id = "WS_demo"; m.origin_url_hash = "x"; },
                       "workspace_id must start with ws_ and contain only portable characters"},
        MarkerRuleCase{"hash_upper_case_digits", [](auto& m) { m.origin_url_hash = "sha256:" + std::string(64, 'A'); },
                       hash_form},
        MarkerRuleCase{"hash_upper_case_prefix", [](auto& m) { m.origin_url_hash = "SHA256:" + std::string(64, 'a'); },
                       "origin_url_hash must start with sha256:"},
        MarkerRuleCase{"hash_prefix_alone", [](auto& m) { m.origin_url_hash = "sha256:"; }, hash_form},
        MarkerRuleCase{"hash_63_digits", [](auto& m) { m.origin_url_hash = "sha256:" + std::string(63, '0'); },
                       hash_form},
        MarkerRuleCase{"hash_65_digits", [](auto& m) { m.origin_url_hash = "sha256:" + std::string(65, '0'); },
                       hash_form},
        MarkerRuleCase{"hash_absent", [](auto& m) { m.origin_url_hash.reset(); }, ""},
        MarkerRuleCase{"root_path_dot_slash", [](auto& m) { m.root.path = "./"; m.root.branch = " "; },
                       "marker root.path must be ."},
        MarkerRuleCase{"root_path_empty", [](auto& m) { m.root.path = ""; }, "marker root.path must be ."},
        MarkerRuleCase{"blank_before_commit", [](auto& m) { m.root.before_commit = "  "; },
                       "root.before_commit must not be empty"},
        MarkerRuleCase{"blank_branch", [](auto& m) { m.root.branch = "\n"; }, "root.branch must not be empty"},
        MarkerRuleCase{"root_without_optionals", [](auto& m) { m.root = MarkerRootArtifact{".", {}, {}}; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The two target lists also take names that are not member ids, such as @root, but the keys of
// members do not, so @root is refused there. When a merge section is present, its selected_targets
// must equal those of the marker in order as well as in content: the same two names swapped are
// refused.
INSTANTIATE_TEST_SUITE_P(
    TargetsAndMembers, MarkerValidation,
    testing::Values(
        MarkerRuleCase{"selected_target", [](auto& m) { m.selected_targets[1] = "app"; m.merge.reset(); },
                       "selected target must start with mem_ and contain only portable characters"},
        MarkerRuleCase{"committed_target", [](auto& m) { m.committed_targets.push_back("mem_"); },
                       "committed target must start with mem_ and contain only portable characters"},
        MarkerRuleCase{"targets_unrelated_and_repeated",
                       [](auto& m) {
                           // Without this the new selected_targets would be refused for not
                           // matching the merge section, and the row could not show that repeats
                           // and targets found in one list only are accepted.
                           m.merge.reset();
                           m.selected_targets = {"mem_x", "mem_x", "@default"};
                           m.committed_targets = {"mem_y"};
                       },
                       ""},
        MarkerRuleCase{"merge_targets_in_another_order",
                       [](auto& m) { m.selected_targets = {"mem_app", "@root"}; },
                       "marker selected_targets must match merge selected_targets"},
        MarkerRuleCase{"merge_section_rules_follow", [](auto& m) { m.merge->merge_id = " "; },
                       "merge.merge_id must not be empty"},
        MarkerRuleCase{"blank_created_at", [](auto& m) { m.created_at = ""; }, "created_at must not be empty"},
        MarkerRuleCase{"blank_actor", [](auto& m) { m.created_by.actor_id = " "; },
                       "created_by.actor_id must not be empty"},
        MarkerRuleCase{"member_key", [](auto& m) { m.members["@root"] = bare_row("x"); },
                       "member id must start with mem_ and contain only portable characters"},
        MarkerRuleCase{"row_path", [](auto& m) { m.members["mem_app"].path = "/abs"; }, "member path must be relative",
                       ErrorCode::PathEscape}),
    [](const auto& info) { return std::string(info.param.name); });

// Like MarkerRuleCase but without a code, because each refusal in this table is an InvalidRequest.
struct MergeRuleCase {
    const char* name;
    std::function<void(MarkerMergeArtifact&)> change;
    std::string message;  // empty when valid
};

void PrintTo(const MergeRuleCase& c, std::ostream* os) { *os << c.name; }

class MergeSectionValidation : public testing::TestWithParam<MergeRuleCase> {};

// Validates the section by itself, so the marker's rule that both selected_targets agree does not
// get in the way of cases that change the targets.
TEST_P(MergeSectionValidation, ReportsTheFirstBrokenRule) {
    // Must be an object and not a reference: the marker it comes from is a temporary that ends
    // with this statement.
    MarkerMergeArtifact merge = *merge_marker().merge;
    GetParam().change(merge);
    const auto checked = merge.validate();
    if (GetParam().message.empty()) {
        EXPECT_TRUE(checked) << checked.error().debug();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ModelError(ErrorCode::InvalidRequest, GetParam().message));
}

// Its kind fits a member and its texts are filled in, so when a case adds it under a wrong key,
// the key is what gets refused.
const MarkerMergeParticipantArtifact member_entry{MarkerMergeTargetKind::Member, "main", "b", "s", "r"};

// For each target in turn the participant is looked up before the repeat is noticed. With mem_x
// given twice and no such participant, the first mem_x already fails for lack of evidence. With
// @root given again its participant exists, so the repeat is reported. The match works both ways:
// a target needs a participant, and a participant must be a selected target of the right kind.
INSTANTIATE_TEST_SUITE_P(
    Rules, MergeSectionValidation,
    testing::Values(
        MergeRuleCase{"ids_in_order", [](auto& m) { m.operation_id = ""; m.source_ref = ""; },
                      "merge.operation_id must not be empty"},
        MergeRuleCase{"source_ref", [](auto& m) { m.source_ref = "\t"; }, "merge.source_ref must not be empty"},
        MergeRuleCase{"no_target", [](auto& m) { m.selected_targets.clear(); m.participants.clear(); },
                      "merge.selected_targets must contain at least one target"},
        MergeRuleCase{"root_only",
                      [](auto& m) {
                          // Targets and participants have to shrink together, since a participant
                          // left over would be refused as not selected. The root_merge_commit
                          // stays, as @root still takes part.
                          m.selected_targets = {"@root"};
                          m.participants.erase("mem_app");
                      },
                      ""},
        MergeRuleCase{"members_only",
                      [](auto& m) {
                          m.selected_targets = {"mem_app"};
                          m.participants.erase("@root");
                          // With @root gone this value has to go too; root_commit_without_root
                          // below keeps it and is refused.
                          m.root_merge_commit.reset();
                      },
                      ""},
        MergeRuleCase{"default_target", [](auto& m) { m.selected_targets[0] = "@default"; },
                      "merge selected target must start with mem_ and contain only portable characters"},
        MergeRuleCase{"target_twice_before_its_participant",
                      [](auto& m) { m.selected_targets = {"mem_x", "mem_x"}; },
                      "merge selected target 'mem_x' has no participant evidence"},
        MergeRuleCase{"repeated_target",
                      [](auto& m) { m.selected_targets.push_back("@root"); },
                      "duplicate merge selected target '@root'"},
        MergeRuleCase{"no_participant", [](auto& m) { m.participants.erase("mem_app"); },
                      "merge selected target 'mem_app' has no participant evidence"},
        MergeRuleCase{"member_of_kind_root",
                      [](auto& m) { m.participants["mem_app"].target_kind = MarkerMergeTargetKind::Root; },
                      "merge participant 'mem_app' has the wrong target kind"},
        MergeRuleCase{"root_of_kind_member",
                      [](auto& m) { m.participants["@root"].target_kind = MarkerMergeTargetKind::Member; },
                      "merge participant '@root' has the wrong target kind"},
        MergeRuleCase{"participant_not_selected", [](auto& m) { m.participants["mem_extra"] = member_entry; },
                      "merge participant 'mem_extra' is not a selected target"},
        MergeRuleCase{"participant_key_form", [](auto& m) { m.participants["@default"] = member_entry; },
                      "merge participant must start with mem_ and contain only portable characters"},
        MergeRuleCase{"participants_checked_in_key_order",
                      [](auto& m) {
                          // The participants are visited in the order of their keys, and '@' sorts
                          // before 'm'. So the empty before_commit of @root is reported although
                          // the blank branch of mem_app is set first.
                          m.participants["mem_app"].target_branch = " ";
                          m.participants["@root"].before_commit = "";
                      },
                      "merge participant before_commit must not be empty"},
        MergeRuleCase{"blank_source_commit", [](auto& m) { m.participants["mem_app"].source_commit = " "; },
                      "merge participant source_commit must not be empty"},
        MergeRuleCase{"empty_resulting_commit", [](auto& m) { m.participants["mem_app"].resulting_commit = ""; },
                      "merge participant resulting_commit must not be empty"},
        MergeRuleCase{"commit_texts_of_any_form", [](auto& m) { m.participants["mem_app"].before_commit = "HEAD~1"; },
                      ""},
        MergeRuleCase{"blank_root_merge_commit", [](auto& m) { m.root_merge_commit = " "; },
                      "merge.root_merge_commit must not be empty"},
        MergeRuleCase{"root_commit_missing", [](auto& m) { m.root_merge_commit.reset(); },
                      "merge.root_merge_commit is required when @root participated"},
        MergeRuleCase{"root_commit_differs", [](auto& m) { m.root_merge_commit = "7777"; },
                      "merge.root_merge_commit does not match the @root result"},
        MergeRuleCase{"root_commit_without_root",
                      [](auto& m) {
                          // The same change as in members_only, except that root_merge_commit
                          // stays. It is allowed only beside an @root participant, and must then
                          // equal that participant's resulting commit.
                          m.selected_targets = {"mem_app"};
                          m.participants.erase("@root");
                      },
                      "merge.root_merge_commit requires an explicit @root participant"}),
    [](const auto& info) { return std::string(info.param.name); });

// A workspace root whose markers directory is filled by hand.
class MarkerFiles : public testing::Test {
  protected:
    // Only names the place. The directory is not there until write_marker() or a test creates it.
    fs::path dir() const { return tmp_ / "qov.conf/markers"; }
    // GoogleTest builds a new fixture for each test, so each one starts with its own empty
    // workspace.
    qov_test::TempDir tmp_;
};

TEST_F(MarkerFiles, WritesUnderTheCommitIdAndListsInFileNameOrder) {
    EXPECT_EQ(marker_path(tmp_.path(), "x"), tmp_ / "qov.conf/markers/x.yaml");
    // A workspace without a markers directory lists as empty and is not an error.
    EXPECT_EQ(list_markers(tmp_.path()), std::vector<MarkerArtifact>{});

    // Written later, listed first: the order is that of the file names.
    ASSERT_TRUE(write_marker(tmp_.path(), plain_marker(commit_id_b)));
    // The file name comes from the marker's own commit id, here commit_id_a, so the caller passes
    // only the workspace root.
    ASSERT_TRUE(write_marker(tmp_.path(), merge_marker()));
    // The file holds exactly the text of to_yaml(), with nothing added.
    EXPECT_EQ(qov_test::read_file(marker_path(tmp_.path(), commit_id_a)), golden("marker_merge.yaml"));
    EXPECT_EQ(list_markers(tmp_.path()), (std::vector<MarkerArtifact>{merge_marker(), plain_marker(commit_id_b)}));

    // Replacing a marker of the same id.
    ASSERT_TRUE(write_marker(tmp_.path(), plain_marker(commit_id_a)));
    // Still two entries: the second write under the same id took the place of the merge marker,
    // whose content is gone.
    EXPECT_EQ(list_markers(tmp_.path()), (std::vector<MarkerArtifact>{plain_marker(commit_id_a), plain_marker(commit_id_b)}));
    // Writing a marker does not create the configuration-integrity file beside it.
    EXPECT_FALSE(fs::exists(tmp_ / "qov.conf/markers/conf-integrity.yml"));
}

// The rules are checked before anything is created, so even the qov.conf directory does not
// appear.
TEST_F(MarkerFiles, AnInvalidMarkerCreatesNothing) {
    MarkerArtifact marker = plain_marker("not-a-uuid");
    EXPECT_EQ(write_marker(tmp_.path(), marker).error(), ModelError(ErrorCode::InvalidRequest, uuid_form));
    EXPECT_FALSE(fs::exists(tmp_ / "qov.conf"));
}

TEST_F(MarkerFiles, ListingSkipsEverythingButYamlFilesUnopened) {
    fs::create_directories(dir());
    // Were any of these opened, the listing would fail: a directory cannot be read as a file.
    for (const char* name : {"conf-integrity.yml", "x.yml", "x.YAML", ".yaml", "m.yaml.1.0.tmp"}) {
        fs::create_directory(dir() / name);
    }
    EXPECT_EQ(list_markers(tmp_.path()), std::vector<MarkerArtifact>{});
    // A real marker is still found among the skipped names, so the empty list above does not come
    // from giving up on the directory.
    ASSERT_TRUE(write_marker(tmp_.path(), plain_marker()));
    EXPECT_EQ(list_markers(tmp_.path()), std::vector<MarkerArtifact>{plain_marker()});
}

// The good markers are not returned in part: one file that cannot be read as a marker turns the
// whole result into an error.
TEST_F(MarkerFiles, OneBadFileFailsTheWholeListing) {
    ASSERT_TRUE(write_marker(tmp_.path(), plain_marker(commit_id_a)));
    ASSERT_TRUE(write_marker(tmp_.path(), plain_marker(commit_id_b)));
    // The configuration-integrity marker saved under a record file name is not a commit marker.
    write_file(dir() / "copy.yaml", "schema: qov.conf-integrity/v1\nfiles: {}\n");
    const auto listed = list_markers(tmp_.path());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, ErrorCode::ManifestInvalid);
    // The schema is wrong as well, but parsing comes before the rules, so the first absent field
    // is reported. Only the start is compared, which leaves the position out of this test. The
    // unknown files key causes no error.
    EXPECT_TRUE(listed.error().message.starts_with("failed to parse artifact YAML: missing field `qov_commit_id`"))
        << listed.error().message;

    // The bad byte sits in a YAML comment and still counts, because the whole file has to be
    // UTF-8. It follows '#' and a space, hence index 2.
    write_file(dir() / "copy.yaml", "# \xff\n");
    // The code is IoError here, while read_manifest() reports the same kind of bytes as
    // ManifestInvalid.
    EXPECT_EQ(list_markers(tmp_.path()).error(),
              ModelError(ErrorCode::IoError,
                         "invalid utf-8 sequence of 1 bytes from index 2: " + (dir() / "copy.yaml").native()));
}

}  // namespace
