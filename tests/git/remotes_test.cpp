#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "git/backend.hpp"
#include "git/remote_support.hpp"
#include "support/git_fixture.hpp"
#include "support/loopback_http.hpp"

#include "transport_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::protocol::messages::GitTransferProgress;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;

class Remotes : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // A working repository "work" with one commit and its bare copy "upstream.git".
    std::filesystem::path upstream() {
        const auto work = repo_with_commit("work");
        git_ok(tmp_.path(), {"clone", "-q", "--bare", work.string(), dir("upstream.git").string()});
        git_ok(work, {"remote", "add", "origin", dir("upstream.git").string()});
        return dir("upstream.git");
    }

    std::vector<TransportObservation> attempts() const { return git.transport_observations()->snapshot(); }

    qov_test::GlobalGitConfigGuard config_guard_;
};

using qov_git_test::ambient_attempt;

// ------------------------------------------------------------------ clone

TEST_F(Remotes, CloneIntoAnEmptyDirectoryRecordsOneAttemptAndPinsLineEndings) {
    const auto source = upstream();
    std::filesystem::create_directory(dir("clone"));
    auto cloned = git.clone_repo(source.string(), dir("clone"));
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message;
    EXPECT_EQ(cloned->path, dir("clone"));
    EXPECT_EQ(cloned->head, (GitHeadState{"main", rev_parse(source, "main"), false}));
    EXPECT_EQ(read_file(dir("clone/README")), "hello\n");
    EXPECT_EQ(git_ok(dir("clone"), {"config", "--local", "core.autocrlf"}), "false");
    EXPECT_EQ(git_ok(dir("clone"), {"config", "--local", "core.eol"}), "lf");
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(dir("clone").string(), "origin", TransportOperation::Clone)});
}

