#include "workspace_ops/handle_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "artifact/conf_integrity.hpp"
#include "artifact/marker.hpp"
#include "git/commits_tags.hpp"
#include "operation/commit_log/coalesce.hpp"
#include "operation/operation.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/ids/commit_ids.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"
#include "workspace_ops/member_rows.hpp"

namespace qov_core::workspace_ops::handle_commit {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

namespace {

std::string_view without_trailing_line_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// `git commit` drops blank leading lines, so with trailers appended a blank message would make a
// trailer the subject and hide the commit's marker; without trailers git refuses it anyway.
Result<void> require_message(std::string_view message) {
    const bool blank = std::ranges::all_of(message, [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    if (blank) return fail(ErrorCode::InvalidRequest, "commit message is empty; pass a message to commit with");
    return {};
}

// Whether the status counts as changes to commit: staged entries, and with the all flag also
// modified tracked files (untracked files never count).
bool has_changes(const git::GitStatus& status, bool all) {
    return status.staged > 0 || (all && status.unstaged > 0);
}

// A workspace commit that a killed process cut short: its members' commits were made, the root
// has not recorded them (the lock and the marker, written and committed in the root last).
struct InterruptedCommit {
    std::string commit_id;
    std::string message;  // the members' message, trailers included
    std::vector<const artifact::ManifestMember*> members;
};

// The selected members whose HEAD holds a commit of this workspace that the root has not
// recorded (its marker is not in the root's HEAD) although the commit got past its member
// commits (their lock rows lag, or its marker was written): the next commit finishes it.
Result<std::optional<InterruptedCommit>> find_interrupted_commit(
    const filesystem::FileSystem& fs, const git::GitRepository& git, const std::filesystem::path& root,
    const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
    std::span<const artifact::ManifestMember* const> selected, const git::GitHeadState& root_head) {
    std::optional<InterruptedCommit> found;
    for (const artifact::ManifestMember* member : selected) {
        const auto dir = root / member->path;
        const auto head = QOV_TRY(git.head(dir));
        if (!head.oid) continue;
        const auto row = lock.members.find(member->id);
        const bool lock_behind = row == lock.members.end() || row->second.commit != head.oid;
        const auto message = QOV_TRY(git::head_commit_message(dir));
        if (!message) continue;
        const auto identity = operation::commit_log::coalesce::marker_identity(*message);
        if (identity.kind != operation::commit_log::coalesce::MarkerIdentity::Kind::CommitId) continue;
        if (message->find("\nQOV-Workspace-ID: " + manifest.workspace.id) == std::string::npos) continue;
        if (found && found->commit_id != identity.commit_id) continue;
        if (!found) {
            // A commit of members alone writes their lock rows and no marker; one that selected the
            // root writes the marker, then the lock, then commits the root.
            const bool marker_written = fs.metadata(artifact::marker_path(root, identity.commit_id)).has_value();
            if (!lock_behind && !marker_written) continue;
            if (root_head.oid) {
                const auto marker = artifact::marker_path({}, identity.commit_id).generic_string();
                if (QOV_TRY(git.read_file_at_commit(root, *root_head.oid, marker))) continue;
            }
            found = InterruptedCommit{identity.commit_id, std::string(without_trailing_line_feeds(*message)), {}};
        }
        found->members.push_back(member);
    }
    return found;
}

struct RootFacts {
    bool repository = false;
    git::GitHeadState head;  // before any commit
    bool changes = false;
};

}  // namespace

std::string CommitMarkerContext::commit_message(std::string_view message) const {
    std::string text(without_trailing_line_feeds(message));
    text += "\n\nQOV-Commit-ID: " + commit_id;
    text += "\nQOV-Workspace-ID: " + workspace_id;
    if (origin_url_hash) text += "\nQOV-Origin-URL-Hash: " + *origin_url_hash;
    return text;
}

Result<std::optional<std::string>> root_origin_url_hash(const git::GitRepository& git,
                                                        const std::filesystem::path& root) {
    const auto remotes = QOV_TRY(git.remotes(root));
    const auto origin = std::ranges::find(remotes, std::string_view("origin"), &git::GitRemote::name);
    if (origin == remotes.end() || origin->url.empty()) return std::nullopt;
    const std::string_view url = without_trailing_line_feeds(origin->url);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(url.data());
    return "sha256:" + artifact::sha256_hex(std::span(bytes, url.size()));
}

Result<void> preflight_marker_path(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   std::string_view commit_id) {
    if (fs.metadata(artifact::marker_path(root, commit_id))) {
        return fail(ErrorCode::InvalidRequest, fmt::format("commit marker '{}' already exists", commit_id));
    }
    if (auto made = fs.create_directories(root / artifact::markers_dir); !made) {
        return fail(ErrorCode::IoError, fmt::format("failed to create commit marker directory: {}", made.error().text()));
    }
    return {};
}

std::vector<std::string> selected_marker_targets(std::span<const std::string> member_ids, bool root_selected) {
    std::vector<std::string> targets;
    if (root_selected) targets.emplace_back("@root");
    targets.insert(targets.end(), member_ids.begin(), member_ids.end());
    return targets;
}

Result<std::map<std::string, artifact::ResolvedMemberArtifact>> marker_member_map(
    const filesystem::FileSystem& fs, const git::GitRepository& git, const std::filesystem::path& root,
    std::span<const artifact::ManifestMember> members,
    const std::map<std::string, artifact::ResolvedMemberArtifact>& lock_members,
    const std::map<std::string, artifact::ResolvedMemberArtifact>& observed_now) {
    using Observed = std::optional<artifact::ResolvedMemberArtifact>;
    const auto observed = QOV_TRY(operation::read_repositories(
        git, fs, members.size(), [&](std::size_t i) -> Result<Observed> {
            const auto& member = members[i];
            const auto dir = root / member.path;
            if (!member.active) return Observed();
            if (const auto known = observed_now.find(member.id); known != observed_now.end()) return Observed(known->second);
            if (!QOV_TRY(git.is_repository(dir))) return Observed();
            const auto head = QOV_TRY(git.head(dir));
            const auto status = QOV_TRY(git.status(dir));
            return Observed(preamble_records::resolved_member(member, head, status));
        }));
    std::map<std::string, artifact::ResolvedMemberArtifact> rows;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& member = members[i];
        if (!member.active) continue;
        if (observed[i]) {
            rows.insert_or_assign(member.id, *observed[i]);
        } else if (const auto locked = lock_members.find(member.id); locked != lock_members.end()) {
            auto row = locked->second;
            row.materialized = false;
            rows.insert_or_assign(member.id, std::move(row));
        } else {
            artifact::ResolvedMemberArtifact row;
            row.path = member.path;
            row.source_id = member.source_id;
            row.source_kind = member.type;
            rows.insert_or_assign(member.id, std::move(row));
        }
    }
    return rows;
}

Result<msg::MemberResponse> root_commit_response(const git::GitRepository& git, const std::filesystem::path& root,
                                                 const std::string& commit) {
    const auto head = QOV_TRY(git.head(root));
    msg::ResolvedMemberState state;
    state.member_id = "@root";
    state.path = ".";
    state.source_kind = msg::SourceKind::git;
    state.commit = commit;
    if (!head.detached) state.branch = head.branch;
    state.detached = head.detached;
    state.materialized = true;
    msg::MemberResponse row = member_rows::git_row("@root", ".", msg::MemberStatus::ok, msg::TargetKind::Root);
    row.resolved_state = std::move(state);
    return row;
}

Result<msg::CommitResponse> handle_commit(const operation::Operation& operation, msg::CommitRequest request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    auto context = operation.context;
    QOV_TRY(require_message(request.message));
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::commit, context.dry_run));
    const auto& root = workspace.root;
    const auto& manifest = workspace.manifest;
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
    const bool all = request.all.value_or(false);
    const bool marker_on = request.marker.value_or(true);

