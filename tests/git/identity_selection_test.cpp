/*
 * Checks how a TransportOptions message turns into the SSH key file used for one remote.
 * Selection::from_options resolves the key texts against a base directory or the home directory
 * without needing the files to exist, resolve_remote then picks one key by precedence and checks
 * its file, and for_remote does this with a cache of entries. Git2Repository carries a selection
 * once with_transport has bound it, and copies of that backend share the cache. The tests compare
 * exact error codes and texts, using keys, repositories and Git configuration made through the
 * shared fixture.
 */
#include <gtest/gtest.h>

#include <git2.h>

#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "git/identity_selection.hpp"
#include "support/git_fixture.hpp"

namespace qov_core::git {
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// SelectedIdentity. Moved into the anonymous namespace below, it would not be found when a
// comparison fails and the value is printed.
void PrintTo(const SelectedIdentity& identity, std::ostream* os) {
    *os << identity.path << " (source " << static_cast<int>(identity.source) << ")";
}
}  // namespace qov_core::git

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::protocol::messages::RemoteSshIdentity;
using qov_core::protocol::messages::TransportOptions;
using qov_test::git_ok;
using qov_test::test_home;
using qov_test::write_file;

// One text covers a missing file and a path that is a directory. Three tests compare against it in
// full, so a change of wording in the library has to be made here too.
constexpr const char* unusable_key =
    "selected SSH identity is unavailable or not a regular file; no agent fallback was attempted";

// Keeps the overrides in the given order and keeps repeated names, because they go into a list and
// not a map. The duplicate check and the name-order check below depend on that.
TransportOptions options(std::optional<std::string> default_identity,
                         std::vector<std::pair<std::string, std::string>> overrides = {}) {
    TransportOptions out;
    out.ssh_identity = std::move(default_identity);
    for (auto& [remote, path] : overrides) out.remote_ssh_identities.push_back(RemoteSshIdentity{remote, path});
    return out;
}

// Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot be used in a
// function that returns a RepoPtr. A failed open is recorded and the test goes on.
RepoPtr open(const std::filesystem::path& path) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, path.c_str()), 0);
    return RepoPtr(raw);
}

class IdentitySelection : public qov_test::GitTest {
protected:
    // The content is deliberately no key: the checks under test accept it, so they look at the
    // file and not at its format. The returned path lies below the fixture's directory, so passing
    // it as text makes the base directory irrelevant.
    std::filesystem::path key(const std::string& name) {
        const auto path = dir("keys") / name;
        write_file(path, "not really a key\n");
        return path;
    }

    // A repository with an SSH remote "origin" and an HTTPS remote "web".
    std::filesystem::path repo_with_remotes() {
        const auto repo = repo_with_commit();
        git_ok(repo, {"remote", "add", "origin", "git@example.com:team/repo.git"});
        git_ok(repo, {"remote", "add", "web", "https://example.com/team/repo.git"});
        return repo;
    }
};

// ------------------------------------------------------------------ identity texts

struct PathCase {
    // When resolved is set, message is not looked at; when it is absent, the refusal must carry
    // InvalidRequest and exactly this message.
    std::string text;
    std::optional<std::filesystem::path> resolved;  // absent: refused with `message`
    std::string message;
};

