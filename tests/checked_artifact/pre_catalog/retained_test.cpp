// Retained handles on real directories and real Git repositories: what is retained, what is
// refused instead of followed, and which changes revalidation notices.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../counting_openings.hpp"
#include "../retained_root.hpp"
#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/faulty_file_system.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace qov_core::checked_artifact::capability;
using qov_test::FaultyFileSystem;
using qov_checked_test::retain_workspace_root;
namespace retained = qov_core::checked_artifact::pre_catalog::provider::retained;

// Exercises the retained-handle functions against directories and Git repositories built on disk
// for the tests. The fixture supplies a committed workspace, a file system whose calls and lookup
// mode a test can intercept, and a real Git backend. A typical test retains a directory or
// workspace root, changes something on disk or in the intercepted file system, then retains or
// revalidates again and compares the exact error or the number of repository openings. Handles
// taken before a change stay in use after it, so the order of retaining, changing and checking is
// what each such test is about.
CheckedFsError ambiguous(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(fact, detail);
}

// Reads eight bytes from `at`, most significant first: 0,0,0,0,0,0,1,2 gives 1 * 256 + 2 = 258.
// `bytes.at` throws when fewer than eight bytes remain, so a short encoding fails the test instead
// of reading past the end.
std::uint64_t be64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k) value = (value << 8) | bytes.at(at + k);
    return value;
}

// Each test gets its own `ws_` with one commit and an empty `.qov/locks` inside it. Hooks set on
// `fs_` stay in force for the rest of the test unless they are reset.
class RetainedTest : public qov_test::GitTest {
protected:
    void SetUp() override {
        ws_ = repo_with_commit("ws");
        fsys::create_directories(ws_ / ".qov" / "locks");
    }
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    std::shared_ptr<const qov_core::git::GitRepository> git_ =
        std::make_shared<qov_core::git::Git2Repository>(qov_core::git::Git2Repository::make());
    fsys::path ws_;
};

TEST_F(RetainedTest, ARetainedDirectoryEncodesItsFactsWithBigEndianLengths) {
    const auto dir = retained::retain_ambient(*fs_, ws_, "workspace root").value();
    EXPECT_EQ(dir.mode, CheckedPathComponentMode::Exact);
    EXPECT_EQ(dir.fact.invocation.size(), 16u);

    const auto canonical = dir.fact.identity.encode_canonical();
    const auto identity = retained::encode_identity(dir.fact);
    // The identity is two length-prefixed fields: 8 bytes of length, the canonical identity, 8
    // bytes of length, then the 16-byte invocation. The second length therefore sits at offset 8 +
    // canonical.size().
    ASSERT_EQ(identity.size(), 8 + canonical.size() + 8 + 16);
    EXPECT_EQ(be64(identity, 0), canonical.size());
    EXPECT_TRUE(std::equal(canonical.begin(), canonical.end(), identity.begin() + 8));
    EXPECT_EQ(be64(identity, 8 + canonical.size()), 16u);

    const auto snapshot = dir.encoded_snapshot_fact();
    // The snapshot nests the whole identity encoding behind its own length, then adds one mode
    // byte, then the length-prefixed rename domain. The single mode byte is why the next length is
    // read at 9 + identity.size() and not at 8.
    ASSERT_EQ(snapshot.size(), 8 + identity.size() + 1 + 8 + dir.rename_domain.size());
    EXPECT_EQ(be64(snapshot, 0), identity.size());
    EXPECT_EQ(snapshot.at(8 + identity.size()), 0) << "the mode byte is not length-prefixed";
    EXPECT_EQ(be64(snapshot, 9 + identity.size()), dir.rename_domain.size());
    // Counting 24 back from the end reaches the start of the rename domain only while that field
    // is 24 bytes long; a change of its size has to change this offset too.
    EXPECT_TRUE(std::equal(dir.rename_domain.begin(), dir.rename_domain.end(), snapshot.end() - 24));
    EXPECT_TRUE(dir.revalidate().has_value());
}

