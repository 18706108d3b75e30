/*
 * Turns a lock, snapshot or tag target into one plan for each selected member. The target is first
 * resolved to a map of member rows, the selection is made against that map, and each member is
 * then planned as a clone, a checkout or no change, depending on what is at its path. Checkouts
 * with uncommitted changes are refused unless the request's policy allows destructive work. The
 * first failure ends the preparation without returning any plans. The finished plans can then go
 * through the identity validation, which pairs each clone URL with the name of its remote.
 */
#include <utility>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "artifact/snapshot.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "operation/structural_selection.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/interrupted_checkout.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"
#include "workspace_ops/member_rows.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace {

using materialize_preflight::first_remote_url;

// The planned change of a member whose repository is already there and is only checked out.
// The wire keeps the number although no other command writes it.
constexpr auto checkout_change = msg::PlannedChangeKind::reserved_4;

// A metadata failure of any kind counts as absent, not only a missing path.
bool path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    return fs.metadata(path).has_value();
}

// The status of a member after putting back a checkout toward `commit` that was cut short; the
// status unchanged when the member is detached, already at `commit`, or dirty by anything else.
// A detached member is left as it is: it has no branch to put back at.
Result<git::GitStatus> status_settling_interrupted_checkout(const filesystem::FileSystem& fs,
                                                            const git::GitRepository& git,
                                                            const std::filesystem::path& repository,
                                                            git::GitStatus status, const std::string& commit) {
    const auto head = QOV_TRY(git.head(repository));
    // An unborn branch has no commit to compare, so it also returns the status as given. The tests
    // for presence must stay ahead of the comparison that reads the commit.
    if (head.detached || !head.branch || !head.oid || *head.oid == commit) return status;
    return interrupted_checkout::status_after_putting_back(fs, git, repository, std::move(status), *head.branch, commit);
}

// The rows to materialize, and whether the lock has to take them over afterwards. It is false for
// a lock target, whose rows came from the lock, and true for snapshots and tags.
struct Target {
    MemberMap members;
    bool update_lock = false;
};

// Builds the rows from the tags in the members' own repositories. Inactive members, members
// without a repository and members without the tag are skipped, and only an empty result is an
// error: with the tag in two of three active members, the target has two rows.
Result<MemberMap> tag_target(const git::GitRepository& git, const std::filesystem::path& root,
                             const artifact::ManifestArtifact& manifest, const std::string& tag) {
    MemberMap rows;
    for (const auto& member : manifest.members) {
        if (!member.active) continue;
        const auto path = root / member.path;
        if (!QOV_TRY(git.is_repository(path))) continue;
        // The suffix peels an annotated tag to the commit it points at; without it the id of the
        // tag object would be returned. Doubled braces are fmt's escape, so tag v1 asks for
        // refs/tags/v1^{commit}.
        auto commit = QOV_TRY(git.read_ref(path, fmt::format("refs/tags/{}^{{commit}}", tag)));
        if (!commit) continue;
        artifact::ResolvedMemberArtifact row;
        row.path = member.path;
        row.source_kind = artifact::ArtifactSourceKind::Git;
        row.commit = std::move(commit);
        rows.emplace(member.id, std::move(row));
    }
    if (rows.empty()) return fail(ErrorCode::TagNotFound, fmt::format("tag '{}' not found in any member", tag));
    return rows;
}

