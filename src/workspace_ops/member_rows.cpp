/*
 * Builds the rows and warning events that membership commands answer with, from plain values or
 * from a manifest member and its lock row. The planned row starts from the shared Git row and adds
 * the change to it. The row of a changed member fills its own fields instead, since its source
 * kind comes from the manifest, and hands itself to the lock comparison last. The functions keep
 * no state between calls.
 */
#include "workspace_ops/member_rows.hpp"

#include <utility>

#include "artifact/lock_comparison.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::member_rows {

namespace msg = protocol::messages;

msg::MemberResponse git_row(std::string member_id, std::string member_path, msg::MemberStatus status,
                            msg::TargetKind target_kind) {
    msg::MemberResponse row;
    row.member_id = std::move(member_id);
    row.member_path = std::move(member_path);
    row.source_kind = msg::SourceKind::git;
    row.status = status;
    row.target_kind = target_kind;
    return row;
}

msg::MemberResponse planned_member(std::string member_id, std::string member_path, msg::PlannedChangeKind kind,
                                   std::string detail) {
    msg::MemberResponse row =
        git_row(std::move(member_id), std::move(member_path), msg::MemberStatus::planned, msg::TargetKind::Member);
    msg::PlannedChange change;
    change.kind = kind;
    change.message = std::move(detail);
    row.planned_change = std::move(change);
    return row;
}

msg::MemberResponse ok_member(const artifact::ManifestMember& member, const artifact::ResolvedMemberArtifact& lock_row,
                              const git::GitHeadState& head, const git::GitStatus& status,
                              msg::MemberStatus row_status) {
    msg::MemberResponse row;
    row.member_id = member.id;
    row.member_path = member.path;
    // Both enumerations number the kinds alike.
    row.source_kind = static_cast<msg::SourceKind>(static_cast<std::uint8_t>(member.type));
    row.status = row_status;
    row.resolved_state = preamble_records::protocol_state(member, lock_row);
    row.target_kind = msg::TargetKind::Member;
    // The lock row, HEAD and status are passed by address, so none of the three is null here.
    git::lock_comparison(&lock_row, &head, &status).fill(row);
    return row;
}

std::int64_t progress_interval(const std::optional<msg::OperationPolicy>& policy) {
    // The test is for presence, not value: a policy that sets the interval to 0 yields 0, and -1
    // is left for a missing policy or a policy without an interval.
    if (policy && policy->progress_min_interval_ms) return *policy->progress_min_interval_ms;
    return -1;
}

void emit_warning(operation::eventemitter::EventEmitter& emitter, const artifact::ManifestMember& member,
                  std::string text) {
    using operation::eventemitter::EventKind;
    using operation::eventemitter::EventLevel;
    // The level is what marks the event as a warning; its kind is the one for a written artifact.
    emitter.emit_with_payload(EventKind::ArtifactWritten, EventLevel::Warning,
                              {.member_id = member.id, .member_path = member.path, .message = std::move(text)});
}

std::vector<artifact::RemoteArtifact> observed_remotes(const std::vector<git::GitRemote>& remotes) {
    std::vector<artifact::RemoteArtifact> out;
    out.reserve(remotes.size());
    for (const git::GitRemote& remote : remotes) {
        // No remote is filtered out or merged with another, so two remotes with the same URL stay
        // two entries.
        out.push_back(artifact::RemoteArtifact{remote.name, remote.url, true, true});
    }
    return out;
}

}  // namespace qov_core::workspace_ops::member_rows
