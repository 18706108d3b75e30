/*
 * Exercises anonymous fetches between two repositories on the same disk through
 * Git2Repository::fetch_anonymous. The fixture builds a receiver and a peer that is ahead of it, a
 * test runs the fetch, and the git program then reads back the references, reflog, tags and
 * FETCH_HEAD. Tests that use the repositories call two_repositories first, because it creates both
 * directories and sets peer_tip_, the commit that a successful fetch must deliver.
 */
#include <gtest/gtest.h>

#include <git2.h>
#include <unistd.h>

#include <filesystem>

#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "support/child_process.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;

// Common start of the peer refusals. The tests append the reason and the peer in brackets, so a
// missing directory gives "...path only: not an existing directory (<peer>)".
constexpr const char* local_path_only = "anonymous local transport accepts an existing local repository path only: ";

class LocalFetch : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // "receiver" with one commit and "peer", a clone of it one commit (and one tag) ahead.
    void two_repositories() {
        repo_with_commit("receiver");
        // The clone comes before the peer's extra commit and tag. Made later, it would leave the
        // receiver's history level with the peer's and the fetch would have nothing to bring.
        git_ok(tmp_.path(), {"clone", "-q", dir("receiver").string(), dir("peer").string()});
        peer_tip_ = commit_file(dir("peer"), "two", "2\n", "two");
        git_ok(dir("peer"), {"tag", "peer-tag"});
    }

    // The receiver's FETCH_HEAD; libgit2 leaves an empty file even when told not to write it.
    std::string fetch_head() const {
        const auto path = tmp_.path() / "receiver/.git/FETCH_HEAD";
        return std::filesystem::exists(path) ? qov_test::read_file(path) : "";
    }

    std::string peer_tip_;
};