Result<Target> read_target(const filesystem::FileSystem& fs, const git::GitRepository& git,
                           const std::filesystem::path& root,
                           const artifact::ManifestArtifact& manifest, const msg::MaterializeTarget& target) {
    switch (target.kind) {
        case msg::MaterializeTargetKind::lock: {
            if (!path_exists(fs, root / artifact::lock_file)) return fail(ErrorCode::LockNotFound, "lock not found");
            auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
            return Target{std::move(lock.members), false};
        }
        case msg::MaterializeTargetKind::snapshot: {
            if (!target.name) return fail(ErrorCode::InvalidRequest, "snapshot target requires a name");
            const auto path = QOV_TRY(artifact::snapshot_path(root, *target.name));
            // Tested ahead of the load so that an absent snapshot is answered with
            // SnapshotNotFound instead of a read error.
            if (!path_exists(fs, path)) return fail(ErrorCode::SnapshotNotFound, "snapshot not found");
            return Target{QOV_TRY(load_snapshot_target(fs, root, *target.name)), true};
        }
        case msg::MaterializeTargetKind::tag: {
            if (!target.name) return fail(ErrorCode::InvalidRequest, "tag target requires a name");
            return Target{QOV_TRY(tag_target(git, root, manifest, *target.name)), true};
        }
        default:
            return fail(ErrorCode::UnsupportedOperation, "target is not supported here");
    }
}

// A request without a policy requires clean checkouts; only an explicit allow lifts that.
bool require_clean(const std::optional<msg::OperationPolicy>& policy) {
    return !(policy && policy->destructive == msg::DestructiveBehavior::allow);
}

}  // namespace

Result<MemberMap> load_snapshot_target(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                       std::string_view snapshot_id) {
    auto snapshot = QOV_TRY(artifact::read_snapshot_in(fs, root, snapshot_id));
    // A member of a local variable is not moved implicitly on return, so without std::move the
    // whole map would be copied.
    return std::move(snapshot.members);
}

// Picks the first fetch remote, the same rule as first_remote_url. The two must stay in step,
// because the name found here is validated together with the URL derived from that one. An unknown
// member id gives the same MissingRemote error as a member without a fetch remote.
Result<artifact::RemoteArtifact> materialize_clone_remote(const artifact::ManifestArtifact& manifest,
                                                          std::string_view member_id) {
    if (const auto* member = materialize_preflight::find_manifest_member(manifest, member_id)) {
        for (const auto& remote : member->remotes) {
            if (remote.fetch) return remote;
        }
    }
    return fail(ErrorCode::MissingRemote, "materialize clone has no declared fetch remote");
}

// Turns InvalidRequest into TagInvalid. Both codes are rebuilt from the message alone, so other
// details of the error are dropped; errors with any other code pass through unchanged.
ModelError tag_error(ModelError error) {
    if (error.code != ErrorCode::InvalidRequest && error.code != ErrorCode::TagInvalid) return error;
    return ModelError(ErrorCode::TagInvalid, std::move(error.message));
}

