// Pushes over a real transport: a `git daemon` on 127.0.0.1 with receive-pack enabled, so that
// the remote's own hooks and checks answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "git/backend.hpp"
#include "support/git_daemon.hpp"
#include "support/git_fixture.hpp"

#include "transport_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

using qov_git_test::ambient_attempt;

// A working repository "work" whose remote "origin" is "upstream.git", a bare copy of it served
// by the daemon.
class PushOverDaemon : public qov_test::GitTest {
protected:
    // The order matters: bare() clones work into served, so both must exist first, and the address
    // for origin can be asked for only once the daemon is held. A fatal failure here makes gtest
    // skip the test body, so the tests may use daemon without checking it.
    void SetUp() override {
        served = dir("served");
        std::filesystem::create_directories(served);
        work = repo_with_commit("work");
        bare("upstream.git");
        auto started = qov_test::GitDaemon::start(served);
        ASSERT_TRUE(started.has_value()) << started.error();
        daemon = std::move(*started);
        git_ok(work, {"remote", "add", "origin", daemon->url("upstream.git")});
    }

    // A bare copy of "work" below the served directory.
    std::filesystem::path bare(const std::string& name) {
        // The copy holds what work has at the moment of the call. Commits made in work afterwards
        // reach it only by a push, which is what lets the tests tell a pushed commit from one that
        // was there before.
        const auto path = served / name;
        git_ok(tmp_.path(), {"clone", "-q", "--bare", work.string(), path.string()});
        return path;
    }

    // The body is plain shell and gets its shebang here. Git skips a hook that is not executable,
    // hence the permissions: without them a declining hook would be ignored and the push would go
    // through.
    void install_hook(const std::filesystem::path& repo, const std::string& name, const std::string& body) {
        const auto hook = repo / "hooks" / name;
        write_file(hook, "#!/bin/sh\n" + body);
        std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    }

    std::vector<TransportObservation> attempts() const { return git.transport_observations()->snapshot(); }

    // gtest builds a new fixture for each test, so the exact lists compared with attempts() hold
    // just that test's own traffic. The git_ok and commit_file helpers do not go through this
    // object and add nothing to the list.
    Git2Repository git = Git2Repository::make();
    std::filesystem::path served;
    std::filesystem::path work;
    std::unique_ptr<qov_test::GitDaemon> daemon;
};

TEST_F(PushOverDaemon, APlanPushesWhatWasPreparedEvenAfterTheBranchMoved) {
    // The plan must hold this commit's id, not the name "main". The second commit below then moves
    // the branch, and a push that resolved the name again would send that newer commit instead of
    // the planned one.
    const std::string planned = commit_file(work, "a.txt", "a\n", "planned");
    auto plan = git.prepare_push(work, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->refspecs, (std::vector<std::string>{planned + ":refs/heads/main"}));
    commit_file(work, "b.txt", "b\n", "after planning");

    auto pushed = git.push_prepared(work, *plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message << "\n" << daemon->log();
    EXPECT_EQ(*pushed, (GitPushResult{"origin", planned + ":refs/heads/main"}));
    EXPECT_EQ(rev_parse(served / "upstream.git", "refs/heads/main"), planned);
    // Two contacts are expected: prepare_push reads the advertisement to complete the short name
    // "main" into refs/heads/main, and push_prepared then makes the push itself.
    EXPECT_EQ(attempts(), (std::vector{ambient_attempt(work.string(), "origin", TransportOperation::ReadAdvertisement),
                                       ambient_attempt(work.string(), "origin", TransportOperation::Push)}))
        << "no credential was asked for, so authenticated stays absent";
}

TEST_F(PushOverDaemon, ADecliningPreReceiveHookIsARejectionNamingTheFirstReference) {
    const auto upstream = served / "upstream.git";
    const std::string before = rev_parse(upstream, "refs/heads/main");
    // A pre-receive hook runs once for the whole push, and a non-zero exit refuses every reference
    // in it. Its stderr text is not part of the error message expected below, which carries the
    // status reported for the reference.
    install_hook(upstream, "pre-receive", "echo 'pushes are closed' >&2\nexit 1\n");
    const std::string head = commit_file(work, "a.txt", "a\n", "refused");
    // Building the plan by hand skips prepare_push, so no advertisement read appears among the
    // attempts. Two references go out so that the message has to pick one: it names main, the
    // first of them.
    const GitPreparedPush plan{"origin", daemon->url("upstream.git"),
                               {head + ":refs/heads/main", head + ":refs/heads/side"}};

    auto pushed = git.push_prepared(work, plan);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().code, ErrorCode::RemoteRejected);
    EXPECT_EQ(pushed.error().message, "origin rejected refs/heads/main: pre-receive hook declined");
    EXPECT_EQ(rev_parse(upstream, "refs/heads/main"), before);
    // With --verify -q, rev-parse exits with 1 and prints nothing when the name does not resolve,
    // so this shows that side was not created either.
    EXPECT_EQ(qov_test::run_git_in(upstream, {"rev-parse", "--verify", "-q", "refs/heads/side"}).exit_code, 1);
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(work.string(), "origin", TransportOperation::Push)})
        << "the transport itself worked";
}

