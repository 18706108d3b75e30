#pragma once

// What remote URLs need of the WHATWG URL standard: scheme, host, port and path,
// each normalised as a browser would (special schemes get IDNA hosts and IPv4 forms, other
// schemes opaque hosts; default ports dropped; dot segments resolved; paths percent-encoded).
// User information, query and fragment are read past and not kept. There is no base URL: a
// text without a scheme does not parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qov_core::git {

struct WebUrl {
    std::string scheme;               // lower-case
    std::optional<std::string> host;  // serialised; absent for a URL without an authority
    std::optional<std::uint16_t> port;  // explicit and not the scheme's default
    std::string path;                 // serialised, "/" separated
};

std::optional<WebUrl> parse_web_url(std::string_view input);

// Each "%XX" of two hexadecimal digits decoded to its byte; any other "%" kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace qov_core::git
