#include "repo_factory.hpp"

namespace qov_repo_factory {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool origin_is_kept(std::string_view address) {
    if (starts_with_ignoring_case(address, "file:")) return false;
    if (address.starts_with('/') || address.starts_with('\\') || address.starts_with('~')) return false;
    if (address.starts_with("./") || address.starts_with("../")) return false;
    // A drive path: a letter, a colon and a separator.
    if (address.size() >= 3 && ascii_letter(address[0]) && address[1] == ':' &&
        (address[2] == '/' || address[2] == '\\')) {
        return false;
    }
    const std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        // The scp-like form (user@host:path) names another host; anything else is a relative path.
        return address.find(':') != std::string_view::npos;
    }
    std::string_view authority = address.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return true;
    // A colon in the user information embeds a password.
    return authority.substr(0, at).find(':') == std::string_view::npos;
}

}  // namespace qov_repo_factory
