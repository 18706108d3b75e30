// The root publication killed, or failed, at each of its steps: every file call and every Git
// effect from the authorised evidence commit to the completed record. Whatever the root holds
// after the stop is a state the live publication state explains, the same command run again
// finishes the publication with the bytes of an undisturbed run and a single evidence commit, and
// once more it writes nothing.

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "publication_support.hpp"
#include "support/crash_driver.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"

namespace merge_publication_test {
namespace {

namespace live = merge::v1_lifecycle::observe::finalization::publication::live;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;

class PublicationCrash : public PublicationTest, public ::testing::WithParamInterface<CallFault> {
protected:
    void SetUp() override {
        // The merge stops right before its evidence commit: the candidate, with its marker id, is
        // frozen in the record, and every run below starts from this root.
        workspace({{"ff", SourceShape::FastForward}});
        write(ws().record({}, /*with_root=*/true));
        const auto stopped = run_until(Q::ResumeStart, Action::EvidenceCommit);
        ASSERT_FALSE(stopped.has_value());
        reload();
        ASSERT_EQ(record_.publication->step, lifecycle::PublicationStep::CommittingEvidence);
        base_ = qov_test::rev_parse(root(), "HEAD");
        fs::copy(root(), template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    void prepare() const {
        fs::remove_all(root());
        fs::copy(template_.path() / "ws", root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // The engine loop over the fault file system, which is also where the Git effects stop.
    std::optional<std::string> run_over(const std::shared_ptr<FaultyFileSystem>& faulty) const {
        const auto services = qov_core::operation::OperationServices::over(faulty, faulty);
        ForwardRuntime forward(services, context());
        service::LifecycleEvents events(nullptr);
        const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> unsupported{
            qov_core::checked_artifact::entry::CrashRecoveryDecision{
                qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};
        const auto ran = service::run(store::CheckedV1Store(services), root(), qov_test::merge_fixture::merge_id,
                                      Q::ResumeStart, unsupported, service::Runtime::of(forward), events);
        if (!ran) return ran.error().message;
        if (ran->record.record.state != OState::Completed) return "ended in another state than completed";
        return std::nullopt;
    }

    // The stopped root is a point of the publication: complete, or one next action named.
    void expect_explained() const {
        const auto at = stored();
        if (at.record.state == OState::Completed) return;
        ASSERT_EQ(at.record.state, OState::Finalizing);
        const auto snapshot = live::snapshot(services_, at);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
        const auto next = live::publication_resolution(at.record, *snapshot);
        ASSERT_TRUE(next.has_value()) << next.error().message;
        EXPECT_NE(*next, live::NextPublicationAction::Unresolvable);
    }

    // The published root of an undisturbed run.
    void expect_published() const {
        const Record record = on_disk();
        ASSERT_EQ(record.state, OState::Completed);
        EXPECT_EQ(text(lock_path), candidate().lock_yaml);
        EXPECT_EQ(text(marker_path()), candidate().marker_yaml);
        EXPECT_EQ(text(integrity_path), candidate().conf_integrity->yaml);
        EXPECT_EQ(qov_test::read_file(qov_core::workspace::workspace_exclude_path(root())), candidate().boundary_text);
        const std::string head = root_git({"rev-parse", "HEAD"});
        EXPECT_EQ(record.publication->composition_commit, head);
        EXPECT_EQ(root_git({"show", "-s", "--format=%P", head}), base_);
        EXPECT_EQ(root_git({"log", "--format=%H", "-g", "--grep-reflog=qov merge composition", "main"}), head);
        EXPECT_EQ(root_git({"status", "--porcelain", "--untracked-files=all"}), "");
    }

    qov_test::TempDir template_{qov_test::memory_temp_base()};
    std::string base_;
};

TEST_P(PublicationCrash, EveryStopLeavesAnExplainedRootAndTheNextRunFinishesThePublicationOnce) {
    const auto faulty = FaultyFileSystem::make();
    std::map<std::string, int> outcomes;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, GetParam(),
        {.prepare = [&] { prepare(); },
         .operation = [&] { return run_over(faulty); },
         .check =
             [&](const FaultRun& stop) {
                 SCOPED_TRACE(testing::Message() << "at " << stop.n << ": " << stop.call->operation << " "
                                                 << stop.call->places);
                 expect_explained();
                 ++outcomes[on_disk().state == OState::Completed ? "completed" : "finalizing"];
                 auto resumed = run(Q::ResumeStart);
                 // A stop inside a Git write leaves its locks (HEAD's and the branch's) as a killed
                 // process would; each refusal says which to remove, and the run after that finishes.
                 for (int lock = 0; lock < 3 && !resumed &&
                                    qov_test::remove_lock_a_killed_git_left(resumed.error().message);
                      ++lock) {
                     resumed = run(Q::ResumeStart);
                 }
                 ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
                 expect_published();

                 // Once published, the command writes nothing more.
                 const auto quiet = FaultyFileSystem::make();
                 EXPECT_EQ(run_over(quiet), std::nullopt);
                 EXPECT_EQ(quiet->mutating_names(), std::vector<std::string>{});
             },
         .limit = 600});
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    EXPECT_GT(enumeration.steps, 0u);
    std::cout << "[ matrix   ] publication, " << qov_test::fault_name(GetParam()) << ": " << enumeration.steps
              << " steps;";
    for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
    std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Publication, PublicationCrash,
                         ::testing::Values(CallFault::StopAfter, CallFault::StopBefore, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace merge_publication_test
