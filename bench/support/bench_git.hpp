#pragma once

// What the in-process benchmarks share: git run as a child with its output discarded, a private
// HOME and Git configuration, and the reporter base that keeps failed runs from going unnoticed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace qov_bench {

// Runs git with the arguments, standard input from `input`, output discarded; gives the exit status.
inline int run_git(std::vector<std::string> args, const std::filesystem::path& input = "/dev/null") {
    args.insert(args.begin(), "git");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start git");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same with "-C dir".
inline int run_git_in(const std::filesystem::path& dir, std::vector<std::string> args,
                      const std::filesystem::path& input = "/dev/null") {
    args.insert(args.begin(), {"-C", dir.string()});
    return run_git(std::move(args), input);
}

inline void must_git_in(const std::filesystem::path& dir, std::vector<std::string> args,
                        const std::filesystem::path& input = "/dev/null") {
    if (run_git_in(dir, std::move(args), input) != 0) {
        throw std::runtime_error(fmt::format("git failed in {}", dir.string()));
    }
}

// A fresh folder under /tmp that is also HOME and the only Git configuration read, with a fixed
// identity, so that nothing of the user's reaches either side of a comparison.
inline std::filesystem::path isolated_scratch(std::string_view name) {
    std::string pattern = fmt::format("/tmp/qov-bench-{}-XXXXXX", name);
    const std::filesystem::path dir = mkdtemp(pattern.data());
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", (dir / ".gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Bench", 1);
    setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    setenv("GIT_COMMITTER_NAME", "Bench", 1);
    setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    return dir;
}

// Prints every failed run and remembers it, so that the benchmark exits non-zero; hands each
// successful run to `record` and leaves the ratios to `Finalize`. With repetitions each one is
// handed on; the mean, median and spread computed from them are not runs, and their counters are
// not figures of one run, so they are left out.
class RatioReporterBase : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate) continue;
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
                failed_ = true;
                continue;
            }
            record(run);
        }
    }
    bool failed() const { return failed_; }

  protected:
    virtual void record(const Run& run) = 0;

  private:
    bool failed_ = false;
};

// A reporter of benchmarks named "<name>/<n>": each run's real time, by n and then by name, for a
// Finalize that sets ours beside git's at each n.
class TimesByArgumentReporter : public RatioReporterBase {
  protected:
    // The fastest of a benchmark's repetitions at each n.
    void record(const Run& run) override {
        const auto name = run.benchmark_name();
        const auto slash = name.find('/');
        const double time = run.GetAdjustedRealTime();
        auto [kept, fresh] = times_[std::stoi(name.substr(slash + 1))].try_emplace(name.substr(0, slash), time);
        if (!fresh) kept->second = std::min(kept->second, time);
    }
    // Each n at which both benchmarks ran, in ascending order: report(n, ours, git) with their times.
    template <class Report>
    void each_pair(const std::string& ours, const std::string& git, Report report) const {
        for (const auto& [n, by_name] : times_) {
            const auto mine = by_name.find(ours);
            const auto theirs = by_name.find(git);
            if (mine != by_name.end() && theirs != by_name.end()) report(n, mine->second, theirs->second);
        }
    }
    std::map<int, std::map<std::string, double>> times_;
};

}  // namespace qov_bench
