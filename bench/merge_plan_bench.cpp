// Planning a merge as a dry run does it, over a workspace of 32 and 100 live members of 300 files
// each: a third fast-forward, a third clean true merges, a third conflicting. Planning preflights
// every member (is it a repository, status, merge state, HEAD, merge analysis, branch ref) and
// simulates each true merge in memory. Beside it, what a user would run for the same answer in each
// member one after another: `git status --porcelain` and `git merge-tree --write-tree <before>
// <source>`. Before timing, every predicted conflict list is checked against git's. The aim is at
// most 1.5 times git's time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/libgit2_init.hpp"
#include "support/bench_git.hpp"
#include "workspace_ops/merge/start/plan_merge.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using namespace qov_core::artifact;

// Opening with "wb" empties a file that already exists, so a second call replaces the whole
// content; shape_member relies on this to change a committed file on one branch.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Standard output of git in the directory (exit status 0 or 1 accepted: merge-tree's conflict).
std::string git_output(const fs::path& dir, const std::string& args) {
    // The directory is quoted so that a path with spaces stays one word, while args is pasted as
    // it is and may hold several words. Errors from git are dropped, so the caller learns of a
    // failure only through the exit status.
    const std::string command = fmt::format("git -C '{}' {} 2>/dev/null", dir.string(), args);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start git");
    std::string out;
    // The output is appended by the count fread returns, since the buffer is not null-terminated;
    // a count of 0 ends the loop.
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the child and returns a wait status, not an exit code, so WIFEXITED must
    // hold before WEXITSTATUS means anything. A git killed by a signal is rejected here too.
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("git failed: " + command);
    return out;
}

void commit_all(const fs::path& repo, const std::string& message) {
    qov_bench::must_git_in(repo, {"add", "-A"});
    qov_bench::must_git_in(repo, {"commit", "-q", "-m", message});
}

// 300 files; the branch "feature" shaped by kind: 0 fast-forward, 1 clean true merge, 2 conflict.
void shape_member(const fs::path& repo, int kind) {
    fs::create_directories(repo);
    qov_bench::must_git_in(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 300; ++i) write(repo / fmt::format("src/f{:03}.txt", i), fmt::format("line {}\n", i));
    commit_all(repo, "base");
    // The branch starts at "base", which makes that commit the merge base of main and feature in
    // every kind.
    qov_bench::must_git_in(repo, {"checkout", "-q", "-b", "feature"});
    write(repo / "src/f000.txt", "theirs\n");
    commit_all(repo, "theirs");
    qov_bench::must_git_in(repo, {"checkout", "-q", "main"});
    // feature changed only f000.txt, so a change to f001.txt merges cleanly yet still needs a true
    // merge.
    if (kind == 1) write(repo / "src/f001.txt", "ours\n");
    if (kind == 2) write(repo / "src/f000.txt", "ours\n");
    // For kind 0 main stays at "base", an ancestor of feature, which is what makes it a
    // fast-forward. There is also nothing to commit then, and git commit exits with an error on an
    // unchanged tree.
    if (kind != 0) commit_all(repo, "ours");
}

struct Fixture {
    fs::path root;
    std::vector<fs::path> members;
};

// Kinds go round by index: 32 members give 11 fast-forward, 11 clean and 10 conflicting, and 100
// give 34, 33 and 33.
Fixture make_fixture(const fs::path& scratch, int count) {
    Fixture f;
    f.root = scratch / fmt::format("ws{}", count);
    fs::create_directories(f.root);
    qov_bench::must_git_in(f.root, {"init", "-q", "-b", "main"});
    ManifestArtifact manifest{std::string(manifest_schema), WorkspaceHeader{"ws_bench"}, {}};
    LockArtifact lock{std::string(lock_schema), "ws_bench", std::string(manifest_schema), {}};
    for (int i = 0; i < count; ++i) {
        ManifestMember m;
        // The index is padded to three digits so that name order and index order agree for up to
        // 1000 members; check_predictions pairs participants and members by position.
        m.id = fmt::format("mem_m{:03}", i);
        m.path = fmt::format("repos/m{:03}", i);
        m.source_id = fmt::format("src_m{:03}", i);
        m.active = true;
        m.desired = DesiredRefArtifact{.branch = "main", .commit = {}, .git_tag = {}, .local_only = {}};
        ResolvedMemberArtifact row;
        row.path = m.path;
        row.source_id = m.source_id;
        row.materialized = true;
        lock.members.emplace(m.id, row);
        manifest.members.push_back(m);
        f.members.push_back(f.root / m.path);
    }
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    if (!write_manifest_and_lock_in(native, f.root, manifest, lock)) throw std::runtime_error("cannot write records");
    commit_all(f.root, "workspace");
    // The workspace's own repository gets the source branch as well, at the same commit as main,
    // so "feature" resolves there too.
    qov_bench::must_git_in(f.root, {"branch", "feature"});
    // The member repositories lie inside the root's working tree. Excluding them here keeps them
    // from showing as untracked in the root without changing a tracked file.
    write(f.root / ".git/info/exclude", "/repos/\n");
    for (int i = 0; i < count; ++i) shape_member(f.members[static_cast<std::size_t>(i)], i % 3);
    return f;
}

