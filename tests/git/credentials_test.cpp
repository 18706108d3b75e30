/*
 * Calls libgit2 credential, progress and push callbacks directly, with no network, and checks both
 * the result and what gets recorded. The credential tests build a TransportCallbacks whose
 * CredentialState holds an attempt begun in the fixture's log, pass its address as the callback
 * payload, then read the attempt back through a snapshot. Repeated calls on one payload stand for
 * libgit2 asking again, so call order within a test matters. The remaining tests cover helper
 * lookup, progress conversion, option building and secret wiping.
 */
#include <gtest/gtest.h>

#include <git2.h>
#include <git2/sys/credential.h>
#include <stdlib.h>

#include <filesystem>

#include "git/credential_helper.hpp"
#include "git/credentials.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::protocol::messages::GitTransferProgress;
using qov_core::protocol::messages::TransferStage;
using qov_test::read_file;
using qov_test::write_file;

// Carries no user name, so a test supplies one through the separate argument, as libgit2 does
// after parsing a URL.
constexpr const char* url = "ssh://example.com/team/repo.git";

// One credential the callback made, freed with the test.
struct Offered {
    git_credential* credential = nullptr;
    // A failed ASSERT returns from the test early; freeing here covers that path too.
    ~Offered() {
        if (credential) git_credential_free(credential);
    }
    // Clearing the pointer prevents a second free in the destructor and lets a test see whether
    // the next call stored anything.
    void reset() {
        if (credential) git_credential_free(credential);
        credential = nullptr;
    }
    // Valid only while credtype is GIT_CREDENTIAL_SSH_KEY, so tests assert the type before calling
    // it.
    const git_credential_ssh_key& ssh_key() const {
        return *reinterpret_cast<const git_credential_ssh_key*>(credential);
    }
};

// Copies the message, because libgit2's error storage can be overwritten by a later call. Gives an
// empty string when there is no error or no text.
std::string last_error() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "";
}

// Sets the global configuration and environment of one test and puts them back afterwards.
class Credentials : public qov_test::GitTest {
protected:
    // Works from the recorded names alone: a variable set without setenv_for_test would leak into
    // later tests in the same process.
    void TearDown() override {
        for (const auto& name : set_variables_) ::unsetenv(name.c_str());
    }

    void setenv_for_test(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        set_variables_.push_back(name);
    }

    // A credential helper that logs what it is asked and answers with fixed credentials.
    void install_helper() {
        // The script appends its standard input to helper.log, so the file's existence shows that
        // the helper ran and its content shows the request. It ignores its arguments and gives the
        // same answer to any operation.
        const auto script = dir("helper.sh");
        write_file(script, "#!/bin/sh\ncat >> '" + dir("helper.log").string() +
                               "'\nprintf 'username=helper-user\\npassword=s3cret\\n'\n");
        // A newly written file has no execute bit, and git could not start the script without it.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        qov_test::git_ok(tmp_.path(), {"config", "--global", "credential.helper", script.string()});
    }

    // Each test gets a fresh fixture, so index 0 of a snapshot is the first attempt that test
    // began.
    TransportObservations log_;
    // Pass the same identity here as to CredentialState, so that the recorded selection matches
    // the one the callback works from.
    std::shared_ptr<TransportAttempt> begin(const std::optional<SelectedIdentity>& identity) {
        return log_.begin("/repo", "origin", TransportOperation::Fetch, identity);
    }

private:
    // As a member it exists before SetUp and is released after TearDown, covering the whole test.
    qov_test::GlobalGitConfigGuard config_guard_;
    std::vector<std::string> set_variables_;
};