TEST_F(Remotes, CloneIntoANonEmptyDirectoryIsRefusedBeforeAnyAttempt) {
    const auto source = upstream();
    write_file(dir("busy/keep.txt"), "mine\n");
    auto refused = git.clone_repo(source.string(), dir("busy"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::PathCollision);
    EXPECT_EQ(refused.error().message, "clone target is not empty");
    EXPECT_TRUE(attempts().empty());
    EXPECT_EQ(read_file(dir("busy/keep.txt")), "mine\n");
}

TEST_F(Remotes, ANamedCloneHasOnlyThatRemoteAndNoLineEndingConversion) {
    const auto work = repo_with_commit("work");
    write_file(work / ".gitattributes", "*.txt text eol=crlf\n");
    commit_file(work, "lines.txt", "a\nb\n", "text with attributes");
    git_ok(work, {"config", "--global", "core.autocrlf", "true"});
    // The same source through the Git program does convert: the setting is in force.
    git_ok(tmp_.path(), {"clone", "-q", work.string(), dir("by-git").string()});
    ASSERT_EQ(read_file(dir("by-git/lines.txt")), "a\r\nb\r\n");

    std::vector<GitTransferProgress> reports;
    // A "file://" URL's clone reports how its objects arrived (a plain path's reports nothing).
    auto cloned = git.clone_repo_named("file://" + work.string(), dir("clone"), "upstream",
                                       [&](const GitTransferProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message;
    EXPECT_EQ(read_file(dir("clone/lines.txt")), "a\nb\n");
    EXPECT_EQ(read_file(dir("clone/README")), "hello\n");
    EXPECT_EQ(git_ok(dir("clone"), {"remote"}), "upstream");
    EXPECT_EQ(git_ok(dir("clone"), {"config", "remote.upstream.fetch"}), "+refs/heads/*:refs/remotes/upstream/*");
    EXPECT_EQ(git_ok(dir("clone"), {"status", "--porcelain"}), "") << "the checkout matches the index";
    EXPECT_EQ(attempts()[0].remote, "upstream");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, qov_core::protocol::messages::TransferStage::resolving_deltas);
    EXPECT_EQ(reports.back().received_objects, reports.back().total_objects);
}

TEST_F(Remotes, AFileUrlCloneCopiesTheSourceObjectsAndStillReportsTheirArrival) {
    const auto source = upstream();
    commit_file(dir("work"), "more.txt", "more\n", "second");
    git_ok(dir("work"), {"push", "-q", "origin", "main"});
    git_ok(source, {"repack", "-q", "-a", "-d"});
    commit_file(dir("work"), "loose.txt", "loose\n", "third");
    git_ok(dir("work"), {"push", "-q", "origin", "main"});
    const std::string url = "file://" + source.string();

    std::vector<GitTransferProgress> reports;
    auto cloned = git.clone_repo_named(url, dir("clone"), "upstream", [&](const GitTransferProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message;
    EXPECT_EQ(cloned->head, (GitHeadState{"main", rev_parse(source, "main"), false}));
    EXPECT_EQ(git_ok(dir("clone"), {"remote", "get-url", "upstream"}), url);
    EXPECT_EQ(git_ok(dir("clone"), {"config", "remote.upstream.fetch"}), "+refs/heads/*:refs/remotes/upstream/*");
    EXPECT_EQ(git_ok(dir("clone"), {"rev-parse", "refs/remotes/upstream/main"}), rev_parse(source, "main"));
    EXPECT_EQ(git_ok(dir("clone"), {"status", "--porcelain"}), "");
    EXPECT_EQ(git_ok(dir("clone"), {"fsck", "--no-progress"}), "");
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(dir("clone").string(), "upstream", TransportOperation::Clone)});

    // The sink hears of every object, as a transfer over the file transport told it.
    const std::string listed = git_ok(source, {"rev-list", "--objects", "--all"});
    const auto objects = static_cast<std::int64_t>(std::count(listed.begin(), listed.end(), '\n') + 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, qov_core::protocol::messages::TransferStage::resolving_deltas);
    EXPECT_EQ(reports.back().received_objects, objects);
    EXPECT_EQ(reports.back().total_objects, objects);
    EXPECT_GT(reports.back().received_bytes.value_or(0), 0);

    // A file URL's clone shares no object file with its source: a damaged source cannot damage it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir("clone/.git/objects"))) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(entry.hard_link_count(), 1u) << entry.path();
    }
    EXPECT_GT(files, 2u);
}

// What a clone holds that a user sees: its references, its HEAD, its index and its remote's URL.
std::string clone_view(const std::filesystem::path& clone) {
    return git_ok(clone, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           git_ok(clone, {"symbolic-ref", "HEAD"}) + "\n" + git_ok(clone, {"ls-files", "-s"}) + "\n" +
           git_ok(clone, {"status", "--porcelain"}) + "\n" + git_ok(clone, {"remote"});
}

TEST_F(Remotes, AFileUrlCloneHoldsWhatThePlainPathCloneHolds) {
    const auto source = upstream();
    git_ok(dir("work"), {"tag", "-a", "v1", "-m", "release"});
    commit_file(dir("work"), "more.txt", "more\n", "second");
    git_ok(dir("work"), {"branch", "side"});
    git_ok(dir("work"), {"push", "-q", "origin", "main", "side", "v1"});
    git_ok(tmp_.path(), {"clone", "-q", "--bare", "--no-local", source.string(), dir("odd dir/100%.git").string()});
    const std::string work = dir("work").string();
    const std::string bare = source.string();
    const struct {
        const char* name;
        std::string path;
        std::string url;
    } cases[] = {
        {"bare", bare, "file://" + bare},
        {"trailing_slash", bare, "file://" + bare + "/"},
        {"localhost", bare, "file://localhost" + bare},
        {"escaped", dir("odd dir/100%.git").string(), "file://" + dir("odd%20dir/100%25.git").string()},
        {"escaped_letters", bare, "file://" + dir("upstre%61m.git").string()},
        {"non_bare", work, "file://" + work},
        {"non_bare_git_dir", work + "/.git", "file://" + work + "/.git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto by_path = dir(std::string("path-") + c.name);
        const auto by_url = dir(std::string("url-") + c.name);
        std::vector<GitTransferProgress> reports;
        auto plain = git.clone_repo(c.path, by_path);
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        auto cloned = git.clone_repo_named(c.url, by_url, "origin", [&](const GitTransferProgress& p) { reports.push_back(p); });
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message;
        EXPECT_EQ(cloned->head, plain->head);
        EXPECT_EQ(clone_view(by_url), clone_view(by_path));
        EXPECT_EQ(git_ok(by_url, {"rev-parse", "refs/tags/v1"}), git_ok(source, {"rev-parse", "refs/tags/v1"}));
        EXPECT_EQ(git_ok(by_url, {"remote", "get-url", "origin"}), c.url);
        EXPECT_EQ(git_ok(by_url, {"fsck", "--no-progress"}), "");
        // A transfer leaves the new clone's FETCH_HEAD empty, and so does the copy.
        EXPECT_EQ(read_file(by_url / ".git/FETCH_HEAD"), "");
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().received_objects, reports.back().total_objects);
    }
}

TEST_F(Remotes, AFileUrlCloneOfARepositoryThatBorrowsObjectsHoldsThemAll) {
    const auto lender = upstream();
    commit_file(dir("work"), "more.txt", "more\n", "second");
    git_ok(dir("work"), {"push", "-q", "origin", "main"});
    // One borrower names the lender's store by its absolute path (as `clone --shared` writes it),
    // the other by a path relative to its own store, which means nothing from anywhere else.
    git_ok(tmp_.path(), {"clone", "-q", "--bare", "--shared", lender.string(), dir("absolute.git").string()});
    git_ok(tmp_.path(), {"clone", "-q", "--bare", "--shared", lender.string(), dir("relative.git").string()});
    write_file(dir("relative.git/objects/info/alternates"), "../../upstream.git/objects\n");
    ASSERT_EQ(git_ok(dir("relative.git"), {"count-objects"}), "0 objects, 0 kilobytes");
    const std::string head = rev_parse(lender, "main");
    for (const char* name : {"absolute", "relative"}) {
        SCOPED_TRACE(name);
        const auto clone = dir(std::string("clone-") + name);
        std::vector<GitTransferProgress> reports;
        auto cloned = git.clone_repo_named("file://" + dir(std::string(name) + ".git").string(), clone, "origin",
                                           [&](const GitTransferProgress& p) { reports.push_back(p); });
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message;
        EXPECT_EQ(cloned->head.oid, head);
        EXPECT_FALSE(std::filesystem::exists(clone / ".git/objects/info/alternates"));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().received_objects, reports.back().total_objects);
    }
    // Nothing of either clone lives in the lender's store.
    std::filesystem::remove_all(lender);
    for (const char* name : {"absolute", "relative"}) {
        SCOPED_TRACE(name);
        const auto clone = dir(std::string("clone-") + name);
        const auto fsck = qov_test::run_git_in(clone, {"fsck", "--no-progress"});
        EXPECT_EQ(fsck.exit_code, 0) << fsck.err;
        EXPECT_EQ(fsck.err, "");
        EXPECT_EQ(git_ok(clone, {"rev-parse", "HEAD"}), head);
    }
}

TEST_F(Remotes, AFileUrlCloneOfAnEmptyRepositoryReportsNoTransfer) {
    git_ok(tmp_.path(), {"init", "-q", "--bare", dir("empty.git").string()});
    for (const std::string& url : {dir("empty.git").string(), "file://" + dir("empty.git").string()}) {
        SCOPED_TRACE(url);
        std::vector<GitTransferProgress> reports;
        auto cloned = git.clone_repo_named(url, dir("clone-" + std::to_string(url.size())), "origin",
                                           [&](const GitTransferProgress& p) { reports.push_back(p); });
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message;
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(Remotes, AFileUrlThatNamesNoRepositoryFailsAsItAlwaysDid) {
    std::filesystem::create_directories(dir("plain/sub"));
    const struct {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"missing", dir("nowhere").string(), "failed to resolve path '" + dir("nowhere").string() + "': No such file or directory"},
        {"not_a_repository", dir("plain").string(), "could not find repository at '" + dir("plain").string() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir(std::string("clone-") + c.name);
        std::vector<GitTransferProgress> reports;
        auto failed = git.clone_repo_named("file://" + c.path, target, "origin", [&](const GitTransferProgress& p) { reports.push_back(p); });
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(failed.error().message, c.message);
        EXPECT_TRUE(reports.empty());
        EXPECT_FALSE(std::filesystem::exists(target)) << "a failed clone leaves nothing behind";
    }
}

TEST_F(Remotes, AMissingLocalPathFailsAsACommandNeverAsARejection) {
    auto failed = git.clone_repo(dir("nowhere").string(), dir("clone"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ErrorCode::GitCommandFailed);
    EXPECT_FALSE(failed.error().message.empty());
    ASSERT_EQ(attempts().size(), 1u);
    EXPECT_FALSE(attempts()[0].authenticated.has_value());
}

TEST_F(Remotes, AnHttpRemoteAnswering401IsARejection) {
    qov_test::LoopbackHttpServer server([](const std::string&) {
        return qov_test::http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"qov\""});
    });
    const std::string url = server.url("/team/repo.git");
    auto rejected = git.clone_repo(url, dir("clone"));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().code, ErrorCode::RemoteRejected) << rejected.error().message;
    EXPECT_EQ(rejected.error().message, "QOV could not acquire credentials for the requested remote");
    EXPECT_FALSE(server.requests().empty());
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(dir("clone").string(), "origin", TransportOperation::Clone)});
    EXPECT_FALSE(std::filesystem::exists(dir("clone"))) << "a failed clone leaves nothing behind";
}