Result<PreparedMaterialize> prepare_materialize_execution(const filesystem::FileSystem& fs,
                                                          const git::GitRepository& git,
                                                          const std::filesystem::path& root,
                                                          const artifact::ManifestArtifact& manifest,
                                                          const msg::MaterializeRequest& request,
                                                          const url_scheme_state::ResolvedUrlScheme& scheme,
                                                          InterruptedCheckouts interrupted) {
    auto target = QOV_TRY(read_target(fs, git, root, manifest, request.target));
    const auto& selection = request.meta.selection;

    std::vector<std::string> selected;
    // Without an explicit selection a tag target takes exactly the members in which the tag was
    // found, so an active member lacking the tag is left out rather than asked for.
    if (request.target.kind == msg::MaterializeTargetKind::tag &&
        !operation::has_explicit_target_selection(selection)) {
        for (const auto& [id, _] : target.members) selected.push_back(id);
    } else {
        // A lock that exists only in memory, because the selection is resolved against a lock. The
        // rows are copied, not moved, since the loop below still looks them up.
        const artifact::LockArtifact target_lock{std::string(artifact::lock_schema), manifest.workspace.id,
                                                 std::string(artifact::manifest_schema), target.members};
        selected = QOV_TRY(target_selection::resolve_locked_action_selection(manifest, target_lock, selection,
                                                                             msg::ActionKind::Materialize));
    }

    const bool clean_only = require_clean(request.meta.policy);
    PreparedMaterialize prepared;
    prepared.update_lock = target.update_lock;
    for (const std::string& id : selected) {
        const auto* member = materialize_preflight::find_manifest_member(manifest, id);
        if (member == nullptr) return fail(model::member_not_found(id, "member not found"));
        const auto row = target.members.find(id);
        if (row == target.members.end()) {
            return fail(ErrorCode::LockNotFound, fmt::format("target state missing for member '{}'", id));
        }
        const artifact::ResolvedMemberArtifact& target_row = row->second;
        // The path comes from the target row, not the manifest: a member recorded at libs/a in a
        // snapshot is planned there even when the manifest now says pkg/a.
        const auto path = root / target_row.path;

        MaterializePlan plan;
        plan.member_id = id;
        plan.target = target_row;
        msg::PlannedChangeKind change = msg::PlannedChangeKind::clone;
        if (path_exists(fs, path) && QOV_TRY(git.is_repository(path))) {
            auto status = QOV_TRY(git.status(path));
            // Comes before the refusal below because the changes may be only the remains of a
            // checkout toward this same commit. The status returned replaces the old one and is
            // what the refusal then judges.
            if (clean_only && status.dirty && target_row.commit && interrupted == InterruptedCheckouts::PutBack) {
                status = QOV_TRY(status_settling_interrupted_checkout(fs, git, path, std::move(status), *target_row.commit));
            }
            if (clean_only && status.dirty) {
                return fail(preamble_records::uncommitted_changes_error(id));
            }
            // HEAD is not compared here, so a member already at the target commit is still planned
            // as a checkout. A row without a commit gives nothing to check out.
            change = target_row.commit ? checkout_change : msg::PlannedChangeKind::none;
        } else {
            // Reached when nothing is at the path and also when something is there that is not a
            // repository. The recorded URL is adapted to the preferred scheme, and a URL that
            // cannot be adapted refuses the request with the member named.
            const auto recorded = QOV_TRY(first_remote_url(*member));
            auto resolution = git::derive(recorded, scheme.scheme);
            if (!resolution) {
                return fail(url_scheme_state::url_scheme_refusal_error(
                    resolution.error(), url_scheme_state::MemberRef{id, target_row.path}));
            }
            plan.clone_url = resolution->resolved;
            plan.url_resolution = url_scheme_state::protocol_url_resolution(*resolution, scheme.source);
        }

        msg::MemberResponse& planned = plan.planned_row;
        planned = member_rows::git_row(id, target_row.path, msg::MemberStatus::planned, msg::TargetKind::Member);
        planned.lock_match = msg::LockMatchState::differs;
        planned.planned_change = msg::PlannedChange{change, std::nullopt, target_row.commit, std::nullopt};
        planned.resolved_state = preamble_records::protocol_state(*member, target_row);
        planned.url_resolution = plan.url_resolution;
        prepared.plans.push_back(std::move(plan));
    }
    return prepared;
}

// Checks the remotes of the planned clones: first the names all together, with the extra ones in
// front, then each clone's name with its URL. With origin as the extra remote and one clone from
// upstream, both names are checked, but only upstream has a URL checked.
Result<void> validate_materialize_identities(const git::GitRepository& git, const artifact::ManifestArtifact& manifest,
                                             const std::vector<MaterializePlan>& plans,
                                             const std::vector<std::string>& extra_remotes) {
    std::vector<std::pair<std::string, std::string>> clones;
    for (const MaterializePlan& plan : plans) {
        // Members checked out in place have no clone URL and add nothing to the check.
        if (!plan.clone_url) continue;
        auto remote = QOV_TRY(materialize_clone_remote(manifest, plan.member_id));
        clones.emplace_back(std::move(remote.name), *plan.clone_url);
    }
    std::vector<std::string> names = extra_remotes;
    for (const auto& [name, _] : clones) names.push_back(name);
    QOV_TRY(git.validate_transport_remotes(names));
    for (const auto& [name, url] : clones) QOV_TRY(git.validate_url_identity(std::nullopt, name, url));
    return {};
}

}  // namespace qov_core::workspace_ops::handle_materialize
