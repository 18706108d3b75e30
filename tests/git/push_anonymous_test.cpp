/*
 * Tests pushing one refspec straight into another repository on the local disk, named by its path
 * and not by a configured remote. A commit made in the working repository goes to a bare peer, and
 * the tests then read the peer's references to see what arrived. Failures fall into three groups
 * with different codes: requests refused before any transfer, updates the peer rejects, and errors
 * from the library itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git/backend.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

// A working repository "work" and "peer.git", a bare copy of it.
class AnonymousPush : public qov_test::GitTest {
protected:
    void SetUp() override {
        work = repo_with_commit("work");
        peer = dir("peer.git");
        // The peer starts with the same history, so one further commit in the working repository
        // makes a fast-forward.
        git_ok(tmp_.path(), {"clone", "-q", "--bare", work.string(), peer.string()});
    }

    Git2Repository git = Git2Repository::make();
    std::filesystem::path work;
    std::filesystem::path peer;
};

TEST_F(AnonymousPush, PushesOneRefspecIntoALocalPeerWithoutRecordingAnAttempt) {
    const std::string head = commit_file(work, "a.txt", "a\n", "ahead");
    auto pushed = git.push_anonymous(work, peer.string(), "refs/heads/main:refs/heads/main");
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    EXPECT_EQ(*pushed, (GitPushResult{peer.string(), "refs/heads/main:refs/heads/main"}));
    EXPECT_EQ(rev_parse(peer, "refs/heads/main"), head);
    // The backend's list of transport observations stays empty even though the push succeeded.
    EXPECT_TRUE(git.transport_observations()->snapshot().empty());
}

TEST_F(AnonymousPush, PeersAndRefspecsAreCheckedBeforeAnyTransfer) {
    const std::string prefix = "anonymous local transport accepts an existing local repository path only: ";
    struct Row {
        std::string peer;
        std::string refspec;
        std::string message;
    };
    // The first row has a bad peer and an empty refspec, and the message is about the peer, so the
    // peer is checked first. The file URL leads to an existing repository and is refused for its
    // scheme alone. A refspec of blanks counts as missing.
    const std::vector<Row> rows{
        {"git@example.com:team/repo.git", "", prefix + "scp-like remote syntax is not a local path (git@example.com:team/repo.git)"},
        {"file://" + peer.string(), "refs/heads/main", prefix + "URL schemes are not local paths (file://" + peer.string() + ")"},
        {dir("missing").string(), "refs/heads/main", prefix + "not an existing directory (" + dir("missing").string() + ")"},
        {peer.string(), "", "anonymous local push requires an explicit refspec"},
        {peer.string(), " \t\n", "anonymous local push requires an explicit refspec"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.peer + " / " + row.refspec);
        auto refused = git.push_anonymous(work, row.peer, row.refspec);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
        EXPECT_EQ(refused.error().message, row.message);
    }
}

TEST_F(AnonymousPush, ANonFastForwardNamesThePeerTheRefspecAndTheLibrarysReason) {
    const auto other = dir("other");
    git_ok(tmp_.path(), {"clone", "-q", peer.string(), other.string()});
    const std::string theirs = commit_file(other, "theirs.txt", "theirs\n", "theirs");
    git_ok(other, {"push", "-q", "origin", "main"});
    // Both sides now have a commit the other lacks, so updating the peer's main would drop theirs.
    commit_file(work, "ours.txt", "ours\n", "ours");

    const std::string refspec = "refs/heads/main:refs/heads/main";
    auto refused = git.push_anonymous(work, peer.string(), refspec);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteRejected);
    const std::string expected_start = peer.string() + " rejected " + refspec + ": ";
    EXPECT_TRUE(refused.error().message.starts_with(expected_start)) << refused.error().message;
    // The reason is the library's own wording, so the test asks for some text after the prefix and
    // does not fix what it says.
    EXPECT_GT(refused.error().message.size(), expected_start.size()) << "the library's reason follows";
    EXPECT_EQ(rev_parse(peer, "refs/heads/main"), theirs);

    // The leading plus allows the non-fast-forward, and the peer's main ends at our commit in
    // place of theirs.
    ASSERT_TRUE(git.push_anonymous(work, peer.string(), "+" + refspec).has_value());
    EXPECT_EQ(rev_parse(peer, "refs/heads/main"), rev_parse(work, "main"));
}

TEST_F(AnonymousPush, AReferenceThePeerCannotUpdateIsARejection) {
    // A stale lock file keeps the peer from updating its main.
    write_file(peer / "refs" / "heads" / "main.lock", "");
    commit_file(work, "a.txt", "a\n", "ahead");
    auto refused = git.push_anonymous(work, peer.string(), "refs/heads/main:refs/heads/main");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteRejected);
    // The message names just the reference here, where the non-fast-forward refusal above gives
    // the whole refspec. Both share the same code.
    EXPECT_TRUE(refused.error().message.starts_with(peer.string() + " rejected refs/heads/main: "))
        << refused.error().message;
}

TEST_F(AnonymousPush, ANonBarePeerIsRefusedByTheLibrary) {
    const auto checkout = dir("checkout");
    git_ok(tmp_.path(), {"clone", "-q", work.string(), checkout.string()});
    commit_file(work, "a.txt", "a\n", "ahead");
    // The target is a new branch, not the one checked out, so the refusal is about the kind of
    // repository. It is a command failure, not a rejected update.
    auto refused = git.push_anonymous(work, checkout.string(), "refs/heads/main:refs/heads/incoming");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(refused.error().message.find("non-bare"), std::string::npos) << refused.error().message;
}

}  // namespace
