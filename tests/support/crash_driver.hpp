#pragma once

// The crash driver: enumerates every mutating call of one operation and, for each, runs the
// operation in a forked child whose file system fails that call with EIO or stops the process
// with SIGKILL right before or right after it (see FaultyFileSystem). The child installs the file
// system as the process's call seam too, so system calls that components make themselves (the
// family store's) are enumerated among the file system's. The parent then sees the
// disk exactly as the child left it, judges it, and recovers as a user would.
//
//   enumerate_faults(*fs, CallFault::StopAfter, {
//       .prepare = [&] { lay down the starting workspace },
//       .operation = [&]() -> std::optional<std::string> { run it over fs; none on success },
//       .check = [&](const FaultRun& run) { assert the disk is old or new; run the next command },
//   });
//
// It simulates the death of a process, not the loss of power: what the kernel has accepted stays.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/faulty_file_system.hpp"

namespace qov_test {

// How one child ended.
struct FaultRun {
    std::uint64_t n = 0;  // the armed call; 0 for a run without a fault
    CallFault fault = CallFault::Fail;
    bool reached = false;               // the child came to call n
    std::optional<MutatingCall> call;   // that call, as the child logged it, when reached
    bool killed = false;                // the stop ended the child
    bool succeeded = false;             // the operation finished and reported success
    std::optional<std::string> failure; // the operation's error text, when it finished and failed
    std::uint64_t calls = 0;            // mutating calls made, when it finished
    std::vector<MutatingCall> log;      // every mutating call made, when it finished
};

struct FaultMatrix {
    // In the parent before every child: lays down the starting state.
    std::function<void()> prepare;
    // In the child: runs the operation over the fault file system; none on success, the error
    // text otherwise. It must not use gtest assertions: they would die with the child.
    std::function<std::optional<std::string>()> operation;
    // In the parent after every child that reached its call: judges the disk and recovers.
    std::function<void(const FaultRun& run)> check;
    // A guard against an operation that never stops making calls.
    std::uint64_t limit = 2000;
};

// Picks, in call order, the calls an enumeration stops at when not every one (it sees every call).
using FaultSelect = std::function<bool(const MutatingCall& call)>;

struct FaultEnumeration {
    std::uint64_t steps = 0;  // the number of the last call enumerated
    std::uint64_t runs = 0;   // how many calls were run (all of them unless some were left out)
    FaultRun clean;           // the first run that did not reach its call: the operation undisturbed
};

// For N = 1, 2, ... runs the operation with `fault` at call N, until a child finishes without
// reaching N. With `select`, the operation first runs once undisturbed to list its calls (the run
// `clean` reports), then N goes through the calls `select` picks among them. A child that ends any other way (another signal, an
// exception, a call count beyond the limit) is a test failure. `fs` itself is never armed: each
// child arms its own copy.
FaultEnumeration enumerate_faults(FaultyFileSystem& fs, CallFault fault, const FaultMatrix& matrix,
                                  const FaultSelect& select = {});

// Runs the operation once in a child with `fault` at call n (0: none).
FaultRun run_with_fault(FaultyFileSystem& fs, std::uint64_t n, CallFault fault,
                        const std::function<std::optional<std::string>()>& operation);

// "fail", "stop before", "stop after".
std::string_view fault_name(CallFault fault);

// Follows the advice a command gives after a Git process was killed holding a lock: when `answer`
// tells the user to remove such a lock file, removes it and gives true.
bool remove_lock_a_killed_git_left(const std::string& answer);

// What a user does after a command was killed, in a fresh process: runs `command` (its refusal,
// or nothing when done) up to `attempts` times, until it is done or `settled` takes its refusal
// for the end, removing a lock file that a refusal names as a killed Git process's. One line per
// answer, "<label>: <refusal or done>", then "ended" or "not ended".
std::vector<std::string> recover_as_a_user(const std::string& label, int attempts,
                                           const std::function<std::optional<std::string>()>& command,
                                           const std::function<bool(const std::string&)>& settled = {});

// Every file below `root`, outside the Git directories, named as a temporary of a rewrite (ending
// in ".tmp" or in a number), by path relative to `root`: what a finished command must not leave.
std::vector<std::string> temporaries_below(const std::filesystem::path& root);

// "Fail", "StopBefore", "StopAfter": the suffix of a test parameterised over the faults.
std::string fault_test_name(CallFault fault);

}  // namespace qov_test
