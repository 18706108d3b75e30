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

namespace msg = protocol::messages;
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

msg::SourceKind wire_source_kind(const CommitLogTarget& target) {
    return static_cast<msg::SourceKind>(static_cast<std::uint8_t>(target.source_kind));
}

// Wire value 1 is never written: an unavailable repository and a failed read share value 0.
msg::LogDegradationReason wire_reason(DegradationReason reason) {
    switch (reason) {
        case DegradationReason::NotGitMember: return msg::LogDegradationReason::unsupported_source;
        case DegradationReason::RepositoryUnavailable: return msg::LogDegradationReason::repository_unreadable;
        case DegradationReason::UnbornHead: return msg::LogDegradationReason::head_unborn;
        case DegradationReason::RevisionUnresolved: return msg::LogDegradationReason::revision_unresolved;
        case DegradationReason::SnapshotUnresolved: return msg::LogDegradationReason::snapshot_unresolved;
        case DegradationReason::LockUnresolved: return msg::LogDegradationReason::lock_unresolved;
        case DegradationReason::GitFailure: break;
    }
    return msg::LogDegradationReason::repository_unreadable;
}

msg::LogOutputRecord project_degradation(const CommitLogDegradation& d) {
    msg::LogOutputRecord record;
    record.kind = msg::LogOutputRecordKind::degradation;
    record.degradation = msg::LogDegradation{d.target.id,        d.target.path, wire_source_kind(d.target),
                                             wire_reason(d.reason), d.revision,   d.message};
    return record;
}

msg::LogMergeProvenance provenance(const CommitLogGroup& group) {
    switch (group.kind) {
        case CommitLogGroup::Kind::Single: return {msg::LogMergeKind::single, std::nullopt};
        case CommitLogGroup::Kind::Heuristic: return {msg::LogMergeKind::heuristic, std::nullopt};
        case CommitLogGroup::Kind::Marker: return {msg::LogMergeKind::marker, group.marker_id};
        case CommitLogGroup::Kind::MarkerInvalid: break;
    }
    return {msg::LogMergeKind::single, std::string("marker-invalid")};
}

Result<msg::LogOutputRecord> project_group(const CommitLogGroup& group, bool include_bodies) {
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

    msg::LogEntry entry;
    entry.members.reserve(sorted.size());
    for (const CommitLogEntry* e : sorted) {
        entry.members.push_back(
            msg::LogEntryMember{e->target.id, e->target.path, wire_source_kind(e->target), e->commit_id, e->parents});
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

    msg::LogOutputRecord record;
    record.kind = msg::LogOutputRecordKind::entry;
    record.entry = std::move(entry);
    return record;
}

}  // namespace

msg::GitObjectIdentity project_identity(const CommitLogIdentity& identity) {
    return msg::GitObjectIdentity{model::lossy_utf8(identity.name), model::lossy_utf8(identity.email),
                                  milliseconds(identity.time), identity.offset};
}

Result<msg::LogOutputRecord> project_merged_event(const merge::CommitLogMergedEvent& event, bool include_bodies) {
    if (const auto* degradation = std::get_if<CommitLogDegradation>(&event)) return project_degradation(*degradation);
    return project_group(std::get<CommitLogGroup>(event), include_bodies);
}

Result<msg::LogResponse> handle_log(const operation::Operation& operation, msg::LogRequest request) {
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
    return msg::LogResponse{
        workspace_ops::preamble_records::response_envelope(operation.context, streamed.aggregate.status, {}),
        msg::LogOutputLogRef{std::move(output_id)}};
}

}  // namespace qov_core::commit_log::handler