TEST_F(Remotes, HelperCredentialsAreOfferedToAnHttpRemoteAndStayOutOfMessages) {
    const auto script = dir("helper.sh");
    write_file(script, "#!/bin/sh\nprintf 'username=helper-user\\npassword=s3cret\\n'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    git_ok(tmp_.path(), {"config", "--global", "credential.helper", script.string()});
    // "helper-user:s3cret" in Base64.
    const std::string expected = "Authorization: Basic aGVscGVyLXVzZXI6czNjcmV0";
    qov_test::LoopbackHttpServer server([&](const std::string& head) {
        if (head.find(expected) != std::string::npos) return qov_test::http_response(404, "Not Found");
        return qov_test::http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"qov\""});
    });

    auto rejected = git.clone_repo(server.url("/team/repo.git"), dir("clone"));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().code, ErrorCode::RemoteRejected) << rejected.error().message;
    EXPECT_EQ(rejected.error().message.find("s3cret"), std::string::npos);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests.back().find(expected), std::string::npos);
    const auto record = attempts().at(0);
    EXPECT_EQ(record.credential_method, TransportCredentialMethod::Helper);
    EXPECT_TRUE(record.credential_offered);
    EXPECT_FALSE(record.authenticated.has_value()) << "the transfer never succeeded";
}

