#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qov_core::git {

// What a finished child process left behind.
struct ChildOutput {
    int exit_code = -1;         // the exit status, or -1 when a signal ended the child
    std::string standard_output;
    std::string standard_error;

    bool succeeded() const { return exit_code == 0; }
};

// Runs a program found through the search path, with the process's environment and working
// directory, an empty standard input and both output pipes read concurrently, and waits for
// it. No shell is involved: every argument reaches the program as it is. The error is the
// operating system's text of why the program could not be started or waited for.
std::expected<ChildOutput, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& arguments);

// What a child gets beyond the defaults of `run_program`.
struct ChildInput {
    // Written to the child's standard input, which is then closed; empty means /dev/null. It
    // must fit into a pipe's buffer (small protocol texts, not streams).
    std::string standard_input;
    std::optional<std::filesystem::path> working_directory;  // the process's own when absent
    // Variables set to a value, or removed when the value is absent; the rest of the process's
    // environment is passed on.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

std::expected<ChildOutput, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const ChildInput& input);

// `run_program` for the `git` executable.
std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments);
std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments, const ChildInput& input);

}  // namespace qov_core::git
