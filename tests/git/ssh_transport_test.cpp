// Clone, fetch, advertisements and pushes over a real SSH server on 127.0.0.1, with the SSH
// identity each request selects: the identity that is offered is the one chosen, its acceptance
// and refusal are recorded, and a refused key is never replaced by anything else.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "git/backend.hpp"
#include "git/credentials.hpp"
#include "support/git_fixture.hpp"
#include "support/test_sshd.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::protocol::messages::RemoteSshIdentity;
using qov_core::protocol::messages::TransportOptions;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

// Builds the record a test expects, to be compared whole with an entry of `snapshot()`. The method
// is fixed to File and the credential to offered, so this suits only attempts that got as far as
// offering a key; a connection that ends earlier has to be checked field by field.
TransportObservation attempt(std::string path, std::string remote, TransportOperation operation,
                             TransportSelectionSource source, std::optional<bool> authenticated) {
    TransportObservation record;
    record.repository_path = std::move(path);
    record.remote = std::move(remote);
    record.operation = operation;
    record.credential_method = TransportCredentialMethod::File;
    record.selection_source = source;
    record.credential_offered = true;
    record.authenticated = authenticated;
    return record;
}

// A loopback sshd that the test's HOME trusts, a key it accepts and one it does not (both under
// "~/.ssh" of the test's HOME), and "upstream.git", a bare repository reached through it.
class SshTransport : public qov_test::GitTest {
protected:
    void SetUp() override {
        // No agent may be reached, whatever the environment of the test run.
        if (const char* agent = std::getenv("SSH_AUTH_SOCK")) saved_agent_ = agent;
        ::unsetenv("SSH_AUTH_SOCK");
        // `start()` hands back either a server or an error text, so the assertion has to pass
        // before the result is dereferenced.
        auto started = qov_test::TestSshd::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        sshd = std::move(*started);
        // Clients check the host key before they authenticate, so without this entry no test using
        // this server would reach the point of offering a key.
        sshd->trust_host_key();
        // Named after the port, so that tests sharing one process keep their own keys.
        const std::string stem = "qov_test_" + std::to_string(sshd->port());
        // The identities are written with "~" while the files are made under `test_home()`, so the
        // requests also exercise the expansion of "~" against the test's HOME.
        good_key_text = "~/.ssh/" + stem + "_good";
        wrong_key_text = "~/.ssh/" + stem + "_wrong";
        // The flag says whether the server accepts the key. The wrong key is a real key pair too,
        // so its refusal comes from the server and not from a file that cannot be read.
        auto made = sshd->make_key(qov_test::test_home() / ".ssh" / (stem + "_good"), true);
        ASSERT_TRUE(made.has_value()) << made.error();
        made = sshd->make_key(qov_test::test_home() / ".ssh" / (stem + "_wrong"), false);
        ASSERT_TRUE(made.has_value()) << made.error();

        // The bare repository is cloned by path, without SSH, and both sides start at the same
        // commit. The remote is added last because its URL is built from the path of the bare
        // repository.
        work = repo_with_commit("work");
        upstream = dir("upstream.git");
        git_ok(tmp_.path(), {"clone", "-q", "--bare", work.string(), upstream.string()});
        url = sshd->url(upstream);
        git_ok(work, {"remote", "add", "origin", url});
    }

    void TearDown() override {
        // Only a value that was there is put back; a variable that was unset stays unset.
        // GoogleTest calls this even when an assertion in `SetUp` failed, and the value is saved
        // before the first of them.
        if (saved_agent_) ::setenv("SSH_AUTH_SOCK", saved_agent_->c_str(), 1);
    }

    // A backend whose request names `key_text` for the remote "origin".
    Git2Repository with_origin_identity(const std::string& key_text) const {
        // A helper that returns a value cannot use the ASSERT macros. On a failed binding it
        // therefore records the failure and returns a backend without the identity, which lets the
        // test run on to its own checks.
        TransportOptions options;
        options.remote_ssh_identities.push_back(RemoteSshIdentity{"origin", key_text});
        auto bound = Git2Repository::make().with_transport(tmp_.path(), options);
        EXPECT_TRUE(bound.has_value()) << bound.error().message;
        return bound.has_value() ? *bound : Git2Repository::make();
    }

    // Streamed into assertions, whose messages are evaluated only on failure, so the log is read
    // at that moment and costs a passing test nothing.
    std::string diagnostics() const { return "\nsshd log:\n" + sshd->log(); }

