// The merge record's read and write paths over records of 1, 50 and 500 selected members, each
// with realistic manifest and lock texts (the baseline, the accepted metadata and the accepted
// lock each hold every member's row): decode_production_v1 (strict YAML, header, typed reader,
// the whole validation, unknown keys, canonical form), the record write (value tree and text), and
// the payload digest of the whole record (value tree, the writer's check, framing, SHA-256), which
// the engine computes for the anticipated model at every reverse entry and at every match of an
// entry token.
// The checked rewrite of one transition, as the engine makes it after every step: `prepare` (the
// reducer, the whole validation, the footprint proof) and `commit` (the source check, the
// rewrite with the unknown keys put back, the temporary written, flushed, read back and decoded,
// the replacing rename, the directory flush, the published file read back), on a record file in
// a temporary directory; beside it a bare durable write of the same bytes (write, flush, rename,
// directory flush), the floor any rewrite of the file pays.
// The engine loop itself: `service::run` over the tests' file runtime takes every member of an
// executing record through preparation and its action up to finalizing; each step commits a
// rewrite of the whole record, so the total grows with members squared. Its counters: commits and
// actions per run, `runtime_share` (the runtime's observations and actions), and one commit of the
// checked store timed apart on the starting record (`store_commit_us`). The store's share inside
// the run is read off a profile (perf record --call-graph dwarf), not timed here: its calls
// cannot be timed from outside without moving fsync costs between runs.
// No git does this work, so the figures are the times themselves; the fitted complexity shows how
// they grow with the member count.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/overlay.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"
#include "workspace_runtime/merge_record/version.hpp"
#include "yaml/bind.hpp"
#include "yaml/emit.hpp"

#include "event_log.hpp"
#include "test_runtime.hpp"