TEST_F(IdentitySelection, IdentityTextsResolveAgainstHomeOrBase) {
    const std::filesystem::path base = "/base/dir";
    const auto home = test_home();
    // The NUL case passes its length of 4 because a string built from the bare literal would stop
    // at the NUL and become plain "id", which is a valid text.
    const PathCase cases[] = {
        {"~", home, ""},
        {"~/", home, ""},
        {"~/keys/id_ed25519", home / "keys/id_ed25519", ""},
        {"~alice/id", std::nullopt, "SSH identity supports ~/ paths, not ~user paths"},
        {" ~/id", base / " ~" / "id", ""},  // only the emptiness test trims
        {"keys/./id", base / "keys/id", ""},
        {"../k//id", "/base/dir/../k/id", ""},  // ".." is kept: no symbolic link is resolved
        {"/abs//x/./y", "/abs/x/y", ""},
        {"", std::nullopt, "SSH identity requires a nonempty file path"},
        {" \t\n", std::nullopt, "SSH identity requires a nonempty file path"},
        {std::string("id\0x", 4), std::nullopt, "SSH identity requires a nonempty file path"},
    };
    for (const PathCase& c : cases) {
        auto resolved = resolve_path(base, c.text);
        if (c.resolved) {
            ASSERT_TRUE(resolved.has_value()) << c.text << ": " << resolved.error().message;
            // Path equality goes component by component. A leftover "." or a trailing slash, as in
            // the "~/" case, would fail here, while a doubled slash in the middle would compare
            // equal.
            EXPECT_EQ(*resolved, *c.resolved) << c.text;
        } else {
            ASSERT_FALSE(resolved.has_value()) << c.text;
            EXPECT_EQ(resolved.error().code, ErrorCode::InvalidRequest);
            EXPECT_EQ(resolved.error().message, c.message);
        }
    }
    // A relative base is itself taken from the current directory, so "rel" and "id" give an
    // absolute path.
    auto relative_base = resolve_path("rel", "id");
    ASSERT_TRUE(relative_base.has_value());
    EXPECT_EQ(*relative_base, std::filesystem::current_path() / "rel/id");
}

TEST_F(IdentitySelection, RequestOverridesAreCheckedNamedOnceAndUsed) {
    // The overrides are passed as upstream, then origin, so finding origin first below proves
    // sorting and not mere insertion order. Neither /base/id nor the override files need to exist,
    // since building a selection only resolves texts.
    auto built = Selection::from_options("/base", options("id", {{"upstream", "k/up"}, {"origin", "~/k/origin"}}));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(built->default_identity, std::optional<std::filesystem::path>("/base/id"));
    ASSERT_EQ(built->remote_overrides.size(), 2u);
    EXPECT_EQ(built->remote_overrides.begin()->first, "origin") << "overrides are kept in name order";
    EXPECT_EQ(built->remote_overrides.at("origin"), test_home() / "k/origin");
    EXPECT_EQ(built->remote_overrides.at("upstream"), "/base/k/up");
    // Even a selection that has not been used yet owns a cache object, so later users can reach
    // its entries without creating it first.
    ASSERT_NE(built->cache, nullptr);

    // The two paths differ, and still neither wins: a repeated name is refused as ambiguous input.
    auto duplicate = Selection::from_options("/base", options(std::nullopt, {{"origin", "a"}, {"origin", "b"}}));
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(duplicate.error().message, "duplicate remote SSH identity override");

    // Covers an empty name, blanks only, two dots, an inner space and an embedded NUL. The last
    // needs its explicit length of 3, or the string would end after "x" and be a valid name.
    for (const std::string& name : {std::string(""), std::string("  "), std::string("a..b"), std::string("a b"),
                                    std::string("x\0y", 3)}) {
        auto invalid = Selection::from_options("/base", options(std::nullopt, {{name, "k"}}));
        ASSERT_FALSE(invalid.has_value()) << name;
        EXPECT_EQ(invalid.error().message, "invalid remote name in SSH identity override") << name;
    }

    auto tilde_user = Selection::from_options("/base", options(std::nullopt, {{"origin", "~bob/k"}}));
    ASSERT_FALSE(tilde_user.has_value());
    EXPECT_EQ(tilde_user.error().message, "SSH identity supports ~/ paths, not ~user paths");

    // Absent options are not an error. They give an empty selection, which leaves the choice to
    // the repository configuration or to the ambient SSH setup.
    auto none = Selection::from_options("/base", std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->default_identity.has_value());
    EXPECT_TRUE(none->remote_overrides.empty());
}