TEST(CloneFailure, RejectionsAreTellByCodeClassAndText) {
    struct Case {
        int code;
        int error_class;
        const char* message;
        bool rejection;
    };
    const Case cases[] = {
        {GIT_EAUTH, GIT_ERROR_CALLBACK, "QOV could not acquire credentials for the requested remote", true},
        {GIT_EAUTH, GIT_ERROR_HTTP, "proxy authentication required", false},
        {-1, GIT_ERROR_HTTP, "unexpected HTTP status code: 401", true},
        {-1, GIT_ERROR_HTTP, " unexpected http status code: 403\n", true},
        {-1, GIT_ERROR_HTTP, "request failed with status code: 404", true},
        {-1, GIT_ERROR_HTTP, "unexpected http status code: 500", false},
        {-1, GIT_ERROR_HTTP, "unexpected http status code: 4040", false},
        {-1, GIT_ERROR_HTTP, "server authentication required but no callback set", true},
        {-1, GIT_ERROR_HTTP, "server requires authentication that we do not support", true},
        {-1, GIT_ERROR_NET, "unexpected http status code: 401", false},
        {-1, GIT_ERROR_SSH, "ERROR: Repository not found.", true},
        {-1, GIT_ERROR_SSH, "repository not found.", true},
        {-1, GIT_ERROR_SSH, "ERROR: Permission to team/repo.git denied to someone.", true},
        {-1, GIT_ERROR_SSH, "failed to connect", false},
        {-1, GIT_ERROR_OS, "repository not found.", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clone_failure_is_rejection(c.code, c.error_class, c.message), c.rejection) << c.message;
    }
    const ModelError remote = clone_failure(GIT_EAUTH, GIT_ERROR_CALLBACK, " Refused ", "https://example.com/r");
    EXPECT_EQ(remote.code, ErrorCode::RemoteRejected);
    EXPECT_EQ(remote.message, " Refused ") << "the library's message as it came";
    EXPECT_EQ(clone_failure(GIT_EAUTH, GIT_ERROR_CALLBACK, "Refused", "/srv/local/repo").code,
              ErrorCode::GitCommandFailed);
}

