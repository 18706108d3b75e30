// Merge abort driven by the engine loop over the reverse runtime on live workspaces: a start that
// left one member conflicted and another fast-forwarded is undone from the last selected target
// to the first and ends aborted, ready for its archive; a start that published its whole result on
// the root has its evidence commit, boundary, lock, marker and index rolled back first, so that the
// root is exactly where it stood before the merge.

#include "lane_support.hpp"

#include <gmock/gmock.h>

namespace merge_rollback_lane_test {
namespace {

constexpr std::uint8_t terminal = 2;
constexpr std::uint8_t archived = 3;

std::optional<Pending> rollback_of(const a::PhysicalActionKind& action) {
    const auto* rollback = std::get_if<a::PhysicalActionKind::Rollback>(&action.value);
    if (rollback == nullptr) return std::nullopt;
    return rollback->action;
}

class AbortRun : public LaneTest {};

TEST_F(AbortRun, AStartThatLeftAConflictIsUndoneFromTheLastTargetToTheFirst) {
    workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::Conflict}});
    write(ws().record());
    const auto started = run(Q::ResumeStart);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_EQ(on_disk().participants.at("mem_a").state, PState::FastForwarded);
    ASSERT_EQ(on_disk().participants.at("mem_b").state, PState::Conflicted);
    ASSERT_NE(head("mem_a"), ws().member("mem_a").before);

    RecordingRuntime recording(reverse());
    const auto aborted = run_with(Q::Abort, recording);
    ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
    EXPECT_EQ(aborted->outcome, (service::Outcome{terminal, static_cast<std::uint8_t>(OState::Aborted)}));

    const Record record = on_disk();
    EXPECT_EQ(record.state, OState::Aborted);
    EXPECT_FALSE(record.pending_rollback);
    EXPECT_EQ(record.participants.at("mem_b").state, PState::Aborted);
    EXPECT_EQ(record.participants.at("mem_a").state, PState::RolledBack);

    // The conflict of the last selected target is aborted before the first target is reset.
    std::vector<Pending> done;
    for (const auto& action : recording.actions) {
        const auto rollback = rollback_of(action);
        ASSERT_TRUE(rollback) << "only rollback actions run during an abort";
        done.push_back(*rollback);
    }
    EXPECT_EQ(done, (std::vector<Pending>{
                        Pending{Pending::Participant{"mem_b", RollbackKind::AbortConflict, PState::Aborted}},
                        Pending{Pending::Participant{"mem_a", RollbackKind::ResetIntegrated, PState::RolledBack}}}));

    for (const auto* id : {"mem_a", "mem_b"}) {
        SCOPED_TRACE(id);
        const auto& live = ws().member(id);
        EXPECT_EQ(head(id), live.before);
        EXPECT_EQ(qov_test::rev_parse(live.repo, "refs/heads/main"), live.before);
        EXPECT_EQ(qov_test::git_ok(live.repo, {"status", "--porcelain"}), "");
        EXPECT_FALSE(fs::exists(live.repo / ".git" / "MERGE_HEAD"));
    }

    // A second abort finds the merge over; the archive then moves the record out of the way.
    const auto again = abort();
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->outcome, (service::Outcome{terminal, static_cast<std::uint8_t>(OState::Aborted)}));
    auto archiver = reverse();
    const auto moved = run_with(Q::Archive, archiver);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->outcome, (service::Outcome{archived, static_cast<std::uint8_t>(OState::Aborted)}));
    EXPECT_FALSE(fs::exists(ws().open_path(qov_test::merge_fixture::merge_id)));
    EXPECT_TRUE(fs::exists(root() / ".qov" / "merge" / "done" / (qov_test::merge_fixture::merge_id + ".yaml")));
}

