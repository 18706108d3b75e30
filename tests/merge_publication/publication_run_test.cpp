// The root publication driven by the engine loop over a live workspace: the evidence commit, the
// marker, the lock, the boundary and the staged index end with a clean root, whether or not the
// root took part in the merge; every action proves itself against the live root first; a run that
// stopped anywhere resumes with exactly what is left, adopting an evidence commit it never
// journaled; and a root changed by hand after the evidence commit is an ambiguity, never written
// over.

#include <algorithm>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "artifact/marker.hpp"
#include "publication_support.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"
#include "workspace_ops/merge/v1_lifecycle/finalization/execute.hpp"

namespace merge_publication_test {
namespace {

namespace execute = merge::v1_lifecycle::finalization::execute;
namespace live = merge::v1_lifecycle::observe::finalization::publication::live;
using ::testing::HasSubstr;
using Step = lifecycle::PublicationStep;

const std::string reproof_text = "workspace root changed after publication action authorization";
constexpr std::uint8_t terminal = 2;

std::uint8_t state_byte(OState state) { return static_cast<std::uint8_t>(state); }

void expect_reproof_refusal(const qov_core::Result<void>& done) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(bare(done.error().message), reproof_text);
    EXPECT_EQ(done.error().member_id, "@root");
    EXPECT_EQ(done.error().member_path, ".");
}

class PublicationRun : public PublicationTest {
protected:
    std::vector<std::string> composition_reflog() const {
        std::vector<std::string> found;
        std::istringstream lines(root_git({"reflog", "show", "--format=%H %gs", "main"}));
        for (std::string line; std::getline(lines, line);) {
            if (line.ends_with(" qov merge composition")) found.push_back(line.substr(0, line.find(' ')));
        }
        return found;
    }

    // The live root, read back: the prefix and index form, and the action they name.
    live::NextPublicationAction next() const {
        const auto at = stored();
        const auto snapshot = live::snapshot(services_, at);
        if (!snapshot) throw std::logic_error(snapshot.error().message);
        return live::publication_resolution(at.record, *snapshot).value();
    }

    // The services of the loop, with a file system that numbers every write.
    qov_core::operation::OperationServices counting(const std::shared_ptr<qov_test::FaultyFileSystem>& fs) const {
        auto services = services_;
        services.fs = fs;
        return services;
    }