    // Targets, each selected member with its lock row and checkout.
    const auto targets =
        QOV_TRY(target_selection::resolve_action_targets(manifest, request.meta.selection, msg::ActionKind::Commit));
    bool root_selected = false;
    std::vector<const artifact::ManifestMember*> selected;
    std::vector<std::string> selected_ids;
    for (const auto& target : targets) {
        if (target.is_root()) {
            root_selected = true;
            continue;
        }
        const auto& member = target.member();
        if (!lock.members.contains(member.id)) {
            return fail(ErrorCode::LockNotFound, fmt::format("lock record missing for member '{}'", member.id));
        }
        selected.push_back(&member);
        selected_ids.push_back(member.id);
    }
    for (const auto* member : selected) {
        if (!QOV_TRY(git.is_repository(root / member->path))) {
            return fail(model::member_not_found(
                member->id, fmt::format("member '{}' is not materialized; cannot commit", member->id)));
        }
    }
    // Whether each member has something to commit is only read, so members are read side by
    // side; the commits themselves still run one after another in selection order.
    const auto changed = QOV_TRY(operation::read_repositories(
        git, fs, selected.size(), [&](std::size_t i) -> Result<bool> {
            return has_changes(QOV_TRY(git.status(root / selected[i]->path)), all);
        }));
    std::vector<const artifact::ManifestMember*> to_commit;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (changed[i]) to_commit.push_back(selected[i]);
    }
    RootFacts root_facts;
    root_facts.repository = QOV_TRY(git.is_repository(root));
    if (root_facts.repository) {
        root_facts.head = QOV_TRY(git.head(root));
        if (root_selected) root_facts.changes = has_changes(QOV_TRY(git.status(root)), all);
    }

    // With nothing new in the members, a workspace commit cut short after its member commits is
    // finished: the lock, the marker and the root commit, under the members' own message.
    std::optional<InterruptedCommit> interrupted;
    if (to_commit.empty()) {
        interrupted = QOV_TRY(
            find_interrupted_commit(fs, git, root, manifest, lock, selected, root_facts.head));
    }

    if (to_commit.empty() && !interrupted && !(root_selected && root_facts.changes)) {
        auto envelope = preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Noop, {});
        envelope.meta.message = "No commit was created because no selected changes were staged.";
        return msg::CommitResponse{std::move(envelope)};
    }
    if (context.dry_run) {
        return msg::CommitResponse{preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, {})};
    }

    std::optional<CommitMarkerContext> marker;
    std::string message = request.message;
    if (marker_on) {
        if (!root_facts.repository) {
            return fail(ErrorCode::GitCommandFailed,
                        "workspace root is not a Git repository; cannot persist commit marker");
        }
        marker = CommitMarkerContext{interrupted ? interrupted->commit_id : QOV_TRY(commit_ids::new_uuid_v7()),
                                     manifest.workspace.id, QOV_TRY(root_origin_url_hash(git, root))};
        // A finished commit's marker may have been written before the kill; it is written again.
        if (root_selected && !interrupted) QOV_TRY(preflight_marker_path(fs, root, marker->commit_id));
        message = marker->commit_message(request.message);
    }
    if (interrupted) message = interrupted->message;
    const bool commit_root = root_selected && (root_facts.changes || marker_on);

    std::vector<std::string> committed;
    if (interrupted) {
        for (const auto* member : interrupted->members) committed.push_back(member->id);
    }
    std::vector<std::filesystem::path> member_dirs;
    for (const auto* member : to_commit) member_dirs.push_back(root / member->path);
    QOV_TRY(git.commit_in_order(member_dirs, message, all));
    for (const auto* member : to_commit) committed.push_back(member->id);

    auto lock_now = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    // The checkouts read here are not read again for the marker: nothing changes them in between.
    std::map<std::string, artifact::ResolvedMemberArtifact> observed_checkouts;
    if (!committed.empty()) {
        std::set<std::string> from_checkout;
        const auto observed = QOV_TRY(handle_materialize::observed_member_map(fs, git, root, manifest, lock, selected_ids,
                                                                             request.meta.policy, &from_checkout));
        for (const auto& [id, row] : observed) {
            lock_now.members.insert_or_assign(id, row);
            if (from_checkout.contains(id)) observed_checkouts.insert_or_assign(id, row);
        }
    }
    // The marker goes before the lock: a commit killed between its member commits and its root
    // commit then always leaves a lock behind the members' HEADs or its marker, either of which
    // tells the next commit to finish it (see find_interrupted_commit).
    if (marker && root_selected) {
        artifact::MarkerArtifact record;
        record.schema = artifact::marker_schema;
        record.qov_commit_id = marker->commit_id;
        record.workspace_id = marker->workspace_id;
        record.origin_url_hash = marker->origin_url_hash;
        record.created_at = preamble_records::now_marker();
        record.created_by = artifact::CreatedByArtifact{handle_materialize::created_by(context)};
        record.root = artifact::MarkerRootArtifact{".", root_facts.head.oid,
                                                   root_facts.head.detached ? std::nullopt : root_facts.head.branch};
        record.selected_targets = selected_marker_targets(selected_ids, root_selected);
        record.committed_targets = committed;
        if (commit_root) record.committed_targets.emplace_back("@root");
        record.members = QOV_TRY(marker_member_map(fs, git, root, manifest.members, lock_now.members, observed_checkouts));
        QOV_TRY(artifact::write_marker_in(fs, root, record));
    }
    if (!committed.empty()) QOV_TRY(artifact::write_lock_in(fs, root, lock_now));
    if ((marker && root_selected) || !committed.empty()) {
        QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock_now));
    }

    std::vector<msg::MemberResponse> rows;
    if (!committed.empty()) rows = handle_materialize::locked_member_responses(manifest, lock_now.members);
    if (commit_root) {
        const auto commit = QOV_TRY(git.commit(root, message, all));
        rows.push_back(QOV_TRY(root_commit_response(git, root, commit)));
    }
    auto envelope = preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, std::move(rows));
    if (interrupted) {
        envelope.meta.message = fmt::format(
            "finished the interrupted workspace commit {}; the request's message was not used, commit again for "
            "changes made since",
            interrupted->commit_id);
    }
    return msg::CommitResponse{std::move(envelope)};
}

}  // namespace qov_core::workspace_ops::handle_commit