TEST_F(Credentials, ASelectedKeyIsOfferedOnceAndNeverReplacedByTheAgent) {
    const SelectedIdentity identity{"/keys/id_ed25519", TransportSelectionSource::InvocationRemote};
    TransportCallbacks callbacks;
    callbacks.credentials = CredentialState{true, identity, begin(identity), 0};
    Offered offered;

    // Password login is allowed as well, yet the selected key must win. The null user name leads
    // to "git" below.
    ASSERT_EQ(acquire_credential(&offered.credential, url, nullptr,
                                 GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERPASS_PLAINTEXT, &callbacks),
              0);
    ASSERT_EQ(offered.credential->credtype, GIT_CREDENTIAL_SSH_KEY);
    EXPECT_STREQ(offered.ssh_key().username, "git");
    EXPECT_STREQ(offered.ssh_key().privatekey, "/keys/id_ed25519");
    EXPECT_EQ(offered.ssh_key().publickey, nullptr);
    // Without a passphrase an encrypted key file cannot be unlocked, which is why the refusal text
    // below mentions encrypted keys.
    EXPECT_EQ(offered.ssh_key().passphrase, nullptr);
    auto record = log_.snapshot()[0];
    EXPECT_EQ(record.credential_method, TransportCredentialMethod::File);
    EXPECT_EQ(record.selection_source, TransportSelectionSource::InvocationRemote);
    EXPECT_TRUE(record.credential_offered);
    // Empty means the outcome is unknown: handing over a key does not tell the callback whether
    // the server accepted it.
    EXPECT_FALSE(record.authenticated.has_value());

    offered.reset();
    // A repeated request on the same state is the only sign of refusal the callback gets. It must
    // fail without storing a credential, and turns the empty outcome into false.
    EXPECT_EQ(acquire_credential(&offered.credential, url, "alice", GIT_CREDENTIAL_SSH_KEY, &callbacks), GIT_EAUTH);
    EXPECT_EQ(offered.credential, nullptr);
    EXPECT_EQ(git_error_last()->klass, GIT_ERROR_CALLBACK);
    EXPECT_EQ(last_error(),
              "selected SSH identity was rejected or unavailable (encrypted file keys require exact-agent support, "
              "which is unavailable); no agent fallback was attempted");
    // The earlier record is a copy, so the log has to be read again to see the change.
    record = log_.snapshot()[0];
    EXPECT_EQ(record.authenticated, std::optional<bool>(false)) << "asked again: the key was refused";
    EXPECT_EQ(record.credential_method, TransportCredentialMethod::File);

    // Neither a key nor a user name allowed: no other credential is tried.
    EXPECT_EQ(acquire_credential(&offered.credential, url, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT, &callbacks),
              GIT_EAUTH);
    // The allowed types decide this message, even though the key has already been refused on the
    // same state.
    EXPECT_EQ(last_error(), "remote did not accept selected SSH authentication; no credential fallback was attempted");
}

TEST_F(Credentials, InAmbientModeTheAgentIsAskedOnce) {
    TransportCallbacks callbacks;
    // No selected identity means ambient mode, where the ssh-agent supplies the key. No agent is
    // set up here, since libgit2 builds an agent credential without contacting one.
    callbacks.credentials = CredentialState{true, std::nullopt, begin(std::nullopt), 0};
    Offered offered;

    ASSERT_EQ(acquire_credential(&offered.credential, url, "alice", GIT_CREDENTIAL_SSH_KEY, &callbacks), 0);
    ASSERT_EQ(offered.credential->credtype, GIT_CREDENTIAL_SSH_KEY);
    EXPECT_STREQ(offered.ssh_key().username, "alice");
    EXPECT_EQ(offered.ssh_key().privatekey, nullptr) << "an agent credential names no key file";
    auto record = log_.snapshot()[0];
    EXPECT_EQ(record.credential_method, TransportCredentialMethod::Agent);
    EXPECT_EQ(record.selection_source, TransportSelectionSource::Ambient);
    EXPECT_TRUE(record.credential_offered);

    offered.reset();
    EXPECT_EQ(acquire_credential(&offered.credential, url, "alice", GIT_CREDENTIAL_SSH_KEY, &callbacks), GIT_EAUTH);
    EXPECT_EQ(last_error(),
              "SSH key authentication failed (no usable identity in the ssh-agent); run `ssh-add` or check your SSH "
              "setup");
    EXPECT_EQ(log_.snapshot()[0].authenticated, std::optional<bool>(false));
    // A third call guards against a check that matches only the second request and then starts
    // offering again.
    EXPECT_EQ(acquire_credential(&offered.credential, url, "alice", GIT_CREDENTIAL_SSH_KEY, &callbacks), GIT_EAUTH)
        << "and never again";
}

