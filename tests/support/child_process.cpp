/*
 * Runs callbacks in forked children and tells the parent how they ended. run_in_child brings text
 * back through a pipe, while run_killed_after reports only the kill and the elapsed time.
 * KillMoments keeps the span that random delays are drawn from: undisturbed runs widen it, and a
 * shorter run that escaped its kill narrows it.
 */
#include "support/child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace qov_test {

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that interrupts the call is no failure, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::vector<std::string> run_in_child(const std::function<std::vector<std::string>()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {fmt::format("pipe failed: {}", std::strerror(errno))};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {fmt::format("fork failed: {}", std::strerror(errno))};
    }
    if (pid == 0) {
        ::close(fds[0]);
        int code = 0;
        std::string out;
        try {
            for (const std::string& line : body()) out += line + "\n";
        } catch (const std::exception& e) {
            out += fmt::format("child threw: {}\n", e.what());
            code = 3;
        } catch (...) {
            out += "child threw\n";
            code = 3;
        }
        // The report leaves the child only here, so a body ended by a signal loses the lines it
        // had gathered.
        write_all(fds[1], out);
        ::close(fds[1]);
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reading to the end before waitpid keeps a child with a report larger than the pipe's buffer
    // from blocking. The end is seen only because the parent closed its own write end.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        lines.push_back(WIFSIGNALED(status) ? fmt::format("child killed by signal {}", WTERMSIG(status))
                                            : fmt::format("child exited with {}", WEXITSTATUS(status)));
    }
    return lines;
}

void KillMoments::undisturbed(std::chrono::steady_clock::duration took) { span_ = std::max(span_, took); }

std::chrono::microseconds KillMoments::next() {
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(span_).count();
    // Both bounds are included, and before the first undisturbed run the span is zero, so the
    // delay is 0.
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, longest)(random_));
}

void KillMoments::ran(bool killed, std::chrono::steady_clock::duration took) {
    // With a span of 80 ms, a run that escaped its kill and took 50 ms limits later delays to 50
    // ms; a killed run changes nothing.
    if (!killed && took < span_) span_ = took;
}

std::pair<bool, std::chrono::steady_clock::duration> run_killed_after(
    const std::function<bool()>& body, std::optional<std::chrono::steady_clock::duration> delay) {
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    if (pid < 0) throw std::runtime_error("fork failed");
    if (delay) {
        // A child that ended early keeps its pid until waitpid collects it, so the signal cannot
        // reach an unrelated process.
        std::this_thread::sleep_for(*delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, std::chrono::steady_clock::now() - began};
}

std::uint64_t kill_seed_from_environment() {
    if (const char* given = std::getenv("QOV_KILL_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

int kill_rounds_from_environment(int fallback) {
    // Text that is not a number reads as 0 and is raised to one round.
    if (const char* given = std::getenv("QOV_KILL_ROUNDS")) return std::max(1, std::atoi(given));
    return fallback;
}

}  // namespace qov_test
