/*
 * Splits remote texts two ways: one holding "://" goes to the URL parser, any other is cut by hand
 * at its first colon. Both ways lower ASCII letters, so hosts differing only in case compare
 * equal.
 */
#include "git/git_host.hpp"

#include "git/text_support.hpp"
#include "model/text.hpp"
#include "git/web_url.hpp"

namespace qov_core::git {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> git_host(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.find("://") != std::string_view::npos) {
        auto url = parse_web_url(trimmed);
        if (!url || !url->host || url->host->empty()) return std::nullopt;
        return model::ascii_lowered(*url->host);
    }
    // scp-like text: "[user@]host:path". A "/" before the first ":" makes it a local path.
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view before = trimmed.substr(0, colon);
    if (before.find('/') != std::string_view::npos) return std::nullopt;
    // Cuts at the last "@", so a user part holding one goes whole: "a@b@Box:x" leaves "Box",
    // returned as "box".
    if (const std::size_t at = before.rfind('@'); at != std::string_view::npos) before.remove_prefix(at + 1);
    before = trim_white_space(before);
    // A single letter is a drive, as in "C:\\repo".
    if (before.empty() || (before.size() == 1 && is_ascii_letter(before[0]))) return std::nullopt;
    return model::ascii_lowered(before);
}

}  // namespace qov_core::git