// SSH transports may ask for a user name before asking for a key. If that counted as a key
// request, the first real key request would look like a refusal.
TEST_F(Credentials, AUserNameRequestGetsTheUrlUserOrGitAndOffersNothing) {
    for (const bool selected : {false, true}) {
        std::optional<SelectedIdentity> identity;
        if (selected) identity = SelectedIdentity{"/k", TransportSelectionSource::InvocationDefault};
        TransportCallbacks callbacks;
        callbacks.credentials = CredentialState{true, identity, begin(identity), 0};
        // Both requests share one state, so a repeated user name question must succeed too. The
        // first pair spells out its type because nullptr alone would not yield const char*.
        for (const auto& [from_url, expected] : {std::pair<const char*, const char*>{nullptr, "git"}, {"bob", "bob"}}) {
            Offered offered;
            ASSERT_EQ(acquire_credential(&offered.credential, url, from_url, GIT_CREDENTIAL_USERNAME, &callbacks), 0);
            ASSERT_EQ(offered.credential->credtype, GIT_CREDENTIAL_USERNAME);
            EXPECT_STREQ(reinterpret_cast<git_credential_username*>(offered.credential)->username, expected);
        }
        // The log outlives the loop pass, so the newest entry belongs to this pass; index 0 would
        // always be the unselected one.
        const auto record = log_.snapshot().back();
        EXPECT_FALSE(record.credential_offered);
        // A selected identity sets the method to File before any key is handed over, so
        // credential_offered must be read to know whether one was.
        EXPECT_EQ(record.credential_method,
                  selected ? TransportCredentialMethod::File : TransportCredentialMethod::Unknown);
        EXPECT_EQ(callbacks.credentials.ssh_key_requests, 0u);
    }
}

