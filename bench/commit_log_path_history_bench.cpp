// Side by side: reading a path-limited range of one repository to its end through the commit
// log's history reader, against `git log --format=%H A..B -- p` over the same repository, for n
// matching commits (QOV_BENCH_PATH_HISTORY_SIZES, default 100,400,1600; every other commit of the
// range touches the path). Prints time(reader) / time(git) for each n and, for the reader, the
// growth of its time per 4x n: about 4 when the walk stays linear.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/libgit2_init.hpp"
#include "git/repository_support.hpp"
#include "operation/commit_log/history.hpp"
#include "support/bench_git.hpp"

namespace {

using qov_bench::run_git;
using qov_bench::isolated_scratch;

namespace fs = std::filesystem;
namespace commit_log = qov_core::operation::commit_log;

// A repository whose "main" holds a base commit (tagged "base") and then 2n commits, every other
// one changing the file "p/f", the others "other/f".
struct Fixture {
    fs::path git_dir;
    git_oid base{};
    git_oid head{};
};

Fixture make_repository(const fs::path& scratch, int n) {
    Fixture f;
    const fs::path repo = scratch / fmt::format("repo{}", n);
    f.git_dir = repo / ".git";
    if (run_git({"init", "-q", "-b", "main", repo.string()}) != 0) throw std::runtime_error("git init failed");
    const fs::path stream_file = scratch / fmt::format("stream{}", n);
    {
        std::ofstream stream(stream_file);
        for (int i = 0; i <= 2 * n; ++i) {
            const std::string message = fmt::format("commit {}\n", i);
            // The same two files change over and over, so trees keep one size whatever n is.
            const std::string path = i > 0 && i % 2 == 1 ? "p/f" : "other/f";
            const std::string content = fmt::format("{}\n", i);
            stream << "commit refs/heads/main\n"
                   << fmt::format("committer Bench <bench@example.invalid> {} +0000\n", 1700000000 + i)
                   << "data " << message.size() << "\n" << message
                   << "M 100644 inline " << path << "\ndata " << content.size() << "\n" << content << "\n";
            if (i == 0) stream << "reset refs/tags/base\nfrom refs/heads/main\n\n";
        }
    }
    if (run_git({"--git-dir", f.git_dir.string(), "fast-import", "--quiet"}, stream_file) != 0) {
        throw std::runtime_error("git fast-import failed");
    }
    auto repository = qov_core::git::open_repo(repo);
    if (!repository || git_reference_name_to_id(&f.base, repository->get(), "refs/tags/base") < 0 ||
        git_reference_name_to_id(&f.head, repository->get(), "refs/heads/main") < 0) {
        throw std::runtime_error("fixture refs missing");
    }
    return f;
}

std::map<int, Fixture>& fixtures() {
    static std::map<int, Fixture> all;
    return all;
}

void BM_PathHistoryReader(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Fixture& f = fixtures().at(n);
    for (auto _ : state) {
        commit_log::RepositoryHistory history;
        history.target = {"mem_bench", "bench"};
        history.pathspecs = {"p"};
        history.source = commit_log::RepositoryHistory::Open{*qov_core::git::open_repo(f.git_dir.parent_path()),
                                                             {f.head}, {f.base}};
        auto messages = history.messages();
        int count = 0;
        while (auto event = messages.next()) {
            if (!std::holds_alternative<commit_log::CommitLogEntry>(*event)) state.SkipWithError("degraded");
            ++count;
        }
        if (count != n) state.SkipWithError("wrong number of commits");
    }
}

void BM_GitLog(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Fixture& f = fixtures().at(n);
    for (auto _ : state) {
        if (run_git({"--git-dir", f.git_dir.string(), "log", "--format=%H", "base..main", "--", "p"}) != 0) {
            state.SkipWithError("git log failed");
        }
    }
}

class RatioReporter final : public qov_bench::TimesByArgumentReporter {
  public:
    void Finalize() override {
        double previous = 0;
        int previous_n = 0;
        each_pair("BM_PathHistoryReader", "BM_GitLog", [&](int n, double ours, double git) {
            std::string growth;
            if (previous > 0 && n == 4 * previous_n) {
                growth = fmt::format(", reader growth per 4x n = {:.2f}", ours / previous);
            }
            std::printf("path-limited log range, %d matching commits: reader/git log = %.3f%s\n", n, ours / git,
                        growth.c_str());
            previous = ours;
            previous_n = n;
        });
    }
};

std::vector<int> sizes() {
    std::vector<int> out;
    const char* given = std::getenv("QOV_BENCH_PATH_HISTORY_SIZES");
    std::stringstream in(given != nullptr ? given : "100,400,1600");
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path scratch = isolated_scratch("path-history");
    if (!qov_core::git::ensure_libgit2_initialized()) return 1;
    for (int n : sizes()) {
        fixtures().emplace(n, make_repository(scratch, n));
        benchmark::RegisterBenchmark("BM_PathHistoryReader", BM_PathHistoryReader)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GitLog", BM_GitLog)->Arg(n)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(scratch);
    return reporter.failed() ? 1 : 0;
}
