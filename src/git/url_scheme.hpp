#pragma once

// Text rules for remote URLs: the parsed view of a URL, its written scheme, the URL-scheme
// preference of a workspace, and the rewriting of a URL on one of the built-in public hosting
// services between its SSH and HTTPS forms. Pure functions: no network, no filesystem.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages/request_meta.hpp"

namespace qov_core::git {

// The URL-scheme preference. Its names are its texts; its numbers are the protocol's.
class UrlScheme {
public:
    enum Value : std::uint8_t { Manifest = 0, Ssh = 1, Https = 2 };

    constexpr UrlScheme(Value value) : value_(value) {}
    explicit UrlScheme(protocol::messages::UrlScheme wire);

    // " HTTPS " and "Manifest" read; anything but the three names does not.
    static std::optional<UrlScheme> parse(std::string_view text);

    constexpr operator Value() const { return value_; }
    std::string_view name() const;
    protocol::messages::UrlScheme wire() const;

private:
    Value value_;
};

// The built-in public Git hosting services, numbered 0, 1 and 2. Matched exactly (no
// subdomains) against a URL's lower-case host.
inline constexpr std::array<std::string_view, 3> known_git_hosts{"github.com", "gitlab.com", "bitbucket.org"};

// How a URL is written.
struct UrlForm {
    enum Kind : std::uint8_t { Scp, Ssh, Https, Other };
    Kind kind = Scp;
    std::string scheme;  // the scheme text of `Other` ("http", "git", "file", …)

    friend bool operator==(const UrlForm&, const UrlForm&) = default;
};

struct ParsedGitUrl {
    std::string host;                   // as `git_host` gives it
    std::string path;                   // without one leading "/" and without trailing "/"
    UrlForm form;
    std::optional<std::uint16_t> port;  // explicit port of a URL with a scheme; never for scp-like text

    friend bool operator==(const ParsedGitUrl&, const ParsedGitUrl&) = default;
};

struct UrlResolution {
    std::string url;       // as given
    std::string resolved;  // the URL to use
    bool changed = false;
    bool on_known_host = false;
    UrlScheme scheme = UrlScheme::Manifest;  // as asked
};

// Why a URL cannot be given in the asked form.
struct UrlSchemeRefusal {
    std::string url;
    std::string reason;
    std::string hint;
    UrlScheme target = UrlScheme::Ssh;

    // "cannot derive {target} form for {url}: {reason}; {hint}"
    std::string display() const;
};

inline constexpr std::string_view url_scheme_refusal_hint =
    "use --url-scheme manifest for this run, or record a remote in the wanted form with `qov repo sync`";

std::optional<ParsedGitUrl> parse_git_url(std::string_view url);

// The number of the built-in host the URL is on.
std::optional<std::size_t> known_host(std::string_view url);

// `Ssh` for scp-like and "ssh://" URLs, `Https` for "https://" URLs, none otherwise.
std::optional<UrlScheme> written_scheme(std::string_view url);
bool uses_ssh(std::string_view url);

// The URL in the asked form. URLs off the built-in hosts, unparsable URLs and the `Manifest`
// preference give the URL unchanged; an SSH rewrite always uses the user "git".
std::expected<UrlResolution, UrlSchemeRefusal> derive(std::string_view url, UrlScheme scheme);

UrlSchemeRefusal refuse(std::string_view url, UrlScheme target, std::string reason);

// Whether `b` is `a` on a built-in host written in the other scheme.
bool scheme_only_difference(std::string_view a, std::string_view b);

}  // namespace qov_core::git
