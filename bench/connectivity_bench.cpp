// Side by side: the connectivity check of a repository through the local object reader, against
// `git rev-list --objects --all` over the same repository, for repositories of about n objects
// (QOV_BENCH_CONNECTIVITY_SIZES, default 10000,100000,500000). Each commit adds one blob and one
// tree, so history is deep and blobs are most of what a walk meets; the reader takes their size
// from the object header and never loads them. Prints time(check) / time(git) and the walk's
// peak bookkeeping figure for each n.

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
#include "history_check.hpp"
#include "repo_inspect.hpp"
#include "support/bench_git.hpp"

namespace {

using qov_bench::run_git;
using qov_bench::isolated_scratch;

namespace fs = std::filesystem;
namespace contract = qov_repo_contract;
namespace history = qov_history_check;

// The paths and ids that the timed loops need, worked out once during set-up. The check starts
// from info and roots as they stand here, so inspecting the layout and taking the history
// inventory are not part of its time, while git finds its starting refs again on each run through
// --all.
struct Fixture {
    fs::path repo;
    contract::RepositoryInfo info;
    contract::ProtectedRoots roots;
};

// A repository of n / 3 commits on "main", each with its new blob and its new root tree, packed.
Fixture make_repository(const fs::path& scratch, int n) {
    const fs::path repo = scratch / fmt::format("repo{}", n);
    if (run_git({"init", "-q", "-b", "main", repo.string()}) != 0) throw std::runtime_error("git init failed");
    const fs::path stream_file = scratch / fmt::format("stream{}", n);
    {
        std::ofstream stream(stream_file);
        // Integer division drops the remainder: for n = 10000 this writes 3333 commits, which make
        // 9999 objects at three a commit. An n below 3 writes none.
        for (int i = 0; i < n / 3; ++i) {
            const std::string message = fmt::format("commit {}\n", i);
            const std::string content = fmt::format("{}\n", i);
            // No "from" line is given, so fast-import puts each commit on top of the branch's last
            // one and history is a single line. Each data count must match its bytes exactly,
            // newline included: "commit 12\n" is announced as 10.
            stream << "commit refs/heads/main\n"
                   << fmt::format("committer Bench <bench@example.invalid> {} +0000\n", 1700000000 + i)
                   << "data " << message.size() << "\n" << message << "M 100644 inline f\ndata " << content.size()
                   << "\n" << content << "\n";
        }
    }
    // The block above has closed the stream by now, so its buffered tail is on disk before git
    // reads the file.
    if (run_git({"--git-dir", (repo / ".git").string(), "fast-import", "--quiet"}, stream_file) != 0) {
        throw std::runtime_error("git fast-import failed");
    }
    fs::remove(stream_file);
    const auto inspector = qov_repo_inspect::LocalRepoInspector(qov_repo_inspect::environment::Environment::fixed({}), {});
    auto info = inspector.inspect_layout(repo);
    if (!info) throw std::runtime_error(contract::display(info.error()));
    auto roots = inspector.inventory_history(*info);
    if (!roots.is_known()) throw std::runtime_error("history inventory is unknown");
    return Fixture{repo, *info, roots.value()};
}

// A std::map keeps its elements in place as others are added, so the references the benchmarks
// take stay valid. The at() look-ups throw for a size that main never put in.
std::map<int, Fixture>& fixtures() {
    static std::map<int, Fixture> all;
    return all;
}

void BM_Connectivity(benchmark::State& state) {
    const Fixture& f = fixtures().at(static_cast<int>(state.range(0)));
    // The ull suffix is needed: shifting a plain int by 40 would overflow it.
    const history::HistoryLimits limits{1000, 1ull << 40, 1ull << 20};
    for (auto _ : state) {
        // Opened anew in each iteration, so the cost of opening the reader counts towards the
        // check's time.
        const auto reader = qov_repo_inspect::LocalObjectReader::open(f.info);
        const auto outcome = history::check_connectivity(f.roots, reader, limits, history::NeverCancelled{});
        const auto* connected = std::get_if<history::connectivity_outcome::Connected>(&outcome);
        // Any other outcome leaves the pointer null, so the loop must end before the counters
        // below read through it.
        if (connected == nullptr) {
            state.SkipWithError("not connected");
            break;
        }
        // Each iteration overwrites both counters, so the last walk's figures are the ones
        // reported.
        state.counters["objects_read"] = static_cast<double>(connected->objects_read);
        state.counters["peak_bytes"] = static_cast<double>(connected->peak_bytes);
    }
}

void BM_GitRevListObjects(benchmark::State& state) {
    const Fixture& f = fixtures().at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (run_git({"-C", f.repo.string(), "rev-list", "--objects", "--all"}) != 0) {
            state.SkipWithError("git rev-list failed");
        }
    }
}

class RatioReporter final : public qov_bench::TimesByArgumentReporter {
  public:
    void Finalize() override {
        each_pair("BM_Connectivity", "BM_GitRevListObjects", [&](int n, double ours, double git) {
            std::printf("connectivity check, %.0f objects: check/git rev-list --objects = %.3f (peak_bytes %.0f)\n",
                        objects_[n], ours / git, peaks_[n]);
        });
    }

  private:
    // Picks up the two counters beside the times that the base class keeps for each_pair. For
    // "BM_Connectivity/10000" the text after the slash gives n = 10000, the same key that Finalize
    // looks up.
    void record(const Run& run) override {
        TimesByArgumentReporter::record(run);
        const auto name = run.benchmark_name();
        const int n = std::stoi(name.substr(name.find('/') + 1));
        // The git runs set no counters, so they are passed over here. A run with peak_bytes also
        // has objects_read, as the benchmark sets them together.
        if (const auto peak = run.counters.find("peak_bytes"); peak != run.counters.end()) {
            peaks_[n] = peak->second.value;
            objects_[n] = run.counters.at("objects_read").value;
        }
    }
    std::map<int, double> peaks_;
    std::map<int, double> objects_;
};

// An empty item, as in "100,,200", makes stoi throw, and a variable that is set but empty gives no
// sizes at all.
std::vector<int> sizes() {
    std::vector<int> out;
    const char* given = std::getenv("QOV_BENCH_CONNECTIVITY_SIZES");
    std::stringstream in(given != nullptr ? given : "10000,100000,500000");
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path scratch = isolated_scratch("connectivity");
    // Has to come before the fixtures, whose set-up already inspects a repository.
    if (!qov_core::git::ensure_libgit2_initialized()) return 1;
    for (int n : sizes()) {
        fixtures().emplace(n, make_repository(scratch, n));
        benchmark::RegisterBenchmark("BM_Connectivity", BM_Connectivity)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GitRevListObjects", BM_GitRevListObjects)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(scratch);
    return reporter.failed() ? 1 : 0;
}
