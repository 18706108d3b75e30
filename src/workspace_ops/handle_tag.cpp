/*
 * Creates, lists, fetches, pushes and deletes git tags across the selected repositories of a
 * workspace. handle_tag first has enter resolve the targets and, for anything but a listing, go
 * through the guarded preamble; it then plans the pushes, checks the remotes if the operation uses
 * one, and only after that branches on the operation. Outside a dry run the planned and the
 * prepared pushes are two lists matched by index, so they must keep the same order and length.
 * Targets that are not repositories are passed over, and a failure leaves in place what was done
 * before it.
 */
#include "workspace_ops/handle_tag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "operation/par_map.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_tag {

namespace msg = protocol::messages;
using handle_materialize::tag_error;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

namespace {

constexpr std::string_view tags_prefix = "refs/tags/";

bool has_tag(const std::vector<std::string>& tags, const std::string& name) {
    return std::ranges::find(tags, name) != tags.end();
}

// Passes a backend failure through tag_error.
template <typename T>
Result<T> as_tag(Result<T> result) {
    if (!result) return fail(tag_error(std::move(result).error()));
    return result;
}

msg::TagResponse ok_envelope(const operation::OperationContext& context) {
    return msg::TagResponse{preamble_records::response_envelope(context, msg::AggregateStatus::Ok, {}), std::nullopt};
}

msg::TagResponse list_response(const operation::OperationContext& context,
                               const std::map<std::string, std::int64_t>& counts) {
    auto response = ok_envelope(context);
    // Emplaced before the loop, so a listing that finds nothing returns an empty list and not an
    // unset one. The map supplies the names sorted and each once.
    response.tags.emplace();
    for (const auto& [name, count] : counts) response.tags->push_back(msg::TagInfo{name, count});
    return response;
}

// Fetch and push need a remote in any case, and handle_tag falls back to origin for them. The
// other operations touch one only when the request names it, so a plain create, list or delete
// stays local.
bool touches_remote(const msg::TagRequest& request) {
    switch (request.op) {
        case msg::TagOp::fetch:
        case msg::TagOp::push: return true;
        default: return request.remote.has_value();
    }
}

// The guard travels in this struct and lives until handle_tag returns, so it covers the remote
// checks as well as the changes.
struct Workspace {
    std::filesystem::path root;
    std::optional<merge::runtime::mutation_guard::WorkspaceMutationGuard> guard;  // none for a listing or dry run
    // Kept in selection order. The root is stored as the same path as the root field, because the
    // push steps recognise it by comparing paths.
    std::vector<std::filesystem::path> targets;
};

// A listing takes no guard, so it resolves the root, reads the manifest and checks the workspace
// id itself, where the other operations get the root and manifest from the guarded preamble. The
// lock is read after both branches, and so with the guard already held if there is one.
Result<Workspace> enter(const operation::Operation& operation, const msg::TagRequest& request, bool dry_run) {
    const auto& start = operation.start;
    const filesystem::FileSystem& fs = operation.fs();
    Workspace workspace;
    artifact::ManifestArtifact manifest;
    if (request.op == msg::TagOp::list) {
        workspace.root = QOV_TRY(request_preamble::resolve_request_workspace_root(start, request.meta));
        manifest = QOV_TRY(artifact::read_manifest_in(fs, workspace.root));
        QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    } else {
        auto guarded = QOV_TRY(
            guarded_preamble::enter_guarded_workspace(operation.services, start, request.meta, WorkspaceMutationKind::tag,
                                                      dry_run));
        workspace.root = std::move(guarded.root);
        workspace.guard = std::move(guarded.guard);
        manifest = std::move(guarded.manifest);
    }
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, workspace.root));
    const auto ids = QOV_TRY(target_selection::resolve_locked_action_selection(manifest, lock, request.meta.selection,
                                                                               msg::ActionKind::Tag));
    for (const auto& id : ids) {
        if (id == "@root") {
            workspace.targets.push_back(workspace.root);
            continue;
        }
        const auto member = std::ranges::find(manifest.members, id, &artifact::ManifestMember::id);
        if (member == manifest.members.end()) return fail(model::member_not_found(id, "member not found"));
        workspace.targets.push_back(workspace.root / member->path);
    }
    return workspace;
}

// Gives a tag push the form of an ordinary push request, which is what the publication checks for
// the root take.
msg::PushRequest root_push_request(const msg::TagRequest& request, const std::string& remote,
                                   const std::string& refspec) {
    return msg::PushRequest{request.meta, remote, refspec};
}