TEST_F(RetainedTest, LinksAndNonDirectoriesAreRefusedNeverFollowed) {
    fsys::create_directories(dir("elsewhere"));
    fsys::create_directory_symlink(dir("elsewhere"), dir("link"));
    EXPECT_EQ(retained::retain_ambient(*fs_, dir("link"), "workspace root").error(),
              ambiguous("workspace root", "expected a no-follow directory"));
    EXPECT_EQ(retained::canonical_directory(*fs_, dir("link"), "Git directory").error(),
              ambiguous("Git directory", "expected a no-follow directory"));
    EXPECT_EQ(retained::retain_ambient(*fs_, ws_ / "README", "workspace root").error(),
              ambiguous("workspace root", "expected a no-follow directory"));
    // A missing path is a different kind of failure from a link or a file: it comes back as an Io
    // error carrying the operation, not as Ambiguous. The ASSERT on the variant comes first
    // because `std::get` throws on the wrong alternative.
    const auto missing = retained::retain_ambient(*fs_, dir("missing"), "workspace root");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(std::holds_alternative<CheckedFsError::Io>(missing.error().value));
    EXPECT_EQ(std::get<CheckedFsError::Io>(missing.error().value).operation, "observe pre-catalog directory");

    // The root is retained while `.qov` is still a real directory, and the same handle then serves
    // for the child as a link, as missing and as optional. The child is thus looked up at each
    // call, not remembered from the time the root was retained.
    const auto root = retained::retain_ambient(*fs_, ws_, "workspace root").value();
    fsys::rename(ws_ / ".qov", ws_ / "qov-real");
    fsys::create_directory_symlink(ws_ / "qov-real", ws_ / ".qov");
    EXPECT_EQ(retained::retain_required_child(root).error(),
              ambiguous("workspace QOV parent", "expected a no-follow directory"));
    // `remove` deletes the link itself and leaves `qov-real` in place, so the name `.qov` is now
    // absent.
    fsys::remove(ws_ / ".qov");
    EXPECT_EQ(retained::retain_required_child(root).error(),
              ambiguous("workspace QOV parent", "required retained directory is missing"));
    // The same absence that is an error for the required child is a success here, with an empty
    // `directory`.
    const auto optional = retained::retain_optional_child(root, ".qov", "workspace QOV parent").value();
    EXPECT_FALSE(optional.directory.has_value());
}

TEST_F(RetainedTest, ADirectorySwappedForALinkBetweenObservationAndOpenIsRefused) {
    fsys::create_directories(dir("elsewhere"));
    const fsys::path target = ws_ / ".qov" / "locks";
    // The hook acts on the open of `target` alone, so the path is a real directory until that call
    // and a link to another directory from then on. A check made only before the open would miss
    // this. The swap works once: a second matching open would try to rename the link onto the
    // existing `locks-moved` directory, and `rename` would throw.
    fs_->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation != qov_test::FileSystemOperation::open_directory || call.paths.front() != target) return;
        fsys::rename(target, ws_ / ".qov" / "locks-moved");
        fsys::create_directory_symlink(dir("elsewhere"), target);
    };
    EXPECT_EQ(retained::retain_ambient(*fs_, target, "workspace locks directory").error(),
              ambiguous("workspace locks directory", "expected a no-follow directory"));
}

TEST_F(RetainedTest, OnAFoldingRootOnlyTheCanonicalSpellingIsRetained) {
    // `.qov` and `.QOV` must exist side by side, which needs a volume that distinguishes case. The
    // folding root is then simulated through the lookup mode.
    fsys::create_directories(ws_ / ".QOV");
    const auto exact = retained::retain_ambient(*fs_, ws_, "workspace root").value();
    const auto child = retained::retain_required_child(exact).value();
    EXPECT_TRUE(child.directory.has_value());
    EXPECT_EQ(child.alias_scan, retained::AliasScan{}) << "an exact root lists nothing";

    fs_->lookup_mode_override = [](const qov_core::filesystem::FsDirectory&) {
        return std::optional(qov_core::filesystem::FsLookupMode::CaseInsensitive);
    };
    // The mode is recorded when the root is retained, so the override needs a newly retained root;
    // `exact` was taken before it.
    const auto folding = retained::retain_ambient(*fs_, ws_, "workspace root").value();
    EXPECT_EQ(folding.mode, CheckedPathComponentMode::AsciiCaseFold);
    EXPECT_EQ(retained::retain_required_child(folding).error(),
              ambiguous("workspace QOV parent", "platform-equivalent alias has noncanonical spelling"));

    fsys::remove(ws_ / ".QOV");
    // `folding` was retained while `.QOV` still existed, yet it now succeeds, so the listing is
    // made for each child lookup. The scan counts 3 entries and 14 bytes of names.
    const auto charged = retained::retain_required_child(folding).value();
    ASSERT_TRUE(charged.directory.has_value());
    // ".git", ".qov" and "README".
    EXPECT_EQ(charged.alias_scan, (retained::AliasScan{3, 4 + 4 + 6}));
}

