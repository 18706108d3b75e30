// The merge section of the publication marker, and the conf-integrity rows of the expected index.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_paths.hpp"
#include "artifact/marker.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/integrity.hpp"
#include "workspace_ops/merge/marker_merge.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
using merge::marker::VerifiedMergeParticipant;
using merge::model::v1::acceptance::AcceptedMetadataSourceV1;
using merge::model::v1::acceptance::AcceptedRootBaseV1;
using merge::model::v1::acceptance::MemberAcceptanceV1;
using qov_core::ErrorCode;
using qov_core::artifact::MarkerMergeTargetKind;
namespace lifecycle = merge::model::lifecycle;

// The accepted fixture is tried in two shapes, members only and with the workspace root selected
// too. The section is first compared with the fixture's ids and commits, then placed in a full
// marker that is written as YAML and read back, so the last comparison covers the text form as
// well as the section itself.
TEST(MarkerMergeSection, BuiltFromTheAcceptedRecord) {
    for (bool with_root : {false, true}) {
        SCOPED_TRACE(with_root ? "with_root" : "members_only");
        const fx::MergeFixture f = fx::accepted_record(with_root);
        auto section = merge::marker::marker_merge_from_v1_acceptance(f.record);
        // The ASSERT form leaves the test at once, which matters because the lines below read
        // through the result and must not do so when it holds an error.
        ASSERT_TRUE(section.has_value()) << section.error().message;
        EXPECT_EQ(section->merge_id, fx::merge_id);
        EXPECT_EQ(section->operation_id, fx::operation_id);
        EXPECT_EQ(section->source_ref, fx::source_ref);
        // The record's order, "@root" last here, while the rows are keyed in id order.
        EXPECT_EQ(section->selected_targets, f.record.selected_targets);
        ASSERT_EQ(section->participants.size(), with_root ? 2u : 1u);
        // '@' (0x40) sorts before 'm' (0x6d), so with the root selected the first key is "@root"
        // although the record lists it last. With members only, "mem_app" is the sole key.
        EXPECT_EQ(section->participants.begin()->first, with_root ? "@root" : "mem_app");
        const auto& app = section->participants.at("mem_app");
        EXPECT_EQ(app.target_kind, MarkerMergeTargetKind::Member);
        EXPECT_EQ(app.before_commit, fx::app_before);
        EXPECT_EQ(app.source_commit, fx::app_source);
        EXPECT_EQ(app.resulting_commit, fx::app_result);
        if (with_root) {
            EXPECT_EQ(section->participants.at("@root").target_kind, MarkerMergeTargetKind::Root);
            // The root's resulting commit is repeated at section level, but only when the root is
            // itself a target. In the members-only shape the field has to be unset, which is not
            // the same as an empty string.
            EXPECT_EQ(section->root_merge_commit, fx::root_result);
        } else {
            EXPECT_FALSE(section->root_merge_commit.has_value());
        }
        // Runs the section's own rules before it goes into a marker, so a failure here can be told
        // apart from one caused by the marker fields filled in below.
        EXPECT_TRUE(section->validate().has_value());

        // A marker holding the section survives its writer and reader.
        qov_core::artifact::MarkerArtifact marker;
        marker.schema = std::string(qov_core::artifact::marker_schema);
        marker.qov_commit_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
        marker.workspace_id = fx::workspace_id;
        marker.created_at = f.record.created_at;
        marker.created_by.actor_id = "unknown";
        marker.root.path = ".";
        marker.root.branch = "main";
        // Both target lists are taken from the record, so the marker around the section names the
        // same targets, in the same order, as the section does.
        marker.selected_targets = f.record.selected_targets;
        marker.committed_targets = f.record.selected_targets;
        marker.merge = *section;
        auto text = marker.to_yaml();
        ASSERT_TRUE(text.has_value()) << text.error().message;
        auto reread = qov_core::artifact::MarkerArtifact::from_yaml(*text);
        ASSERT_TRUE(reread.has_value()) << reread.error().message;
        EXPECT_EQ(*reread, marker);
    }
}

