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
    // Written to the child's standard input while its output is read, then closed; empty means
    // /dev/null. Any size: a child that stops reading early only ends the writing.
    std::string standard_input;
    std::optional<std::filesystem::path> working_directory;  // the process's own when absent
    // Variables set to a value, or removed when the value is absent; the rest of the process's
    // environment is passed on.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

std::expected<ChildOutput, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const ChildInput& input);

// A child started ahead of its turn: it does whatever it can before it reads its standard
// input, then waits there until `finish` hands the input over. Both outputs are collected while
// it runs on. Dropping one that was never finished ends it with SIGTERM, on which `git` removes
// the lock files it holds, and reaps it. Used by one thread at a time.
class WaitingChild {
public:
    // Found through the search path, with the process's environment and working directory; no
    // shell. With `holds_input` false the child's standard input is /dev/null from the start.
    static std::expected<WaitingChild, std::string> start(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          bool holds_input = true);

    WaitingChild(WaitingChild&& other) noexcept;
    WaitingChild& operator=(WaitingChild&& other) noexcept;
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    ~WaitingChild();

    // Writes the input (when the child holds one) and closes it, reads both outputs to their end
    // and waits for the child. Once only.
    std::expected<ChildOutput, std::string> finish(const std::string& standard_input = {});

private:
    WaitingChild(int pid, int in_fd, int out_fd, int err_fd) : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}
    void stop();

    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// `run_program` for the `git` executable.
std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments);
std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments, const ChildInput& input);

}  // namespace qov_core::git

namespace qov_core::git {

// How a streamed child ended.
struct ChildExit {
    int exit_code = -1;  // the exit status, or -1 when a signal ended the child
    int signal = 0;      // the signal that ended it, 0 when it exited

    bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// A long-lived child whose standard output is read line by line while it runs: standard input
// is at end of input at once and standard error is discarded. Found through the search path,
// given its arguments as they are (no shell), with the process's environment plus the overrides
// of `environment`. Dropping it before `finish` kills the child and reaps it, so a reader that
// stops early leaves no process behind. Used by one thread at a time.
class ChildLines {
public:
    static std::expected<ChildLines, std::string> start(
        const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& environment);

    ChildLines(ChildLines&& other) noexcept;
    ChildLines& operator=(ChildLines&& other) noexcept;
    ChildLines(const ChildLines&) = delete;
    ChildLines& operator=(const ChildLines&) = delete;
    ~ChildLines();

    // The next line without its line feed (a last line without one counts), or absent at the
    // end of the output. The error is the operating system's text of a failed read.
    std::expected<std::optional<std::string>, std::string> next_line();

    // Waits for the child to end, after the output has been read to its end or abandoned.
    std::expected<ChildExit, std::string> finish();

private:
    ChildLines(int pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
    void stop();

    int pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    bool at_end_ = false;
};

}  // namespace qov_core::git
