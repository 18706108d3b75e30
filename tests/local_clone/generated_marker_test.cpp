// The rules for a workspace root's configuration-integrity marker on real repositories.

#include <gmock/gmock.h>

#include "artifact/conf_integrity.hpp"
#include "clone_fixture.hpp"
#include "local_clone/adapters/generated_marker.hpp"
#include "repo_inspect.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_local_clone_test {
namespace {

namespace marker = qov_core::local_clone::adapters::generated_marker;
using qov_repo_contract::Observation;
using qov_repo_contract::WorkEntry;
using qov_repo_contract::WorkKind;
using qov_repo_contract::WorkObservation;
using qov_test::git_ok;

// Relative to the workspace root, so it can be joined to a path on disk and also passed to git
// commands run in that root.
constexpr std::string_view marker_path = "qov.conf/markers/conf-integrity.yml";

class GeneratedMarker : public LocalCloneTest {
  protected:
    fs::path root;
    void SetUp() override {
        LocalCloneTest::SetUp();
        root = base / "ws";
        // No members are needed, since the marker belongs to the root repository.
        make_workspace(root, {});
    }
    std::string head() { return qov_test::rev_parse(root, "HEAD"); }
    // The marker regenerated from the committed manifest and lock, but differing in bytes from the
    // committed one: a pure regeneration.
    void regenerate_marker() {
        // Keeps the valid bytes, commits different ones, then puts the valid bytes back on disk.
        // HEAD and the index end up with "# stale" while the working file holds the regenerated
        // marker, which is an unstaged change. The extra commit moves HEAD, so a head read before
        // this call is out of date.
        const std::string committed = qov_test::read_file(root / marker_path);
        qov_test::write_file(root / marker_path, "# stale\n");
        git_ok(root, {"commit", "-q", "-am", "stale marker"});
        qov_test::write_file(root / marker_path, committed);
    }
    // Builds a known observation by hand, so a test can offer entries that differ from what the
    // repository on disk would report.
    static Observation<WorkObservation> work(std::vector<WorkEntry> entries) {
        WorkObservation observation;
        observation.entries = std::move(entries);
        return Observation<WorkObservation>::known(std::move(observation));
    }
};

TEST_F(GeneratedMarker, ACommittedMarkerIsCommittedUnlessItIsHiddenOrLinked) {
    EXPECT_TRUE(marker::source_marker_is_committed(root));
    EXPECT_EQ(marker::admitted_marker_head(*qov_core::filesystem::native::NativeFileSystem::shared(), root), head());

    // With this flag git stops reporting edits to the file, so a clean status proves nothing about
    // it. The marker is refused although its bytes still match the commit.
    git_ok(root, {"update-index", "--assume-unchanged", std::string(marker_path)});
    EXPECT_FALSE(marker::source_marker_is_committed(root));
    EXPECT_EQ(marker::admitted_marker_head(*qov_core::filesystem::native::NativeFileSystem::shared(), root), std::nullopt);
    // The flag has to be cleared again, or the checks that follow would fail because of it and not
    // because of the edit they make.
    git_ok(root, {"update-index", "--no-assume-unchanged", std::string(marker_path)});

    // Unlike a regenerated marker, this is an arbitrary edit. The checkout that follows restores
    // the file from the index, and the marker counts as committed again.
    qov_test::write_file(root / marker_path, "# edited\n");
    EXPECT_FALSE(marker::source_marker_is_committed(root));
    git_ok(root, {"checkout", "--", std::string(marker_path)});
    EXPECT_TRUE(marker::source_marker_is_committed(root));

    // The same bytes reached through a linked qov.conf are not the committed file.
    fs::rename(root / "qov.conf", base / "conf-elsewhere");
    fs::create_directory_symlink(base / "conf-elsewhere", root / "qov.conf");
    EXPECT_FALSE(marker::source_marker_is_committed(root));
    EXPECT_EQ(marker::admitted_marker_head(*qov_core::filesystem::native::NativeFileSystem::shared(), root), std::nullopt);
}

TEST_F(GeneratedMarker, AnUnstagedRegenerationIsDiscountedAndAStagedOneIsNot) {
    regenerate_marker();
    // The two questions part here. The working file differs from the commit, so it is not
    // committed, yet it is what the committed manifest and lock generate, so the head is still
    // admitted.
    EXPECT_FALSE(marker::source_marker_is_committed(root));
    EXPECT_EQ(marker::admitted_marker_head(*qov_core::filesystem::native::NativeFileSystem::shared(), root), head());

    // Discounting changes the observation it is given: the marker's entry is removed, and the
    // returned head is the commit for which that was done.
    auto only = work({{std::string(marker_path), false, WorkKind::Unstaged}});
    EXPECT_EQ(marker::discount_generated_marker(*qov_core::filesystem::native::NativeFileSystem::shared(), root, only), head());
    EXPECT_TRUE(only.value().entries.empty());

    // Only the marker's entry is taken out. The untracked file stays and still counts as work in
    // the workspace.
    auto with_untracked = work({{"notes.txt", false, WorkKind::Untracked}, {std::string(marker_path), false, WorkKind::Unstaged}});
    EXPECT_EQ(marker::discount_generated_marker(*qov_core::filesystem::native::NativeFileSystem::shared(), root, with_untracked), head());
    EXPECT_EQ(with_untracked.value().entries, (std::vector<WorkEntry>{{"notes.txt", false, WorkKind::Untracked}}));

    // The repository itself has not changed since the cases above and would still be admitted. The
    // entry's Staged kind alone causes the refusal, and the entry is left in place.
    auto staged = work({{std::string(marker_path), false, WorkKind::Staged}});
    EXPECT_EQ(marker::discount_generated_marker(*qov_core::filesystem::native::NativeFileSystem::shared(), root, staged), std::nullopt);
    EXPECT_EQ(staged.value().entries.size(), 1u);

    // An unknown observation has no entries to discount, and a known one without the marker has
    // nothing to remove. Both give no head, even though the marker on disk would be admitted.
    auto unknown = Observation<WorkObservation>::unknown({});
    EXPECT_EQ(marker::discount_generated_marker(*qov_core::filesystem::native::NativeFileSystem::shared(), root, unknown), std::nullopt);
    auto no_marker = work({{"notes.txt", false, WorkKind::Untracked}});
    EXPECT_EQ(marker::discount_generated_marker(*qov_core::filesystem::native::NativeFileSystem::shared(), root, no_marker), std::nullopt);

    // Once staged in the index, the marker is no longer committed unchanged.
    git_ok(root, {"add", std::string(marker_path)});
    EXPECT_EQ(marker::admitted_marker_head(*qov_core::filesystem::native::NativeFileSystem::shared(), root), std::nullopt);
}

TEST_F(GeneratedMarker, AMergeInProgressAdmitsNothing) {
    // The conflicting history has to exist before the merge is started, and the merge is then left
    // unresolved so that both checks see a repository in the middle of it.
    qov_test::make_conflict(root);
    qov_test::start_conflicted_merge(root);
    EXPECT_EQ(marker::admitted_marker_head(*qov_core::filesystem::native::NativeFileSystem::shared(), root), std::nullopt);
    EXPECT_FALSE(marker::source_marker_is_committed(root));  // the index has conflicts
}

}  // namespace
}  // namespace qov_local_clone_test