TEST_F(RetainedTest, RevalidationNoticesAChangedLookupModeAndAReplacedIndex) {
    const auto root = retain_workspace_root(fs_, git_, ws_);
    ASSERT_TRUE(root.index.has_value());
    ASSERT_TRUE(root.private_parent.has_value());
    EXPECT_TRUE(root.revalidate().has_value());

    // The same object seen with another case rule is no longer the directory that was proven.
    const auto qov_fd = root.private_parent->directory.descriptor();
    // Matching on the descriptor changes the case rule for the `.qov` handle alone. The other
    // directories get `nullopt`, which leaves their mode alone, so the failure comes from this one
    // handle.
    fs_->lookup_mode_override = [qov_fd](const qov_core::filesystem::FsDirectory& dir) {
        return dir.descriptor() == qov_fd ? std::optional(qov_core::filesystem::FsLookupMode::CaseInsensitive)
                                          : std::nullopt;
    };
    EXPECT_EQ(root.revalidate().error(),
              ambiguous("retained pre-catalog directory", "identity, lookup mode, or rename domain changed"));
    // Without this reset the next revalidation could still fail on the directory's lookup mode,
    // and the index check would go untested.
    fs_->lookup_mode_override = nullptr;

    // Git writes a new index file and renames it over the old one.
    qov_test::write_file(ws_ / "added.txt", "added\n");
    qov_test::git_ok(ws_, {"add", "added.txt"});
    EXPECT_EQ(root.revalidate().error(), ambiguous("retained Git index", "index file identity changed"));
}

TEST_F(RetainedTest, AnAbsentIndexIsNotChecked) {
    // The index must be gone before the root is retained. `git add` later creates one, and
    // revalidation still passes because there is no earlier identity to compare it with.
    fsys::remove(ws_ / ".git" / "index");
    const auto root = retain_workspace_root(fs_, git_, ws_);
    EXPECT_FALSE(root.index.has_value());
    qov_test::write_file(ws_ / "added.txt", "added\n");
    qov_test::git_ok(ws_, {"add", "added.txt"});
    EXPECT_TRUE(root.revalidate().has_value());
}

TEST_F(RetainedTest, MovingTheCommonDirectoryOfALinkedWorktreeFailsRevalidation) {
    const fsys::path main_repo = repo_with_commit("main-repo");
    const fsys::path linked = dir("linked");
    qov_test::git_ok(main_repo, {"worktree", "add", "-b", "side", linked.string()});
    // The fixture prepares `.qov` only in `ws_`, so the linked worktree needs its own.
    fsys::create_directories(linked / ".qov");
    const auto root = retain_workspace_root(fs_, git_, linked);
    EXPECT_NE(root.git_directory_path, root.common_git_directory_path);
    EXPECT_TRUE(root.revalidate().has_value());

    // The linked worktree stays where it is, but its `.git` file still names the old location of
    // the main repository.
    fsys::rename(main_repo, dir("main-moved"));
    const auto refused = root.revalidate();
    ASSERT_FALSE(refused);
    // Either the backend no longer finds the repository, or it finds it elsewhere.
    const auto* ambiguous_error = std::get_if<CheckedFsError::Ambiguous>(&refused.error().value);
    const auto* io_error = std::get_if<CheckedFsError::Io>(&refused.error().value);
    EXPECT_TRUE((ambiguous_error && ambiguous_error->detail == "Git or common directory changed") ||
                (io_error && io_error->operation == "open pre-catalog Git repository"))
        << refused.error().debug();
}

// What a revalidation or a retention answered, to compare one taken through the lease's binding
// witness with one that opened the repository.
std::string answer(const CheckedResult<void>& result) { return result ? "proven" : result.error().debug(); }
// Both paths are part of the text, so two successful retentions that found different repositories
// do not compare as equal.
std::string answer(const CheckedResult<retained::RetainedPlatformRoot>& result) {
    if (!result) return result.error().debug();
    return "retained " + result->git_directory_path.native() + " " + result->common_git_directory_path.native();
}