TEST_F(Credentials, PasswordsComeFromTheUsersCredentialHelpersOnEveryRequest) {
    install_helper();
    TransportCallbacks callbacks;
    callbacks.credentials = CredentialState{true, std::nullopt, begin(std::nullopt), 0};
    // Unlike an SSH key, a password request may repeat: the second round on the same state must
    // succeed as the first did.
    for (int round = 0; round < 2; ++round) {
        Offered offered;
        ASSERT_EQ(acquire_credential(&offered.credential, "https://example.com/team/repo.git", "carol",
                                     GIT_CREDENTIAL_USERPASS_PLAINTEXT, &callbacks),
                  0)
            << last_error();
        ASSERT_EQ(offered.credential->credtype, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
        const auto* userpass = reinterpret_cast<git_credential_userpass_plaintext*>(offered.credential);
        // The helper's user name replaces "carol", which was only a hint in the request.
        EXPECT_STREQ(userpass->username, "helper-user");
        EXPECT_STREQ(userpass->password, "s3cret");
    }
    const auto record = log_.snapshot()[0];
    EXPECT_EQ(record.credential_method, TransportCredentialMethod::Helper);
    EXPECT_TRUE(record.credential_offered);
    const std::string asked = read_file(dir("helper.log"));
    EXPECT_NE(asked.find("host=example.com"), std::string::npos) << asked;
    EXPECT_NE(asked.find("username=carol"), std::string::npos) << asked;
    // Git passes the password to a helper when storing or erasing, so its absence after both
    // rounds also shows that only lookups were made.
    EXPECT_EQ(asked.find("password"), std::string::npos) << "a password is never sent to a helper";

    // With helpers not allowed, the same request ends without a credential.
    callbacks.credentials.helpers_allowed = false;
    Offered offered;
    EXPECT_EQ(acquire_credential(&offered.credential, "https://example.com/r", nullptr,
                                 GIT_CREDENTIAL_USERPASS_PLAINTEXT, &callbacks),
              GIT_EAUTH);
    EXPECT_EQ(last_error(), "QOV could not acquire credentials for the requested remote");
}

TEST_F(Credentials, WithoutAHelperDefaultCredentialsAreTheLastOffer) {
    TransportCallbacks callbacks;
    callbacks.credentials = CredentialState{true, std::nullopt, begin(std::nullopt), 0};
    Offered offered;
    // Both types are allowed and no helper is configured, so the password route yields nothing and
    // the default credential follows. It is recorded as offered while the method stays Unknown.
    ASSERT_EQ(acquire_credential(&offered.credential, "https://example.com/r", nullptr,
                                 GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT, &callbacks),
              0);
    EXPECT_EQ(offered.credential->credtype, GIT_CREDENTIAL_DEFAULT);
    EXPECT_EQ(log_.snapshot()[0].credential_method, TransportCredentialMethod::Unknown);
    EXPECT_TRUE(log_.snapshot()[0].credential_offered);

    offered.reset();
    // Removing the default type leaves no option, giving the general error instead of a
    // credential.
    EXPECT_EQ(acquire_credential(&offered.credential, "https://example.com/r", nullptr,
                                 GIT_CREDENTIAL_USERPASS_PLAINTEXT, &callbacks),
              GIT_EAUTH);
    EXPECT_EQ(git_error_last()->klass, GIT_ERROR_CALLBACK);
    EXPECT_EQ(last_error(), "QOV could not acquire credentials for the requested remote");
}

TEST_F(Credentials, HelpersRunWithoutPromptsOutsideAnyRepository) {
    // A prompt program that would answer: it must never run.
    const auto askpass = dir("askpass.sh");
    write_file(askpass, "#!/bin/sh\ntouch '" + dir("prompted").string() + "'\necho secret\n");
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    // Git falls back from GIT_ASKPASS to SSH_ASKPASS, so both point to the script. Its marker file
    // reveals a run even if the answer were discarded.
    setenv_for_test("GIT_ASKPASS", askpass.string());
    setenv_for_test("SSH_ASKPASS", askpass.string());
    EXPECT_FALSE(ask_credential_helpers("https://example.com/r", nullptr).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir("prompted")));

    // A repository whose own configuration names a helper: it must not be consulted.
    const auto repo = repo_with_commit();
    install_helper();
    // install_helper registers the script globally; dropping that entry leaves the repository's
    // configuration as the only place naming it.
    qov_test::git_ok(tmp_.path(), {"config", "--global", "--unset", "credential.helper"});
    qov_test::git_ok(repo, {"config", "credential.helper", dir("helper.sh").string()});
    // GIT_DIR would make git read this repository's configuration from any working directory, so
    // changing directory alone would not pass this check.
    setenv_for_test("GIT_DIR", (repo / ".git").string());
    EXPECT_FALSE(ask_credential_helpers("https://example.com/r", nullptr).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir("helper.log")));
    // The helper protocol has one key=value pair per line, so the part after the line break would
    // read as a second host field. Such a URL must yield no credential.
    EXPECT_FALSE(ask_credential_helpers("https://example.com/r\nhost=evil", nullptr).has_value());
}