// Benchmarks look their fixture up by member count, so main must fill the map before they run. A
// map's elements do not move when another is added.
std::map<int, Fixture>& fixtures() {
    static std::map<int, Fixture> all;
    return all;
}

msg::MergeRequest dry_run_request() {
    msg::MergeRequest request;
    request.meta.request_id = "req_bench";
    request.meta.schema_version = "1";
    request.meta.dry_run = true;
    request.op = msg::MergeOp::start;
    request.source_ref = "feature";
    return request;
}

// The check and the timed loop both go through this function, so the plan that is timed is the one
// compared with git.
qov_core::Result<qov_core::workspace_ops::merge::plan::MergePlan> plan(const Fixture& f,
                                                                        const qov_core::git::Git2Repository& git) {
    return qov_core::workspace_ops::merge::plan::plan_merge(*qov_core::filesystem::native::NativeFileSystem::shared(),
                                                            git, f.root, dry_run_request());
}

// git merge-tree's conflicted paths (its --name-only list after the tree line), sorted and unique.
std::vector<std::string> git_conflicts(const fs::path& repo) {
    std::istringstream lines(git_output(repo, "merge-tree --write-tree --name-only --no-messages main feature"));
    std::string line;
    std::getline(lines, line);  // the tree
    std::set<std::string> paths;
    while (std::getline(lines, line))
        if (!line.empty()) paths.insert(line);
    return {paths.begin(), paths.end()};
}

// Every member's prediction must be git's, or the timing compares different answers.
void check_predictions(const Fixture& f) {
    const auto git = qov_core::git::Git2Repository::make();
    const auto planned = plan(f, git);
    if (!planned) throw std::runtime_error(planned.error().message);
    // Checking the size first keeps the indexing below in range. The one participant beyond the
    // members has to come last and is not compared.
    if (planned->participants.size() != f.members.size() + 1) throw std::runtime_error("participants missing");
    for (std::size_t i = 0; i < f.members.size(); ++i) {
        const auto& p = planned->participants[i];
        // An unknown prediction has to fail by itself: with an empty list it would otherwise equal
        // git's answer for a clean merge.
        if (!p.prediction_known || p.predicted_conflicts != git_conflicts(f.members[i]))
            throw std::runtime_error("prediction differs from git merge-tree for " + p.member_id);
    }
}

void BM_PlanDryRun(benchmark::State& state) {
    const Fixture& f = fixtures().at(static_cast<int>(state.range(0)));
    // The backend is made once, outside the loop, so its construction is not timed.
    const auto git = qov_core::git::Git2Repository::make();
    for (auto _ : state) {
        auto planned = plan(f, git);
        if (!planned) {
            state.SkipWithError(planned.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(planned);
    }
}

void BM_GitStatusAndMergeTreeEachMember(benchmark::State& state) {
    const Fixture& f = fixtures().at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto& member : f.members) {
            // status has to exit with 0, but merge-tree exits with 1 on a conflict, as a third of
            // the members do; only a higher status is a failure.
            if (qov_bench::run_git_in(member, {"status", "--porcelain"}) != 0 ||
                qov_bench::run_git_in(member, {"merge-tree", "--write-tree", "main", "feature"}) > 1) {
                state.SkipWithError("git failed");
                return;
            }
        }
    }
}

class RatioReporter final : public qov_bench::TimesByArgumentReporter {
  public:
    void Finalize() override {
        // The two names must match those registered in main, or there is nothing to pair.
        each_pair("BM_PlanDryRun", "BM_GitStatusAndMergeTreeEachMember", [](int n, double ours, double git) {
            std::printf("merge dry-run planning, %d members (1/3 fast-forward, 1/3 clean, 1/3 conflicting): "
                        "plan/git status+merge-tree each member = %.3f (aim <= 1.5)\n",
                        n, ours / git);
            std::printf("  planning %.2f ms, git in each member %.2f ms\n", ours, git);
        });
        // This list of calls is fixed text and has to be updated by hand when the planning
        // changes.
        std::printf("  %u cores; Git calls per member: is_repository, status, merge_state, head, merge_analysis, "
                    "read_ref, and merge_simulate for a true merge\n",
                    std::thread::hardware_concurrency());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!qov_core::git::ensure_libgit2_initialized()) return 1;
    const fs::path scratch = qov_bench::isolated_scratch("merge-plan");
    for (int n : {32, 100}) {
        // A wrong prediction throws here, before any benchmark has run.
        fixtures().emplace(n, make_fixture(scratch, n));
        check_predictions(fixtures().at(n));
        // Real time is needed for a fair ratio: the git side works in child processes, whose time
        // this process's CPU clock does not count.
        benchmark::RegisterBenchmark("BM_PlanDryRun", BM_PlanDryRun)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_GitStatusAndMergeTreeEachMember", BM_GitStatusAndMergeTreeEachMember)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The benchmarks read the repositories under this directory, so it can go only after they have
    // run.
    fs::remove_all(scratch);
    return reporter.failed() ? 1 : 0;
}