TEST_F(LocalFetch, OnlyExistingLocalDirectoriesAreAdmittedAndRefspecsAreRequired) {
    two_repositories();
    qov_test::write_file(dir("file.txt"), "x\n");
    const std::pair<std::string, std::string> cases[] = {
        {"file://" + dir("peer").string(), "URL schemes are not local paths"},
        {"https://example.com/peer.git", "URL schemes are not local paths"},
        {"git@example.com:team/peer.git", "scp-like remote syntax is not a local path"},
        {"ssh@host:peer", "scp-like remote syntax is not a local path"},
        {dir("missing").string(), "not an existing directory"},
        {dir("file.txt").string(), "not an existing directory"},
    };
    for (const auto& [peer, reason] : cases) {
        // The refspec is valid in each case, so a refusal can only come from the peer text.
        auto refused = git.fetch_anonymous(dir("receiver"), peer, {"refs/heads/main:refs/peer/main"});
        ASSERT_FALSE(refused.has_value()) << peer;
        EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
        EXPECT_EQ(refused.error().message, local_path_only + reason + " (" + peer + ")");
    }
    // The peer is checked before the refspecs.
    EXPECT_EQ(git.fetch_anonymous(dir("receiver"), "git@h:r", {}).error().message,
              std::string(local_path_only) + "scp-like remote syntax is not a local path (git@h:r)");
    auto no_refspecs = git.fetch_anonymous(dir("receiver"), dir("peer").string(), {});
    ASSERT_FALSE(no_refspecs.has_value());
    EXPECT_EQ(no_refspecs.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(no_refspecs.error().message, "anonymous local fetch requires explicit refspecs");
    EXPECT_TRUE(git.transport_observations()->snapshot().empty());
}

TEST_F(LocalFetch, FetchesExactlyTheRefspecsWithoutTagsOrFetchHead) {
    two_repositories();
    // The trailing slash is deliberate input: the result must repeat it, so a path rewritten into
    // a normal form would fail the comparison below.
    const std::string peer = dir("peer").string() + "/";
    auto fetched = git.fetch_anonymous(dir("receiver"), peer, {"refs/heads/main:refs/remotes/peer/main"});
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(*fetched, peer) << "the peer text as given";
    EXPECT_EQ(rev_parse(dir("receiver"), "refs/remotes/peer/main"), peer_tip_);
    // This reflog text marks an update made through libgit2. The fallback test below expects an
    // entry starting with "fetch" instead, which is how the two routes are told apart.
    EXPECT_EQ(git_ok(dir("receiver"), {"reflog", "show", "-1", "--format=%gs", "refs/remotes/peer/main"}),
              "qov local import");
    // peer-tag points at the very commit being fetched, the case in which Git's default tag
    // following would bring it along.
    EXPECT_EQ(git_ok(dir("receiver"), {"tag", "--list"}), "") << "no tags follow";
    EXPECT_EQ(fetch_head(), "") << "nothing is written into FETCH_HEAD";
    EXPECT_TRUE(git.transport_observations()->snapshot().empty()) << "local transfers record nothing";
}

TEST_F(LocalFetch, ARelativePeerIsFetchedFromItsCanonicalDirectory) {
    two_repositories();
    std::filesystem::create_directory_symlink(dir("peer"), dir("peer-link"));
    // chdir changes the directory of the whole process, so the relative fetch runs in a child.
    // Failures come back as text lines, which the comparison below then prints.
    const auto lines = qov_test::run_in_child([&]() -> std::vector<std::string> {
        if (::chdir(tmp_.path().c_str()) != 0) return {"chdir failed"};
        auto fetched = git.fetch_anonymous(dir("receiver"), "peer-link", {"refs/heads/main:refs/peer/main"});
        if (!fetched) return {"error: " + fetched.error().message};
        return {*fetched};
    });
    EXPECT_EQ(lines, std::vector<std::string>{"peer-link"});
    EXPECT_EQ(rev_parse(dir("receiver"), "refs/peer/main"), peer_tip_);
}

TEST_F(LocalFetch, AReceiverReferenceToATreeFallsBackToTheGitProgram) {
    two_repositories();
    // A reference that names a tree instead of a commit is what makes the direct libgit2 fetch
    // below fail.
    git_ok(dir("receiver"), {"update-ref", "refs/hold/tree", "HEAD^{tree}"});

    // libgit2 alone cannot do this fetch: that is the case the fallback exists for.
    {
        git_repository* raw_repo = nullptr;
        ASSERT_EQ(git_repository_open(&raw_repo, dir("receiver").c_str()), 0);
        // The handle is owned from here on. It is declared before the remote, so the remote is
        // freed first.
        RepoPtr repo(raw_repo);
        git_remote* raw_remote = nullptr;
        ASSERT_EQ(git_remote_create_anonymous(&raw_remote, repo.get(), ("file://" + dir("peer").string()).c_str()), 0);
        RemotePtr remote(raw_remote);
        const std::vector<std::string> refspecs{"refs/heads/main:refs/direct/main"};
        const StrArray specs(refspecs);
        ASSERT_LT(git_remote_fetch(remote.get(), specs.get(), nullptr, nullptr), 0);
        ASSERT_STREQ(git_error_last()->message, "object is not a committish");
    }

    // The Git program refuses to move the checked-out branch; its own words are reported.
    auto failed = git.fetch_anonymous(dir("receiver"), dir("peer").string(), {"refs/heads/main:refs/heads/main"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(failed.error().message.starts_with("Git local import fallback failed: fatal: refusing to fetch into"))
        << failed.error().message;

    // The tree reference is still there, so this fetch also goes through the Git program and must
    // keep the same promises about tags and FETCH_HEAD.
    auto fetched =
        git.fetch_anonymous(dir("receiver"), dir("peer").string(), {"refs/heads/main:refs/remotes/peer/main"});
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(rev_parse(dir("receiver"), "refs/remotes/peer/main"), peer_tip_);
    const std::string logged =
        git_ok(dir("receiver"), {"reflog", "show", "-1", "--format=%gs", "refs/remotes/peer/main"});
    EXPECT_TRUE(logged.starts_with("fetch")) << "the Git program made the update: " << logged;
    EXPECT_EQ(fetch_head(), "");
    EXPECT_EQ(git_ok(dir("receiver"), {"tag", "--list"}), "");
}

}  // namespace