// Identities first, then (outside a dry run) one read of every remote the operation will use,
// so that no repository changes before every remote is known to answer.
Result<std::vector<git::GitPreparedPush>> preflight_remotes(const git::GitRepository& git, const Workspace& workspace,
                                                            const msg::TagRequest& request, const std::string& remote,
                                                            const std::vector<PlannedTagPush>& pushes, bool dry_run) {
    const bool push = request.op == msg::TagOp::push;
    std::vector<git::GitPreparedPush> plans;
    if (push && !dry_run) {
        // One plan for each planned push, in the same order, because the lookup further down and
        // the push loop in handle_tag go by index. A dry run prepares none and returns before the
        // list is indexed.
        for (const auto& planned : pushes) {
            plans.push_back(QOV_TRY(git.prepare_push(planned.repository, remote, planned.refspec)));
        }
    }
    std::vector<std::filesystem::path> repositories;
    for (const auto& target : workspace.targets) {
        if (QOV_TRY(git.is_repository(target))) repositories.push_back(target);
    }
    // Starts with the same remote name once for each repository. The remotes of the root's
    // dependencies are added when the root has a tag to push, so they are validated in the same
    // call.
    std::vector<std::string> names(repositories.size(), remote);
    for (const auto& planned : pushes) {
        if (planned.repository != workspace.root) continue;
        const auto request_for_root = root_push_request(request, remote, planned.refspec);
        for (const auto& dependency : QOV_TRY(publication::root_dependencies(git, workspace.root, request_for_root))) {
            QOV_TRY(publication::validate_dependency_identity(git, dependency));
            names.push_back(dependency.remote_name);
        }
    }
    QOV_TRY(git.validate_transport_remotes(names));
    // Deleting a tag on a remote is itself a push, so it is validated as one.
    const bool for_push = push || request.op == msg::TagOp::delete_;
    for (const auto& repository : repositories) QOV_TRY(git.validate_remote_identity(repository, remote, for_push));
    if (dry_run) return plans;

    for (const auto& repository : repositories) {
        if (push) {
            // One read is enough for a repository, since its pushes all go to the same remote. A
            // repository with three tags has three entries in pushes, and the first stands for
            // them all. A repository with no tag to push is not contacted here.
            const auto first = std::ranges::find(pushes, repository, &PlannedTagPush::repository);
            if (first == pushes.end()) continue;
            const auto& plan = plans[static_cast<std::size_t>(first - pushes.begin())];
            QOV_TRY(git.ls_remote_url(repository, plan.url, plan.remote, repository));
        } else {
            QOV_TRY(publication::preflight_remote(git, repository, remote, request.op == msg::TagOp::delete_));
        }
    }
    if (push) {
        for (const auto& planned : pushes) {
            if (planned.repository != workspace.root) continue;
            QOV_TRY(publication::preflight_dependencies(git, workspace.root,
                                                        root_push_request(request, remote, planned.refspec)));
        }
    }
    return plans;
}

// What a target's checks found before any tag is made: whether it is to get the tag, and where
// its references live (none when that could not be read).
struct CreateCheck {
    bool to_tag = false;
    std::optional<std::filesystem::path> references;
};

// A target's checks as its turn would make them: a repository whose HEAD names a commit and that
// lacks the tag is to get it. The checks only read, so they ask one opening of the repository.
Result<CreateCheck> check_target(const git::GitRepository& git, const std::filesystem::path& target,
                                 const std::string& name) {
    const git::RepositoryReuse reuse;
    // No repository, no commit or the tag already present: each gives the default result, which
    // leaves the target out without an error. Repeating a create that stopped halfway therefore
    // tags just the targets that still lack the tag.
    if (!QOV_TRY(git.is_repository(target))) return CreateCheck{};
    if (!QOV_TRY(git.head(target)).oid) return CreateCheck{};
    if (has_tag(QOV_TRY(as_tag(git.tag_list(target))), name)) return CreateCheck{};
    CreateCheck check{true, std::nullopt};
    // A failure to locate the references is not returned as an error. The field stays empty, and
    // create_tags makes up for it by reading tags again.
    if (const auto paths = git.repository_paths(target)) {
        std::error_code error;
        // A linked worktree has its main repository's directory as common directory, and tags live
        // there. The canonical form makes both give the same path, which the lookup in
        // tagged_references depends on.
        auto common = std::filesystem::weakly_canonical(paths->common_dir, error);
        if (!error) check.references = std::move(common);
    }
    return check;
}

