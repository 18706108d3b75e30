// Side by side: classifying one operand that resolves in no repository but names a directory of
// the workspace root, over a workspace of N members, against a loop of
// `git -C <repo> rev-parse --verify --quiet <operand>` over the same repositories (the root and
// every member): the question Git itself asks of one repository, asked of each. The classifying
// side includes finding the candidate repositories, as a diff request does. Prints
// time(classify) / time(git) for each N (QOV_BENCH_CLASSIFY_SIZES, default 300).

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

#include "diff/classify.hpp"
#include "support/bench_git.hpp"

namespace {

using qov_bench::run_git_in;
using qov_bench::must_git_in;
using qov_bench::isolated_scratch;

namespace fs = std::filesystem;
namespace classify = qov_core::diff::classify;
using qov_core::artifact::ManifestArtifact;
using qov_core::artifact::ManifestMember;

const std::vector<std::string> operands = {"src"};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void commit_tree(const fs::path& repo, int files) {
    fs::create_directories(repo);
    must_git_in(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < files; ++i) write(repo / fmt::format("dir{}/f{}", i % 5, i), "x\n");
    must_git_in(repo, {"add", "-A"});
    must_git_in(repo, {"commit", "-q", "-m", "initial"});
}

// A workspace root with a directory "src" and N member checkouts, each a copy of one repository
// with a few branches and tags, so that reference look-ups have something to search.
struct Workspace {
    fs::path root;
    ManifestArtifact manifest;
    std::vector<fs::path> repos;  // the root, then every member
};

Workspace make_workspace(const fs::path& scratch, int members) {
    Workspace ws;
    ws.root = scratch / fmt::format("ws{}", members);
    commit_tree(ws.root, 20);
    write(ws.root / "src" / "main.c", "int main(void) { return 0; }\n");
    must_git_in(ws.root, {"add", "-A"});
    must_git_in(ws.root, {"commit", "-q", "-m", "src"});
    const fs::path model = scratch / fmt::format("member-model{}", members);
    commit_tree(model, 50);
    for (const char* name : {"topic", "release", "fix/a"}) must_git_in(model, {"branch", name});
    for (const char* name : {"v1", "v2"}) must_git_in(model, {"tag", name});
    ws.repos.push_back(ws.root);
    for (int i = 0; i < members; ++i) {
        const std::string path = fmt::format("members/m{}", i);
        fs::create_directories((ws.root / path).parent_path());
        // Nothing writes to the members, so they can share the model's files.
        fs::copy(model, ws.root / path, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        ManifestMember m;
        m.id = fmt::format("mem_m{}", i);
        m.path = path;
        m.active = true;
        ws.manifest.members.push_back(std::move(m));
        ws.repos.push_back(ws.root / path);
    }
    return ws;
}

std::map<int, Workspace>& workspaces() {
    static std::map<int, Workspace> all;
    return all;
}

void BM_Classify(benchmark::State& state) {
    const Workspace& ws = workspaces().at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        classify::RevContext context{classify::candidate_repos(ws.root, ws.manifest), ws.root, ws.root,
                                     classify::default_rev_resolver};
        auto got = classify::classify_operands(operands, context);
        if (!got || got->paths != operands) state.SkipWithError("the operand was not classified as a path");
        benchmark::DoNotOptimize(got);
    }
}

void BM_GitRevParse(benchmark::State& state) {
    const Workspace& ws = workspaces().at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto& repo : ws.repos) {
            if (run_git_in(repo, {"rev-parse", "--verify", "--quiet", operands[0]}) != 1) {
                state.SkipWithError("git resolved the operand");
            }
        }
    }
}

// Keeps each run's time per iteration and prints only the ratios at the end.
class RatioReporter final : public qov_bench::RatioReporterBase {
  public:
    void Finalize() override {
        for (const auto& [members, by_name] : times_) {
            const auto ours = by_name.find("BM_Classify");
            const auto git = by_name.find("BM_GitRevParse");
            if (ours == by_name.end() || git == by_name.end()) continue;
            std::printf("diff operand classification, %s members: classify/git rev-parse = %.3f (%ld cores)\n",
                        members.c_str(), ours->second / git->second, sysconf(_SC_NPROCESSORS_ONLN));
        }
    }

  private:
    void record(const Run& run) override {
        const auto name = run.benchmark_name();
        const auto slash = name.find('/');
        times_[name.substr(slash + 1)][name.substr(0, slash)] = run.GetAdjustedRealTime();
    }
    std::map<std::string, std::map<std::string, double>> times_;
};

std::vector<int> sizes() {
    std::vector<int> out;
    const char* given = std::getenv("QOV_BENCH_CLASSIFY_SIZES");
    std::stringstream in(given != nullptr ? given : "300");
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path scratch = isolated_scratch("classify");
    for (int n : sizes()) {
        workspaces().emplace(n, make_workspace(scratch, n));
        benchmark::RegisterBenchmark("BM_Classify", BM_Classify)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GitRevParse", BM_GitRevParse)->Arg(n)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(scratch);
    return reporter.failed() ? 1 : 0;
}