// The shape the accepted fixture does not offer: the root as the sole target. It starts from a
// record that is not accepted yet, because the acceptance has to be derived from the reduced
// target list.
TEST(MarkerMergeSection, RootOnly) {
    fx::MergeFixture f = fx::merge_record(true);
    f.record.selected_targets = {"@root"};
    // The participant has to go together with its entry in the selected targets. A record that
    // keeps a participant nobody selected is refused, as the extra_participant case below shows.
    f.record.participants.erase("mem_app");
    // Must come after both edits above. An acceptance built earlier would still describe mem_app
    // as selected and would no longer agree with the record.
    f.record.accepted_workspace = *merge::acceptance::v1::build_v1_acceptance(f.record, f.committed_root);
    auto section = merge::marker::marker_merge_from_v1_acceptance(f.record);
    ASSERT_TRUE(section.has_value()) << section.error().message;
    ASSERT_EQ(section->participants.size(), 1u);
    EXPECT_EQ(section->participants.at("@root").target_kind, MarkerMergeTargetKind::Root);
    // Comparing the optional with a plain value also proves that it is set, since an empty
    // optional equals no value.
    EXPECT_EQ(section->root_merge_commit, fx::root_result);
}

// One refusal: the fixture shape to start from, the single edit that spoils it, and the exact code
// and message expected. The message is compared as a whole, so rewording an error means changing
// its row.
struct MarkerRefusalCase {
    std::string name;
    bool with_root;
    std::function<void(fx::MergeFixture&)> change;
    // When present, the construction runs on these proved rows instead of the proof's own.
    std::optional<std::vector<VerifiedMergeParticipant>> verified;
    ErrorCode code;
    std::string message;
};

// Returns a reference into the fixture, so a case can edit the audit row in place. It throws when
// mem_app has no row or its row is not the Selected alternative, so it suits only a freshly
// accepted fixture.
MemberAcceptanceV1::Selected& app_audit(fx::MergeFixture& f) {
    return std::get<MemberAcceptanceV1::Selected>(f.record.accepted_workspace->member_audit.at("mem_app").value);
}

// Prefixes of the errors that are tied to one target. The loop below also uses them to decide
// whether an error should carry a member id, so they must match the produced text character for
// character.
const std::string app_label = "member 'mem_app' at 'apps/web': ";
const std::string marker_root_label = "workspace root '@root' at '.': ";
// Agrees with the fixture's mem_app on branch and resulting commit, so a case that uses this row
// is refused for what the case changes and not for the row's own contents.
const VerifiedMergeParticipant app_row{"mem_app", "main", fx::app_result};

