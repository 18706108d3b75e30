#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qov_test {

// Runs `body` in a forked child process and returns the lines it reported, so that a test of
// process-wide state starts from a fresh process whatever ran before it. The body must not use
// gtest assertions (they would be lost with the child); it reports what it observed and the
// parent asserts. A child that throws, crashes or exits abnormally adds a last line saying so.
std::vector<std::string> run_in_child(const std::function<std::vector<std::string>()>& body);

// Runs `body` in a forked child that gets SIGKILL `delay` after it began (never, when none): as a
// user's machine or a front end kills a command. Whether the kill ended it, and how long the child
// took. The child exits with 0 when `body` gives true.
std::pair<bool, std::chrono::steady_clock::duration> run_killed_after(
    const std::function<bool()>& body, std::optional<std::chrono::steady_clock::duration> delay);

// Where a test that kills at random moments puts its kills: uniformly within the longest of the
// undisturbed runs, and within what a later run took when one ends before its kill (the
// undisturbed runs were timed while the machine was busier, and kills beyond the command's end
// would test nothing).
class KillMoments {
public:
    explicit KillMoments(std::uint64_t seed) : random_(seed) {}
    // What an undisturbed run took.
    void undisturbed(std::chrono::steady_clock::duration took);
    // The moment to kill the next run at.
    std::chrono::microseconds next();
    // What the run killed at the last moment did: whether the kill ended it, and how long it took.
    void ran(bool killed, std::chrono::steady_clock::duration took);
    std::chrono::steady_clock::duration span() const { return span_; }

private:
    std::mt19937_64 random_;
    std::chrono::steady_clock::duration span_{};
};

// The seed of a test that kills at random moments: QOV_KILL_SEED, which repeats a run, else a
// fresh one.
std::uint64_t kill_seed_from_environment();

// How many kills such a test makes: QOV_KILL_ROUNDS, else `fallback`.
int kill_rounds_from_environment(int fallback);

}  // namespace qov_test
