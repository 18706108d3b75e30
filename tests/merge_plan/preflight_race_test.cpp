// What planning meets when a member's branch moves between two of its Git calls, and when the
// backend cannot simulate a merge: a move is a drift that names the member and writes nothing; a
// simulation the backend does not support leaves that prediction unknown and the rest of the dry run
// as it was.

#include <filesystem>
#include <memory>
#include <utility>

#include "model/text.hpp"
#include "operation/operation_services.hpp"
#include "plan_fixture.hpp"
#include "support/forwarding_git.hpp"
#include "workspace_ops/merge/start/plan_merge.hpp"

namespace qov_merge_plan_test {
namespace {

using namespace qov_core;
using workspace_ops::merge::plan::plan_merge;

std::shared_ptr<const git::GitRepository> real_git() { return qov_core::operation::OperationServices::native().git; }

// Commits on the branch of one member's repository while planning asks for its merge analysis:
// before the analysis is made, or right after it.
class BranchMovingGit final : public qov_test::ForwardingGit {
  public:
    enum class When { BeforeAnalysis, AfterAnalysis };
    BranchMovingGit(When when, std::filesystem::path repository)
        : ForwardingGit(real_git()), when_(when), repository_(std::move(repository)) {}

    Result<git::GitMergeAnalysis> merge_analysis(const git::Path& repo, const std::string& branch,
                                                 const std::string& source) const override {
        const bool ours = std::filesystem::equivalent(repo, repository_);
        if (ours && when_ == When::BeforeAnalysis) move();
        auto analysed = ForwardingGit::merge_analysis(repo, branch, source);
        if (ours && when_ == When::AfterAnalysis) move();
        return analysed;
    }

  private:
    void move() const { qov_test::commit_file(repository_, "meanwhile.txt", "meanwhile\n", "committed meanwhile"); }

    When when_;
    std::filesystem::path repository_;
};

// Commits on the workspace root's branch the first time planning reads a file at a root commit:
// after the baseline froze the root's HEAD, before the root's own preflight reads it again.
class RootMovingGit final : public qov_test::ForwardingGit {
  public:
    explicit RootMovingGit(std::filesystem::path root) : ForwardingGit(real_git()), root_(std::move(root)) {}

    Result<std::optional<git::Bytes>> read_file_at_commit(const git::Path& repo, const std::string& commit,
                                                          const std::string& file_path) const override {
        if (!moved_ && std::filesystem::equivalent(repo, root_)) {
            moved_ = true;
            qov_test::commit_file(root_, "meanwhile.txt", "meanwhile\n", "committed meanwhile");
        }
        return ForwardingGit::read_file_at_commit(repo, commit, file_path);
    }

  private:
    std::filesystem::path root_;
    mutable bool moved_ = false;
};

// A backend that cannot simulate merges in memory.
class NoSimulationGit final : public qov_test::ForwardingGit {
  public:
    NoSimulationGit() : ForwardingGit(real_git()) {}
    Result<std::optional<git::Strings>> merge_simulate(const git::Path&, const std::string&,
                                                       const std::string&) const override {
        return fail(ErrorCode::UnsupportedOperation, "merge simulation is not supported by this backend");
    }
};

class PreflightRace : public PlanTest {};

TEST_F(PreflightRace, ABranchThatMovesDuringItsPreflightIsADriftOfThatParticipant) {
    struct Case {
        std::string member_id;
        std::string path;
    };
    for (const Case& c : {Case{"mem_b", "repos/b"}, Case{"@root", "."}}) {
        for (const auto when : {BranchMovingGit::When::BeforeAnalysis, BranchMovingGit::When::AfterAnalysis}) {
            SCOPED_TRACE(c.member_id + (when == BranchMovingGit::When::BeforeAnalysis ? " before" : " after"));
            const auto root = make_workspace({{"a", Shape::FastForward}, {"b", Shape::CleanMerge}});
            const BranchMovingGit git(when, root / c.path);
            const auto planned = plan_merge(ws::native_file_system(), git, root, start_request(/*dry_run=*/true));
            ASSERT_FALSE(planned) << "planned over a branch that moved";
            EXPECT_EQ(planned.error().code, ErrorCode::MergeDrift) << planned.error().debug();
            EXPECT_EQ(planned.error().member_id, c.member_id);
            EXPECT_EQ(planned.error().message,
                      model::member_label(c.member_id, c.path) + ": target branch changed during merge preflight");
            EXPECT_FALSE(std::filesystem::exists(root / ".qov/merge")) << "planning wrote a record";
            std::filesystem::remove_all(root);
        }
    }
}

TEST_F(PreflightRace, ARootThatMovesWhileItsPlanIsFrozenIsADriftOfTheRoot) {
    const auto root = make_workspace({{"a", Shape::FastForward}});
    const RootMovingGit git(root);
    const auto planned = plan_merge(ws::native_file_system(), git, root, start_request());
    ASSERT_FALSE(planned) << "planned over a root that moved";
    EXPECT_EQ(planned.error().code, ErrorCode::MergeDrift) << planned.error().debug();
    EXPECT_EQ(planned.error().member_id, "@root");
    EXPECT_EQ(planned.error().message,
              model::member_label("@root", ".") + ": workspace root changed while its merge plan was being frozen");
    EXPECT_FALSE(std::filesystem::exists(root / ".qov/merge")) << "planning wrote a record";
}

TEST_F(PreflightRace, AnUnsupportedSimulationLeavesOnlyThatPredictionUnknown) {
    const auto root = make_workspace({{"a", Shape::FastForward}, {"b", Shape::Conflict}, {"c", Shape::CleanMerge}});
    const auto with_real = plan_merge(ws::native_file_system(), git_, root, start_request(/*dry_run=*/true));
    ASSERT_TRUE(with_real) << with_real.error().debug();
    const NoSimulationGit git;
    const auto planned = plan_merge(ws::native_file_system(), git, root, start_request(/*dry_run=*/true));
    ASSERT_TRUE(planned) << planned.error().debug();
    // The three members, then the root.
    ASSERT_EQ(planned->participants.size(), 4u);
    ASSERT_EQ(with_real->participants.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(planned->participants[i].member_id);
        const auto& real = with_real->participants[i];
        const auto& unknown = planned->participants[i];
        if (real.merge_class != git::GitMergeClass::TrueMerge) {
            EXPECT_EQ(unknown, real) << "only a true merge is simulated";
            continue;
        }
        EXPECT_EQ(unknown.merge_class, real.merge_class);
        EXPECT_FALSE(unknown.prediction_known);
        EXPECT_TRUE(unknown.predicted_conflicts.empty());
    }
    // The real backend knows both true merges, one of them conflicting.
    EXPECT_TRUE(with_real->participants[1].prediction_known);
    EXPECT_FALSE(with_real->participants[1].predicted_conflicts.empty());
    EXPECT_TRUE(with_real->participants[2].prediction_known);
}

}  // namespace
}  // namespace qov_merge_plan_test