TEST_F(IdentitySelection, AnOverrideForARemoteTheOperationDoesNotUseIsRefused) {
    auto selection = *Selection::from_options("/base", options(std::nullopt, {{"zeta", "k"}, {"alpha", "k"}}));
    // The list may hold more remotes than there are overrides: "other" has none and is accepted.
    // Only an override without a matching remote is refused.
    EXPECT_TRUE(selection.validate_remote_names({"alpha", "zeta", "other"}).has_value());
    auto unused = selection.validate_remote_names({"zeta"});
    ASSERT_FALSE(unused.has_value());
    EXPECT_EQ(unused.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(unused.error().message, "SSH identity override names unused remote alpha");
    // With no remotes at all both overrides are unused, and the message names alpha although zeta
    // was given first, because overrides are walked in name order.
    EXPECT_EQ(selection.validate_remote_names({}).error().message,
              "SSH identity override names unused remote alpha");

    // Needs a real key file, unlike the selection above, because with_transport checks the files
    // it is given and would refuse a missing one.
    const Git2Repository git = *Git2Repository::make().with_transport(
        "/base", options(std::nullopt, {{"upstream", key("up").string()}}));
    EXPECT_EQ(git.validate_transport_remotes({"origin"}).error().message,
              "SSH identity override names unused remote upstream");
    EXPECT_TRUE(git.validate_transport_remotes({"origin", "upstream"}).has_value());
}

TEST_F(IdentitySelection, KeyFilesMustBeReadableRegularFiles) {
    EXPECT_TRUE(validate_file(key("good")).has_value());
    std::filesystem::create_symlink(key("target"), dir("link"));
    EXPECT_TRUE(validate_file(dir("link")).has_value()) << "a link to a regular file is followed";
    // The directory exists because the key helper has already written files into it. A missing
    // path gives PermissionDenied as well, not a separate not-found code.
    for (const auto& bad : {dir("missing"), dir("keys")}) {
        auto refused = validate_file(bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().code, ErrorCode::PermissionDenied);
        EXPECT_EQ(refused.error().message, unusable_key);
    }
}

// ------------------------------------------------------------------ destinations and precedence

TEST(SshDestination, ScpLikeAndSshUrlsOnly) {
    // The scp-like form needs a host before the first colon and no slash ahead of it. So
    // "dir/sub:name" is a local path, ":nothing" has no host, and a single letter as in "C:/repo"
    // counts as a drive and not as a host.
    const std::pair<const char*, bool> cases[] = {
        {"git@github.com:o/r.git", true},  {"host:repo", true},
        {"ssh://git@host/r", true},        {"https://host/r", false},
        {"git://host/r", false},           {"file:///srv/r", false},
        {"C:\\repo", false},               {"C:/repo", false},
        {"/srv/git/r.git", false},         {"dir/sub:name", false},
        {"relative", false},               {":nothing", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(is_ssh_destination(url), expected) << url;
}

TEST_F(IdentitySelection, OverrideThenDefaultThenLocalConfigurationThenAmbient) {
    const auto repo_path = repo_with_remotes();
    const auto override_key = key("override");
    const auto default_key = key("default");
    // Only the file matters here, not the returned path: resolving the configured value also
    // checks the key file, so it has to exist.
    key("configured");
    git_ok(repo_path, {"config", "remote.origin.qovSshIdentity", "../keys/configured"});
    RepoPtr repo = open(repo_path);
    const std::string ssh_url = "git@example.com:team/repo.git";
    using Source = qov_core::protocol::messages::TransportSelectionSource;

    auto both = *Selection::from_options("/", options(default_key.string(), {{"origin", override_key.string()}}));
    // The result has two layers. The outer one tells whether resolving worked, the inner optional
    // is empty when no key was selected and the ambient SSH setup applies.
    EXPECT_EQ(*resolve_remote(both, repo.get(), "origin", ssh_url),
              (SelectedIdentity{override_key, Source::InvocationRemote}));
    // "other" has no override, so the invocation's default applies. It need not be a remote of the
    // repository for this.
    EXPECT_EQ(*resolve_remote(both, repo.get(), "other", ssh_url),
              (SelectedIdentity{default_key, Source::InvocationDefault}));

    // The relative configured value is resolved against the working directory.
    const Selection none = *Selection::from_options("/", std::nullopt);
    // The ".." stays in the expected path, since resolving joins the texts and does not follow the
    // file system.
    EXPECT_EQ(*resolve_remote(none, repo.get(), "origin", ssh_url),
              (SelectedIdentity{repo_path / "../keys/configured", Source::LocalConfiguration}));
    EXPECT_EQ(*resolve_remote(none, nullptr, "origin", ssh_url), std::nullopt) << "no repository: ambient";
    EXPECT_EQ(*resolve_remote(none, repo.get(), std::nullopt, ssh_url), std::nullopt) << "no remote: ambient";

    // The key is read from the repository's own configuration only.
    git_ok(repo_path, {"config", "--global", "remote.web2.qovSshIdentity", override_key.string()});
    // The global value names an existing key file, so an empty result can only mean that the
    // global level was not consulted.
    EXPECT_EQ(*resolve_remote(none, repo.get(), "web2", ssh_url), std::nullopt);
    git_ok(repo_path, {"config", "--global", "--unset", "remote.web2.qovSshIdentity"});

    // The repository handle was opened before this change. The refusal below therefore also shows
    // that the new value is picked up through a handle that is already open, and that a bad
    // configured key is an error and not a reason to fall through to the ambient setup.
    git_ok(repo_path, {"config", "remote.origin.qovSshIdentity", "../keys/gone"});
    auto missing = resolve_remote(none, repo.get(), "origin", ssh_url);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::PermissionDenied);
    EXPECT_EQ(missing.error().message, unusable_key);
}

TEST_F(IdentitySelection, NonSshDestinationsRefuseOverridesAndIgnoreTheDefault) {
    const auto repo_path = repo_with_remotes();
    RepoPtr repo = open(repo_path);
    // One selection holds both kinds of key, so the test can set the strict treatment of an
    // override against the lenient treatment of the default.
    auto selection = *Selection::from_options("/", options(key("default").string(), {{"web", key("o").string()}}));

    auto refused = resolve_remote(selection, repo.get(), "web", "https://example.com/team/repo.git");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message, "a per-remote SSH identity override names a non-SSH destination");

    // The repository gives origin an SSH URL, but the HTTPS URL passed in decides. The default key
    // does not apply to it and the result is empty, not an error.
    EXPECT_EQ(*resolve_remote(selection, repo.get(), "origin", "https://example.com/team/repo.git"), std::nullopt);
    EXPECT_EQ(*resolve_remote(selection, nullptr, std::nullopt, "/srv/local/repo"), std::nullopt);
}

TEST_F(IdentitySelection, CachedKeyFilesAreCheckedAgainOnEveryUse) {
    const auto k = key("cached");
    auto selection = *Selection::from_options("/", options(k.string()));
    const std::string url = "ssh://git@example.com/r";
    // The first call fills the cache. No repository is needed, because the default key comes from
    // the selection itself.
    ASSERT_TRUE(for_remote(selection, nullptr, "origin", url).has_value());
    ASSERT_EQ(selection.cache->entries.size(), 1u);

    std::filesystem::remove(k);
    // The same remote and URL are asked for again, so the entry is already there, and the call
    // must still notice that the file has gone.
    auto gone = for_remote(selection, nullptr, "origin", url);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, ErrorCode::PermissionDenied);
    EXPECT_EQ(selection.cache->entries.size(), 1u) << "the entry stays";

    // Once the file is back, the kept entry works again without a new selection. The content
    // differs from the first version, which the check does not mind.
    write_file(k, "back\n");
    EXPECT_TRUE(for_remote(selection, nullptr, "origin", url).has_value());

    // A failed resolution is not cached.
    auto override_selection = *Selection::from_options("/", options(std::nullopt, {{"web", k.string()}}));
    // The refusal comes from an override that meets an HTTPS URL, although its key file exists.
    EXPECT_FALSE(for_remote(override_selection, nullptr, "web", "https://h/r").has_value());
    EXPECT_TRUE(override_selection.cache->entries.empty());
}