    std::unique_ptr<qov_test::TestSshd> sshd;
    std::string good_key_text;
    std::string wrong_key_text;
    std::filesystem::path work;
    std::filesystem::path upstream;
    std::string url;

private:
    // Empty when the variable was not set before the test.
    std::optional<std::string> saved_agent_;
};

// The destination has no configuration yet when the clone connects, so the identity can only come
// from the request, matched by the remote name "origin". The recorded repository path is the
// destination of the clone.
TEST_F(SshTransport, ACloneOffersTheRemotesOwnIdentityAndIsAuthenticated) {
    const Git2Repository git = with_origin_identity(good_key_text);
    auto cloned = git.clone_repo(url, dir("clone"));
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message << diagnostics();
    EXPECT_EQ(cloned->head.oid, rev_parse(upstream, "main"));
    EXPECT_EQ(git.transport_observations()->snapshot(),
              std::vector{attempt(dir("clone").string(), "origin", TransportOperation::Clone,
                                  TransportSelectionSource::InvocationRemote, true)});
}

// The snapshot is compared with a list of exactly one record, so a second attempt with another
// credential would fail the test even if it were refused as well. `authenticated` must be false,
// which differs from empty: the server did answer.
TEST_F(SshTransport, AWrongKeyIsRefusedAndNothingElseIsTried) {
    const Git2Repository git = with_origin_identity(wrong_key_text);
    auto refused = git.clone_repo(url, dir("clone"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteRejected);
    EXPECT_EQ(refused.error().message, selected_identity_rejected);
    EXPECT_EQ(git.transport_observations()->snapshot(),
              std::vector{attempt(dir("clone").string(), "origin", TransportOperation::Clone,
                                  TransportSelectionSource::InvocationRemote, false)});
}

TEST_F(SshTransport, AnUntrustedHostKeyFailsTheConnection) {
    // A second server whose host key the test's HOME does not know.
    auto stranger = qov_test::TestSshd::start();
    ASSERT_TRUE(stranger.has_value()) << stranger.error();
    // This identity is an absolute path and is set as the default of the request, not for one
    // remote.
    const std::string key = (qov_test::test_home() / ".ssh" / ("qov_test_" + std::to_string((*stranger)->port()))).string();
    // The second server accepts this key, so the unknown host key is the only thing left that can
    // stop the clone.
    ASSERT_TRUE((*stranger)->make_key(key, true).has_value());
    TransportOptions options;
    options.ssh_identity = key;
    auto git = Git2Repository::make().with_transport(tmp_.path(), options);
    ASSERT_TRUE(git.has_value()) << git.error().message;

    auto refused = git->clone_repo((*stranger)->url(upstream), dir("clone"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message, "invalid or unknown remote ssh hostkey");
    const auto attempts = git->transport_observations()->snapshot();
    // Asserted before the indexing below, which needs one element.
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_FALSE(attempts[0].credential_offered) << "no key is offered to an unknown host";
    // Empty, not false: the connection ended before authentication, so there was no answer to
    // record.
    EXPECT_FALSE(attempts[0].authenticated.has_value());
}

TEST_F(SshTransport, FetchAndAdvertisementUseTheRepositorysConfiguredIdentity) {
    // No transport options are bound, so the identity stored in the repository is the only one
    // there is to select, and the source must be LocalConfiguration.
    const Git2Repository git = Git2Repository::make();
    ASSERT_TRUE(git.set_remote_identity(work, "origin", good_key_text).has_value());
    const std::string head = commit_file(work, "a.txt", "a\n", "upstream moves");
    // Pushed by path, not through "origin": this uses no SSH and does not move
    // `refs/remotes/origin/main`, so the check after the fetch proves that the fetch moved it.
    git_ok(work, {"push", "-q", upstream.string(), "main"});

    auto fetched = git.fetch(work, "origin");
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message << diagnostics();
    EXPECT_EQ(rev_parse(work, "refs/remotes/origin/main"), head);
    auto advertised = git.ls_remote(work, "origin");
    ASSERT_TRUE(advertised.has_value()) << advertised.error().message;
    EXPECT_NE(std::ranges::find(*advertised, GitRemoteRef{"refs/heads/main", head}), advertised->end());
    // One backend gathers the records of its successive operations, in the order they ran.
    EXPECT_EQ(git.transport_observations()->snapshot(),
              (std::vector{attempt(work.string(), "origin", TransportOperation::Fetch,
                                   TransportSelectionSource::LocalConfiguration, true),
                           attempt(work.string(), "origin", TransportOperation::ReadAdvertisement,
                                   TransportSelectionSource::LocalConfiguration, true)}));
}

TEST_F(SshTransport, AUrlAdvertisementWithTheDefaultIdentityRecordsNoRepository) {
    TransportOptions options;
    // Only the default is set, with no entry for "origin", so the source is InvocationDefault
    // although a remote name is passed.
    options.ssh_identity = good_key_text;
    auto git = Git2Repository::make().with_transport(tmp_.path(), options);
    ASSERT_TRUE(git.has_value()) << git.error().message;
    auto advertised = git->ls_remote_url(work, url, "origin", std::nullopt);
    ASSERT_TRUE(advertised.has_value()) << advertised.error().message << diagnostics();
    // The path is expected empty even though `work` is passed to the call.
    EXPECT_EQ(git->transport_observations()->snapshot(),
              std::vector{attempt("", "origin", TransportOperation::ReadAdvertisement,
                                  TransportSelectionSource::InvocationDefault, true)});
}

TEST_F(SshTransport, APlanIsPreparedAndPushedWithThePerRemoteIdentity) {
    const Git2Repository git = with_origin_identity(good_key_text);
    const std::string head = commit_file(work, "a.txt", "a\n", "to push");
    auto plan = git.prepare_push(work, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message << diagnostics();
    auto pushed = git.push_prepared(work, *plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message << diagnostics();
    // The refspec names the commit id and not the branch, so the plan pins what is pushed: a
    // commit made on `main` between the two calls would not be included.
    EXPECT_EQ(*pushed, (GitPushResult{"origin", head + ":refs/heads/main"}));
    EXPECT_EQ(rev_parse(upstream, "main"), head);
    // Preparing reads the advertisement and pushing connects again, so one push leaves two
    // records, each with its own authentication.
    EXPECT_EQ(git.transport_observations()->snapshot(),
              (std::vector{attempt(work.string(), "origin", TransportOperation::ReadAdvertisement,
                                   TransportSelectionSource::InvocationRemote, true),
                           attempt(work.string(), "origin", TransportOperation::Push,
                                   TransportSelectionSource::InvocationRemote, true)}));
}

TEST_F(SshTransport, AReferenceTheRemoteRefusesStillLeavesThePushAuthenticated) {
    const auto hook = upstream / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\nexit 1\n");
    // Git skips a hook that is not executable, and the push would then succeed.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    const Git2Repository git = with_origin_identity(good_key_text);
    const std::string before = rev_parse(upstream, "main");
    const std::string head = commit_file(work, "a.txt", "a\n", "refused");

    // The plan is written by hand, so no advertisement is read and the push is the only attempt
    // recorded.
    auto refused = git.push_prepared(work, GitPreparedPush{"origin", url, {head + ":refs/heads/main"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteRejected);
    EXPECT_EQ(refused.error().message, "origin rejected refs/heads/main: pre-receive hook declined");
    EXPECT_EQ(rev_parse(upstream, "main"), before);
    // Authentication is settled before the hook runs, so a declined reference must not turn this
    // record into a refused key.
    EXPECT_EQ(git.transport_observations()->snapshot(),
              std::vector{attempt(work.string(), "origin", TransportOperation::Push,
                                  TransportSelectionSource::InvocationRemote, true)});
}

TEST_F(SshTransport, APushWithAWrongKeyFailsWithoutAgentFallback) {
    const Git2Repository git = with_origin_identity(wrong_key_text);
    const std::string before = rev_parse(upstream, "main");
    commit_file(work, "a.txt", "a\n", "never arrives");
    auto refused = git.push(work, "origin", "refs/heads/main:refs/heads/main");
    ASSERT_FALSE(refused.has_value());
    // The message is the same as for a refused clone, but a push reports GitCommandFailed where
    // the clone reports RemoteRejected.
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message, selected_identity_rejected);
    EXPECT_EQ(rev_parse(upstream, "main"), before);
    EXPECT_EQ(git.transport_observations()->snapshot(),
              std::vector{attempt(work.string(), "origin", TransportOperation::Push,
                                  TransportSelectionSource::InvocationRemote, false)});
}

}  // namespace
