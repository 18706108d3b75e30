// Merge status of an open record over a live workspace of 32 and 100 members, one of them stopped
// in a conflicted merge: open_status reads the record, observes every participant in order (HEAD,
// target ref, recorded objects, ancestry, repository state, native merge, status; the conflicted
// one's merge checks too), checks the root's baseline files, and reads the record again. Beside
// it, `git status --porcelain` run in each member one after another, which is what a user would
// run to look at the same repositories. The aim is at most 1.5 times git's time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/libgit2_init.hpp"
#include "model/sha256.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "support/bench_git.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/open_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

struct Fixture {
    std::unique_ptr<MergeWorkspace> workspace;
    std::string merge_id;
};

std::string file_digest(const fs::path& path) {
    const std::string text = qov_test::read_file(path);
    return qov_core::model::hex_digest(qov_core::model::sha256(std::string_view(text)));
}

// Every member up to date but the first, which is stopped in its conflicted merge.
Fixture make_fixture(int members) {
    std::vector<std::pair<std::string, SourceShape>> shapes;
    for (int i = 0; i < members; ++i) {
        shapes.emplace_back(fmt::format("m{:03}", i), i == 0 ? SourceShape::Conflict : SourceShape::UpToDate);
    }
    auto workspace = std::make_unique<MergeWorkspace>(shapes);
    auto record = workspace->record();
    record.state = lifecycle::OperationState::AwaitingResolution;
    for (auto& [id, participant] : record.participants) {
        participant.state = lifecycle::ParticipantState::UpToDate;
        participant.resulting_commit = participant.before_commit;
    }
    const auto& conflicted = workspace->members().front();
    workspace->start_conflict(conflicted.id);
    auto& participant = record.participants.at(conflicted.id);
    participant.state = lifecycle::ParticipantState::Conflicted;
    participant.resulting_commit.reset();
    participant.expected_merge_head = participant.source_commit;
    participant.conflict_paths = {"conflict.txt", "nested/conflict.txt"};
    for (const auto& path : participant.conflict_paths) {
        participant.conflict_snapshot.push_back({path, file_digest(conflicted.repo / path)});
    }
    workspace->write_open(record);
    return Fixture{std::move(workspace), record.merge_id};
}

std::map<int, Fixture>& fixtures() {
    static std::map<int, Fixture> all;
    return all;
}

qov_core::operation::OperationContext context() {
    qov_core::operation::OperationContext c;
    c.operation_id = "op_bench";
    c.request_id = "req_bench";
    c.schema_version = "1";
    c.action = qov_core::protocol::messages::ActionKind::Merge;
    return c;
}

void BM_OpenStatus(benchmark::State& state) {
    const Fixture& f = fixtures().at(static_cast<int>(state.range(0)));
    const auto services = qov_core::operation::OperationServices::native();
    const auto ctx = context();
    for (auto _ : state) {
        auto answer = merge::v1_lifecycle::status::open_status(services, f.workspace->root(), f.merge_id, ctx);
        if (!answer) {
            state.SkipWithError(answer.error().message.c_str());
            break;
        }
        if (answer->repos.empty() || answer->repos.front().conflict_paths.size() != 2) {
            state.SkipWithError("the conflicted member was not observed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}

void BM_GitStatusEachMember(benchmark::State& state) {
    const Fixture& f = fixtures().at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto& member : f.workspace->members()) {
            if (qov_bench::run_git_in(member.repo, {"status", "--porcelain"}) != 0) {
                state.SkipWithError("git status failed");
                return;
            }
        }
    }
}

class RatioReporter final : public qov_bench::TimesByArgumentReporter {
  public:
    void Finalize() override {
        each_pair("BM_OpenStatus", "BM_GitStatusEachMember", [](int n, double ours, double git) {
            std::printf("merge status, %d members (1 conflicted): open_status/git status each member = %.3f "
                        "(aim <= 1.5)\n",
                        n, ours / git);
            std::printf("  open_status %.2f ms, git status in each member %.2f ms\n", ours, git);
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!qov_core::git::ensure_libgit2_initialized()) return 1;
    for (int n : {32, 100}) {
        fixtures().emplace(n, make_fixture(n));
        benchmark::RegisterBenchmark("BM_OpenStatus", BM_OpenStatus)->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_GitStatusEachMember", BM_GitStatusEachMember)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fixtures().clear();
    return reporter.failed() ? 1 : 0;
}
