#include "git/credential_helper.hpp"

#include <string.h>

#include "git/git_command.hpp"

namespace qov_core::git {

namespace {

// A value with a line break or NUL would end or split a line of the helper protocol.
bool fits_one_line(std::string_view text) { return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

// Variables that would point `git` at a repository and so bring its configuration in.
constexpr const char* repository_variables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_PREFIX"};

}  // namespace

HelperCredential::HelperCredential(std::string&& username, std::string&& password)
    : username_(std::move(username)), password_(std::move(password)) {}

HelperCredential::HelperCredential(HelperCredential&& other) noexcept
    : username_(std::move(other.username_)), password_(std::move(other.password_)) {
    wipe(other.username_);
    wipe(other.password_);
}

HelperCredential::~HelperCredential() {
    wipe(username_);
    wipe(password_);
}

void wipe(std::string& text) {
    // Growing within the capacity reaches every byte the buffer holds without reallocating.
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

std::optional<HelperCredential> ask_credential_helpers(std::string_view url, const char* username) {
    if (!fits_one_line(url) || (username && !fits_one_line(username))) return std::nullopt;
    ChildInput input;
    input.standard_input = "url=" + std::string(url) + "\n";
    if (username && *username) input.standard_input += "username=" + std::string(username) + "\n";
    input.standard_input += "\n";
    input.working_directory = "/";
    input.environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // An empty GIT_ASKPASS also keeps core.askPass and SSH_ASKPASS from being tried.
    input.environment.emplace_back("GIT_ASKPASS", "");
    for (const char* name : repository_variables) input.environment.emplace_back(name, std::nullopt);

    auto output = run_git({"credential", "fill"}, input);
    if (!output) {
        wipe(input.standard_input);
        return std::nullopt;
    }
    std::optional<std::string> user, password;
    if (output->succeeded()) {
        std::string_view rest = output->standard_output;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.starts_with("username=")) user = std::string(line.substr(9));
            if (line.starts_with("password=")) password = std::string(line.substr(9));
        }
    }
    wipe(output->standard_output);
    wipe(output->standard_error);
    wipe(input.standard_input);  // a URL may carry a password of its own
    std::optional<HelperCredential> result;
    if (user && password) result.emplace(std::move(*user), std::move(*password));
    if (user) wipe(*user);
    if (password) wipe(*password);
    return result;
}

}  // namespace qov_core::git