    // A merge of one fast-forwarded member, run until right before `stop`.
    void run_fast_forward_until(Action stop, bool with_root = false) {
        workspace({{"ff", SourceShape::FastForward}});
        write(ws().record({}, with_root));
        const auto ran = run_until(Q::ResumeStart, stop);
        ASSERT_FALSE(ran.has_value());
        ASSERT_THAT(ran.error().message, HasSubstr("stopped by the test"));
        reload();
    }
};

TEST_F(PublicationRun, PublishesTheAcceptedResultOnTheRootWhetherOrNotTheRootTookPart) {
    for (const bool with_root : {true, false}) {
        SCOPED_TRACE(with_root ? "root selected" : "root not selected: published from the operation baseline");
        workspace({{"ff", SourceShape::FastForward}, {"up", SourceShape::UpToDate}});
        write(ws().record({}, with_root));
        const std::string base = ws().root_head();
        const std::string worktree_before = root_git({"status", "--porcelain", "--ignored"});

        const auto ran = run(Q::ResumeStart);
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        EXPECT_EQ(ran->outcome, (service::Outcome{terminal, state_byte(OState::Completed)}));
        reload();
        ASSERT_EQ(record_.state, OState::Completed);
        const auto& progress = *record_.publication;
        EXPECT_EQ(progress.step, Step::Complete);
        EXPECT_EQ(progress.root_merge_commit, with_root ? std::optional<std::string>(base) : std::nullopt);

        // The evidence commit: its message, its single parent the base, and its tree the base's
        // tree with the candidate files alone changed.
        const std::string evidence = root_git({"rev-parse", "HEAD"});
        EXPECT_EQ(progress.composition_commit, evidence);
        EXPECT_EQ(root_git({"show", "-s", "--format=%B", evidence}),
                  "qov merge: feature\n\nQOV-Merge-ID: mrg_01\nQOV-Operation-ID: op_req1");
        EXPECT_EQ(root_git({"show", "-s", "--format=%P", evidence}), base);
        EXPECT_EQ(root_git({"rev-parse", "HEAD^{tree}"}), progress.composition_tree);
        std::vector<std::string> changed{integrity_path, marker_path(), lock_path};
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(root_git({"diff", "--name-only", base, evidence}), changed[0] + "\n" + changed[1] + "\n" + changed[2]);
        EXPECT_EQ(composition_reflog(), std::vector<std::string>{evidence});

        // The files at their candidates: the marker, with the merge section, the lock, the
        // boundary and the integrity marker.
        EXPECT_EQ(text(marker_path()), candidate().marker_yaml);
        const auto marker = qov_core::artifact::MarkerArtifact::from_yaml(text(marker_path()));
        ASSERT_TRUE(marker.has_value()) << marker.error().message;
        ASSERT_TRUE(marker->merge);
        EXPECT_EQ(marker->merge->merge_id, "mrg_01");
        EXPECT_EQ(marker->merge->operation_id, "op_req1");
        EXPECT_TRUE(merge::acceptance::publication::marker_merge_is_exact(record_, *marker));
        EXPECT_EQ(text(lock_path), candidate().lock_yaml);
        EXPECT_NE(candidate().lock_yaml, candidate().baseline_lock_yaml);
        EXPECT_THAT(text(lock_path), HasSubstr("commit: " + ws().member("mem_ff").source));
        EXPECT_EQ(qov_test::read_file(qov_core::workspace::workspace_exclude_path(root())), candidate().boundary_text);
        EXPECT_EQ(text(integrity_path), candidate().conf_integrity->yaml);

        // Staged with the worktree bytes unchanged: index, worktree and the evidence commit agree,
        // and the root is as clean as it was.
        const auto files = merge::acceptance::v1_candidate::candidate_files(record_).value();
        for (const auto& file : files) {
            EXPECT_EQ(root_git({"rev-parse", ":" + file.path}), root_git({"hash-object", "--", file.path})) << file.path;
            EXPECT_EQ(root_git({"rev-parse", ":" + file.path}), root_git({"rev-parse", evidence + ":" + file.path}));
        }
        EXPECT_EQ(root_git({"status", "--porcelain"}), "");
        EXPECT_EQ(root_git({"status", "--porcelain", "--ignored"}), worktree_before);
        EXPECT_EQ(next(), live::NextPublicationAction::Complete);
    }
}

// A write of the publication whose directory flush fails after its rename leaves the file in
// place with nothing proving it durable: the command fails with the flush's error instead of
// taking the write as done, commits nothing for it, and the next command goes on from the write.
TEST_F(PublicationRun, AWriteWhoseDirectoryFlushFailsIsReportedAndTheNextCommandGoesOnFromIt) {
    const struct {
        const char* name;
        std::string flushed;  // the directory whose first flush fails
        bool marker;          // the marker is written there, else the lock
        live::NextPublicationAction next;
    } cases[] = {
        {"the marker", "qov.conf/markers", true, live::NextPublicationAction::WriteLock},
        {"the lock", "qov.conf", false, live::NextPublicationAction::StageIndex},
    };
    for (const auto& failed : cases) {
        SCOPED_TRACE(failed.name);
        workspace({{"ff", SourceShape::FastForward}});
        write(ws().record({}, true));
        const auto faulty = qov_test::FaultyFileSystem::make();
        services_ = counting(faulty);
        bool armed = false;
        faulty->on_call = [&](const qov_test::FileSystemCall& call) {
            if (armed || call.operation != qov_test::FileSystemOperation::sync_directory || call.paths.empty()) return;
            if (!call.paths[0].string().ends_with("/" + failed.flushed)) return;
            armed = true;
            faulty->at_call(faulty->mutating_calls() + 1, qov_test::CallFault::Fail);
        };

        const auto ran = run(Q::ResumeStart);
        faulty->on_call = nullptr;
        ASSERT_TRUE(armed);
        ASSERT_FALSE(ran.has_value()) << "the failed flush was reported as success";
        EXPECT_EQ(ran.error().code, ErrorCode::IoError);
        EXPECT_EQ(ran.error().message,
                  "root publication action took effect but failed: Input/output error (os error 5): " +
                      (root() / failed.flushed).native() + "; run merge continue once its cause is resolved");
        reload();
        EXPECT_EQ(record_.state, OState::Finalizing);
        if (failed.marker) {
            EXPECT_EQ(text(marker_path()), candidate().marker_yaml);
        } else {
            EXPECT_EQ(text(lock_path), candidate().lock_yaml);
        }
        EXPECT_EQ(next(), failed.next);

        const auto resumed = run(Q::Continue);
        ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
        EXPECT_EQ(resumed->outcome, (service::Outcome{terminal, state_byte(OState::Completed)}));
        reload();
        EXPECT_EQ(text(marker_path()), candidate().marker_yaml);
        EXPECT_EQ(text(lock_path), candidate().lock_yaml);
        EXPECT_EQ(composition_reflog().size(), 1u);
        EXPECT_EQ(root_git({"status", "--porcelain"}), "");
    }
}

TEST_F(PublicationRun, AnEvidenceCommitMadeButNotJournaledIsAdoptedNotMadeAgain) {
    run_fast_forward_until(Action::EvidenceCommit);
    ASSERT_EQ(record_.publication->step, Step::CommittingEvidence);
    ASSERT_FALSE(record_.publication->composition_commit);
    const std::string base = ws().root_head();
    ASSERT_EQ(root_git({"rev-parse", "HEAD"}), base);

    // The commit is made, and the process dies before its journal entry.
    ASSERT_TRUE(execute::publication(services_, stored(), Action::EvidenceCommit).has_value());
    const std::string made = root_git({"rev-parse", "HEAD"});
    ASSERT_NE(made, base);
    EXPECT_EQ(on_disk().publication->composition_commit, std::nullopt);

    StopBefore* seen = nullptr;
    const auto ran = run_until(Q::ResumeStart, std::nullopt, &seen);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->record.record.state, OState::Completed);
    EXPECT_EQ(ran->record.record.publication->composition_commit, made);
    EXPECT_EQ(root_git({"rev-parse", "HEAD"}), made);
    EXPECT_EQ(root_git({"show", "-s", "--format=%P", made}), base);
    EXPECT_EQ(composition_reflog(), std::vector<std::string>{made});
    EXPECT_EQ(std::count(seen->actions.begin(), seen->actions.end(), Action::EvidenceCommit), 0);
}

