#include "workspace_ops/member_rows.hpp"

#include <utility>

#include "git/lock_comparison.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::member_rows {

namespace gen = protocol::generated;

gen::MemberResponse git_row(std::string member_id, std::string member_path, gen::MemberStatus status,
                            gen::TargetKind target_kind) {
    gen::MemberResponse row;
    row.member_id = std::move(member_id);
    row.member_path = std::move(member_path);
    row.source_kind = gen::SourceKind::git;
    row.status = status;
    row.target_kind = target_kind;
    return row;
}

gen::MemberResponse planned_member(std::string member_id, std::string member_path, gen::PlannedChangeKind kind,
                                   std::string detail) {
    gen::MemberResponse row =
        git_row(std::move(member_id), std::move(member_path), gen::MemberStatus::planned, gen::TargetKind::Member);
    gen::PlannedChange change;
    change.kind = kind;
    change.message = std::move(detail);
    row.planned_change = std::move(change);
    return row;
}

gen::MemberResponse ok_member(const artifact::ManifestMember& member, const artifact::ResolvedMemberArtifact& lock_row,
                              const git::GitHeadState& head, const git::GitStatus& status,
                              gen::MemberStatus row_status) {
    gen::MemberResponse row;
    row.member_id = member.id;
    row.member_path = member.path;
    // Both enumerations number the kinds alike.
    row.source_kind = static_cast<gen::SourceKind>(static_cast<std::uint8_t>(member.type));
    row.status = row_status;
    row.resolved_state = preamble_records::protocol_state(member, lock_row);
    row.target_kind = gen::TargetKind::Member;
    git::lock_comparison(&lock_row, &head, &status).fill(row);
    return row;
}

std::int64_t progress_interval(const std::optional<gen::OperationPolicy>& policy) {
    if (policy && policy->progress_min_interval_ms) return *policy->progress_min_interval_ms;
    return -1;
}

void emit_warning(operation::eventemitter::EventEmitter& emitter, const artifact::ManifestMember& member,
                  std::string text) {
    using operation::eventemitter::EventKind;
    using operation::eventemitter::EventLevel;
    emitter.emit_with_payload(EventKind::ArtifactWritten, EventLevel::Warning,
                              {.member_id = member.id, .member_path = member.path, .message = std::move(text)});
}

std::vector<artifact::RemoteArtifact> observed_remotes(const std::vector<git::GitRemote>& remotes) {
    std::vector<artifact::RemoteArtifact> out;
    out.reserve(remotes.size());
    for (const git::GitRemote& remote : remotes) {
        out.push_back(artifact::RemoteArtifact{remote.name, remote.url, true, true});
    }
    return out;
}

}  // namespace qov_core::workspace_ops::member_rows
