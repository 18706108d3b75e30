/*
 * Brings the manifest's record of member repositories in line with their local Git configuration.
 * The selected members' checkouts are read in parallel first, then a sequential pass turns each
 * result into a response row and, where reading worked, an updated copy of the member. The
 * manifest is changed only after all rows exist, and only if the run is real and no row failed or
 * was rejected, so one bad member holds back the write for all. The lock is read for comparison
 * and not written.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "artifact/lock.hpp"
#include "artifact/lock_comparison.hpp"
#include "git/repository_support.hpp"
#include "git/url_scheme.hpp"
#include "operation/operation_context.hpp"
#include "operation/par_map.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/member_defaults.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/push_member.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_create_repo {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

namespace {


// An edited copy of a manifest member. The manifest itself stays untouched until every row is
// known.
struct SyncedMember {
    artifact::ManifestMember member;
    bool changed = false;
};

// The row of a member that could not be read.
msg::MemberResponse error_row(const artifact::ManifestMember& member, ModelError error, msg::MemberStatus status) {
    return push_member::push_member_error(push_member::PushTarget{member.id, member.path},
                                          static_cast<msg::SourceKind>(static_cast<std::uint8_t>(member.type)), error,
                                          status);
}

// What one member's checkout says, read before any row is built so that members are read side by
// side, at most one per core (each read is mostly the status's look at every file, and more
// threads than cores only wait for one another); a member that is no Git member is not read. The
// reads only read, so they ask one opening of the repository, made for this member's reads and
// gone with them.
struct CheckoutReads {
    // An empty optional means the read was not attempted, while a Result holding an error means it
    // was attempted and failed. Each field is filled only if the ones before it succeeded, so they
    // must be examined in this order.
    std::optional<Result<bool>> is_repository;
    std::optional<Result<git::GitHeadState>> head;
    std::optional<Result<git::GitStatus>> status;
    std::optional<Result<std::vector<git::GitRemote>>> remotes;
};

// Stops at the first read that fails or at a path that is no repository, and leaves the later
// fields empty. The row loop checks the fields in the same order and so never opens an empty one.
CheckoutReads read_checkout(const git::GitRepository& git, const std::filesystem::path& checkout) {
    // Must be a named local declared before the reads: it lasts until the function returns,
    // whereas a temporary would be gone before the first read.
    const git::RepositoryReuse reuse;
    CheckoutReads reads;
    reads.is_repository = git.is_repository(checkout);
    // The first test asks whether the check itself failed, the second whether its answer was no.
    // The caller reports these two cases differently.
    if (!*reads.is_repository || !**reads.is_repository) return reads;
    reads.head = git.head(checkout);
    if (!*reads.head) return reads;
    reads.status = git.status(checkout);
    if (!*reads.status) return reads;
    reads.remotes = git.remotes(checkout);
    return reads;
}

// Describes a remote whose configured URL differs from the recorded one only by scheme. If no
// scheme can be told from the configured URL, the form is given as Manifest.
msg::MemberUrlResolution scheme_resolution(const std::string& recorded, const std::string& configured) {
    const auto form = git::written_scheme(configured).value_or(git::UrlScheme::Manifest);
    return msg::MemberUrlResolution{recorded, configured, form.wire(), msg::UrlSchemeSource::no_preference, true,
                                    true};
}

}  // namespace

// Merges by remote name: the manifest's order and other fields stay, the configured URL wins, and
// remotes known only to Git are added at the end. With origin=A and backup=B in the manifest and
// origin=C and fork=D configured, the result is origin=C, backup=B, fork=D. A remote missing from
// the configuration is kept, not deleted.
std::vector<artifact::RemoteArtifact> sync_member_remotes(std::span<const artifact::RemoteArtifact> manifest_remotes,
                                                          std::span<const git::GitRemote> configured) {
    // Keys and pointers refer into the configured span, so the map must not outlive it. If a name
    // occurs twice, emplace keeps the first.
    std::map<std::string_view, const git::GitRemote*> by_name;
    for (const auto& remote : configured) by_name.emplace(remote.name, &remote);
    std::vector<artifact::RemoteArtifact> synced;
    for (const auto& remote : manifest_remotes) {
        auto copy = remote;
        // An empty configured URL does not overwrite the recorded one.
        if (const auto found = by_name.find(remote.name); found != by_name.end() && !found->second->url.empty()) {
            copy.url = found->second->url;
        }
        synced.push_back(std::move(copy));
    }
    for (const auto& remote : configured) {
        const bool known = std::ranges::any_of(
            manifest_remotes, [&](const artifact::RemoteArtifact& m) { return m.name == remote.name; });
        if (!known) synced.push_back(artifact::RemoteArtifact{remote.name, remote.url, true, true});
    }
    return synced;
}

// The worst status decides: failed, then rejected, then planned. One failed row among ten planned
// ones makes the whole Failed.
msg::AggregateStatus repo_sync_aggregate(std::span<const msg::MemberResponse> rows) {
    const auto any = [&](msg::MemberStatus status) {
        return std::ranges::any_of(rows, [&](const msg::MemberResponse& row) { return row.status == status; });
    };
    if (any(msg::MemberStatus::failed)) return msg::AggregateStatus::Failed;
    if (any(msg::MemberStatus::rejected)) return msg::AggregateStatus::Rejected;
    if (any(msg::MemberStatus::planned)) return msg::AggregateStatus::Accepted;
    // With no rows at all this is true, so an empty selection result counts as Noop.
    const bool unchanged =
        std::ranges::all_of(rows, [](const msg::MemberResponse& row) { return row.status == msg::MemberStatus::noop; });
    return unchanged ? msg::AggregateStatus::Noop : msg::AggregateStatus::Ok;
}

Result<ResponseEnvelope> handle_repo_sync(const operation::Operation& operation, const msg::RepoSyncRequest& request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    const bool dry_run = context.dry_run;
    auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::repository_structure, dry_run));
    const auto& root = workspace.root;
    auto& manifest = workspace.manifest;
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
    // Without a policy this is false, so scheme-only differences keep the recorded URL by default.
    const bool force = request.meta.policy && request.meta.policy->destructive == msg::DestructiveBehavior::allow;
    const auto ids =
        QOV_TRY(target_selection::resolve_action_ids(manifest, request.meta.selection, msg::ActionKind::RepoSync));

    // Pointers into manifest.members, in the order of the resolved ids. The manifest's vector must
    // not be resized while they are in use, including by the parallel reads.
    std::vector<const artifact::ManifestMember*> members;
    for (const auto& id : ids) {
        const auto found = std::ranges::find(manifest.members, id, &artifact::ManifestMember::id);
        if (found == manifest.members.end()) return fail(model::member_not_found(id, "member not found"));
        members.push_back(&*found);
    }
    // The results are matched to members by index: reads[i] belongs to members[i].
    const auto reads = QOV_TRY(operation::par_map_indexes(
        members.size(), operation::local_read_workers(request.meta.policy), [&](std::size_t i) {
            const auto& member = *members[i];
            // An empty result is enough here, since the row loop rejects this kind of member
            // before looking at any read.
            if (member.type != artifact::ArtifactSourceKind::Git) return CheckoutReads{};
            return read_checkout(git, root / member.path);
        }));

    std::vector<msg::MemberResponse> rows;
    std::vector<SyncedMember> synced_members;
    std::size_t scheme_kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& member = *members[i];
        // This test has to come first, because for such a member all the optionals read below are
        // empty.
        if (member.type != artifact::ArtifactSourceKind::Git) {
            rows.push_back(error_row(member,
                                     ModelError(ErrorCode::UnsupportedSourceKind, "repo sync supports git members only"),
                                     msg::MemberStatus::rejected));
            continue;
        }
        const auto& is_repository = *reads[i].is_repository;
        if (!is_repository) {
            rows.push_back(error_row(member, is_repository.error(), msg::MemberStatus::failed));
            continue;
        }
        // A missing checkout is a rejection, not a failure: the check worked and its answer was
        // no. Either way the manifest is not written.
        if (!*is_repository) {
            rows.push_back(error_row(member, ModelError(ErrorCode::MemberNotFound, "member is not materialized"),
                                     msg::MemberStatus::rejected));
            continue;
        }
        const auto& head = *reads[i].head;
        if (!head) {
            rows.push_back(error_row(member, head.error(), msg::MemberStatus::failed));
            continue;
        }
        const auto& status = *reads[i].status;
        if (!status) {
            rows.push_back(error_row(member, status.error(), msg::MemberStatus::failed));
            continue;
        }
        const auto& configured = *reads[i].remotes;
        if (!configured) {
            rows.push_back(error_row(member, configured.error(), msg::MemberStatus::failed));
            continue;
        }

        SyncedMember synced{member, false};
        // Changed only if the request gives a value; otherwise the member keeps its recorded
        // setting.
        if (request.private_) synced.member.private_ = *request.private_;
        synced.member.remotes = sync_member_remotes(member.remotes, *configured);
        std::optional<msg::MemberUrlResolution> resolution;
        if (!force) {
            // A clone-time scheme preference is not a change of where the member lives.
            for (auto& remote : synced.member.remotes) {
                const auto recorded = std::ranges::find(member.remotes, remote.name, &artifact::RemoteArtifact::name);
                // A remote with no recorded counterpart is new and keeps its configured URL, as
                // does one whose URL differs in more than the scheme.
                if (recorded == member.remotes.end() || !git::scheme_only_difference(recorded->url, remote.url)) continue;
                // The row has room for one resolution, so the first such remote is described,
                // though the recorded URL is restored for every one of them.
                if (!resolution) resolution = scheme_resolution(recorded->url, remote.url);
                remote.url = recorded->url;
            }
        }
        // A member left without remotes keeps its previous desired state; otherwise it follows the
        // current head.
        if (!synced.member.remotes.empty()) synced.member.desired = member_defaults::desired_from_head(*head);
        // Compared after the scheme differences have been undone, so a member that differs only in
        // that way, and whose other fields match, comes out as unchanged.
        synced.changed = synced.member != member;

        msg::MemberResponse row;
        row.member_id = member.id;
        row.member_path = member.path;
        row.source_kind = msg::SourceKind::git;
        row.target_kind = msg::TargetKind::Member;
        row.status = !synced.changed ? msg::MemberStatus::noop
                     : dry_run       ? msg::MemberStatus::planned
                                     : msg::MemberStatus::ok;
        if (dry_run && synced.changed) {
            // The target shown is the branch if the head is on one, and otherwise the commit id.
            row.planned_change = msg::PlannedChange{msg::PlannedChangeKind::reserved_7, std::nullopt,
                                                    head->branch ? head->branch : head->oid,
                                                    "sync repository metadata from local git config"};
        }
        // Built from the edited copy, so the row shows the member as it would be recorded, not as
        // the manifest has it now.
        row.resolved_state = preamble_records::protocol_state(
            synced.member, preamble_records::resolved_member(synced.member, *head, *status));
        const auto locked = lock.members.find(member.id);
        // A member without a lock row is passed as a null pointer, so the comparison covers that
        // case too.
        git::lock_comparison(locked == lock.members.end() ? nullptr : &locked->second, &*head, &*status).fill(row);
        if (resolution) {
            row.url_resolution = std::move(resolution);
            ++scheme_kept;
        }
        rows.push_back(std::move(row));
        synced_members.push_back(std::move(synced));
    }

    // Must be computed before the rows are moved into either envelope.
    const auto aggregate = repo_sync_aggregate(rows);
    const bool blocked = std::ranges::any_of(rows, [](const msg::MemberResponse& row) {
        return row.status == msg::MemberStatus::rejected || row.status == msg::MemberStatus::failed;
    });
    if (dry_run || blocked) return preamble_records::response_envelope(context, aggregate, std::move(rows));

    // If nothing changed, the manifest file is not rewritten.
    if (std::ranges::any_of(synced_members, &SyncedMember::changed)) {
        for (auto& synced : synced_members) {
            if (!synced.changed) continue;
            // The search needs no check for a miss: each copy came from an entry of this manifest,
            // and neither ids nor entries have been altered since. The id is read before the copy
            // is moved from.
            auto target = std::ranges::find(manifest.members, synced.member.id, &artifact::ManifestMember::id);
            *target = std::move(synced.member);
        }
        // Validation covers all edits together and comes before the write, so an invalid
        // combination leaves the file as it was.
        QOV_TRY(manifest.validate());
        QOV_TRY(artifact::write_manifest_in(fs, root, manifest));
    }
    auto envelope = preamble_records::response_envelope(context, aggregate, std::move(rows));
    // Comes before the noop text, because a run that only kept recorded URLs is a noop too, and
    // its reader needs to know why.
    if (scheme_kept > 0) {
        envelope.meta.message = fmt::format(
            "{} member remote(s) differ from the manifest only by URL scheme, a clone-time preference, and keep the "
            "recorded URL; pass --force to record the configured form",
            scheme_kept);
    } else if (aggregate == msg::AggregateStatus::Noop) {
        envelope.meta.message =
            "Repository metadata already matches local Git configuration; sync does not change worktree contents.";
    }
    return envelope;
}

}  // namespace qov_core::workspace_ops::handle_create_repo