TEST_F(PushOverDaemon, ANonFastForwardIsRejectedUnlessForced) {
    // Someone else moves the remote's main to a commit the local branch does not contain.
    const auto other = dir("other");
    // This clone and its push use the file path and the git command line, so they move the
    // remote's main without passing through the daemon or the object under test.
    git_ok(tmp_.path(), {"clone", "-q", (served / "upstream.git").string(), other.string()});
    const std::string theirs = commit_file(other, "theirs.txt", "theirs\n", "theirs");
    git_ok(other, {"push", "-q", "origin", "main"});
    const std::string ours = commit_file(work, "ours.txt", "ours\n", "ours");

    // Planning succeeds even though the histories have diverged. Ours and theirs share just the
    // first commit, and this is noticed only when the plan is pushed.
    auto plan = git.prepare_push(work, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    auto refused = git.push_prepared(work, *plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteRejected);
    EXPECT_FALSE(refused.error().message.empty());
    // The code is the same as for a hook's refusal, but the wording differs: "origin rejected"
    // introduces a status the remote reported for a reference, and here the push fails before
    // there is one.
    EXPECT_EQ(refused.error().message.find("origin rejected"), std::string::npos)
        << "the library's own message: " << refused.error().message;
    EXPECT_EQ(rev_parse(served / "upstream.git", "refs/heads/main"), theirs);

    // The leading + has to survive planning into the concrete refspec, since push_prepared gets
    // nothing but the plan. The remote's main then goes from theirs to ours, although ours does
    // not contain theirs.
    auto forced = git.prepare_push(work, "origin", "+main");
    ASSERT_TRUE(forced.has_value()) << forced.error().message;
    auto pushed = git.push_prepared(work, *forced);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    EXPECT_EQ(rev_parse(served / "upstream.git", "refs/heads/main"), ours);
}

TEST_F(PushOverDaemon, APlanGoesToTheUrlItWasMadeForAfterTheRemoteChanged) {
    const auto old_repo = served / "upstream.git";
    // Cloned before the commit below, so neither bare repository has the planned branch and its
    // appearance in one of them tells where the push went.
    const auto new_repo = bare("moved.git");
    const std::string old_url = daemon->url("upstream.git");
    const std::string head = commit_file(work, "a.txt", "a\n", "for the old URL");
    auto plan = git.prepare_push(work, "origin", "main:refs/heads/planned");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->url, old_url);

    // The configured URL changes between planning and pushing. The plan keeps its own URL, so the
    // commit must land in upstream.git while moved.git stays without the branch.
    git_ok(work, {"remote", "set-url", "origin", daemon->url("moved.git")});
    auto pushed = git.push_prepared(work, *plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    EXPECT_EQ(rev_parse(old_repo, "refs/heads/planned"), head);
    EXPECT_EQ(qov_test::run_git_in(new_repo, {"rev-parse", "--verify", "-q", "refs/heads/planned"}).exit_code, 1);
    // An anonymous remote has no tracking references to update.
    EXPECT_EQ(qov_test::run_git_in(work, {"rev-parse", "--verify", "-q", "refs/remotes/origin/planned"}).exit_code, 1);

    // The same once the remote is gone altogether; the attempt still carries the plan's name.
    git_ok(work, {"remote", "remove", "origin"});
    // Written by hand because prepare_push needs a configured remote. The commit is still in work,
    // so the id and the old URL are enough to push.
    const GitPreparedPush again{"origin", old_url, {head + ":refs/heads/again"}};
    ASSERT_TRUE(git.push_prepared(work, again).has_value());
    EXPECT_EQ(rev_parse(old_repo, "refs/heads/again"), head);
    EXPECT_EQ(attempts().back(), ambient_attempt(work.string(), "origin", TransportOperation::Push));
}

TEST_F(PushOverDaemon, APlanForTheCurrentUrlGoesThroughTheNamedRemote) {
    // Here the remote's URL still equals the plan's, unlike in the previous test, so the push can
    // use the configured remote and its fetch refspec.
    const std::string head = commit_file(work, "a.txt", "a\n", "through origin");
    auto plan = git.prepare_push(work, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_TRUE(git.push_prepared(work, *plan).has_value());
    // Only a configured remote keeps its tracking reference up to date.
    EXPECT_EQ(rev_parse(work, "refs/remotes/origin/main"), head);
}

TEST_F(PushOverDaemon, APlainPushSendsTheRefspecExactlyAsGiven) {
    const std::string head = commit_file(work, "a.txt", "a\n", "plain");
    auto pushed = git.push(work, "origin", "refs/heads/main:refs/heads/copy");
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    // The result repeats the refspec with its branch name, where a prepared push reports a commit
    // id. The single attempt below shows that push() does not read the advertisement first.
    EXPECT_EQ(*pushed, (GitPushResult{"origin", "refs/heads/main:refs/heads/copy"}));
    EXPECT_EQ(rev_parse(served / "upstream.git", "refs/heads/copy"), head);
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(work.string(), "origin", TransportOperation::Push)});

    // An unknown remote is refused before any contact, so the count stays at the one attempt of
    // the push above.
    auto missing = git.push(work, "nosuch", "refs/heads/main");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::MissingRemote);
    EXPECT_EQ(attempts().size(), 1u);
}

}  // namespace
