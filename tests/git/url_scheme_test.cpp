/*
 * Checks how git remote addresses are read and rewritten between ssh and https. The tests go from
 * the lower layers up: extracting a host, parsing a web URL, splitting an address into host, path,
 * form and port, and then `derive`, which yields either a resolved address or a refusal with a
 * reason. Two things decide most outcomes: whether the host is one of the known hosting services,
 * and whether the port can be expressed in the target form. The functions are called on plain
 * strings, so the tests have no order between them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "git/git_host.hpp"
#include "git/url_scheme.hpp"
#include "git/web_url.hpp"

namespace {

using namespace qov_core::git;

// Expected word for word in refusals, both as a separate field and at the end of the display text.
constexpr std::string_view hint =
    "use --url-scheme manifest for this run, or record a remote in the wanted form with `qov repo sync`";

// ------------------------------------------------------------------ git_host

struct HostCase {
    const char* text;
    // Empty when the text names no host, as with local paths and malformed URLs.
    std::optional<std::string> host;
};

TEST(GitHost, OneRepositoryHasOneLowerCaseHostInEveryFormAndPathsHaveNone) {
    const HostCase cases[] = {
        {"git@GitHub.com:owner/repo.git", "github.com"},
        {"ssh://alice@GitHub.COM:22/owner/repo.git", "github.com"},
        {"https://token@GITHUB.com/owner/repo.git", "github.com"},
        {"  https://github.com/owner/repo.git\n", "github.com"},
        {"host.example:repo", "host.example"},
        {"a@b@host.example:repo", "host.example"},
        {"http://[::1]:8080/r", "[::1]"},
        {"https://0x7f.1/r", "127.0.0.1"},
        {"https://b\xc3\xbc" "cher.example/r", "xn--bcher-kva.example"},
        {"ssh://B\xc3\xbc.example/r", "b%c3%bc.example"},  // ssh is no special scheme: opaque host
        {"/srv/git/repo.git", std::nullopt},
        {"./dir/sub:name", std::nullopt},                 // "/" before the first ":"
        {"C:\\work\\repo", std::nullopt},                 // a drive letter
        {"c:/work/repo", std::nullopt},
        {"@:repo", std::nullopt},                         // empty host
        {"git@ :repo", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"relative/repo", std::nullopt},
        {"file:///srv/repo.git", std::nullopt},
        {"ssh:///srv/repo.git", std::nullopt},
        {"ssh://host:99999/r", std::nullopt},             // port out of range
        {"ssh://:22/r", std::nullopt},
        {"not a url://host/r", std::nullopt},
        {"https://exa mple.com/r", std::nullopt},
    };
    for (const HostCase& c : cases) EXPECT_EQ(git_host(c.text), c.host) << c.text;
}

// ------------------------------------------------------------------ the URL parser

TEST(WebUrl, NormalisesPathsAndPortsAsTheUrlStandardDoes) {
    // Traced by segment: "." is dropped, ".." removes "b", and "c%2e" is an ordinary name.
    // "%2E%2e" counts as ".." and removes "c%2e", which leaves "/a/d e" with the space encoded.
    // The query and fragment are not part of the path.
    auto url = parse_web_url("HTTPS://Example.com:443/a/./b/../c%2e/%2E%2e/d e?x#y");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_FALSE(url->port.has_value()) << "the scheme's default port is dropped";
    EXPECT_EQ(url->path, "/a/d%20e");

    url = parse_web_url("ssh://git@host:22/r");
    ASSERT_TRUE(url.has_value());
    // Port 22 is therefore kept here, and callers that treat it as the usual ssh port have to test
    // for it themselves.
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(22)) << "ssh has no default port";

    url = parse_web_url("https://h\\a\\b");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, "/a/b") << "a backslash separates segments of special URLs";

    // An https URL without a path gets "/", so the path is not empty even when no repository is
    // named.
    url = parse_web_url("https://h");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, "/");

    url = parse_web_url("http://[0:0:0:0:0:0:0:1]/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, "[::1]");

    // The four failures are a port with a non-digit, a user with no host after it, an IPv4 part
    // above 255, and text without a scheme.
    EXPECT_FALSE(parse_web_url("https://h:8x/r").has_value());
    EXPECT_FALSE(parse_web_url("https://user@/r").has_value());
    EXPECT_FALSE(parse_web_url("https://256.0.0.1/r").has_value());
    EXPECT_FALSE(parse_web_url("no-scheme").has_value());
}

// ------------------------------------------------------------------ parse_git_url

TEST(ParseGitUrl, GivesHostPathFormAndExplicitPort) {
    // The leading slash and both trailing slashes are removed, while the ".git" suffix stays.
    auto parsed = parse_git_url("git@github.com:/owner/repo.git//");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (ParsedGitUrl{"github.com", "owner/repo.git", UrlForm{UrlForm::Scp, ""}, std::nullopt}));

    // The user name is not part of the parsed result; the port is kept because it is needed to
    // rebuild the address.
    parsed = parse_git_url("ssh://git@github.com:2222/owner/repo.git");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (ParsedGitUrl{"github.com", "owner/repo.git", UrlForm{UrlForm::Ssh, ""}, 2222}));

    // 443 is the default port for https, so the result is the same as if no port had been written.
    parsed = parse_git_url("https://GitHub.com:443/owner/repo/");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (ParsedGitUrl{"github.com", "owner/repo", UrlForm{UrlForm::Https, ""}, std::nullopt}));

    // Schemes other than the named forms are still parsed and keep their name in the form, so a
    // later refusal can quote it.
    parsed = parse_git_url("git://example.com/a b");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (ParsedGitUrl{"example.com", "a%20b", UrlForm{UrlForm::Other, "git"}, std::nullopt}));

    EXPECT_FALSE(parse_git_url("/local/path").has_value());
}

TEST(ParseGitUrl, KnownHostsAndWrittenSchemes) {
    // The number is the host's position in the list of known hosts: 0 for github.com, 1 for
    // gitlab.com and 2 for bitbucket.org. Reordering that list would break these checks.
    EXPECT_EQ(known_host("https://github.com/o/r"), std::optional<std::size_t>(0));
    EXPECT_EQ(known_host("git@GitLab.com:o/r"), std::optional<std::size_t>(1));
    EXPECT_EQ(known_host("ssh://git@bitbucket.org/o/r"), std::optional<std::size_t>(2));
    EXPECT_FALSE(known_host("https://www.github.com/o/r").has_value()) << "no subdomains";
    // A local path that merely contains a known host name does not match.
    EXPECT_FALSE(known_host("/github.com/o/r").has_value());

    EXPECT_EQ(written_scheme("git@host:r"), std::optional<UrlScheme>(UrlScheme::Ssh));
    EXPECT_EQ(written_scheme("ssh://host/r"), std::optional<UrlScheme>(UrlScheme::Ssh));
    EXPECT_EQ(written_scheme("https://host/r"), std::optional<UrlScheme>(UrlScheme::Https));
    // Plain http is not treated as https, and so it has no written scheme.
    EXPECT_FALSE(written_scheme("http://host/r").has_value());
    EXPECT_FALSE(written_scheme("/srv/r").has_value());
    EXPECT_TRUE(uses_ssh("git@host:r"));
    EXPECT_FALSE(uses_ssh("https://host/r"));
}

// ------------------------------------------------------------------ UrlScheme

TEST(UrlSchemePreference, ParseTrimsAndIgnoresAsciiCase) {
    EXPECT_EQ(UrlScheme::parse(" HTTPS "), std::optional<UrlScheme>(UrlScheme::Https));
    EXPECT_EQ(UrlScheme::parse("Manifest"), std::optional<UrlScheme>(UrlScheme::Manifest));
    EXPECT_EQ(UrlScheme::parse("\tssh\n"), std::optional<UrlScheme>(UrlScheme::Ssh));
    EXPECT_FALSE(UrlScheme::parse("http").has_value());
    EXPECT_FALSE(UrlScheme::parse("").has_value());
    // Only the outer white space is trimmed; two names in one string match nothing.
    EXPECT_FALSE(UrlScheme::parse("ssh https").has_value());

    EXPECT_EQ(UrlScheme(UrlScheme::Https).name(), "https");
    // The wrapper is built from the protocol's own enum here and converted back to it by `wire`
    // below.
    EXPECT_EQ(UrlScheme(qov_core::protocol::messages::UrlScheme::ssh), UrlScheme::Ssh);
    EXPECT_EQ(UrlScheme(UrlScheme::Manifest).wire(), qov_core::protocol::messages::UrlScheme::manifest);
}

// ------------------------------------------------------------------ derive

struct DeriveCase {
    const char* url;
    UrlScheme asked;
    // Filled for success, including addresses that come back unchanged.
    std::optional<std::string> resolved;  // absent: refused
    std::string reason;                   // for a refusal
    // Checked only for rows that resolve, so refusal rows leave it at the default.
    bool on_known_host = true;
};

TEST(Derive, EveryRowOfTheRewriteTable) {
    const DeriveCase cases[] = {
        // scp-like
        {"git@github.com:o/r.git", UrlScheme::Ssh, "git@github.com:o/r.git", ""},
        {"git@github.com:o/r.git/", UrlScheme::Https, "https://github.com/o/r.git", ""},
        // ssh, no port or port 22; the user is always "git"
        {"ssh://alice@GitHub.com/o/r.git", UrlScheme::Ssh, "git@github.com:o/r.git", ""},
        {"ssh://alice@github.com/o/r.git", UrlScheme::Https, "https://github.com/o/r.git", ""},
        {"ssh://git@gitlab.com:22/g/r", UrlScheme::Ssh, "git@gitlab.com:g/r", ""},
        {"ssh://git@gitlab.com:22/g/r", UrlScheme::Https, "https://gitlab.com/g/r", ""},
        // ssh, another port
        {"ssh://git@github.com:2222/o/r.git", UrlScheme::Ssh, "ssh://git@github.com:2222/o/r.git", ""},
        {"ssh://git@github.com:2222/o/r.git", UrlScheme::Https, std::nullopt, "nonstandard SSH port 2222"},
        // https, no port or port 443
        {"https://bitbucket.org/t/r.git", UrlScheme::Ssh, "git@bitbucket.org:t/r.git", ""},
        {"https://bitbucket.org:443/t/r.git", UrlScheme::Ssh, "git@bitbucket.org:t/r.git", ""},
        {"https://bitbucket.org/t/r.git", UrlScheme::Https, "https://bitbucket.org/t/r.git", ""},
        // https, another port
        {"https://github.com:8443/o/r", UrlScheme::Ssh, std::nullopt, "nonstandard HTTPS port 8443"},
        {"https://github.com:8443/o/r", UrlScheme::Https, "https://github.com:8443/o/r", ""},
        // other schemes
        {"http://github.com/o/r", UrlScheme::Ssh, std::nullopt, "unsupported URL scheme http"},
        {"git://github.com/o/r", UrlScheme::Https, std::nullopt, "unsupported URL scheme git"},
        // empty paths
        {"https://github.com/", UrlScheme::Ssh, std::nullopt, "empty repository path"},
        {"git@github.com:/", UrlScheme::Https, std::nullopt, "empty repository path"},
        // unchanged: another host, the manifest preference, unparsable text
        {"git@example.com:o/r", UrlScheme::Https, "git@example.com:o/r", "", false},
        {"https://example.com:8443/o/r", UrlScheme::Ssh, "https://example.com:8443/o/r", "", false},
        {"git@github.com:o/r", UrlScheme::Manifest, "git@github.com:o/r", ""},
        {"http://github.com/o/r", UrlScheme::Manifest, "http://github.com/o/r", ""},
        {"/srv/o/r", UrlScheme::Https, "/srv/o/r", "", false},
    };
    for (const DeriveCase& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " as " + std::string(c.asked.name()));
        auto derived = derive(c.url, c.asked);
        if (!c.resolved) {
            // The streamed value is evaluated only when the assertion fails, that is, when
            // `derived` does hold a result. The success branch uses the same pattern with
            // `error()`.
            ASSERT_FALSE(derived.has_value()) << derived->resolved;
            EXPECT_EQ(derived.error().url, c.url);
            EXPECT_EQ(derived.error().reason, c.reason);
            EXPECT_EQ(derived.error().hint, hint);
            EXPECT_EQ(derived.error().target, c.asked);
            continue;
        }
        ASSERT_TRUE(derived.has_value()) << derived.error().display();
        EXPECT_EQ(derived->url, c.url);
        EXPECT_EQ(derived->resolved, *c.resolved);
        EXPECT_EQ(derived->changed, *c.resolved != c.url);
        EXPECT_EQ(derived->on_known_host, c.on_known_host);
        // This is the scheme asked for, even when the address was left alone, as with the Manifest
        // rows.
        EXPECT_EQ(derived->scheme, c.asked);
    }
}

TEST(Derive, RefusalDisplayNamesTheTargetScheme) {
    auto refused = derive("https://github.com:8443/o/r", UrlScheme::Ssh);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "cannot derive ssh form for https://github.com:8443/o/r: nonstandard HTTPS port 8443; " + std::string(hint));
    // Builds a refusal directly, without `derive`, to show that the hint is added by `refuse` and
    // not passed in by the caller.
    const UrlSchemeRefusal built = refuse("u", UrlScheme::Https, "why");
    EXPECT_EQ(built.display(), "cannot derive https form for u: why; " + std::string(hint));
}

TEST(SchemeOnlyDifference, TrueOnlyForTheOtherFormOfOneRepositoryOnAKnownHost) {
    EXPECT_TRUE(scheme_only_difference("git@github.com:o/r.git", "https://github.com/o/r.git"));
    EXPECT_TRUE(scheme_only_difference("https://github.com/o/r.git", "git@github.com:o/r.git"));
    // Identical addresses do not differ at all, so the answer is false.
    EXPECT_FALSE(scheme_only_difference("git@github.com:o/r.git", "git@github.com:o/r.git"));
    EXPECT_FALSE(scheme_only_difference("git@github.com:o/r.git", "https://github.com/o/other.git"));
    // Host and path agree here, but example.com is not a known host, so its two forms are not
    // taken as the same repository.
    EXPECT_FALSE(scheme_only_difference("git@example.com:o/r.git", "https://example.com/o/r.git"));
    // An http address has no ssh or https form to derive, so it never counts as the other form.
    EXPECT_FALSE(scheme_only_difference("git@github.com:o/r.git", "http://github.com/o/r.git"));
    EXPECT_FALSE(scheme_only_difference("git@github.com:o/r.git", "not a url"));
}

}  // namespace
