/*
 * Parses remote URLs and rewrites those on the built-in hosts between SSH and HTTPS. The other
 * queries build on parse_git_url, which sorts a URL into scp-like, SSH, HTTPS or other form.
 * derive combines that form with the host check and the wanted scheme, and gives either a URL or a
 * refusal with a reason. A URL it has no ground to rewrite comes back as given, while a rewrite
 * that would lose a nonstandard port is refused.
 */
#include "git/url_scheme.hpp"

#include <fmt/format.h>

#include "git/git_host.hpp"
#include "git/text_support.hpp"
#include "git/web_url.hpp"

namespace qov_core::git {

namespace {

// Folds only A to Z, so the result doesn't depend on the locale and bytes outside ASCII must match
// exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Removes at most one leading slash but all trailing ones: "/team/app.git/" becomes
// "team/app.git", and "/" becomes empty, which derive refuses.
std::string repository_path(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

// Both forms leave out the port and the original user, so derive must rule out a nonstandard port
// before calling them.
std::string ssh_form(const ParsedGitUrl& parsed) { return fmt::format("git@{}:{}", parsed.host, parsed.path); }
std::string https_form(const ParsedGitUrl& parsed) { return fmt::format("https://{}/{}", parsed.host, parsed.path); }

}  // namespace

// A plain cast is enough because Value uses the protocol's numbers; the two enumerations must stay
// in step.
UrlScheme::UrlScheme(protocol::messages::UrlScheme wire) : value_(static_cast<Value>(wire)) {}

std::optional<UrlScheme> UrlScheme::parse(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    for (UrlScheme scheme : {UrlScheme(Manifest), UrlScheme(Ssh), UrlScheme(Https)}) {
        if (ascii_equal_ignoring_case(trimmed, scheme.name())) return scheme;
    }
    return std::nullopt;
}

std::string_view UrlScheme::name() const {
    switch (value_) {
        case Manifest: return "manifest";
        case Ssh: return "ssh";
        case Https: return "https";
    }
    return "manifest";
}

protocol::messages::UrlScheme UrlScheme::wire() const { return static_cast<protocol::messages::UrlScheme>(value_); }

std::string UrlSchemeRefusal::display() const {
    return fmt::format("cannot derive {} form for {}: {}; {}", target.name(), url, reason, hint);
}

std::optional<ParsedGitUrl> parse_git_url(std::string_view url) {
    const std::string_view trimmed = trim_white_space(url);
    auto host = git_host(trimmed);
    if (!host) return std::nullopt;
    ParsedGitUrl parsed;
    parsed.host = std::move(*host);
    // Only text with "://" goes to the web URL parser; the rest is read as scp-like, where a colon
    // separates host from path and no port can be given.
    if (trimmed.find("://") != std::string_view::npos) {
        auto web = parse_web_url(trimmed);
        if (!web) return std::nullopt;
        if (web->scheme == "https") {
            parsed.form.kind = UrlForm::Https;
        } else if (web->scheme == "ssh") {
            parsed.form.kind = UrlForm::Ssh;
        } else {
            // Keeps the scheme text, which derive quotes in its refusal.
            parsed.form = UrlForm{UrlForm::Other, web->scheme};
        }
        parsed.port = web->port;
        parsed.path = repository_path(web->path);
        return parsed;
    }
    parsed.form.kind = UrlForm::Scp;
    parsed.path = repository_path(trimmed.substr(trimmed.find(':') + 1));
    return parsed;
}

std::optional<std::size_t> known_host(std::string_view url) {
    auto parsed = parse_git_url(url);
    if (!parsed) return std::nullopt;
    for (std::size_t i = 0; i < known_git_hosts.size(); ++i) {
        // Compares the whole host, so a subdomain of a built-in host doesn't match.
        if (ascii_equal_ignoring_case(parsed->host, known_git_hosts[i])) return i;
    }
    return std::nullopt;
}

std::optional<UrlScheme> written_scheme(std::string_view url) {
    auto parsed = parse_git_url(url);
    if (!parsed) return std::nullopt;
    switch (parsed->form.kind) {
        case UrlForm::Scp:
        case UrlForm::Ssh: return UrlScheme::Ssh;
        case UrlForm::Https: return UrlScheme::Https;
        case UrlForm::Other: return std::nullopt;
    }
    return std::nullopt;
}

bool uses_ssh(std::string_view url) { return written_scheme(url) == UrlScheme::Ssh; }

UrlSchemeRefusal refuse(std::string_view url, UrlScheme target, std::string reason) {
    return UrlSchemeRefusal{std::string(url), std::move(reason), std::string(url_scheme_refusal_hint), target};
}

std::expected<UrlResolution, UrlSchemeRefusal> derive(std::string_view url, UrlScheme scheme) {
    const auto parsed = parse_git_url(url);
    const bool on_known_host = parsed && known_host(url).has_value();
    // `changed` compares the result with the text as given, so a rewrite within the same scheme
    // counts as a change too.
    auto resolution = [&](std::string resolved) {
        const bool changed = resolved != url;
        return UrlResolution{std::string(url), std::move(resolved), changed, on_known_host, scheme};
    };
    // Comes before the refusals below, so the Manifest preference and URLs on other hosts never
    // fail, even with an empty path or an unusual port.
    if (!parsed || !on_known_host || scheme == UrlScheme::Manifest) return resolution(std::string(url));
    if (parsed->path.empty()) return std::unexpected(refuse(url, scheme, "empty repository path"));

    const bool want_ssh = scheme == UrlScheme::Ssh;
    switch (parsed->form.kind) {
        case UrlForm::Scp:
            return resolution(want_ssh ? std::string(url) : https_form(*parsed));
        case UrlForm::Ssh:
            if (!parsed->port || *parsed->port == 22) return resolution(want_ssh ? ssh_form(*parsed) : https_form(*parsed));
            // A nonstandard port is kept by leaving the URL alone; the scp-like form has no place
            // for it, and an SSH port says nothing about the HTTPS one.
            if (want_ssh) return resolution(std::string(url));
            return std::unexpected(refuse(url, scheme, fmt::format("nonstandard {} port {}", "SSH", *parsed->port)));
        case UrlForm::Https:
            // The same rule with 443 as the default port, except that a URL already in HTTPS form
            // is returned untouched instead of being rebuilt.
            if (!parsed->port || *parsed->port == 443) return resolution(want_ssh ? ssh_form(*parsed) : std::string(url));
            if (!want_ssh) return resolution(std::string(url));
            return std::unexpected(refuse(url, scheme, fmt::format("nonstandard {} port {}", "HTTPS", *parsed->port)));
        case UrlForm::Other:
            break;
    }
    // A form such as "http" on a built-in host ends here for either target, since only SSH and
    // HTTPS are converted.
    return std::unexpected(refuse(url, scheme, fmt::format("unsupported URL scheme {}", parsed->form.scheme)));
}

bool scheme_only_difference(std::string_view a, std::string_view b) {
    // Identical texts have no difference to report, so they give false.
    if (a == b || !known_host(a)) return false;
    const auto target = written_scheme(b);
    if (!target) return false;  // unparsable or `Other`
    auto derived = derive(a, *target);
    return derived && derived->resolved == b;
}

}  // namespace qov_core::git