TEST_F(PublicationRun, AStopAfterTheMarkerWithLockAndBoundaryUnchangedResumesWithTheStagedIndex) {
    use(unchanged_candidate());
    ASSERT_EQ(candidate().lock_yaml, candidate().baseline_lock_yaml);
    ASSERT_EQ(candidate().boundary_text, candidate().baseline_boundary_text);
    const std::string lock_before = text(lock_path);
    const std::string boundary_before = qov_test::read_file(qov_core::workspace::workspace_exclude_path(root()));

    StopBefore* seen = nullptr;
    const auto stopped = run_until(Q::ResumeStart, Action::StageIndex, &seen);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(seen->actions, (std::vector<Action>{Action::EvidenceCommit, Action::WriteMarker}));
    EXPECT_EQ(text(marker_path()), candidate().marker_yaml);
    EXPECT_EQ(text(lock_path), lock_before);
    EXPECT_EQ(qov_test::read_file(qov_core::workspace::workspace_exclude_path(root())), boundary_before);
    EXPECT_EQ(next(), live::NextPublicationAction::StageIndex);

    const auto resumed = run_until(Q::ResumeStart, std::nullopt, &seen);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(seen->actions, std::vector<Action>{Action::StageIndex});
    EXPECT_EQ(resumed->record.record.state, OState::Completed);
    EXPECT_EQ(root_git({"status", "--porcelain"}), "");
}