// ------------------------------------------------------------------ the backend

TEST_F(IdentitySelection, WithTransportChecksEveryKeyFileAndStartsAFreshLog) {
    const Git2Repository base = Git2Repository::make();
    // Puts one observation into the log of the base object, so that the checks further down can
    // tell a fresh log from a shared or copied one.
    base.transport_observations()->begin("/r", "origin", TransportOperation::Fetch, std::nullopt);

    // Relative key texts are resolved against the directory given as first argument, here the
    // fixture's own.
    auto missing = base.with_transport(tmp_.path(), options("keys/missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::PermissionDenied);
    auto directory = base.with_transport(tmp_.path(), options(std::nullopt, {{"origin", "keys"}}));
    // Besides giving the later call a usable key, this makes "keys" a directory, which is what the
    // override in the next call points to.
    key("present");
    directory = base.with_transport(tmp_.path(), options(std::nullopt, {{"origin", "keys"}}));
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, unusable_key);

    auto bound = base.with_transport(tmp_.path(), options("keys/present"));
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    EXPECT_EQ(bound->identity_selection().default_identity, std::optional<std::filesystem::path>(dir("keys/present")));
    // Binding returns a new object and leaves the old one alone: the new log is empty, while the
    // base log still has its one observation. The file system, in contrast, is carried over.
    EXPECT_TRUE(bound->transport_observations()->snapshot().empty());
    EXPECT_EQ(base.transport_observations()->snapshot().size(), 1u);
    EXPECT_TRUE(bound->credential_helpers_allowed());
    EXPECT_EQ(bound->file_system(), base.file_system());

    const Git2Repository copy = *bound;
    EXPECT_EQ(copy.identity_selection().cache, bound->identity_selection().cache) << "copies share the cache";
}

TEST_F(IdentitySelection, ConfiguredIdentityIsReadAndWrittenAsGivenInTheRepositoryOnly) {
    const auto repo = repo_with_remotes();
    const Git2Repository git = Git2Repository::make();
    // A known remote without a stored key gives an empty value. An unknown remote, tested at the
    // end, is an error instead.
    EXPECT_EQ(*git.remote_identity(repo, "origin"), std::nullopt);
    // The text is stored with its outer blanks and its tilde. Nothing is resolved or checked on
    // writing, so a key that does not exist yet can be stored.
    ASSERT_TRUE(git.set_remote_identity(repo, "origin", " ~/keys/id ").has_value());
    EXPECT_EQ(*git.remote_identity(repo, "origin"), std::optional<std::string>(" ~/keys/id "));
    EXPECT_EQ(git_ok(repo, {"config", "--local", "remote.origin.qovSshIdentity"}), " ~/keys/id ");
    // git config exits with a nonzero status when the key is not set, which shows that the value
    // did not reach the global file.
    EXPECT_NE(qov_test::run_git_in(repo, {"config", "--global", "remote.origin.qovSshIdentity"}).exit_code, 0);

    ASSERT_TRUE(git.set_remote_identity(repo, "origin", std::nullopt).has_value());
    EXPECT_EQ(*git.remote_identity(repo, "origin"), std::nullopt);
    EXPECT_TRUE(git.set_remote_identity(repo, "origin", std::nullopt).has_value()) << "deleting twice is fine";

    auto unknown = git.remote_identity(repo, "nowhere");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(git.set_remote_identity(repo, "nowhere", "k").error().code, ErrorCode::GitCommandFailed);
}

TEST_F(IdentitySelection, ValidationFollowsThePushUrlWhenAsked) {
    const auto repo = repo_with_remotes();
    // Gives web an HTTPS URL for fetching and an SSH URL for pushing, so the same override is
    // wrong for one direction and right for the other.
    git_ok(repo, {"remote", "set-url", "--push", "web", "git@example.com:team/repo.git"});
    const Git2Repository git =
        *Git2Repository::make().with_transport(tmp_.path(), options(std::nullopt, {{"web", key("w").string()}}));

    // The last argument picks the URL: false looks at the fetch URL, true at the push URL.
    EXPECT_EQ(git.validate_remote_identity(repo, "web", false).error().message,
              "a per-remote SSH identity override names a non-SSH destination");
    EXPECT_TRUE(git.validate_remote_identity(repo, "web", true).has_value());
    EXPECT_TRUE(git.validate_remote_identity(repo, "origin", true).has_value()) << "no push URL: the URL";
    EXPECT_EQ(git.validate_remote_identity(repo, "nowhere", false).error().code, ErrorCode::GitCommandFailed);

    EXPECT_TRUE(git.validate_url_identity(std::nullopt, std::nullopt, "https://example.com/r").has_value());
    // The URL is the one accepted on the line before. Naming the remote brings in the override for
    // web, and that is what makes the HTTPS destination an error.
    EXPECT_FALSE(git.validate_url_identity(std::nullopt, std::string("web"), "https://example.com/r").has_value());
    // A repository path that is given must open, even when no remote is named and the URL is a
    // valid SSH destination.
    EXPECT_EQ(git.validate_url_identity(dir("no-repo"), std::nullopt, "git@h:r").error().code,
              ErrorCode::GitCommandFailed);
}

}  // namespace
