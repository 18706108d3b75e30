// Side by side: our Git index reader over a 100,000-entry index against
// `git ls-files --stage` on the same repository (both read and list every entry), and the
// preservation pre-image capture of a 20,000-file worktree (one file of 32 MiB among them)
// against `git status --porcelain` (which stats, but does not read, the same files). Prints the
// ratios, and the capture's peak resident size measured in a child process of its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/index_format.hpp"
#include "git/libgit2_init.hpp"
#include "git/preservation_image.hpp"
#include "git/repository_support.hpp"
#include "support/bench_git.hpp"

namespace {

using qov_bench::run_git_in;
using qov_bench::must_git_in;
using qov_bench::isolated_scratch;

namespace fs = std::filesystem;
using namespace qov_core;

constexpr int index_entries = 100000;
constexpr int worktree_files = 20000;
constexpr std::size_t large_file_size = 32u << 20;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// An index of N entries, all naming one blob, written by git from a listing (no worktree files).
fs::path large_index(const fs::path& scratch) {
    const fs::path repo = scratch / "index";
    fs::create_directories(repo);
    must_git_in(repo, {"init", "-q", "-b", "main"});
    write(scratch / "blob", "x\n");
    must_git_in(repo, {"hash-object", "-w", (scratch / "blob").string()});
    const std::string blob = "587be6b4c3f93f93c489c0111bba5596147a26cb";  // "x\n"
    {
        std::ofstream listing(scratch / "listing");
        for (int i = 0; i < index_entries; ++i) {
            listing << "100644 " << blob << '\t' << fmt::format("d{:02}/s{:03}/f{:06}", i % 97, i % 389, i) << '\n';
        }
    }
    must_git_in(repo, {"update-index", "--index-info"}, scratch / "listing");
    must_git_in(repo, {"write-tree"});  // gives the index its cache tree
    return repo;
}

fs::path worktree(const fs::path& scratch) {
    const fs::path repo = scratch / "worktree";
    fs::create_directories(repo);
    must_git_in(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < worktree_files; ++i) write(repo / fmt::format("d{:02}/f{:05}", i % 50, i), fmt::format("file {}\n", i));
    write(repo / "large.bin", std::string(large_file_size, 'L'));
    must_git_in(repo, {"add", "-A"});
    // Without the automatic gc that a commit of this many loose objects starts in the background,
    // which would run through the timed captures and race the scratch directory's removal.
    must_git_in(repo, {"-c", "gc.auto=0", "commit", "-q", "-m", "initial"});
    // A little work of each kind, so that the capture has something to find.
    write(repo / "d00/f00000", "changed\n");
    write(repo / "untracked/new", "new\n");
    return repo;
}

struct Fixtures {
    fs::path index_repo;
    fs::path worktree_repo;
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

const filesystem::FileSystem& native_file_system() { return *filesystem::native::NativeFileSystem::shared(); }

void BM_IndexReader(benchmark::State& state) {
    auto repo = git::open_repo(fixtures().index_repo);
    if (!repo) {
        state.SkipWithError("cannot open the repository");
        return;
    }
    for (auto _ : state) {
        auto index = git::index_format::read(native_file_system(), repo->get());
        if (!index || index->entries.size() != index_entries) state.SkipWithError("the index was not read whole");
        benchmark::DoNotOptimize(index);
    }
}

void BM_GitLsFilesStage(benchmark::State& state) {
    for (auto _ : state) {
        if (run_git_in(fixtures().index_repo, {"ls-files", "--stage"}) != 0) state.SkipWithError("git ls-files failed");
    }
}

void BM_PreimageCapture(benchmark::State& state) {
    for (auto _ : state) {
        auto digest = git::preservation_image::capture(native_file_system(), fixtures().worktree_repo, true);
        if (!digest || !digest->unstaged || !digest->untracked) state.SkipWithError("the capture failed");
        benchmark::DoNotOptimize(digest);
    }
}

void BM_GitStatus(benchmark::State& state) {
    for (auto _ : state) {
        if (run_git_in(fixtures().worktree_repo, {"status", "--porcelain"}) != 0) state.SkipWithError("git status failed");
    }
}

// The peak resident size of one capture, in a child process that does nothing else.
long capture_peak_rss_kib() {
    const pid_t pid = fork();
    if (pid == 0) {
        auto digest = git::preservation_image::capture(native_file_system(), fixtures().worktree_repo, true);
        _exit(digest ? 0 : 1);
    }
    int status = 0;
    struct rusage usage{};
    wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

class RatioReporter final : public qov_bench::RatioReporterBase {
  public:
    void Finalize() override {
        print("index reader, 100,000 entries: read/git ls-files --stage", "BM_IndexReader", "BM_GitLsFilesStage");
        print("pre-image capture, 20,000 files and one of 32 MiB: capture/git status --porcelain", "BM_PreimageCapture",
              "BM_GitStatus");
    }

  private:
    void record(const Run& run) override { times_[run.benchmark_name()] = run.GetAdjustedRealTime(); }
    void print(const char* label, const std::string& ours, const std::string& git) const {
        const auto a = times_.find(ours);
        const auto b = times_.find(git);
        if (a == times_.end() || b == times_.end()) return;
        std::printf("%s = %.3f\n", label, a->second / b->second);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path scratch = isolated_scratch("preservation");
    // No untracked cache or split index: the index reader refuses both.
    write(scratch / ".gitconfig", "[core]\n\tuntrackedCache = false\n\tsplitIndex = false\n");
    if (!git::ensure_libgit2_initialized()) return 1;
    fixtures().index_repo = large_index(scratch);
    fixtures().worktree_repo = worktree(scratch);
    benchmark::RegisterBenchmark("BM_IndexReader", BM_IndexReader)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GitLsFilesStage", BM_GitLsFilesStage)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PreimageCapture", BM_PreimageCapture)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GitStatus", BM_GitStatus)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const long rss = capture_peak_rss_kib();
    std::printf("pre-image capture peak resident size: %ld KiB (largest file %zu KiB)\n", rss, large_file_size >> 10);
    fs::remove_all(scratch);
    return reporter.failed() || rss < 0 ? 1 : 0;
}