// ------------------------------------------------------------------ fetch

TEST_F(Remotes, FetchUsesTheConfiguredRefspecsAndRecordsAnAttempt) {
    const auto source = upstream();
    const auto clone = dir("clone");
    git_ok(tmp_.path(), {"clone", "-q", source.string(), clone.string()});
    const std::string tip = commit_file(dir("work"), "two", "2\n", "two");
    git_ok(dir("work"), {"push", "-q", "origin", "main"});

    auto fetched = git.fetch(clone, "origin");
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(*fetched, "origin");
    EXPECT_EQ(rev_parse(clone, "refs/remotes/origin/main"), tip);
    EXPECT_EQ(git_ok(clone, {"reflog", "show", "-1", "--format=%gs", "refs/remotes/origin/main"}), "qov fetch");
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(clone.string(), "origin", TransportOperation::Fetch)});

    auto missing = git.fetch(clone, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::MissingRemote);
    EXPECT_EQ(missing.error().message, "missing remote 'nope'");
    EXPECT_EQ(attempts().size(), 1u);
}

// What a fetch killed while it moved a remote-tracking reference leaves: an empty lock, or one
// holding the value the reference has once a later fetch is done. The later fetch finds the
// reference up to date and removes them; a lock holding anything else is not a killed fetch's.
TEST_F(Remotes, AFetchRemovesTheLocksAKilledFetchLeftOnReferencesAlreadyInPlace) {
    const auto source = upstream();
    git_ok(dir("work"), {"push", "-q", "origin", "main:side", "main:other"});
    const auto clone = dir("clone");
    git_ok(tmp_.path(), {"clone", "-q", source.string(), clone.string()});
    const std::string tip = rev_parse(clone, "refs/remotes/origin/main");
    const std::string elsewhere = commit_file(dir("work"), "two", "2\n", "two");
    const auto refs = clone / ".git/refs/remotes/origin";
    write_file(refs / "main.lock", tip + "\n");
    write_file(refs / "side.lock", "");
    write_file(refs / "other.lock", elsewhere + "\n");
    write_file(refs / "gone.lock", "");

    auto fetched = git.fetch(clone, "origin");
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_FALSE(std::filesystem::exists(refs / "main.lock"));
    EXPECT_FALSE(std::filesystem::exists(refs / "side.lock"));
    EXPECT_FALSE(std::filesystem::exists(refs / "gone.lock"));
    EXPECT_TRUE(std::filesystem::exists(refs / "other.lock")) << "another value is not a killed fetch's";
    EXPECT_EQ(rev_parse(clone, "refs/remotes/origin/main"), tip);
}

TEST_F(Remotes, TagFetchReplacesATagThatMoved) {
    const auto source = upstream();
    const std::string first = rev_parse(dir("work"), "HEAD");
    git_ok(dir("work"), {"tag", "v1"});
    git_ok(dir("work"), {"push", "-q", "origin", "v1"});
    const auto clone = dir("clone");
    git_ok(tmp_.path(), {"clone", "-q", source.string(), clone.string()});
    ASSERT_EQ(rev_parse(clone, "refs/tags/v1"), first);

    const std::string second = commit_file(dir("work"), "two", "2\n", "two");
    git_ok(dir("work"), {"tag", "-f", "v1"});
    git_ok(dir("work"), {"push", "-q", "--force", "origin", "main", "v1"});

    auto fetched = git.tag_fetch(clone, "origin");
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(*fetched, "origin");
    EXPECT_EQ(rev_parse(clone, "refs/tags/v1"), second);
    EXPECT_EQ(attempts(), std::vector{ambient_attempt(clone.string(), "origin", TransportOperation::Fetch)});
}

// ------------------------------------------------------------------ advertisements and remote lists