TEST(TransferProgress, ReportsArrivalThenResolutionWithEveryCount) {
    git_indexer_progress stats{};
    stats.total_objects = 10;
    stats.received_objects = 4;
    // Differs from the 4 received objects, so reporting the wrong counter would fail the
    // comparison.
    stats.indexed_objects = 3;
    stats.received_bytes = 4096;
    stats.total_deltas = 5;
    stats.indexed_deltas = 0;
    GitTransferProgress expected;
    expected.stage = TransferStage::receiving_objects;
    expected.received_objects = 4;
    expected.total_objects = 10;
    expected.received_bytes = 4096;
    expected.indexed_deltas = 0;
    expected.total_deltas = 5;
    EXPECT_EQ(transfer_progress_record(stats), expected);

    // With 10 of 10 objects received and 2 of 5 deltas indexed, the stage moves on to resolving.
    stats.received_objects = 10;
    stats.indexed_deltas = 2;
    expected.stage = TransferStage::resolving_deltas;
    expected.received_objects = 10;
    expected.indexed_deltas = 2;
    EXPECT_EQ(transfer_progress_record(stats), expected);

    // Zero received equals zero total, which must not be mistaken for a finished download.
    git_indexer_progress empty{};
    EXPECT_EQ(transfer_progress_record(empty).stage, TransferStage::receiving_objects) << "nothing to receive yet";

    std::vector<GitTransferProgress> seen;
    const GitProgressSink sink = [&](const GitTransferProgress& p) { seen.push_back(p); };
    // libgit2 keeps the payload as a raw pointer, so the object behind it must outlive the
    // options.
    TransportCallbacks callbacks;
    const git_fetch_options options = fetch_options_with_progress(callbacks, sink);
    EXPECT_EQ(options.callbacks.credentials, &acquire_credential);
    EXPECT_EQ(options.callbacks.certificate_check, nullptr) << "libgit2's own host checks stay in force";
    EXPECT_EQ(options.callbacks.transfer_progress(&stats, options.callbacks.payload), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], expected);
    // An exception must not unwind through libgit2's C frames. The callback returns 0 despite the
    // throw, so a failing sink does not cancel the fetch.
    const GitProgressSink throwing = [](const GitTransferProgress&) { throw std::runtime_error("sink"); };
    const git_fetch_options throwing_options = fetch_options_with_progress(callbacks, throwing);
    EXPECT_EQ(throwing_options.callbacks.transfer_progress(&stats, throwing_options.callbacks.payload), 0);
}

TEST(PushRejections, OnlyReferencesWithAStatusAreCollected) {
    TransportCallbacks callbacks;
    PushRejections rejections;
    const git_push_options options = remote_push_options(callbacks, rejections);
    EXPECT_EQ(options.callbacks.credentials, &acquire_credential);
    EXPECT_EQ(options.callbacks.certificate_check, nullptr);
    // A null status means the remote accepted the update. Rejections also return 0, which lets
    // libgit2 go on to report the remaining references.
    EXPECT_EQ(options.callbacks.push_update_reference("refs/heads/main", nullptr, options.callbacks.payload), 0);
    EXPECT_EQ(options.callbacks.push_update_reference("refs/heads/topic", "non-fast-forward", options.callbacks.payload),
              0);
    EXPECT_EQ(rejections, (PushRejections{{"refs/heads/topic", "non-fast-forward"}}));

    // The plain set has credentials but no progress or push hooks, even when built from callbacks
    // already used for a push. Its payload is the TransportCallbacks address that
    // acquire_credential receives.
    const git_remote_callbacks plain = remote_callbacks(callbacks);
    EXPECT_EQ(plain.transfer_progress, nullptr);
    EXPECT_EQ(plain.push_update_reference, nullptr);
    EXPECT_EQ(plain.sideband_progress, nullptr);
    EXPECT_EQ(plain.payload, &callbacks);
}

TEST(HelperCredential, WipeClearsTheWholeBuffer) {
    // Forty characters exceed the inline buffer of common std::string implementations, so this
    // exercises heap storage.
    std::string secret(40, 'x');
    // Taken before the wipe, since a reallocation would leave the old secret behind in freed
    // memory.
    const char* data = secret.data();
    const std::size_t capacity = secret.capacity();
    wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), data) << "no reallocation";
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
