#include "workspace_ops/preamble_records.hpp"

#include <chrono>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "model/attribution.hpp"

namespace qov_core::workspace_ops::preamble_records {

namespace msg = protocol::messages;

// Takes the context by value so its strings can be moved into the envelope; a caller that still
// needs them must pass a copy.
msg::ResponseEnvelope response_envelope(operation::OperationContext context, msg::AggregateStatus status,
                                        std::vector<msg::MemberResponse> members) {
    msg::ResponseEnvelope envelope;
    envelope.meta.request_id = std::move(context.request_id);
    envelope.meta.schema_version = std::move(context.schema_version);
    envelope.meta.action = context.action;
    envelope.meta.aggregate_status = status;
    // An empty id means the request has no operation, so the optional field stays unset instead of
    // carrying an empty text.
    if (!context.operation_id.empty()) envelope.meta.operation_id = std::move(context.operation_id);
    if (context.attribution) envelope.meta.attribution = model::to_protocol(*context.attribution);
    envelope.members = std::move(members);
    return envelope;
}

// The empty lock exists in memory only; nothing is written to the root. A lock that exists but
// cannot be read is an error from read_lock_in, not an empty lock.
Result<artifact::LockArtifact> read_lock_or_empty_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root,
                                                     std::string_view workspace_id) {
    auto found = fs.metadata(root / artifact::lock_file);
    if (found) return artifact::read_lock_in(fs, root);
    // Only a missing file counts as having no lock. Treating, say, a denied access the same way
    // would hide recorded members from the caller.
    if (found.error().kind != filesystem::IoErrorKind::NotFound) return std::unexpected(io_error(found.error()));
    artifact::LockArtifact empty;
    empty.schema = artifact::lock_schema;
    empty.workspace_id = workspace_id;
    empty.manifest_schema = artifact::manifest_schema;
    return empty;
}

Result<artifact::LockArtifact> read_lock_or_empty(const std::filesystem::path& root, std::string_view workspace_id) {
    return read_lock_or_empty_in(*filesystem::native::NativeFileSystem::shared(), root, workspace_id);
}

// Describes a member whose repository was actually inspected, hence materialized is set to true.
// The upstream is not filled in here.
artifact::ResolvedMemberArtifact resolved_member(const artifact::ManifestMember& member, const git::GitHeadState& head,
                                                 const git::GitStatus& status) {
    artifact::ResolvedMemberArtifact row;
    row.path = member.path;
    row.source_id = member.source_id;
    row.source_kind = artifact::ArtifactSourceKind::Git;
    row.commit = head.oid;
    // A detached head has no current branch, so the field stays unset whatever head.branch holds.
    if (!head.detached) row.branch = head.branch;
    row.detached = head.detached;
    row.dirty = status.dirty;
    row.materialized = true;
    return row;
}

// Identity, source and remotes come from the manifest, the Git state from the row. Both arguments
// must describe the same member, as nothing here compares them.
msg::ResolvedMemberState protocol_state(const artifact::ManifestMember& member,
                                        const artifact::ResolvedMemberArtifact& row) {
    msg::ResolvedMemberState state;
    state.member_id = member.id;
    state.path = row.path;
    state.source_id = member.source_id;
    state.source_kind = msg::SourceKind::git;
    state.commit = row.commit;
    state.branch = row.branch;
    state.detached = row.detached;
    state.upstream = row.upstream;
    state.dirty = row.dirty;
    // A row that does not say whether it is materialized is reported as not materialized.
    state.materialized = row.materialized.value_or(false);
    for (const auto& remote : member.remotes) {
        state.remotes.push_back(msg::RemoteSpec{remote.name, remote.url, remote.fetch, remote.push});
    }
    return state;
}

ModelError io_error(const filesystem::IoError& error) { return artifact::io_error(error); }

ModelError uncommitted_changes_error(std::string_view name) {
    return ModelError(ErrorCode::DirtyMember,
                      fmt::format("member '{}' has uncommitted changes; stash or commit them and run the command "
                                  "again (an interrupted checkout leaves such changes too; a stash keeps them)",
                                  name));
}

// Milliseconds since the Unix epoch as text. Two calls within one millisecond give the same
// marker, so it does not serve as a unique id.
std::string now_marker() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    // A clock set before the epoch yields zero; the unsigned conversions below would turn a
    // negative count into a huge number.
    if (since_epoch.count() < 0) return "unix-ms:0";
    // Whole seconds and the nanoseconds within them, so no intermediate count can overflow.
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
    // At 1.2345 seconds, secs is 1 and nanos is 234500000, giving 1000 + 234 = 1234; the division
    // drops the rest of the millisecond.
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(secs.count()) * 1000u + static_cast<unsigned __int128>(nanos / 1'000'000);
    return fmt::format("unix-ms:{}", static_cast<unsigned long long>(ms));
}

}  // namespace qov_core::workspace_ops::preamble_records