TEST_F(AbortRun, AFullRootPublicationIsRolledBackToTheRootAsItStoodBefore) {
    workspace({{"ff", SourceShape::FastForward}});
    write(ws().record({}, /*with_root=*/true));
    const Record planned = on_disk();
    const auto before = [&] {
        std::map<std::string, std::optional<std::string>> files;
        for (const auto& path : {manifest, lock, integrity_marker, exclude}) files[path] = file(path);
        return files;
    }();
    const std::string root_reflog_before = root_git({"reflog", "show", "main"});

    publish_fully();
    const Record published = on_disk();
    const auto& candidate = *published.publication->candidate;
    const std::string marker = *published.publication->candidate_marker_path;
    ASSERT_NE(root_git({"rev-parse", "HEAD"}), ws().root_head());
    ASSERT_TRUE(file(marker));
    ASSERT_NE(file(lock), before.at(lock)) << "the published lock differs from the baseline";
    // The member set did not change, so neither did the boundary file: its step has nothing to write.
    ASSERT_EQ(candidate.boundary_text, candidate.baseline_boundary_text);

    RecordingRuntime recording(reverse());
    const auto aborted = run_with(Q::Abort, recording);
    ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
    EXPECT_EQ(aborted->outcome, (service::Outcome{terminal, static_cast<std::uint8_t>(OState::Aborted)}));

    const Record record = on_disk();
    EXPECT_TRUE(record.publication->evidence_rolled_back);
    EXPECT_EQ(record.participants.at("mem_ff").state, PState::RolledBack);
    EXPECT_EQ(record.participants.at("@root").state, PState::Aborted);

    // Each evidence step with something to undo ran once, in order, before the participants.
    std::vector<Pending> done;
    for (const auto& action : recording.actions) done.push_back(*rollback_of(action));
    const auto evidence = [](EvidenceStep step) { return Pending{Pending::PublicationEvidence{step}}; };
    EXPECT_EQ(done, (std::vector<Pending>{
                        evidence(EvidenceStep::EvidenceCommit), evidence(EvidenceStep::Lock), evidence(EvidenceStep::Marker), evidence(EvidenceStep::Index),
                        Pending{Pending::Participant{"mem_ff", RollbackKind::ResetIntegrated, PState::RolledBack}}}));

    EXPECT_EQ(root_git({"rev-parse", "HEAD"}), ws().root_head());
    EXPECT_THAT(root_git({"reflog", "show", "-1", "--format=%gs", "main"}),
                ::testing::HasSubstr("qov checked composition evidence rollback"));
    EXPECT_FALSE(file(marker)) << "the candidate marker is removed";
    for (const auto& [path, bytes] : before) EXPECT_EQ(file(path), bytes) << path;
    EXPECT_EQ(file(manifest), planned.baseline.manifest_yaml);
    EXPECT_EQ(file(lock), planned.baseline.lock_yaml);
    EXPECT_EQ(root_git({"status", "--porcelain"}), "");
    EXPECT_EQ(head("mem_ff"), ws().member("mem_ff").before);
}

// A participant action an interrupted start left in flight is settled first: one that never ran is
// dropped as the rollback is entered, one that stopped in its expected conflict is recorded
// conflicted and then aborted. Either way the member ends where it stood.
TEST_F(AbortRun, AnActionLeftInFlightIsSettledBeforeTheRollback) {
    using Form = merge::model::v1::PreparedIntegration::Form;
    struct Case {
        std::string name;
        SourceShape shape;
        Form form;
        bool conflict_made;
    };
    const std::vector<Case> cases{
        {"a fast-forward that never ran", SourceShape::FastForward, merge::model::v1::PreparedIntegration::FastForward{},
         false},
        {"a merge stopped in its expected conflict", SourceShape::Conflict,
         merge::model::v1::PreparedIntegration::TrueMergeConflict{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        workspace({{"m", c.shape}});
        Record record = ws().record();
        auto& row = record.participants.at("mem_m");
        row.pending_action = pending(row, c.form);
        write(record);
        if (c.conflict_made) ws().start_conflict("mem_m");

        const auto aborted = abort();
        ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
        const Record done = on_disk();
        EXPECT_EQ(done.state, OState::Aborted);
        EXPECT_EQ(done.participants.at("mem_m").state, PState::Aborted);
        EXPECT_FALSE(done.participants.at("mem_m").pending_action);
        EXPECT_EQ(head("mem_m"), ws().member("mem_m").before);
        EXPECT_FALSE(fs::exists(repo("mem_m") / ".git" / "MERGE_HEAD"));
        EXPECT_EQ(qov_test::git_ok(repo("mem_m"), {"status", "--porcelain"}), "");
        EXPECT_EQ(git_->count("execute_prepared_merge_upstream_checked"), 0) << "nothing was integrated";
    }
}

}  // namespace
}  // namespace merge_rollback_lane_test