// With the lease's binding witness, a retained root's revalidation and the retention that opens an
// observation find the repository's paths by opening it only when something it was found through
// changed (a commit changes none of it); after each change below the repository is opened again
// and the answer is the one an opening without the witness gives.
TEST_F(RetainedTest, TheBindingWitnessOpensTheRepositoryAgainOnlyAfterWhatItWasFoundThroughChanged) {
    namespace observation = qov_core::checked_artifact::pre_catalog::provider::observation;
    using Witness = qov_core::checked_artifact::bootstrap::runtime::paths::RepositoryBindingWitness;
    const fsys::path other = fsys::canonical(repo_with_commit("other"));
    const struct {
        const char* name;
        std::function<void(const fsys::path& ws)> change;
    } cases[] = {
        {"the configuration edited by hand to the same size and time",
         [](const fsys::path& ws) {
             const fsys::path config = ws / ".git/config";
             const auto modified = fsys::last_write_time(config);
             std::string text = qov_test::read_file(config);
             const std::size_t at = text.find("bare = false");
             // `ASSERT_NE` returns from this lambda only, not from the test. The replacement below
             // has a trailing space so that both strings are 12 characters, and the old write time
             // is put back afterwards, so neither size nor time shows the edit.
             ASSERT_NE(at, std::string::npos) << text;
             qov_test::write_file(config, text.replace(at, 12, "bare = true "));
             fsys::last_write_time(config, modified);
         }},
        {"a working tree named in the configuration",
         [&](const fsys::path& ws) { qov_test::git_ok(ws, {"config", "core.worktree", other.native()}); }},
        {"HEAD moved to another branch", [](const fsys::path& ws) { qov_test::git_ok(ws, {"checkout", "-q", "-b", "side"}); }},
        {"HEAD removed", [](const fsys::path& ws) { fsys::remove(ws / ".git/HEAD"); }},
        {"the Git directory replaced by a file naming another one",
         [&](const fsys::path& ws) {
             // The real Git directory is moved next to the workspace to free the name `.git` for a
             // plain file.
             fsys::rename(ws / ".git", ws.parent_path() / (ws.filename().native() + ".moved"));
             qov_test::write_file(ws / ".git", "gitdir: " + (other / ".git").native() + "\n");
         }},
    };
    // Each case on two workspaces: one for the revalidation, one for the retention.
    std::vector<std::pair<fsys::path, fsys::path>> workspaces;
    // The changes are not undone, so the two halves cannot share a workspace. Five cases make ten
    // workspaces, all built before the wait so that one sleep covers them.
    for (const auto& c : cases) {
        std::pair<fsys::path, fsys::path> pair;
        for (auto* ws : {&pair.first, &pair.second}) {
            *ws = fsys::canonical(repo_with_commit(std::string(ws == &pair.first ? "revalidated " : "retained ") + c.name));
            fsys::create_directories(*ws / ".qov");
        }
        workspaces.push_back(pair);
    }
    // The files a fixture just wrote are too recent for their stat data to vouch for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        {
            const fsys::path& ws = workspaces[i].first;
            const auto counting = std::make_shared<qov_checked_test::CountingOpenings>(git_);
            // A new witness knows nothing yet, so this retention accounts for the one opening
            // counted below; the revalidation after the commit adds none.
            auto root = observation::retain_workspace_root(fs_, counting, ws, std::make_shared<const Witness>()).value();
            qov_test::commit_file(ws, "later.txt", "later\n", "later");
            ASSERT_TRUE(root.revalidate()) << "after a commit";
            EXPECT_EQ(counting->openings, 1);

            cases[i].change(ws);
            const std::string seen = answer(root.revalidate());
            // The count is checked before the comparison, because the revalidation without a
            // witness goes through the same counting backend.
            EXPECT_EQ(counting->openings, 2);
            // Clearing the binding on the same root gives the reference answer, with everything
            // else the root retains unchanged. This is why `root` is not const.
            root.repository_binding = nullptr;
            EXPECT_EQ(seen, answer(root.revalidate()));
        }
        {
            const fsys::path& ws = workspaces[i].second;
            const auto counting = std::make_shared<qov_checked_test::CountingOpenings>(git_);
            // One witness is passed to three retentions in turn. The first opens the repository,
            // the second relies on what the witness kept, and the third has to open again: 1, 1,
            // 2.
            const auto binding = std::make_shared<const Witness>();
            ASSERT_TRUE(observation::retain_workspace_root(fs_, counting, ws, binding));
            qov_test::commit_file(ws, "later.txt", "later\n", "later");
            ASSERT_TRUE(observation::retain_workspace_root(fs_, counting, ws, binding)) << "after a commit";
            EXPECT_EQ(counting->openings, 1);

            cases[i].change(ws);
            const std::string seen = answer(observation::retain_workspace_root(fs_, counting, ws, binding));
            EXPECT_EQ(counting->openings, 2);
            // The reference retention takes no witness and uses `git_` directly, so it opens the
            // repository without touching the count.
            EXPECT_EQ(seen, answer(observation::retain_workspace_root(fs_, git_, ws)));
        }
    }
}

// Needs no repository, since the conversion works on the error value alone: code and message are
// joined as "code: message" and the kind is Other. The operation text is the one the
// moved-worktree test accepts when the repository can't be opened.
TEST(RetainedGitError, NamesTheCodeAndTheMessage) {
    const auto error = retained::git_backend_error(
        qov_core::ModelError(qov_core::ErrorCode::GitCommandFailed, "repository not found"));
    ASSERT_TRUE(std::holds_alternative<CheckedFsError::Io>(error.value));
    const auto& io = std::get<CheckedFsError::Io>(error.value);
    EXPECT_EQ(io.operation, "open pre-catalog Git repository");
    EXPECT_EQ(io.source.kind, qov_core::filesystem::IoErrorKind::Other);
    EXPECT_EQ(io.source.message, "GitCommandFailed: repository not found");
}

}  // namespace
