#include "commit_log/handler.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/text.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::commit_log::handler {

namespace gen = protocol::generated;
using operation::commit_log::CommitLogDegradation;
using operation::commit_log::CommitLogEntry;
using operation::commit_log::CommitLogIdentity;
using operation::commit_log::DegradationReason;
using operation::commit_log::CommitLogTarget;
using operation::commit_log::coalesce::CommitLogGroup;
using operation::commit_log::handler::CommitLogOutputRegistry;

namespace {

std::optional<std::int64_t> milliseconds(std::int64_t seconds) {
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return std::nullopt;
    return ms;
}

gen::SourceKind wire_source_kind(const CommitLogTarget& target) {
    return static_cast<gen::SourceKind>(static_cast<std::uint8_t>(target.source_kind));
}

// Wire value 1 is never written: an unavailable repository and a failed read share value 0.
gen::LogDegradationReason wire_reason(DegradationReason reason) {
    switch (reason) {
        case DegradationReason::NotGitMember: return gen::LogDegradationReason::unsupported_source;
        case DegradationReason::RepositoryUnavailable: return gen::LogDegradationReason::repository_unreadable;
        case DegradationReason::UnbornHead: return gen::LogDegradationReason::head_unborn;
        case DegradationReason::RevisionUnresolved: return gen::LogDegradationReason::revision_unresolved;
        case DegradationReason::SnapshotUnresolved: return gen::LogDegradationReason::snapshot_unresolved;
        case DegradationReason::LockUnresolved: return gen::LogDegradationReason::lock_unresolved;
        case DegradationReason::GitFailure: break;
    }
    return gen::LogDegradationReason::repository_unreadable;
}

gen::LogOutputRecord project_degradation(const CommitLogDegradation& d) {
    gen::LogOutputRecord record;
    record.kind = gen::LogOutputRecordKind::degradation;
    record.degradation = gen::LogDegradation{d.target.id,        d.target.path, wire_source_kind(d.target),
                                             wire_reason(d.reason), d.revision,   d.message};
    return record;
}

gen::LogMergeProvenance provenance(const CommitLogGroup& group) {
    switch (group.kind) {
        case CommitLogGroup::Kind::Single: return {gen::LogMergeKind::single, std::nullopt};
        case CommitLogGroup::Kind::Heuristic: return {gen::LogMergeKind::heuristic, std::nullopt};
        case CommitLogGroup::Kind::Marker: return {gen::LogMergeKind::marker, group.marker_id};
        case CommitLogGroup::Kind::MarkerInvalid: break;
    }
    return {gen::LogMergeKind::single, std::string("marker-invalid")};
}

Result<gen::LogOutputRecord> project_group(const CommitLogGroup& group, bool include_bodies) {
    if (group.entries.empty()) return fail(ErrorCode::InternalError, "commit-log group is empty");
    std::vector<const CommitLogEntry*> sorted;
    sorted.reserve(group.entries.size());
    for (const CommitLogEntry& e : group.entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const CommitLogEntry* a, const CommitLogEntry* b) {
        return std::tie(a->target.id, a->commit_id) < std::tie(b->target.id, b->commit_id);
    });
    const CommitLogEntry& first = *sorted.front();

    const std::string_view message = first.message;
    const std::size_t line_end = message.find('\n');
    const std::string_view subject = message.substr(0, line_end);
    const std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : message.substr(line_end + 1);
    const bool with_body = include_bodies && !rest.empty();

    gen::LogEntry entry;
    entry.members.reserve(sorted.size());
    for (const CommitLogEntry* e : sorted) {
        entry.members.push_back(
            gen::LogEntryMember{e->target.id, e->target.path, wire_source_kind(e->target), e->commit_id, e->parents});
    }
    entry.merge = provenance(group);
    entry.author = project_identity(first.author);
    entry.committer = project_identity(first.committer);
    entry.subject = model::lossy_utf8(subject);
    if (with_body) entry.body = model::lossy_utf8(rest);
    entry.time_ms = milliseconds(group.time);
    entry.author_time = first.author.time;
    entry.commit_time = first.committer.time;
    entry.time = group.time;
    const std::string_view texts[] = {subject, first.author.name, first.author.email, first.committer.name,
                                      first.committer.email};
    entry.lossy = std::any_of(std::begin(texts), std::end(texts), [](std::string_view t) { return !model::is_valid_utf8(t); }) ||
                  (with_body && !model::is_valid_utf8(rest));

    gen::LogOutputRecord record;
    record.kind = gen::LogOutputRecordKind::entry;
    record.entry = std::move(entry);
    return record;
}

}  // namespace

gen::GitObjectIdentity project_identity(const CommitLogIdentity& identity) {
    return gen::GitObjectIdentity{model::lossy_utf8(identity.name), model::lossy_utf8(identity.email),
                                  milliseconds(identity.time), identity.offset};
}

Result<gen::LogOutputRecord> project_merged_event(const merge::CommitLogMergedEvent& event, bool include_bodies) {
    if (const auto* degradation = std::get_if<CommitLogDegradation>(&event)) return project_degradation(*degradation);
    return project_group(std::get<CommitLogGroup>(event), include_bodies);
}

Result<gen::LogResponse> handle_log(const operation::Operation& operation, gen::LogRequest request) {
    CommitLogOutputRegistry& outputs = *operation.log_outputs;
    request::CommitLogHistories histories =
        QOV_TRY(request::open_request_histories(operation.fs(), operation.start, request));
    auto [output_id, spool] = QOV_TRY(outputs.create());
    const bool include_bodies = request.options && request.options->body.value_or(false);

    // After the first failure nothing more is written; the merge still runs to its end.
    std::optional<ModelError> failure;
    auto sink = [&](const merge::CommitLogMergedEvent& event) {
        if (failure) return;
        auto record = project_merged_event(event, include_bodies);
        if (!record) {
            failure = std::move(record).error();
            return;
        }
        std::lock_guard lock(spool->mutex);
        if (auto appended = spool->spool.append(*record); !appended) failure = std::move(appended).error();
    };
    merge::CommitLogStreamResult streamed = merge::stream_request_histories(std::move(histories), request, sink);
    if (failure) {
        outputs.release(output_id);
        return std::unexpected(std::move(*failure));
    }
    {
        std::lock_guard lock(spool->mutex);
        spool->spool.seal();
    }
    return gen::LogResponse{
        workspace_ops::preamble_records::response_envelope(operation.context, streamed.aggregate.status, {}),
        gen::LogOutputLogRef{std::move(output_id)}};
}

}  // namespace qov_core::commit_log::handler
