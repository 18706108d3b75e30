#include "status/member_rows.hpp"

#include <cstdint>

#include "artifact/lock_comparison.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::status {

namespace msg = protocol::messages;

namespace {

msg::MemberResponse member_row(const artifact::ManifestMember& member, msg::SourceKind source_kind,
                               msg::MemberStatus member_status) {
    msg::MemberResponse row;
    row.member_id = member.id;
    row.member_path = member.path;
    row.source_kind = source_kind;
    row.status = member_status;
    row.target_kind = msg::TargetKind::Member;
    return row;
}

}  // namespace

status_member::StatusMemberReport member_error(const artifact::ManifestMember& member, msg::SourceKind source_kind,
                                               const ModelError& error, msg::MemberStatus member_status) {
    msg::MemberResponse row = member_row(member, source_kind, member_status);
    msg::QovError carried;
    carried.code = error.code;
    carried.message = error.message;
    carried.member_id = member.id;
    carried.member_path = member.path;
    carried.target_kind = msg::TargetKind::Member;
    row.error = std::move(carried);
    return {std::move(row), std::nullopt, std::nullopt};
}

status_member::StatusMemberReport member_not_materialized(const artifact::ManifestMember& member,
                                                          msg::SourceKind source_kind,
                                                          const artifact::LockArtifact* lock) {
    const artifact::ResolvedMemberArtifact* lock_row = nullptr;
    if (lock != nullptr) {
        if (const auto it = lock->members.find(member.id); it != lock->members.end()) lock_row = &it->second;
    }
    msg::MemberResponse row = member_row(member, source_kind, msg::MemberStatus::noop);

    // What the lock expects, through the same conversion the lifecycle commands use; dirty and
    // materialized describe a checkout, and there is none here.
    artifact::ResolvedMemberArtifact expected;
    expected.path = member.path;
    if (lock_row != nullptr) {
        expected.path = lock_row->path;
        expected.commit = lock_row->commit;
        expected.branch = lock_row->branch;
        expected.detached = lock_row->detached;
        expected.upstream = lock_row->upstream;
    }
    row.resolved_state = workspace_ops::preamble_records::protocol_state(member, expected);

    // Nothing was observed, so the comparison reports a missing row or a missing observation.
    git::lock_comparison(lock_row, nullptr, nullptr).fill(row);
    return {std::move(row), std::nullopt, std::nullopt};
}

msg::GitStatus protocol_git_status(const artifact::ManifestMember& member, const git::GitHeadState& head,
                                   const git::GitStatus& status) {
    msg::GitStatus out;
    out.member_id = member.id;
    out.branch = head.branch;
    out.detached = head.detached;
    out.commit = head.oid;
    out.staged = static_cast<std::int64_t>(status.staged);
    out.unstaged = static_cast<std::int64_t>(status.unstaged);
    out.untracked = static_cast<std::int64_t>(status.untracked);
    out.dirty = status.dirty;
    return out;
}

}  // namespace qov_core::status