// Tags every target that is a repository with a commit and without the tag, one after the other;
// the first failure ends it with the targets after it untouched. The checks read nothing a tag
// changes, except a target's tags where it shares its references with an earlier target (a
// linked worktree of one repository): they run side by side, at most one per core, before the
// first tag, and are taken in target order. A target whose references an earlier tag may have
// changed, or whose references could not be placed, has its tags read again in its turn. Between
// such targets the tags are made as one batch, which may start them ahead of their turn.
Result<void> create_tags(const git::GitRepository& git, const std::vector<std::filesystem::path>& targets,
                         const msg::RequestMeta& meta, const std::string& name,
                         const std::optional<std::string>& message, bool sign) {
    // Each target keeps its own result, so a failed check is not acted on until the loop reaches
    // that target.
    auto checks = QOV_TRY(operation::par_map_indexes(targets.size(), operation::local_read_workers(meta.policy),
                                                     [&](std::size_t i) { return check_target(git, targets[i], name); }));

    std::vector<std::filesystem::path> batch;
    const auto make_batch = [&]() -> Result<void> {
        if (!batch.empty()) QOV_TRY(as_tag(git.tag_create_in_order(batch, name, message, sign)));
        batch.clear();
        return {};
    };
    std::set<std::filesystem::path> tagged_references;
    bool unplaced_tagged = false;  // then every later target may share its references
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!checks[i]) {
            // The targets before the failed one are tagged first, as they would be if each were
            // handled in turn. If that fails, the error of the earlier target is the one returned.
            QOV_TRY(make_batch());
            return fail(std::move(checks[i]).error());
        }
        const CreateCheck& check = *checks[i];
        if (!check.to_tag) continue;
        if (unplaced_tagged || !check.references || tagged_references.contains(*check.references)) {
            // The batch has to be made before the tags are read again, since a tag still waiting
            // in it would not show up. Take targets A, B and a linked worktree of A: A and B wait
            // in the batch, are tagged when the worktree's turn comes, and the new read finds the
            // tag, so the worktree is skipped. Without this step the worktree would join the batch
            // and git would refuse to create the same tag twice.
            QOV_TRY(make_batch());
            if (has_tag(QOV_TRY(as_tag(git.tag_list(targets[i]))), name)) continue;
        }
        if (check.references) {
            tagged_references.insert(*check.references);
        } else {
            // From here on, each further target to be tagged makes the batch and reads its tags
            // again.
            unplaced_tagged = true;
        }
        batch.push_back(targets[i]);
    }
    // Tags what has gathered since the last batch. When no targets share references and all could
    // be placed, this one call tags them all.
    return make_batch();
}

}  // namespace

// The remote checks come before the switch, so a remote that fails them stops the operation before
// a tag changes. For a create or delete that names a remote, they also come before the check for a
// missing tag name.
Result<msg::TagResponse> handle_tag(const operation::Operation& operation, msg::TagRequest request) {
    const git::GitRepository& git = operation.git();
    const auto& context = operation.context;
    const bool dry_run = context.dry_run;
    const auto workspace = QOV_TRY(enter(operation, request, dry_run));
    const std::string remote = request.remote.value_or("origin");
    std::vector<PlannedTagPush> pushes;
    if (request.op == msg::TagOp::push) pushes = QOV_TRY(plan_tag_pushes(git, workspace.targets, request.name));
    std::vector<git::GitPreparedPush> plans;
    if (touches_remote(request)) plans = QOV_TRY(preflight_remotes(git, workspace, request, remote, pushes, dry_run));

    switch (request.op) {
        case msg::TagOp::create: {
            const auto name = QOV_TRY(require_name(request));
            const bool sign = request.signed_.value_or(false);
            // This and the name check precede the dry-run return, so a dry run reports these
            // errors too.
            if (sign && !request.message) return fail(ErrorCode::InvalidRequest, "a signed tag requires a message (-m)");
            if (dry_run) return ok_envelope(context);
            QOV_TRY(create_tags(git, workspace.targets, request.meta, name, request.message, sign));
            return ok_envelope(context);
        }
        case msg::TagOp::list: {
            std::map<std::string, std::int64_t> counts;
            if (!request.remote) {
                // Local tags only read, so every target's are read side by side and counted in order.
                const auto listed = QOV_TRY(operation::read_repositories(
                    git, operation.fs(), workspace.targets.size(), [&](std::size_t i) -> Result<std::set<std::string>> {
                        if (!QOV_TRY(git.is_repository(workspace.targets[i]))) return std::set<std::string>{};
                        const auto local = QOV_TRY(as_tag(git.tag_list(workspace.targets[i])));
                        return std::set<std::string>(local.begin(), local.end());
                    }));
                for (const auto& names : listed) {
                    // Each target holds a name at most once in its set, so the count is the number
                    // of targets with that tag. If v1 is in three repositories and v2 in one, the
                    // result is v1 with 3 and v2 with 1.
                    for (const auto& name : names) ++counts[name];
                }
                return list_response(context, counts);
            }
            for (const auto& target : workspace.targets) {
                if (!QOV_TRY(git.is_repository(target))) continue;
                std::set<std::string> names;
                for (const auto& ref : QOV_TRY(as_tag(git.ls_remote(target, remote)))) {
                    if (auto name = remote_tag_name(ref.name)) names.insert(std::move(*name));
                }
                for (const auto& name : names) ++counts[name];
            }
            return list_response(context, counts);
        }
        case msg::TagOp::fetch: {
            if (dry_run) return ok_envelope(context);
            for (const auto& target : workspace.targets) {
                if (QOV_TRY(git.is_repository(target))) QOV_TRY(as_tag(git.tag_fetch(target, remote)));
            }
            return ok_envelope(context);
        }
        case msg::TagOp::push: {
            // By now a dry run has planned the pushes and validated the remote identities, so
            // errors from those steps are still reported.
            if (dry_run) return ok_envelope(context);
            for (std::size_t i = 0; i < pushes.size(); ++i) {
                // Run for each root tag right before its push, in addition to the preflight, which
                // took place before the first push of this loop.
                if (pushes[i].repository == workspace.root) {
                    QOV_TRY(publication::checked_root_request(
                        git, workspace.root, root_push_request(request, remote, pushes[i].refspec), {}));
                }
                // A failure here ends the loop with the earlier tags already on their remotes.
                QOV_TRY(as_tag(git.push_prepared(pushes[i].repository, plans[i])));
            }
            return ok_envelope(context);
        }
        case msg::TagOp::delete_: {
            const auto name = QOV_TRY(require_name(request));
            if (dry_run) return ok_envelope(context);
            for (const auto& target : workspace.targets) {
                if (!QOV_TRY(git.is_repository(target))) continue;
                // With a remote named, the tag is deleted there and the local one is left alone. A
                // target without the tag is skipped, so a delete that stopped halfway can be run
                // again.
                if (request.remote) {
                    if (QOV_TRY(remote_has_tag(git, target, remote, name))) {
                        // An empty source before the colon tells git to delete the reference, as
                        // in :refs/tags/v1.
                        QOV_TRY(as_tag(git.push(target, remote, ":" + std::string(tags_prefix) + name)));
                    }
                } else if (has_tag(QOV_TRY(as_tag(git.tag_list(target))), name)) {
                    QOV_TRY(as_tag(git.tag_delete(target, name)));
                }
            }
            return ok_envelope(context);
        }
    }
    return fail(ErrorCode::InvalidRequest, "unknown tag operation");
}


