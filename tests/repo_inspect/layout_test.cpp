/*
 * Runs inspect_layout on repositories made with real git commands and compares what comes back: a
 * RepositoryInfo, or a LayoutError that is either Unsupported with a list of hazards or
 * NotRepository. The cases for unsupported layouts pass the result through hazards_of, which
 * records a failure and gives an empty list when the outcome is of another kind. Hazards are
 * compared as ordered vectors, so the order of reporting is part of what is tested. The
 * environment variable and the current directory belong to the whole process, so cases that change
 * them undo the change before going on.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect_fixture.hpp"
#include "repo_contract_diagnostic.hpp"
#include "repo_inspect_layout.hpp"

namespace qov_repo_inspect_test {
namespace {

using namespace qov_repo_contract;
using qov_repo_inspect::LocalRepoInspector;
using qov_repo_inspect::environment::Environment;
using qov_test::git_ok;
using qov_test::write_file;

class LayoutInspect : public InspectTest {
  protected:
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // with ADD_FAILURE and the test carries on with an empty list. A caller that indexes the list
    // must therefore assert its size first.
    static std::vector<LayoutHazard> hazards_of(const std::expected<RepositoryInfo, LayoutError>& result) {
        if (result) {
            ADD_FAILURE() << "expected an unsupported layout";
            return {};
        }
        // get_if gives null for another alternative, so a NotRepository error is reported with its
        // own text, where std::get would throw.
        const auto* unsupported = std::get_if<layout_error::Unsupported>(&result.error());
        if (unsupported == nullptr) {
            ADD_FAILURE() << display(result.error());
            return {};
        }
        // Returned by value, because the pointer leads into a result that is usually a temporary
        // of the caller's expression.
        return unsupported->hazards;
    }

    // Text for a failure message. The success branch is needed because calling error() on a result
    // that holds a value is undefined.
    static std::string describe(const std::expected<RepositoryInfo, LayoutError>& result) {
        return result ? std::string("a repository") : display(result.error());
    }
};

// Sets a process variable for the length of a scope.
class ScopedVariable {
  public:
    // The last argument makes setenv replace an existing value. setenv copies both strings, so the
    // value need not outlive this call.
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    // Removes the variable and does not bring back an earlier value; this relies on the Git
    // location variables being clear when a test starts.
    ~ScopedVariable() { ::unsetenv(name_); }

  private:
    // Not a copy: the name must outlive the object, as the string literals passed here do.
    const char* name_;
};

// With --separate-git-dir, ws/.git is a small file that points to the store, so one layout gives a
// GitFile, an outside common directory and escaping metadata.
TEST_F(LayoutInspect, GitFileToAnOutsideGitDirectoryReportsEveryEscape) {
    const fs::path store = made("elsewhere") / "store.git";
    const fs::path ws = made("ws");
    git_ok(ws, {"init", "-q", "-b", "main", "--separate-git-dir=" + store.native()});
    // Made canonical only after init, since fs::canonical fails on a path that does not exist yet.
    const fs::path canonical_store = fs::canonical(store);

    const std::vector<LayoutHazard> hazards = hazards_of(inspector().inspect_layout(ws));
    // Stops the test before the indexing below and before begin() + 3 could run past the end.
    ASSERT_GE(hazards.size(), 3u);
    EXPECT_EQ(hazards[0], LayoutHazard(hazard::GitFile{ws / ".git"}));
    EXPECT_EQ(hazards[1], LayoutHazard(hazard::ExternalCommonDir{canonical_store}));
    EXPECT_EQ(hazards[2], LayoutHazard(hazard::EscapingMetadataLink{canonical_store, canonical_store}));
    // Then one for each metadata path that exists, in table order.
    std::vector<LayoutHazard> rest(hazards.begin() + 3, hazards.end());
    std::vector<LayoutHazard> expected;
    // Walking the inspector's own table keeps the expected order equal to the table's, and a path
    // added there is covered here too.
    for (const std::string_view entry : qov_repo_inspect::layout::metadata_paths) {
        const fs::path path = canonical_store / std::string(entry);
        // The empty entry stands for the directory itself, already checked as hazards[2]. The
        // existence test leaves out metadata that this git did not create.
        if (!entry.empty() && fs::exists(path)) expected.push_back(hazard::EscapingMetadataLink{path, path});
    }
    EXPECT_EQ(rest, expected) << diagnostic(hazards);
}

// A linked worktree has two steps: wt/.git is a file naming main/.git/worktrees/wt, and that
// directory in turn refers to main/.git as the common one. Only the first three hazards are
// pinned; more may follow.
TEST_F(LayoutInspect, LinkedWorktreeIsTwoGitFiles) {
    const fs::path main = made("main");
    qov_test::init_repo(main);
    qov_test::commit_file(main, "README", "hello\n", "initial");
    const fs::path wt = made("trees") / "wt";
    git_ok(main, {"worktree", "add", "-q", wt.native(), "-b", "feature"});

    const std::vector<LayoutHazard> hazards = hazards_of(inspector().inspect_layout(wt));
    ASSERT_GE(hazards.size(), 3u) << diagnostic(hazards);
    EXPECT_EQ(hazards[0], LayoutHazard(hazard::GitFile{wt / ".git"}));
    EXPECT_EQ(hazards[1], LayoutHazard(hazard::GitFile{main / ".git" / "worktrees" / "wt"}));
    EXPECT_EQ(hazards[2], LayoutHazard(hazard::ExternalCommonDir{main / ".git"}));
}

// The path does not exist, yet the result is Unsupported and not NotRepository, so the override is
// judged before the path.
TEST_F(LayoutInspect, EnvironmentOverrideCountsEvenForNonRepositories) {
    const fs::path missing = dir("missing");
    // Named here with GIT_WORK_TREE first but expected with GIT_DIR first, so the report does not
    // follow the order given.
    const LocalRepoInspector fixed(Environment::fixed({"GIT_WORK_TREE", "GIT_DIR"}), {});
    EXPECT_EQ(fixed.inspect_layout(missing).error(),
              LayoutError(layout_error::Unsupported{missing, {hazard::EnvironmentOverride{"GIT_DIR"},
                                                              hazard::EnvironmentOverride{"GIT_WORK_TREE"}}}));

    const fs::path repo = repo_with_commit();
    const std::vector<LayoutHazard> hazards =
        hazards_of(LocalRepoInspector(Environment::fixed({"GIT_COMMON_DIR"}), {}).inspect_layout(repo));
    EXPECT_EQ(hazards, (std::vector<LayoutHazard>{hazard::EnvironmentOverride{"GIT_COMMON_DIR"}}));

    // Built before either variable is set, so the cases below pass only if the process environment
    // is read at each inspection and not at construction.
    const LocalRepoInspector process = LocalRepoInspector::for_process();
    {
        // A variable set to the empty string counts as not set, so the missing path is reported as
        // NotRepository.
        const ScopedVariable empty("GIT_DIR", "");
        EXPECT_EQ(process.inspect_layout(missing).error(), LayoutError(layout_error::NotRepository{missing}));
    }
    {
        const ScopedVariable set("GIT_DIR", "/somewhere");
        EXPECT_EQ(process.inspect_layout(missing).error(),
                  LayoutError(layout_error::Unsupported{missing, {hazard::EnvironmentOverride{"GIT_DIR"}}}));
    }
}

TEST_F(LayoutInspect, AlternatesFileCountsEvenWhenEmpty) {
    const fs::path repo = fs::canonical(repo_with_commit());
    // An empty file names no other object store, so the hazard rests on the file being there and
    // not on its content.
    write_file(repo / ".git" / "objects" / "info" / "alternates", "");
    EXPECT_EQ(hazards_of(inspector().inspect_layout(repo)),
              (std::vector<LayoutHazard>{hazard::Alternates{repo / ".git" / "objects" / "info" / "alternates"}}));
}

struct LinkCase {
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits or
    // underscores.
    std::string name;
    // A value other than the first two takes the dangling branch of the test.
    std::string target;  // "inside", "outside" or "dangling"
};

class LayoutInspectObjectsLink : public LayoutInspect, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LayoutInspectObjectsLink, IsJudgedByWhereItLeads) {
    // Canonical, because the expected hazards are built from this path and compared exactly.
    const fs::path repo = fs::canonical(repo_with_commit());
    const fs::path objects = repo / ".git" / "objects";
    const fs::path info = objects / "info";
    const std::string& target = GetParam().target;
    std::vector<LayoutHazard> expected;
    if (target == "inside" || target == "outside") {
        const fs::path moved = target == "inside" ? repo / "kept-objects" : made("outside") / "objects";
        // The directory has to move away first, so that the link can take its name.
        fs::rename(objects, moved);
        fs::create_directory_symlink(moved, objects);
        // Inside the repository root the link gives no hazard, even though kept-objects is not
        // under .git. Outside, "info" and "pack" are reported too, since they are reached through
        // the same link.
        if (target == "outside") {
            expected = {hazard::EscapingMetadataLink{objects, moved},
                        hazard::EscapingMetadataLink{objects / "info", moved / "info"},
                        hazard::EscapingMetadataLink{objects / "pack", moved / "pack"}};
        }
    } else {
        // A dangling "objects" makes the directory no repository at all for libgit2, so the
        // dangling link is one level down.
        fs::remove_all(info);
        // The target is never created, so resolving the link fails and gives UnresolvableConfig,
        // not an escape.
        fs::create_directory_symlink(repo / "gone", info);
        expected = {hazard::UnresolvableConfig{"metadata", info.native() + ": No such file or directory (os error 2)"}};
    }
    const auto result = inspector().inspect_layout(repo);
    // An empty list means the layout must be accepted; hazards_of would count that success as a
    // failure.
    if (expected.empty()) {
        EXPECT_TRUE(result.has_value()) << describe(result);
    } else {
        EXPECT_EQ(hazards_of(result), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutInspectObjectsLink,
                         ::testing::Values(LinkCase{"inside", "inside"}, LinkCase{"outside", "outside"},
                                           LinkCase{"dangling", "dangling"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LayoutInspect, PromisorKeysAndPacksAreAPartialClone) {
    const fs::path repo = fs::canonical(repo_with_commit());
    // The value is false and still gives a hazard: it is the presence of the key that counts.
    git_ok(repo, {"config", "remote.x.promisor", "false"});
    git_ok(repo, {"config", "extensions.partialClone", "x"});
    write_file(repo / ".git" / "objects" / "pack" / "pack-1.promisor", "");
    // A control: a .keep file beside the promisor pack must add nothing to the list.
    write_file(repo / ".git" / "objects" / "pack" / "pack-1.keep", "");
    EXPECT_EQ(hazards_of(inspector().inspect_layout(repo)),
              (std::vector<LayoutHazard>{
                  hazard::PartialClone{"remote.x.promisor is configured; promised objects are not local"},
                  hazard::PartialClone{"extensions.partialclone is configured; promised objects are not local"},
                  hazard::PartialClone{(repo / ".git" / "objects" / "pack" / "pack-1.promisor").native() +
                                       " is a promisor pack"},
              }));
}

TEST_F(LayoutInspect, CleanRepositoriesGiveTheirInfo) {
    const fs::path unborn = made("unborn");
    qov_test::init_repo(unborn);
    const auto info = inspector().inspect_layout(unborn);
    ASSERT_TRUE(info.has_value()) << describe(info);
    EXPECT_EQ(*info, (RepositoryInfo{unborn, unborn / ".git", unborn / ".git", head::Unborn{"refs/heads/main"},
                                     false, ObjectFormat::Sha1}));

    const fs::path repo = fs::canonical(repo_with_commit());
    // The dereference needs rev_parse to give a full SHA-1 name in hex.
    const ObjectId tip = *ObjectId::parse_hex(ObjectFormat::Sha1, qov_test::rev_parse(repo, "HEAD"));
    EXPECT_EQ(inspector().inspect_layout(repo)->head, HeadState(head::Branch{"refs/heads/main", tip}));
    // Detaching leaves the commit unchanged, so only the form of the head differs between the two
    // checks.
    git_ok(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(inspector().inspect_layout(repo)->head, HeadState(head::Detached{tip}));

    const fs::path bare = made("bare.git");
    git_ok(bare, {"init", "-q", "--bare", "-b", "trunk"});
    const auto bare_info = inspector().inspect_layout(bare);
    ASSERT_TRUE(bare_info.has_value()) << describe(bare_info);
    EXPECT_TRUE(bare_info->bare);
    // A bare repository is its own git directory, with no .git below it.
    EXPECT_EQ(bare_info->git_dir, bare);
    EXPECT_EQ(bare_info->head, HeadState(head::Unborn{"refs/heads/trunk"}));

    // A relative path is inspected as given and reported canonical.
    const fs::path here = fs::current_path();
    fs::current_path(repo.parent_path());
    const auto relative = inspector().inspect_layout(repo.filename());
    // Put back before the ASSERT below, which would leave the test on failure with the directory
    // still changed.
    fs::current_path(here);
    ASSERT_TRUE(relative.has_value()) << describe(relative);
    EXPECT_EQ(relative->root, repo);
}

TEST_F(LayoutInspect, PathsThatAreNoRepository) {
    const fs::path missing = dir("missing");
    EXPECT_EQ(inspector().inspect_layout(missing).error(), LayoutError(layout_error::NotRepository{missing}));
    const fs::path plain = made("plain");
    EXPECT_EQ(inspector().inspect_layout(plain).error(), LayoutError(layout_error::NotRepository{plain}));
    // A repository above is never searched for.
    const fs::path repo = repo_with_commit();
    // "sub" lies in a real repository, so a search through parent directories would find one and
    // break the expectation.
    fs::create_directories(repo / "sub");
    EXPECT_EQ(inspector().inspect_layout(repo / "sub").error(),
              LayoutError(layout_error::NotRepository{repo / "sub"}));
}

TEST_F(LayoutInspect, ConfigurationHazardsComeLast) {
    const fs::path repo = fs::canonical(repo_with_commit());
    write_file(repo / ".git" / "objects" / "info" / "alternates", "/x\n");
    // "/" lies outside the repository, so the hooks path escapes it. Having both hazards at once
    // lets the comparison fix their order.
    git_ok(repo, {"config", "core.hooksPath", "/"});
    EXPECT_EQ(hazards_of(inspector().inspect_layout(repo)),
              (std::vector<LayoutHazard>{hazard::Alternates{repo / ".git" / "objects" / "info" / "alternates"},
                                         hazard::EscapingConfig{"core.hooksPath", "/"}}));
}

}  // namespace
}  // namespace qov_repo_inspect_test