namespace {

namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using merge::acceptance::digest;
using Record = merge::model::v1::MergeOperationRecordV1;

std::string commit(int member, int generation) { return fmt::format("{:08x}{:032x}", generation, member + 1); }
std::string member_id(int i) { return fmt::format("mem_{:04}", i); }

std::string manifest_text(int members) {
    std::string text = "schema: qov.workspace/v0\nworkspace:\n  id: ws_bench\nmembers:\n";
    for (int i = 0; i < members; ++i) {
        text += fmt::format("- id: {}\n  path: services/s{:04}\n  type: git\n  source_id: src_{:04}\n  active: true\n"
                            "  remotes: []\n",
                            member_id(i), i, i);
    }
    return text;
}

std::string lock_text(int members) {
    std::string text = "schema: qov.lock/v0\nworkspace_id: ws_bench\nmanifest_schema: qov.workspace/v0\nmembers:\n";
    for (int i = 0; i < members; ++i) {
        text += fmt::format("  {}:\n    path: services/s{:04}\n    source_id: src_{:04}\n    source_kind: git\n"
                            "    commit: '{}'\n    branch: main\n    upstream: origin/main\n    dirty: false\n"
                            "    materialized: true\n",
                            member_id(i), i, i, commit(i, 1));
    }
    return text;
}

// A finalizing merge of "feature" into every member, with its acceptance frozen.
Record record_of(int members) {
    Record r;
    const auto& version = merge::model::version::current_record_version;
    r.schema = std::string(version.schema);
    r.record_schema_version = version.version;
    r.writer_version = "1.0.12";
    r.workspace_id = "ws_bench";
    r.merge_id = "mrg_bench";
    r.operation_id = "op_bench";
    r.state = lifecycle::OperationState::Finalizing;
    r.source_ref = "feature";
    r.created_at = "1765900000000";
    r.baseline.manifest_yaml = manifest_text(members);
    r.baseline.lock_yaml = lock_text(members);
    r.baseline.manifest_sha256 = digest(*r.baseline.manifest_yaml);
    r.baseline.lock_sha256 = digest(*r.baseline.lock_yaml);
    r.baseline.manifest_commit_sha256 = r.baseline.manifest_sha256;
    r.baseline.lock_commit_sha256 = r.baseline.lock_sha256;
    r.baseline.root_head = commit(0, 9);
    r.baseline.root_branch = "main";
    for (int i = 0; i < members; ++i) {
        merge::model::common::MergeParticipantRecord p;
        p.path = fmt::format("services/s{:04}", i);
        p.target_branch = "main";
        p.before_commit = commit(i, 1);
        p.source_commit = commit(i, 2);
        p.commit_message =
            *merge::acceptance::final_member_commit_message(std::nullopt, r.source_ref, "main", r.merge_id, r.operation_id);
        p.state = lifecycle::ParticipantState::Merged;
        p.resulting_commit = commit(i, 3);
        r.selected_targets.push_back(member_id(i));
        r.participants.emplace(member_id(i), std::move(p));
    }
    r.publication.emplace();
    r.publication->step = lifecycle::PublicationStep::PreparingCandidate;
    auto accepted = merge::acceptance::v1::build_v1_acceptance(r, std::nullopt);
    if (!accepted) throw std::logic_error(accepted.error().error.message);
    r.accepted_workspace = std::move(*accepted);
    return r;
}

std::string text_of(const Record& record) {
    auto text = qov_core::yaml::to_text(record);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

void decode_production_v1(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const std::string text = text_of(record_of(members));
    if (!merge::record_wire::decode_production_v1(text)) {
        state.SkipWithError("the benchmark record does not decode");
        return;
    }
    for (auto _ : state) {
        auto decoded = merge::record_wire::decode_production_v1(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetComplexityN(members);
    state.counters["record_bytes"] = static_cast<double>(text.size());
    state.counters["per_member"] =
        benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void record_write(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const Record record = record_of(members);
    for (auto _ : state) {
        auto text = qov_core::yaml::to_text(record);
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(members);
    state.counters["per_member"] =
        benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void record_payload_hash(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const Record record = record_of(members);
    for (auto _ : state) {
        auto digest = merge::v1_lifecycle::authority::payload_hash(record);
        benchmark::DoNotOptimize(digest);
    }
    state.SetComplexityN(members);
    state.counters["per_member"] =
        benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// A workspace root in a fresh temporary directory, removed at the end.
class TemporaryRoot {
  public:
    TemporaryRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qov-merge-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = std::filesystem::canonical(pattern);
        // The workspace runtime lease stands in a Git repository's working tree.
        if (std::system(("git init -q '" + root_.string() + "'").c_str()) != 0) throw std::runtime_error("git init failed");
        std::filesystem::create_directories(merge_dir());
    }
    ~TemporaryRoot() { std::filesystem::remove_all(root_); }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path merge_dir() const { return root_ / ".qov" / "merge"; }

  private:
    std::filesystem::path root_;
};

void write_file(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
}

// The transition the rewrite benchmarks alternate: recording a drift row of the first member, then
// clearing it again, so that every rewrite starts from a record of the same size.
struct DriftToggle {
    merge::model::common::ParticipantDrift drift;
    merge::v1_lifecycle::authority::ParticipantDriftIdentity identity;
    bool recorded = false;

    DriftToggle() : drift(head_advanced()), identity(merge::v1_lifecycle::authority::ParticipantDriftIdentity::of({&drift, 1}, 0)) {}

    static merge::model::common::ParticipantDrift head_advanced() {
        merge::model::common::ParticipantDrift drift;
        drift.kind = merge::model::common::ParticipantDriftKind::HeadAdvanced;
        drift.message = "head advanced";
        drift.live_head = commit(0, 7);
        return drift;
    }
    // The next transition against the stored record; `flip` once it is committed.
    merge::v1_lifecycle::transition::V1Transition next(const merge::v1_lifecycle::StoredV1Record& stored) const {
        namespace authority = merge::v1_lifecycle::authority;
        namespace transition = merge::v1_lifecycle::transition;
        const authority::ParticipantDriftPayload payload{member_id(0), identity, drift};
        auto token = authority::BoundParticipantDrift::issue(authority::AuthorityIssuer(stored), member_id(0),
                                                             recorded ? "clear_drift" : "record_drift",
                                                             recorded ? "verified" : "observed", payload);
        return recorded ? transition::V1Transition{transition::DriftTransition{transition::ClearParticipantDrift{*token}}}
                        : transition::V1Transition{transition::DriftTransition{transition::RecordParticipantDrift{*token}}};
    }
    void flip() { recorded = !recorded; }
};

void prepare_commit(benchmark::State& state) {
    namespace lifecycle_v1 = merge::v1_lifecycle;
    namespace transition = lifecycle_v1::transition;
    namespace authority = lifecycle_v1::authority;
    const int members = static_cast<int>(state.range(0));
    const Record record = record_of(members);
    TemporaryRoot dir;
    write_file(dir.merge_dir() / (record.merge_id + ".yaml"), text_of(record));
    const auto services = qov_core::operation::OperationServices::native();
    auto lease = lifecycle_v1::store::V1MutationLease::acquire_in(services, dir.root());
    if (!lease) {
        state.SkipWithError(lease.error().message.c_str());
        return;
    }
    const lifecycle_v1::store::CheckedV1Store store(services);
    auto stored = store.load_open(dir.root(), record.merge_id);
    if (!stored) {
        state.SkipWithError(stored.error().message.c_str());
        return;
    }
    DriftToggle toggle;
    using Clock = std::chrono::steady_clock;
    Clock::duration preparing{};
    Clock::duration committing{};
    for (auto _ : state) {
        const auto started = Clock::now();
        auto prepared = transition::prepare(*lease, *stored, toggle.next(*stored));
        const auto prepared_at = Clock::now();
        if (!prepared) {
            state.SkipWithError(prepared.error().message.c_str());
            return;
        }
        auto published = store.commit(*lease, *stored, std::move(*prepared));
        committing += Clock::now() - prepared_at;
        preparing += prepared_at - started;
        if (!published) {
            state.SkipWithError(published.error().message.c_str());
            return;
        }
        stored = std::move(published);
        toggle.flip();
    }
    const auto per_iteration = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    // The steps one at a time, on the record as it stands, for their shares.
    const auto microseconds = [](const auto& step) {
        constexpr int repetitions = 3;
        const auto started = Clock::now();
        for (int i = 0; i < repetitions; ++i) step();
        return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / repetitions;
    };
    {
        const auto prepared = transition::prepare(*lease, *stored, toggle.next(*stored));
        const auto& next = prepared->record.record();
        auto value = qov_core::yaml::encode(next);
        (void)lifecycle_v1::store::overlay::overlay(*stored, prepared->effect, value);
        const auto text = *qov_core::yaml::emit(value);
        state.counters["step_validate_us"] = microseconds([&] {
            auto validated = merge::v1_validate::validate_v1_record(next);
            benchmark::DoNotOptimize(validated);
        });
        state.counters["step_known_diff_us"] = microseconds([&] {
            auto proved = prepared->effect.verify_known_diff(stored->record, next);
            benchmark::DoNotOptimize(proved);
        });
        state.counters["step_encode_us"] = microseconds([&] {
            auto encoded = qov_core::yaml::encode(next);
            benchmark::DoNotOptimize(encoded);
        });
        state.counters["step_overlay_us"] = microseconds([&] {
            auto encoded = qov_core::yaml::encode(next);
            auto manifest = lifecycle_v1::store::overlay::overlay(*stored, prepared->effect, encoded);
            benchmark::DoNotOptimize(manifest);
        }) - state.counters["step_encode_us"];
        state.counters["step_emit_us"] = microseconds([&] {
            auto emitted = qov_core::yaml::emit(value);
            benchmark::DoNotOptimize(emitted);
        });
        state.counters["step_decode_us"] = microseconds([&] {
            auto decoded = lifecycle_v1::StoredV1Record::from_open_bytes_in(services, stored->root, stored->record_path, text);
            benchmark::DoNotOptimize(decoded);
        });
    }
    state.SetComplexityN(members);
    state.counters["prepare_us"] = per_iteration(preparing);
    state.counters["commit_us"] = per_iteration(committing);
    state.counters["per_member"] =
        benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// The floor of any rewrite: the same bytes written to a new file, flushed, renamed over the
// record and the directory flushed.
void bare_durable_write(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const std::string text = text_of(record_of(members));
    TemporaryRoot dir;
    const auto target = dir.merge_dir() / "mrg_bench.yaml";
    const auto temporary = dir.merge_dir() / "mrg_bench.yaml.tmp";
    const int directory = ::open(dir.merge_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!written || ::rename(temporary.c_str(), target.c_str()) != 0 || ::fsync(directory) != 0) {
            state.SkipWithError("the durable write failed");
            break;
        }
    }
    ::close(directory);
    state.SetComplexityN(members);
    state.counters["record_bytes"] = static_cast<double>(text.size());
}

// An executing merge of "feature" into every member: each member planned, none prepared yet.
Record executing_of(int members) {
    Record r = record_of(members);
    r.state = lifecycle::OperationState::Executing;
    r.publication.reset();
    r.accepted_workspace.reset();
    for (auto& [id, p] : r.participants) {
        p.state = lifecycle::ParticipantState::Planned;
        p.resulting_commit.reset();
    }
    return r;
}

// The file runtime with the time it spends observing and acting: the runtime's work, not the
// loop's.
class TimedRuntime final : public merge::v1_lifecycle::service::ExactObserver,
                           public merge::v1_lifecycle::service::PhysicalExecutor {
  public:
    using Clock = std::chrono::steady_clock;
    qov_core::Result<merge::v1_lifecycle::resolve::BoundExactObservation> observe(
        const merge::v1_lifecycle::StoredV1Record& stored,
        const merge::v1_lifecycle::authority::BoundObservationRequest& request) override {
        const auto started = Clock::now();
        auto observed = inner.observe(stored, request);
        us += std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        return observed;
    }
    merge::v1_lifecycle::authority::ExecutionDiagnostic execute(
        const merge::v1_lifecycle::store::V1MutationLease& lease, const merge::v1_lifecycle::StoredV1Record& stored,
        const merge::v1_lifecycle::authority::PhysicalActionKind& action) override {
        const auto started = Clock::now();
        auto diagnostic = inner.execute(lease, stored, action);
        us += std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        return diagnostic;
    }
    merge_lifecycle_test::FileRuntime inner;
    double us = 0;
};

void service_run(benchmark::State& state) {
    namespace lifecycle_v1 = merge::v1_lifecycle;
    namespace service = lifecycle_v1::service;
    using Clock = std::chrono::steady_clock;
    const int members = static_cast<int>(state.range(0));
    const Record start = executing_of(members);
    const std::string start_text = text_of(start);
    const auto services = qov_core::operation::OperationServices::native();
    const lifecycle_v1::store::CheckedV1Store store(services);
    const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> unsupported{
        qov_core::checked_artifact::entry::CrashRecoveryDecision{
            qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};
    std::size_t commits = 0;
    std::size_t actions = 0;
    double runtime_us = 0;
    double run_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryRoot dir;
        write_file(dir.merge_dir() / (start.merge_id + ".yaml"), start_text);
        TimedRuntime timed;
        auto& runtime = timed.inner;
        merge_lifecycle_test::EventLog log;
        service::LifecycleEvents events(&log.emitter());
        state.ResumeTiming();
        const auto started = Clock::now();
        auto ended = service::run(store, dir.root(), start.merge_id, merge::v1_lifecycle::authority::V1LifecycleRequest::ResumeStart,
                                  unsupported, service::Runtime::of(timed), events);
        run_us += std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        state.PauseTiming();
        if (ended || ended.error().message != merge_lifecycle_test::acceptance_stop) {
            state.SkipWithError(ended ? "the run did not stop at acceptance" : ended.error().message.c_str());
            return;
        }
        auto finished = store.load_open(dir.root(), start.merge_id);
        if (!finished || finished->record.state != lifecycle::OperationState::Finalizing ||
            runtime.executed.size() != static_cast<std::size_t>(members)) {
            state.SkipWithError("the run did not take every member to finalizing");
            return;
        }
        // Every commit published the record once; each published artifact event names it.
        std::size_t published = 0;
        for (const auto& line : log.lines()) published += line.starts_with("artifact ") ? 1 : 0;
        commits += published;
        actions += runtime.executed.size();
        runtime_us += timed.us;
        state.ResumeTiming();
    }
    // A commit's cost at this size: the prepared rewrite of prepare_commit without its prepare.
    {
        TemporaryRoot dir;
        write_file(dir.merge_dir() / (start.merge_id + ".yaml"), start_text);
        auto lease = lifecycle_v1::store::V1MutationLease::acquire_in(services, dir.root());
        auto stored = store.load_open(dir.root(), start.merge_id);
        if (!lease || !stored) {
            state.SkipWithError("cannot time the store's commit");
            return;
        }
        DriftToggle toggle;
        double commit_us = 0;
        constexpr int samples = 8;
        for (int i = 0; i < samples; ++i) {
            auto prepared = lifecycle_v1::transition::prepare(*lease, *stored, toggle.next(*stored));
            if (!prepared) {
                state.SkipWithError(prepared.error().message.c_str());
                return;
            }
            const auto started = Clock::now();
            stored = store.commit(*lease, *stored, std::move(*prepared));
            commit_us += std::chrono::duration<double, std::micro>(Clock::now() - started).count();
            if (!stored) {
                state.SkipWithError(stored.error().message.c_str());
                return;
            }
            toggle.flip();
        }
        const double runs = static_cast<double>(state.iterations());
        state.counters["commits_per_run"] = static_cast<double>(commits) / runs;
        state.counters["actions_per_run"] = static_cast<double>(actions) / runs;
        state.counters["store_commit_us"] = commit_us / samples;
        state.counters["runtime_share"] = runtime_us / run_us;
        state.counters["per_member_us"] = run_us / runs / members;
    }
    state.SetComplexityN(members);
}

BENCHMARK(decode_production_v1)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(record_write)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(record_payload_hash)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(prepare_commit)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(bare_durable_write)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(service_run)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