// For create and delete, which cannot go on without a name. A push takes a missing name to mean
// all tags, and list and fetch do not look at it.
Result<std::string> require_name(const msg::TagRequest& request) {
    if (!request.name) return fail(ErrorCode::InvalidRequest, "a tag name is required");
    return *request.name;
}

std::optional<std::string> remote_tag_name(std::string_view reference) {
    // A remote lists an annotated tag twice, as refs/tags/v1 and as refs/tags/v1^{} for the object
    // it points to, and the second entry is dropped. Slashes after the prefix stay in the name, so
    // refs/tags/release/1.0 gives release/1.0.
    if (reference.ends_with("^{}") || !reference.starts_with(tags_prefix)) return std::nullopt;
    return std::string(reference.substr(tags_prefix.size()));
}

Result<bool> remote_has_tag(const git::GitRepository& git, const std::filesystem::path& repository,
                            const std::string& remote, std::string_view name) {
    const auto refs = QOV_TRY(as_tag(git.ls_remote(repository, remote)));
    const std::string wanted = std::string(tags_prefix) + std::string(name);
    // The whole reference is compared, so v1 matches neither refs/tags/v1.0 nor a branch named v1.
    return std::ranges::any_of(refs, [&](const git::GitRemoteRef& ref) { return ref.name == wanted; });
}

// The pushes of one repository stand next to each other, in target order. A repository without the
// named tag adds nothing, so the list can be empty, and the push then succeeds without sending a
// tag.
Result<std::vector<PlannedTagPush>> plan_tag_pushes(const git::GitRepository& git,
                                                    const std::vector<std::filesystem::path>& targets,
                                                    const std::optional<std::string>& name) {
    std::vector<PlannedTagPush> pushes;
    for (const auto& target : targets) {
        if (!QOV_TRY(git.is_repository(target))) continue;
        for (const auto& tag : QOV_TRY(git.tag_list(target))) {
            if (name && tag != *name) continue;
            const std::string reference = std::string(tags_prefix) + tag;
            const auto object = QOV_TRY(git.read_ref(target, reference));
            if (!object) {
                return fail(ErrorCode::GitCommandFailed, "tag disappeared while preparing publication; retry");
            }
            // The source is the object id read above and not the tag name, so a tag moved after
            // planning is still pushed as it was planned. An object abc123 tagged v1 gives
            // abc123:refs/tags/v1.
            pushes.push_back(PlannedTagPush{target, *object + ":" + reference});
        }
    }
    return pushes;
}

}  // namespace qov_core::workspace_ops::handle_tag
