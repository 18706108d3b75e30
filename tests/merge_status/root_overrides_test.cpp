// The root's own corrections of status: an interrupted rollback of the publication evidence, an
// exact finalization, and the comparison of a baseline artifact.

#include <filesystem>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "model/sha256.hpp"
#include "status_support.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/merge/status/drift.hpp"

namespace merge_status_test {
namespace {

namespace fs = std::filesystem;
namespace fx = qov_test::merge_fixture;
namespace status = merge::status;
using merge::model::common::OperationDrift;
using OpKind = merge::model::common::OperationDriftKind;

// Gives every list the overrides may clear one entry and sets a live head, so a field that an
// override forgets shows up as a leftover. The two ready flags keep their defaults.
Observation drifting_root() {
    Observation observation;
    observation.conflict_paths = {"qov.conf/qov.lock.yml"};
    merge::model::common::ParticipantDrift row;
    row.kind = Kind::HeadRewound;
    row.message = "participant '@root' at '.': rewound";
    observation.drift = {row};
    observation.continue_blockers = {Kind::HeadRewound};
    observation.exact_blockers = {Kind::HeadRewound};
    observation.live_head = std::string(40, '9');
    return observation;
}

TEST(RootOverrides, AnInterruptedEvidenceRollbackLeavesTheRootAtItsResult) {
    const Record record = fx::valid_record("rolling_back");
    const auto view = merge::open_record::view_of(record);
    // Both keys hold the same observation, so comparing mem_app with a fresh drifting_root()
    // afterwards proves that only the '@root' entry was corrected.
    std::map<std::string, Observation> observations{{"@root", drifting_root()}, {"mem_app", drifting_root()}};
    // Two rows of different kinds: the correction drops the root candidate row and must leave the
    // lock row, which an interrupted evidence rollback does not explain.
    std::vector<OperationDrift> drift{{OpKind::RootCandidateStateChanged, "moved"}, {OpKind::BaselineLockChanged, "lock"}};

    // Observations and drift are corrected in place; the returned result only tells success from
    // failure.
    ASSERT_TRUE(status::normalize_interrupted_root_rollback(view, observations, drift));
    EXPECT_EQ(drift, (std::vector<OperationDrift>{{OpKind::BaselineLockChanged, "lock"}}));
    const auto& root = observations.at("@root");
    // The live head is taken from the record's resulting commit, so the forty nines that were
    // observed disappear from the answer.
    EXPECT_EQ(root.live_head, record.participants.at("@root").resulting_commit);
    EXPECT_TRUE(root.drift.empty());
    EXPECT_TRUE(root.conflict_paths.empty());
    EXPECT_TRUE(root.exact_ready);
    EXPECT_TRUE(root.exact_blockers.empty());
    // The continue verdict and every member stay as observed.
    EXPECT_EQ(root.continue_blockers, std::vector{Kind::HeadRewound});
    EXPECT_EQ(observations.at("mem_app"), drifting_root());

    // The record still names a root participant here, but nothing was observed for it. That
    // mismatch is an error, not a reason to skip the correction.
    std::map<std::string, Observation> without_root{{"mem_app", drifting_root()}};
    const auto unobserved = status::normalize_interrupted_root_rollback(view, without_root, drift);
    ASSERT_FALSE(unobserved);
    EXPECT_EQ(unobserved.error().message, "root evidence exists without a root status observation");

    // The opposite mismatch: observations still contains '@root' from above, so the refusal can
    // only come from the record, which has no root participant.
    const Record memberless = fx::valid_record("executing");
    const auto no_root = status::normalize_interrupted_root_rollback(merge::open_record::view_of(memberless),
                                                                     observations, drift);
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().code, qov_core::ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(no_root.error().message, "root evidence exists without a durable root participant");
}

TEST(RootOverrides, AnExactFinalizationClearsEverythingOfTheRoot) {
    // Starts from the same observation as the rollback case, but here the continue verdict is
    // corrected too: its blockers go and continue_ready becomes true.
    Observation root = drifting_root();
    status::apply_exact_root_finalization_override(root);
    EXPECT_TRUE(root.drift.empty());
    EXPECT_TRUE(root.conflict_paths.empty());
    EXPECT_TRUE(root.continue_ready);
    EXPECT_TRUE(root.exact_ready);
    EXPECT_TRUE(root.continue_blockers.empty());
    EXPECT_TRUE(root.exact_blockers.empty());
}

TEST(RootOverrides, ABaselineArtifactThatIsGoneGivesOneRowOfTheCallersKind) {
    qov_test::TempDir dir;
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    qov_test::write_file(dir.path() / "qov.conf" / "qov.yml", "manifest\n");
    // Hashes the same literal that was written to the file, trailing newline included, so the
    // first comparison matches and adds no row.
    const std::string digest = qov_core::model::hex_digest(qov_core::model::sha256(std::string_view("manifest\n")));
    std::vector<OperationDrift> rows;
    status::compare_digest(native, dir.path(), "qov.conf/qov.yml", digest, OpKind::BaselineManifestChanged, rows);
    EXPECT_TRUE(rows.empty());

    // A missing file is reported with the same row and message as one whose content changed, not
    // as an error.
    fs::remove(dir.path() / "qov.conf" / "qov.yml");
    status::compare_digest(native, dir.path(), "qov.conf/qov.yml", digest, OpKind::BaselineManifestChanged, rows);
    // The lock file was never created, so this is a second missing artifact. Its kind already has
    // a row, so nothing is added and the row naming qov.yml stays the only one.
    status::compare_digest(native, dir.path(), "qov.conf/qov.lock.yml", digest, OpKind::BaselineManifestChanged, rows);
    EXPECT_EQ(rows, (std::vector<OperationDrift>{
                        {OpKind::BaselineManifestChanged,
                         "workspace artifact 'qov.conf/qov.yml' changed from the recorded merge baseline"}}));
}

}  // namespace
}  // namespace merge_status_test