TEST_F(PublicationRun, AnAuthorisedLockWriteWhoseLockIsAlreadyWrittenIsRefusedAndWritesNothing) {
    run_fast_forward_until(Action::WriteLock);
    ASSERT_EQ(record_.publication->step, Step::PublishingCandidate);
    ASSERT_EQ(next(), live::NextPublicationAction::WriteLock);
    const auto authorised = stored();

    // An earlier, interrupted attempt wrote the lock after the action was authorised. The
    // members' boundary does not change, so the staging is what is left.
    write_lock();
    ASSERT_EQ(candidate().boundary_text, candidate().baseline_boundary_text);
    ASSERT_EQ(next(), live::NextPublicationAction::StageIndex);
    const auto fs = qov_test::FaultyFileSystem::make();
    expect_reproof_refusal(execute::publication(counting(fs), authorised, Action::WriteLock));
    EXPECT_EQ(fs->mutating_calls(), 0u);
    EXPECT_EQ(text(lock_path), candidate().lock_yaml);

    // Every other action but the one the root asks for is refused the same way.
    for (const auto action : {Action::EvidenceCommit, Action::WriteMarker, Action::WriteBoundary}) {
        expect_reproof_refusal(execute::publication(counting(fs), authorised, action));
    }
    EXPECT_EQ(fs->mutating_calls(), 0u);
    EXPECT_TRUE(execute::verify_action(counting(fs), authorised, Action::StageIndex).has_value());
}

TEST_F(PublicationRun, AnEvidenceCommitIsRefusedWhenTheRootHeadMovedSinceItsAuthorisation) {
    run_fast_forward_until(Action::EvidenceCommit);
    const std::string moved = qov_test::commit_file(root(), "notes.txt", "by hand\n", "by hand");

    expect_reproof_refusal(execute::publication(services_, stored(), Action::EvidenceCommit));
    EXPECT_EQ(root_git({"rev-parse", "HEAD"}), moved);
    EXPECT_TRUE(composition_reflog().empty());
}

TEST_F(PublicationRun, AStagedIndexCannotRunBeforeTheEvidenceIsRecorded) {
    run_fast_forward_until(Action::EvidenceCommit);
    const auto fs = qov_test::FaultyFileSystem::make();
    for (const auto action : {Action::WriteMarker, Action::WriteLock, Action::WriteBoundary, Action::StageIndex}) {
        expect_reproof_refusal(execute::publication(counting(fs), stored(), action));
    }
    EXPECT_EQ(fs->mutating_calls(), 0u);
    EXPECT_FALSE(fs::exists(root() / marker_path()));
}

TEST_F(PublicationRun, ARootChangedByHandAfterTheEvidenceCommitIsAnAmbiguityNeverWrittenOver) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"root HEAD moved", [&] { qov_test::commit_file(root(), "notes.txt", "hand\n", "by hand"); }},
        {"manifest edited", [&] {
             qov_test::write_file(root() / "qov.conf/qov.yml", text("qov.conf/qov.yml") + "# edited\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_fast_forward_until(Action::WriteLock);
        c.change();
        const std::string lock_before = text(lock_path);
        const std::string head_before = root_git({"rev-parse", "HEAD"});
        const std::string status_before = root_git({"status", "--porcelain"});

        const auto ran = run(Q::ResumeStart);
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        EXPECT_EQ(ran->record.record.state, OState::RecoveryRequired);
        EXPECT_EQ(text(lock_path), lock_before);
        EXPECT_EQ(root_git({"rev-parse", "HEAD"}), head_before);
        EXPECT_EQ(root_git({"status", "--porcelain"}), status_before);
    }
}

}  // namespace
}  // namespace merge_publication_test