// In the order the section checks them.
TEST(MarkerMergeSection, RefusalsInCheckOrder) {
    const auto none = [](fx::MergeFixture&) {};
    // An empty brace in the verified column leaves the optional unset, so the section is built
    // from the proof's own rows. The verified_missing case needs the spelled-out empty vector
    // instead: that is a present list with no rows, and it leads to "verified participant
    // 'mem_app' is missing".
    const std::vector<MarkerRefusalCase> cases = {
        {"accepted_missing", false, [](auto& f) { f.record.accepted_workspace.reset(); }, {},
         ErrorCode::MergeRecordUnreadable, "accepted workspace is missing"},
        {"participant_missing", false, [](auto& f) { f.record.participants.clear(); }, {},
         ErrorCode::MergeRecordUnreadable, "participant 'mem_app' is missing"},
        {"root_source", true,
         [](auto& f) {
             // With the root selected, metadata taken from the operation baseline contradicts the
             // selection. The root's base and participant stay as accepted, so the source is the
             // only thing left to refuse.
             f.record.accepted_workspace->metadata_base.source.value = AcceptedMetadataSourceV1::OperationBaseline{};
         },
         {}, ErrorCode::MergeRecordUnreadable, "selected root acceptance metadata source is inconsistent"},
        {"root_base_detached", true,
         [](auto& f) { f.record.accepted_workspace->root.base.value = AcceptedRootBaseV1::BornDetached{fx::root_result}; },
         {}, ErrorCode::MergeRecordUnreadable, "selected root acceptance base is inconsistent"},
        {"root_base_unborn", true,
         [](auto& f) { f.record.accepted_workspace->root.base.value = AcceptedRootBaseV1::UnbornAttached{"main"}; }, {},
         ErrorCode::MergeRecordUnreadable, "selected root acceptance base is inconsistent"},
        {"root_branch_differs", true, [](auto& f) { f.record.participants.at("@root").target_branch = "dev"; }, {},
         ErrorCode::MergeDrift, marker_root_label + "accepted root differs from its durable result"},
        {"root_publication_branch_missing", true,
         [](auto& f) { f.record.accepted_workspace->root.publication_branch.reset(); }, {}, ErrorCode::MergeDrift,
         marker_root_label + "accepted root differs from its durable result"},
        {"acceptance_row_missing", false, [](auto& f) { f.record.accepted_workspace->member_audit.erase("mem_app"); },
         {}, ErrorCode::MergeRecordUnreadable, "acceptance row 'mem_app' is missing"},
        {"acceptance_row_absent", false,
         [](auto& f) { f.record.accepted_workspace->member_audit.at("mem_app").value = MemberAcceptanceV1::Absent{}; },
         {}, ErrorCode::MergeRecordUnreadable, "acceptance row 'mem_app' is not selected"},
        {"final_checkout_differs", false, [](auto& f) { app_audit(f).final_checkout.commit = fx::app_before; }, {},
         ErrorCode::MergeDrift, app_label + "accepted participant differs from its durable result"},
        {"before_commit_differs", false, [](auto& f) { f.record.participants.at("mem_app").before_commit = "x"; }, {},
         ErrorCode::MergeDrift, app_label + "accepted participant differs from its durable result"},
        {"selected_empty", false, [](auto& f) { f.record.selected_targets.clear(); }, {},
         ErrorCode::MergeRecordUnreadable, "selected targets are empty"},
        {"selected_duplicates", false, [](auto& f) { f.record.selected_targets.push_back("mem_app"); }, {},
         ErrorCode::MergeRecordUnreadable, "selected targets contain duplicates"},
        {"extra_participant", false,
         [](auto& f) { f.record.participants.emplace("mem_lib", f.record.participants.at("mem_app")); }, {},
         ErrorCode::MergeRecordUnreadable, "participant records do not exactly match selected targets"},
        {"verified_duplicated", false, none, std::vector{app_row, app_row}, ErrorCode::MergeRecoveryRequired,
         "verified participant 'mem_app' is duplicated"},
        {"verified_not_selected", false, none,
         std::vector{app_row, VerifiedMergeParticipant{"mem_lib", "main", fx::lib_commit}},
         ErrorCode::MergeRecoveryRequired, "verified participant 'mem_lib' was not selected"},
        {"verified_missing", false, none, std::vector<VerifiedMergeParticipant>{}, ErrorCode::MergeRecoveryRequired,
         app_label + "verified participant 'mem_app' is missing"},
        // Unresolved state comes before the state itself.
        {"unresolved_before_state", false,
         [](auto& f) {
             // Both faults are set on purpose. The Failed state alone would be a non-success state
             // with MergeRecoveryRequired; getting MergeDrift shows that the leftover merge head
             // is looked at first.
             f.record.participants.at("mem_app").expected_merge_head = fx::app_source;
             f.record.participants.at("mem_app").state = lifecycle::ParticipantState::Failed;
         },
         {}, ErrorCode::MergeDrift, app_label + "participant has unresolved merge state"},
        {"conflict_paths_left", false, [](auto& f) { f.record.participants.at("mem_app").conflict_paths = {"a"}; }, {},
         ErrorCode::MergeDrift, app_label + "participant has unresolved merge state"},
        {"conflicted_without_paths", false,
         [](auto& f) { f.record.participants.at("mem_app").state = lifecycle::ParticipantState::Conflicted; }, {},
         ErrorCode::MergeRecoveryRequired, app_label + "participant is in non-success state Conflicted"},
        {"rolled_back", false,
         [](auto& f) { f.record.participants.at("mem_app").state = lifecycle::ParticipantState::RolledBack; }, {},
         ErrorCode::MergeRecoveryRequired, app_label + "participant is in non-success state RolledBack"},
        {"no_resulting_commit", false, [](auto& f) { f.record.participants.at("mem_app").resulting_commit.reset(); },
         std::vector{app_row}, ErrorCode::MergeRecordUnreadable, app_label + "participant 'mem_app' has no resulting commit"},
        {"verified_branch_differs", false, none, std::vector{VerifiedMergeParticipant{"mem_app", "dev", fx::app_result}},
         ErrorCode::MergeDrift, app_label + "verified branch or resulting commit differs from the durable result"},
        {"member_of_root_kind", false,
         [](auto& f) { f.record.participants.at("mem_app").target_kind = lifecycle::MergeTargetKind::Root; }, {},
         ErrorCode::MergeRecordUnreadable, "participant 'mem_app' has an inconsistent target kind"},
        {"root_of_member_kind", true,
         [](auto& f) { f.record.participants.at("@root").target_kind = lifecycle::MergeTargetKind::Member; }, {},
         ErrorCode::MergeRecordUnreadable, "participant '@root' has an inconsistent target kind"},
        // What passes every check above still meets the marker's own rules.
        {"marker_rules", false, [](auto& f) { f.record.source_ref.clear(); }, {}, ErrorCode::InvalidRequest,
         "merge.source_ref must not be empty"},
    };
    // The fixture is rebuilt for each case, so no edit leaks into the next one. The trace name is
    // what identifies the failing row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::MergeFixture f = fx::accepted_record(c.with_root);
        c.change(f);
        // The two entry points differ in where the proved rows come from: the first is handed them
        // by the case, the second obtains them from the record's acceptance. That lets a case test
        // rows the acceptance itself would not yield, such as a duplicate.
        auto section = c.verified ? merge::marker::marker_merge_from_view(f.record, *c.verified)
                                  : merge::marker::marker_merge_from_v1_acceptance(f.record);
        ASSERT_FALSE(section.has_value());
        EXPECT_EQ(section.error().code, c.code);
        EXPECT_EQ(section.error().message, c.message);
        // The member id is expected exactly when the text opens with a target label. "participant
        // 'mem_app' is missing" names a member but has no label, so its error carries no id; the
        // final_checkout_differs message has the label and must carry one.
        const bool with_member = c.message.starts_with(app_label) || c.message.starts_with(marker_root_label);
        EXPECT_EQ(section.error().member_id.has_value(), with_member);
    }
}

