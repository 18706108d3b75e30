/*
 * Creates one branch across several repositories in two passes: the first reads each repository
 * into a plan with its start commit, the second creates the branch and, when asked, switches to it
 * in plan order. A dry run ends between the two and reports from the plans. If a create or a
 * switch fails, the branches this run made are handed to the rollback, and the response carries
 * the rows finished so far together with the error. Switched members get new lock rows, written
 * once after the loop, and the boundary sync follows with the same lock.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "artifact/lock.hpp"
#include "model/text.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/handle_branch.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_core::workspace_ops::handle_branch {

namespace {

// One repository of a create, as checked before anything changes.
struct CreatePlan {
    // Points into the caller's `repos`, which has to outlive the plans.
    const BranchRepo* repo;
    std::string start_commit;
    bool exists = false;  // the branch is already there, at the start commit
};

ModelError in_context(ModelError error, const BranchRepo& repo) {
    return std::move(error).with_member(repo.target_id, repo.member_path);
}

// Every refusal carries the repository's member context.
Result<CreatePlan> plan_repo(const git::GitRepository& git, const BranchRepo& repo, const std::string& name,
                             const std::string& start_ref, bool switch_to) {
    // `repo` and the lambda are used within this call alone, so capturing by reference is enough.
    const auto refuse = [&](ModelError error) { return fail(in_context(std::move(error), repo)); };
    const auto status = git.status(repo.repository);
    if (!status) return refuse(status.error());
    // Peeled, so that a tag as start ref names the commit the branch will point at.
    const auto start = git.read_ref(repo.repository, start_ref + "^{commit}");
    if (!start) return refuse(start.error());
    // Two levels: a failed read was refused above, while an empty optional means the read worked
    // and the ref names no commit here.
    if (!*start) return refuse(ModelError(ErrorCode::GitCommandFailed, fmt::format("start ref '{}' not found", start_ref)));
    const auto existing = git.read_ref(repo.repository, "refs/heads/" + name);
    if (!existing) return refuse(existing.error());
    // Creating a branch moves no file, so a dirty repository passes when no switch is asked for.
    // The preflight runs before the divergence test, so a member that fails both reports its state
    // or its changes first.
    if (switch_to) {
        QOV_TRY(branch_switch::preflight_branch_switch(git, repo.repository, repo.target_id, repo.member_path, **start,
                                                       *status));
    }
    // An existing branch is accepted at exactly the start commit and is not moved otherwise. With
    // a start commit a1, a branch at a1 gives a plan with `exists` true, and a branch at b2 is
    // refused as DivergedMember.
    if (*existing && **existing != **start) {
        return refuse(ModelError(ErrorCode::DivergedMember,
                                 fmt::format("branch '{}' is at {}, not {}", name, **existing, **start)));
    }
    return CreatePlan{&repo, **start, existing->has_value()};
}

// The member rows the switch produced, once the lock holds them.
Result<std::vector<msg::MemberResponse>> record_switched_members(
    const OperationServices& services, const std::filesystem::path& root,
    const std::map<std::string, artifact::ResolvedMemberArtifact>& switched) {
    // Read from disk at this point, after the switches, so the workspace id and the boundary
    // follow the manifest that is there now.
    const auto manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, root));
    auto lock = QOV_TRY(preamble_records::read_lock_or_empty_in(*services.fs, root, manifest.workspace.id));
    // Rows of members outside `switched` keep what the lock already says; a missing lock starts as
    // an empty one.
    for (const auto& [id, row] : switched) lock.members.insert_or_assign(id, row);
    QOV_TRY(artifact::write_lock_in(*services.fs, root, lock));
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(*services.fs, *services.git, root, manifest, lock));
    return handle_materialize::locked_member_responses(manifest, switched);
}

}  // namespace

// Works backwards and drops the result of each delete, so one refusal does not keep the others
// from being tried. `created` must list just the repositories where this run made the branch: a
// branch that was there before would be deleted too.
void rollback_created_branches(const git::GitRepository& git, const std::vector<std::filesystem::path>& created,
                               const std::string& name) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        // A repository already switched refuses: it keeps the branch it is on.
        (void)git.branch_delete(*it, name);
    }
}

// Switching the root can replace the manifest under the members being switched with it. The
// combined switch is therefore allowed only if the manifest at the root's start commit belongs to
// the same workspace and holds each selected member, active and with the same identity. Members
// that are not selected are not compared.
Result<void> validate_root_branch_participants(const OperationServices& services, const std::filesystem::path& root,
                                               const std::string& root_start_commit,
                                               const std::vector<const BranchRepo*>& members) {
    const auto refuse = [] {
        return fail(ErrorCode::SourceIdentityMismatch,
                    "combined root/member branch switch changes selected member identities; switch the root "
                    "separately, inspect its manifest and materialize the intended workspace");
    };
    const auto bytes = QOV_TRY(services.git->read_file_at_commit(root, root_start_commit, "qov.conf/qov.yml"));
    // No manifest at that commit counts as a mismatch, and so does one that is not UTF-8. A text
    // that is UTF-8 but cannot be parsed returns the parser's own error instead.
    if (!bytes) return refuse();
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!model::is_valid_utf8(text)) return refuse();
    const auto then = QOV_TRY(artifact::ManifestArtifact::from_yaml(text));
    const auto now = QOV_TRY(artifact::read_manifest_in(*services.fs, root));
    if (then.workspace.id != now.workspace.id) return refuse();
    for (const BranchRepo* repo : members) {
        const artifact::ManifestMember& current = *repo->entry;
        // The id alone is not enough. A member `lib` at `libs/a` today and at `libs/b` in the
        // older manifest is refused, because its repository would no longer lie where the root's
        // manifest expects it.
        const bool same = std::ranges::any_of(then.members, [&](const artifact::ManifestMember& m) {
            return m.active && m.id == current.id && m.path == current.path && m.source_id == current.source_id &&
                   m.type == current.type;
        });
        if (!same) return refuse();
    }
    return {};
}

Result<msg::BranchResponse> create_branch(const OperationServices& services, const std::filesystem::path& root,
                                          const msg::BranchRequest& request,
                                          const operation::OperationContext& context,
                                          const std::vector<BranchRepo>& repos) {
    const std::string name = QOV_TRY(require_branch_name(request));
    // The ref is resolved in each repository on its own: with the default HEAD, every repository
    // branches from its own current commit, and the commits usually differ.
    const std::string start_ref = request.start_ref.value_or("HEAD");
    const bool switch_to = request.switch_.value_or(false);
    const git::GitRepository& git = *services.git;

    // The plans only read, and no repository is changed before all are made.
    std::vector<git::TurnOpening> openings;
    // The second pass pairs `plans[i]` with `openings[i]`, so both have to stay in the order of
    // `repos`. A refusal of a plan leaves the function here.
    const std::vector<CreatePlan> plans = QOV_TRY(operation::read_repositories_keeping_openings(
        git, *services.fs, repos.size(), openings, [&](std::size_t i) { return repos[i].repository; },
        [&](std::size_t i) { return plan_repo(git, repos[i], name, start_ref, switch_to); }));

    // A repository without a manifest entry is the root. The participant check is needed only when
    // the root and at least one member switch together; either alone goes ahead.
    if (switch_to) {
        const CreatePlan* root_plan = nullptr;
        std::vector<const BranchRepo*> members;
        for (const CreatePlan& plan : plans) {
            if (plan.repo->entry) {
                members.push_back(plan.repo);
            } else {
                // The pointer stays valid because `plans` is const and is not resized.
                root_plan = &plan;
            }
        }
        if (root_plan && !members.empty()) {
            QOV_TRY(validate_root_branch_participants(services, root, root_plan->start_commit, members));
        }
    }

    std::vector<msg::BranchRepoSummary> rows;
    if (context.dry_run) {
        for (const CreatePlan& plan : plans) {
            // The switch decides first: a branch that already exists is reported as switched when
            // a switch was asked for, and as exists otherwise.
            const auto action = switch_to     ? msg::BranchAction::switched
                                : plan.exists ? msg::BranchAction::exists
                                              : msg::BranchAction::created;
            rows.push_back(dry_run_summary(*plan.repo, action, name, plan.start_commit));
        }
        return branch_response(context, msg::AggregateStatus::Accepted, std::move(rows));
    }

    std::vector<std::filesystem::path> created;
    std::map<std::string, artifact::ResolvedMemberArtifact> switched;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const CreatePlan& plan = plans[i];
        const BranchRepo& repo = *plan.repo;
        // The create, the switch and the reads of the row go on with the plan's opening.
        const git::RepositoryTurn turn(repo.repository, &openings[i]);
        // Takes the planned commit, not the start ref, so a ref that moved after planning cannot
        // change where the branch is made.
        auto made = git.branch_create(repo.repository, name, plan.start_commit);
        if (!made) {
            rollback_created_branches(git, created, name);
            // If the third of three repositories fails, the response holds the rows of the first
            // two, and the rollback tries the second before the first.
            return partial_response(context, std::move(rows), made.error());
        }
        // Noted before the switch, so that a failed switch also offers this repository's new
        // branch to the rollback. A branch that was already there is left out and survives.
        if (made->created) created.push_back(repo.repository);
        if (!switch_to) {
            const auto head = QOV_TRY(git.head(repo.repository));
            const auto action = made->created ? msg::BranchAction::created : msg::BranchAction::exists;
            rows.push_back(summary_from_head(repo, action, name, head));
            continue;
        }
        if (auto moved = git.switch_branch(repo.repository, name); !moved) {
            rollback_created_branches(git, created, name);
            return partial_response(context, std::move(rows), moved.error());
        }
        // Head and status are read again because the lock row has to describe the repository after
        // the switch, not the state the plan saw.
        const auto head = QOV_TRY(git.head(repo.repository));
        const auto status = QOV_TRY(git.status(repo.repository));
        // The root has no manifest entry and hence no lock row; it appears in the response rows
        // only.
        if (repo.entry) {
            switched.insert_or_assign(repo.target_id, preamble_records::resolved_member(*repo.entry, head, status));
        }
        rows.push_back(summary_from_head(repo, msg::BranchAction::switched, name, head));
    }

    std::vector<msg::MemberResponse> members;
    // Without a switched member, neither the lock nor the exclude block is touched here.
    if (!switched.empty()) members = QOV_TRY(record_switched_members(services, root, switched));
    return branch_response_with_members(context, msg::AggregateStatus::Ok, std::move(rows), std::move(members), {});
}

}  // namespace qov_core::workspace_ops::handle_branch
