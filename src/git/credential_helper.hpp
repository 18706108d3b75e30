#pragma once

// User names and passwords from the credential helpers of the user's Git configuration, asked
// through `git credential fill`, the platform's own helper protocol.

#include <optional>
#include <string>
#include <string_view>

namespace qov_core::git {

// A user name and password, wiped from memory when dropped.
class HelperCredential {
public:
    HelperCredential(std::string&& username, std::string&& password);
    ~HelperCredential();
    HelperCredential(HelperCredential&& other) noexcept;
    HelperCredential& operator=(HelperCredential&&) = delete;
    HelperCredential(const HelperCredential&) = delete;
    HelperCredential& operator=(const HelperCredential&) = delete;

    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

private:
    std::string username_;
    std::string password_;
};

// Overwrites a text's whole buffer before it is released.
void wipe(std::string& text);

// Asks the helpers for the URL (and the user name, when the URL names one). Runs outside any
// repository, so only the user's global, XDG and system configuration apply, with terminal and
// askpass prompts off: a helper answers or nothing does. Any failure gives none.
std::optional<HelperCredential> ask_credential_helpers(std::string_view url, const char* username);

}  // namespace qov_core::git
