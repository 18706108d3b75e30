// The module's codec on the messages it carries most: a status answer of 300 member rows and a
// diff output record holding 1 MiB of patch bytes, each encoded and decoded through the same
// adapters `call` uses, and the status answer's bytes through the value tree (alone and with the
// message reader over it). Throughput is reported per byte of the encoded message.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "codec.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/status.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace codec = qov_core::native::codec;

// What status answers for a workspace of `members` members on one branch, every tenth one with a
// changed file.
msg::StatusResponse status_response(int members) {
    msg::StatusResponse response;
    msg::ResponseMeta& meta = response.envelope.meta;
    meta.request_id = "bench-request";
    meta.schema_version = "qov.protocol/v0";
    meta.action = msg::ActionKind::Status;
    meta.aggregate_status = msg::AggregateStatus::Dirty;
    meta.operation_id = "op_bench-request";
    msg::WorkspaceGitStatus part;
    msg::GitBranchGroup group;
    group.label = "main";
    for (int i = 0; i < members; ++i) {
        const bool dirty = i % 10 == 0;
        const std::string id = fmt::format("mem_{:04d}", i);
        const std::string path = fmt::format("repos/m{:04d}", i);
        const std::string commit = fmt::format("{:040x}", 0x9e3779b97f4a7c15ULL * static_cast<unsigned>(i + 1));
        msg::MemberResponse row;
        row.member_id = id;
        row.member_path = path;
        row.source_kind = msg::SourceKind::git;
        row.status = msg::MemberStatus::ok;
        row.git_status = msg::GitStatus{.member_id = id, .branch = "main", .detached = false, .commit = commit,
                                        .upstream = {}, .ahead = {}, .behind = {}, .staged = 0,
                                        .unstaged = dirty ? 1 : 0, .untracked = 0, .dirty = dirty};
        row.lock_match = dirty ? msg::LockMatchState::differs : msg::LockMatchState::matches;
        row.target_kind = msg::TargetKind::Member;
        if (dirty) row.lock_differences = std::vector{msg::LockDifferenceReason::dirty};
        response.envelope.members.push_back(std::move(row));

        if (dirty) {
            part.files.push_back(msg::GitFileChange{.member_id = id, .member_path = path, .path = "dir0/file0.txt",
                                                    .display_path = path + "/dir0/file0.txt", .index_status = " ",
                                                    .worktree_status = "M", .rename_from = {}});
        }
        part.member_branches.push_back(msg::GitMemberBranchStatus{.member_id = id, .member_path = path,
                                                                  .label = "main", .branch = "main",
                                                                  .detached = false, .unborn = false,
                                                                  .commit = commit, .upstream = {}, .ahead = {},
                                                                  .behind = {}});
        group.member_ids.push_back(id);
        group.member_paths.push_back(path);
    }
    part.branch_groups.push_back(std::move(group));
    response.workspace = std::move(part);
    return response;
}

msg::DiffOutputRecord patch_record(std::size_t size) {
    msg::DiffOutputRecord record;
    record.kind = msg::DiffOutputRecordKind::content;
    record.file_id = "f1";
    qov_core::cbor::Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>("+- abcdefgh\n"[i % 12]);
    record.content = std::move(content);
    return record;
}

// The message's encoded size and the throughput in MB/s (10^6 bytes a second).
void report(benchmark::State& state, std::size_t size) {
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

template <class M>
void encode(benchmark::State& state, const M& message) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = codec::encode_message(message, "encode");
        if (!bytes) {
            state.SkipWithError("encode failed");
            break;
        }
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    report(state, size);
}

// Decodes the encoded message on each iteration with `step`, which returns false on failure.
template <class M, class Step>
void decode_each(benchmark::State& state, const M& message, Step step) {
    const auto bytes = codec::encode_message(message, "encode");
    if (!bytes) {
        state.SkipWithError("encode failed");
        return;
    }
    for (auto _ : state) {
        if (!step(*bytes)) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    report(state, bytes->size());
}

template <class M>
void decode(benchmark::State& state, const M& message) {
    decode_each(state, message, [](const auto& bytes) {
        auto decoded = codec::decode_message<M>(bytes, "decode");
        benchmark::DoNotOptimize(decoded);
        return decoded.has_value();
    });
}

// The way the module went before it read messages straight from bytes, and still goes to name a
// refusal: the generic value tree, then the message reader over it.
template <class M>
void decode_through_tree(benchmark::State& state, const M& message) {
    decode_each(state, message, [](const auto& bytes) {
        auto value = qov_core::cbor::try_decode(bytes);
        if (!value) return false;
        auto decoded = M::from_cbor(*value);
        benchmark::DoNotOptimize(decoded);
        return decoded.has_value();
    });
}

// The CBOR layer alone: bytes to the generic value tree, without the message reader.
template <class M>
void decode_cbor_only(benchmark::State& state, const M& message) {
    decode_each(state, message, [](const auto& bytes) {
        auto value = qov_core::cbor::try_decode(bytes);
        benchmark::DoNotOptimize(value);
        return value.has_value();
    });
}

void BM_EncodeStatusResponse300(benchmark::State& state) { encode(state, status_response(300)); }
void BM_DecodeCborOnlyStatusResponse300(benchmark::State& state) { decode_cbor_only(state, status_response(300)); }
void BM_DecodeStatusResponse300(benchmark::State& state) { decode(state, status_response(300)); }
void BM_DecodeStatusResponse300ThroughTree(benchmark::State& state) {
    decode_through_tree(state, status_response(300));
}
void BM_EncodeBytes1MiB(benchmark::State& state) { encode(state, patch_record(1 << 20)); }
void BM_DecodeBytes1MiB(benchmark::State& state) { decode(state, patch_record(1 << 20)); }

BENCHMARK(BM_EncodeStatusResponse300);
BENCHMARK(BM_DecodeStatusResponse300);
BENCHMARK(BM_DecodeStatusResponse300ThroughTree);
BENCHMARK(BM_DecodeCborOnlyStatusResponse300);
BENCHMARK(BM_EncodeBytes1MiB);
BENCHMARK(BM_DecodeBytes1MiB);

}  // namespace

BENCHMARK_MAIN();