TEST_F(Remotes, AdvertisementsOfANamedRemoteAndOfAUrl) {
    const auto source = upstream();
    const auto clone = dir("clone");
    git_ok(tmp_.path(), {"clone", "-q", source.string(), clone.string()});
    const std::string tip = rev_parse(source, "main");

    auto refs = git.ls_remote(clone, "origin");
    ASSERT_TRUE(refs.has_value()) << refs.error().message;
    EXPECT_EQ(*refs, (std::vector<GitRemoteRef>{{"HEAD", tip}, {"refs/heads/main", tip}}));

    auto by_url = git.ls_remote_url(clone, source.string(), "probe", std::nullopt);
    ASSERT_TRUE(by_url.has_value()) << by_url.error().message;
    EXPECT_EQ(*by_url, *refs);
    auto with_identity_repo = git.ls_remote_url(clone, source.string(), "origin", clone);
    ASSERT_TRUE(with_identity_repo.has_value());

    const auto advertisement = TransportOperation::ReadAdvertisement;
    EXPECT_EQ(attempts(), (std::vector{ambient_attempt(clone.string(), "origin", advertisement),
                                       ambient_attempt("", "probe", advertisement),
                                       ambient_attempt(clone.string(), "origin", advertisement)}));

    auto unreachable = git.ls_remote_url(clone, dir("nowhere").string(), "probe", std::nullopt);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(git.ls_remote(clone, "nope").error().code, ErrorCode::MissingRemote);
}

TEST_F(Remotes, RemotesAreListedWithTheirPushUrlsAndAddedOnce) {
    const auto repo = repo_with_commit();
    auto added = git.add_remote(repo, "origin", "git@example.com:team/repo.git");
    ASSERT_TRUE(added.has_value()) << added.error().message;
    EXPECT_EQ(*added, (GitRemote{"origin", "git@example.com:team/repo.git", std::nullopt}));
    EXPECT_EQ(git_ok(repo, {"config", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*");
    git_ok(repo, {"remote", "add", "backup", "https://example.com/backup.git"});
    git_ok(repo, {"remote", "set-url", "--push", "backup", "git@example.com:backup.git"});

    auto listed = git.remotes(repo);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(*listed, (std::vector<GitRemote>{
                           {"backup", "https://example.com/backup.git", "git@example.com:backup.git"},
                           {"origin", "git@example.com:team/repo.git", std::nullopt}}));

    auto again = git.add_remote(repo, "origin", "https://example.com/other.git");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(git.add_remote(repo, "bad name", "https://example.com/x.git").error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(attempts().empty()) << "listing and adding remotes touch no network";
}

// ------------------------------------------------------------------ one file of a remote

class RemoteFile : public Remotes {
protected:
    void SetUp() override {
        const char* previous = std::getenv("TMPDIR");
        if (previous) saved_tmpdir_ = previous;
        std::filesystem::create_directory(dir("tmp"));
        ::setenv("TMPDIR", dir("tmp").c_str(), 1);
    }
    void TearDown() override {
        if (saved_tmpdir_) {
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    bool temporary_area_is_empty() const { return std::filesystem::is_empty(tmp_.path() / "tmp"); }

    std::optional<std::string> saved_tmpdir_;
};

TEST_F(RemoteFile, ReadsOneFileOfTheDefaultBranchAndLeavesNoTemporaryDirectory) {
    const auto work = repo_with_commit("work");
    commit_file(work, "conf/settings.yml", "key: value\n", "settings");

    auto file = git.read_remote_file(work.string(), "origin", "conf/settings.yml");
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ(std::string((*file)->begin(), (*file)->end()), "key: value\n");
    EXPECT_TRUE(temporary_area_is_empty());

    auto missing = git.read_remote_file(work.string(), "origin", "conf/absent.yml");
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_FALSE(missing->has_value());
    EXPECT_TRUE(temporary_area_is_empty());

    auto directory = git.read_remote_file(work.string(), "origin", "conf");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(temporary_area_is_empty());

    const auto records = attempts();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], ambient_attempt("", "origin", TransportOperation::Clone));
}

TEST_F(RemoteFile, EmptyAndUnreachableRemotesFailAndLeaveNoTemporaryDirectory) {
    qov_test::init_repo(dir("empty"));
    auto empty = git.read_remote_file(dir("empty").string(), "origin", "README");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(temporary_area_is_empty());

    auto unreachable = git.read_remote_file(dir("nowhere").string(), "origin", "README");
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(temporary_area_is_empty());

    ::setenv("TMPDIR", dir("no-such-tmp").c_str(), 1);
    auto no_area = git.read_remote_file(dir("empty").string(), "origin", "README");
    ASSERT_FALSE(no_area.has_value());
    EXPECT_EQ(no_area.error().code, ErrorCode::IoError);
}

}  // namespace