// The integrity file is optional in a candidate, and these helpers add its rows to lists the
// caller has already begun. Three cases cover no block, a block without earlier bytes, and a block
// that replaces earlier bytes.
TEST(IntegrityRows, AppendTheMarkerRowsOnlyWithABlock) {
    using Block = merge::model::common::ConfIntegrityPublication;
    const std::string path(qov_core::artifact::conf_integrity_file);
    const std::vector<std::uint8_t> old_bytes = {'o', 'l', 'd'};
    struct Case {
        std::string name;
        std::optional<Block> block;
        std::vector<qov_core::git::GitCandidateFile> baseline_rows;
        std::vector<std::string> absent;
        std::vector<qov_core::git::GitCandidateFile> candidate_rows;
    };
    // The block's first field holds the bytes from before the merge. When it is unset, the
    // baseline has no row and the path is listed as absent; when it holds "old", the baseline gets
    // a row with those bytes and nothing is added to the absent list. The candidate row is "new"
    // in both cases.
    const std::vector<Case> cases = {
        {"no_block", std::nullopt, {}, {}, {}},
        {"no_baseline_marker", Block{std::nullopt, "new", {}}, {}, {path}, {{path, {'n', 'e', 'w'}}}},
        {"baseline_marker", Block{old_bytes, "new", {}}, {{path, old_bytes}}, {}, {{path, {'n', 'e', 'w'}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        merge::model::common::PublicationCandidate candidate;
        candidate.conf_integrity = c.block;
        // The caller's rows stay in front.
        const qov_core::git::GitCandidateFile lock{"qov.conf/qov.lock.yml", {'l'}};
        std::vector<qov_core::git::GitCandidateFile> files = {lock};
        std::vector<std::string> absent = {"other"};
        // Both lists already hold an entry. The vectors are compared in order, so a helper that
        // cleared them, or put its rows in front, would fail even in the no_block case or the ones
        // after it.
        merge::integrity::append_baseline(candidate, files, absent);
        std::vector<qov_core::git::GitCandidateFile> expected_files = {lock};
        expected_files.insert(expected_files.end(), c.baseline_rows.begin(), c.baseline_rows.end());
        std::vector<std::string> expected_absent = {"other"};
        expected_absent.insert(expected_absent.end(), c.absent.begin(), c.absent.end());
        EXPECT_EQ(files, expected_files);
        EXPECT_EQ(absent, expected_absent);

        // Starts again from the lock row alone, because the baseline and the candidate are two
        // separate file sets and a baseline row left here would look like a duplicate path.
        files = {lock};
        merge::integrity::append_candidate(candidate, files);
        expected_files = {lock};
        expected_files.insert(expected_files.end(), c.candidate_rows.begin(), c.candidate_rows.end());
        EXPECT_EQ(files, expected_files);
    }
}

}  // namespace
