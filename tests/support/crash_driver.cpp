/*
 * Runs an operation in forked children with one numbered call armed, and rebuilds a FaultRun from
 * the tagged lines each child writes to a pipe. The line for the armed call is written as it is
 * reached, the others once the operation has ended. enumerate_faults repeats prepare, run and
 * check for one call after another. The remaining functions help judge and recover the disk
 * afterwards, by listing leftover temporaries and by rerunning a command in a child of its own.
 */
#include "support/crash_driver.hpp"

#include "support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qov_test {

namespace {

void write_text(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_text(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Lines with one tab-separated field each after their tag; a field never holds a newline.
std::string flattened(std::string text) {
    // The parent splits the report at newlines and tabs, so either one inside a path or an error
    // text would be read as a new record or field.
    for (char& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
}

// Each fault's names: as a message says it, and as a parameterised test's suffix.
struct FaultNames {
    CallFault fault;
    std::string_view text;
    std::string_view test_name;
};
constexpr FaultNames fault_names[] = {
    {CallFault::Fail, "fail", "Fail"},
    {CallFault::StopBefore, "stop before", "StopBefore"},
    {CallFault::StopAfter, "stop after", "StopAfter"},
};

const FaultNames* names_of(CallFault fault) {
    const auto found = std::ranges::find(fault_names, fault, &FaultNames::fault);
    // Null stands for a value outside the table; the callers replace it with "?" or "Unknown".
    return found == std::end(fault_names) ? nullptr : &*found;
}

}  // namespace

std::string_view fault_name(CallFault fault) {
    const FaultNames* names = names_of(fault);
    return names ? names->text : "?";
}

std::string fault_test_name(CallFault fault) {
    const FaultNames* names = names_of(fault);
    return std::string(names ? names->test_name : "Unknown");
}

FaultRun run_with_fault(FaultyFileSystem& fs, std::uint64_t n, CallFault fault,
                        const std::function<std::optional<std::string>()>& operation) {
    FaultRun run;
    run.n = n;
    run.fault = fault;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        // Numbering, arming and the hook are all set after the fork and before the operation, so
        // they change only the child's copy of fs and n counts from the operation's first call.
        fs.restart_numbering();
        fs.at_call(n, fault);
        // The components that make their own system calls meet the same numbering and fault.
        qov_call_seam::install(&fs);
        fs.on_armed_call = [out](const MutatingCall& call) {
            // Written straight to the pipe and not added to the report, because a stop ends the
            // child before the report is sent.
            write_text(out, fmt::format("call\t{}\t{}\n", call.operation, flattened(call.places)));
        };
        int code = 0;
        std::string report;
        try {
            const auto failure = operation();
            // An operation that reports an error still exits with 0: under an injected fault that
            // is an ordinary outcome, and the check judges it. Only an exception changes the code.
            report = failure ? "failed\t" + flattened(*failure) + "\n" : "ok\n";
        } catch (const std::exception& e) {
            report = "threw\t" + flattened(e.what()) + "\n";
            code = 3;
        } catch (...) {
            report = "threw\t\n";
            code = 3;
        }
        report += fmt::format("calls\t{}\n", fs.mutating_calls());
        for (const MutatingCall& call : fs.mutating_log()) {
            report += fmt::format("logged\t{}\t{}\n", call.operation, flattened(call.places));
        }
        write_text(out, report);
        ::close(out);
        ::_exit(code);
    }
    ::close(fds[1]);
    // The pipe is drained before waitpid, since a long log could fill it and block the child. The
    // end comes when the child exits or is killed.
    const std::string text = read_text(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        const std::string tag = line.substr(0, tab);
        // A line without a tab, such as "ok", is all tag and has an empty rest.
        const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (tag == "call") {
            const auto second = rest.find('\t');
            run.reached = true;
            run.call = MutatingCall{n, rest.substr(0, second), rest.substr(second + 1)};
        } else if (tag == "ok") {
            run.succeeded = true;
        } else if (tag == "failed") {
            run.failure = rest;
        } else if (tag == "calls") {
            run.calls = std::stoull(rest);
        } else if (tag == "logged") {
            const auto second = rest.find('\t');
            // The number is not sent but follows from the position: the first logged line becomes
            // call 1, the number enumerate_faults later arms.
            run.log.push_back(MutatingCall{run.log.size() + 1, rest.substr(0, second), rest.substr(second + 1)});
        } else if (tag == "threw") {
            ADD_FAILURE() << "call " << n << " (" << fault_name(fault) << "): the operation threw " << rest;
        }
    }
    // SIGKILL counts as the expected end only for a stop fault whose armed call was reported. A
    // kill from elsewhere, or one under Fail, goes to the failure branch below.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && fault != CallFault::Fail && run.reached) {
        run.killed = true;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "call " << n << " (" << fault_name(fault) << "): the child ended abnormally, status "
                      << status;
    }
    return run;
}

FaultEnumeration enumerate_faults(FaultyFileSystem& fs, CallFault fault, const FaultMatrix& matrix,
                                  const FaultSelect& select) {
    FaultEnumeration out;
    if (select) {
        // Armed beyond its end, the run numbers its calls as the runs with this fault do.
        if (matrix.prepare) matrix.prepare();
        out.clean = run_with_fault(fs, matrix.limit + 1, fault, matrix.operation);
        if (out.clean.log.size() > matrix.limit) {
            ADD_FAILURE() << "the operation made more than " << matrix.limit << " mutating calls";
        }
        for (const MutatingCall& call : out.clean.log) {
            if (!select(call)) continue;
            // The undisturbed run and each earlier child have changed the disk, so the starting
            // state is laid down again for every call.
            if (matrix.prepare) matrix.prepare();
            const FaultRun run = run_with_fault(fs, call.number, fault, matrix.operation);
            SCOPED_TRACE(
                fmt::format("{} at call {}: {} {}", fault_name(fault), call.number, call.operation, call.places));
            // The order of the tests matters: call holds a value only when reached is true. A
            // different operation at the same number means the two runs did not make their calls
            // in the same order.
            if (!run.reached || run.call->operation != call.operation) {
                ADD_FAILURE() << "the run did not make the call the undisturbed run made there";
                continue;
            }
            out.steps = call.number;
            ++out.runs;
            if (matrix.check) matrix.check(run);
            // A fatal assertion inside check returns only from check, so the loop has to ask for
            // it here to stop.
            if (::testing::Test::HasFatalFailure()) return out;
        }
        return out;
    }
    // The number of calls is not known beforehand. An operation with three calls takes four
    // children: the first three reach their call, the fourth does not and becomes clean, leaving
    // steps and runs at 3.
    for (std::uint64_t n = 1; n <= matrix.limit; ++n) {
        if (matrix.prepare) matrix.prepare();
        FaultRun run = run_with_fault(fs, n, fault, matrix.operation);
        if (!run.reached) {
            out.clean = std::move(run);
            return out;
        }
        out.steps = n;
        ++out.runs;
        SCOPED_TRACE(fmt::format("{} at call {}: {} {}", fault_name(fault), n, run.call->operation, run.call->places));
        if (matrix.check) matrix.check(run);
        if (::testing::Test::HasFatalFailure()) return out;
    }
    ADD_FAILURE() << "the operation made more than " << matrix.limit << " mutating calls";
    return out;
}

std::vector<std::string> temporaries_below(const std::filesystem::path& root) {
    std::vector<std::string> found;
    // Matches "index.tmp" and "data.123", but not "data.v2" or "v12", as the digits must follow
    // the last dot directly.
    static const std::regex temporary(R"(.*(\.tmp|\.[0-9]+)$)");
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        if (it->is_directory() && it->path().filename() == ".git") {
            // Must come before the iterator advances, as it cancels only the descent into the
            // directory it stands on.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && std::regex_match(it->path().filename().string(), temporary)) {
            found.push_back(std::filesystem::relative(it->path(), root).string());
        }
    }
    return found;
}

bool remove_lock_a_killed_git_left(const std::string& answer) {
    // The group stops at the first quote, so the path is taken whole only if it holds no
    // apostrophe itself.
    static const std::regex advice("remove '([^']*\\.lock)', which a Git process that was killed");
    std::smatch found;
    if (!std::regex_search(answer, found, advice)) return false;
    // A lock that is already gone is no error, and the answer is still true; another failure to
    // remove it throws.
    std::filesystem::remove(found[1].str());
    return true;
}

std::vector<std::string> recover_as_a_user(const std::string& label, int attempts,
                                           const std::function<std::optional<std::string>()>& command,
                                           const std::function<bool(const std::string&)>& settled) {
    // run_in_child splits its text at newlines, so a refusal of several lines comes back as
    // several entries.
    return run_in_child([&] {
        std::vector<std::string> lines;
        for (int step = 0; step < attempts; ++step) {
            const auto answer = command();
            lines.push_back(label + ": " + answer.value_or("done"));
            // settled is tested first because calling an empty std::function throws.
            if (!answer || (settled && settled(*answer))) {
                lines.push_back("ended");
                return lines;
            }
            // Another attempt is made only after a lock was removed. With two attempts, a refusal
            // naming a lock and then a success give the refusal, "done" and "ended"; a refusal
            // naming none gives "not ended" at once.
            if (!remove_lock_a_killed_git_left(*answer)) break;
        }
        lines.push_back("not ended");
        return lines;
    });
}

}  // namespace qov_test
