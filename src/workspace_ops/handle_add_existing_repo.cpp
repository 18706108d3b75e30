/*
 * Registers a Git repository that already lies inside the workspace as a member, without cloning
 * or moving it. After the guarded entry and the path checks, the request takes one of two ways: if
 * no member id is given and inactive members are recorded at the path, the one whose commits the
 * repository holds is reattached; otherwise a new designation is made. Both ways prepare and
 * verify before the dry-run exit, change the manifest in memory after it, and save through the
 * same helper, which writes manifest and lock and then refreshes the exclude block.
 */
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "cbor/cbor.hpp"
#include "model/ids.hpp"
#include "model/text.hpp"
#include "operation/operation_context.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/historical_identity.hpp"
#include "workspace_ops/member_defaults.hpp"
#include "workspace_ops/member_identity.hpp"
#include "workspace_ops/member_reactivation.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_core::workspace_ops::handle_create_repo {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;
using normalize_path::normalize_path;

namespace {

// The components of `path` after those of `base`, when base is a leading part of it.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& base,
                                                         const std::filesystem::path& path) {
    // Compares whole components, not characters. Base `/ws` and path `/ws/libs/a` leave `libs` and
    // `a`; `/wsx/a` gives nothing, although its text begins with `/ws`. Equal paths leave an empty
    // list, which is not the same as no result.
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (p == path.end() || *b != *p) return std::nullopt;
    }
    std::vector<std::string> rest;
    for (; p != path.end(); ++p) rest.push_back(p->native());
    return rest;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Both ends are passed, so paths of different length compare unequal instead of being read
    // past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Where a relative operand went, for refusals that would otherwise leave the user guessing
// which base it was taken against.
std::string operand_origin(std::string_view operand, const std::filesystem::path& resolved,
                           const std::filesystem::path& start) {
    return fmt::format("repository operand {} resolved to {} from caller directory {}", cbor::debug_quote(operand),
                       resolved.string(), start.string());
}

constexpr std::string_view root_hint =
    "--root selects the workspace; it does not change the base of relative operands.";

// The two reads that a lock row and a member response are built from, kept together so that both
// use the same observation.
struct Observed {
    git::GitHeadState head;
    git::GitStatus status;
};

Result<Observed> observe(const git::GitRepository& git, const std::filesystem::path& repo) {
    auto head = QOV_TRY(git.head(repo));
    auto status = QOV_TRY(git.status(repo));
    return Observed{std::move(head), std::move(status)};
}

// Writes the changed manifest with the member's new lock row, then refreshes the exclude block.
Result<void> record_member(const filesystem::FileSystem& fs, const git::GitRepository& git,
                           const std::filesystem::path& root, const artifact::ManifestArtifact& manifest,
                           const std::string& member_id, const artifact::ResolvedMemberArtifact& row) {
    // A workspace without a lock starts from an empty one; rows of other members are kept.
    auto lock = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    // Replaces a row still present under this id, as can happen for a member that is being
    // reattached.
    lock.members.insert_or_assign(member_id, row);
    QOV_TRY(artifact::write_manifest_and_lock_in(fs, root, manifest, lock));
    return sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock);
}

}  // namespace

// With a member path given, that path is parsed and must lead to the repository. Without one, the
// path is derived from where the repository lies below the root, and a repository outside it is a
// PathEscape. Both sides are normalized first, so that different spellings of one place compare
// equal.
Result<workspace::MemberPath> existing_repo_member_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& repository,
                                                        const std::optional<std::string>& member_path) {
    const auto normal_root = normalize_path(root);
    const auto normal_repo = normalize_path(repository);
    std::optional<workspace::MemberPath> path;
    if (member_path) {
        path = QOV_TRY(workspace::MemberPath::parse_new(*member_path));
    } else {
        const auto rest = components_below(normal_root, normal_repo);
        if (!rest) {
            return fail(ErrorCode::PathEscape, "repository_path must be inside the workspace when member_path is omitted");
        }
        // Root `/ws` and repository `/ws/libs/a` give the member path `libs/a`.
        path = QOV_TRY(workspace::MemberPath::parse(model::lossy_utf8(fmt::format("{}", fmt::join(*rest, "/")))));
    }
    // Not redundant for a derived path: a directory name that is not UTF-8 is altered by the lossy
    // conversion, so joining it to the root again gives a different place, and the repository is
    // refused rather than recorded under a wrong name.
    if (!same_components(normalize_path(normal_root / path->str()), normal_repo)) {
        return fail(ErrorCode::PathEscape, "member_path must point at repository_path");
    }
    return *path;
}

Result<ResponseEnvelope> handle_add_existing_repo(const operation::Operation& operation,
                                                  const msg::AddExistingRepoRequest& request) {
    const auto& services = operation.services;
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const auto& start = operation.start;
    // A copy, because it is moved into the response envelope; `dry_run` is read out first and
    // stays usable.
    auto context = operation.context;
    const bool dry_run = context.dry_run;
    auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        services, start, request.meta, WorkspaceMutationKind::repository_structure, dry_run));
    const std::filesystem::path& root = workspace.root;
    // Both references point into `workspace`, which has to live as long as they are used. Changes
    // to `manifest` stay in memory until record_member writes them.
    auto& manifest = workspace.manifest;

    // Relative operands follow the caller's directory, never the workspace root.
    const auto repository = request_preamble::resolve_input_path(start, request.repository_path);
    if (!QOV_TRY(git.is_repository(repository))) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("{}; it is not a Git repository. {}",
                                                             operand_origin(request.repository_path, repository, start),
                                                             root_hint));
    }
    auto member_path = existing_repo_member_path(root, repository, request.member_path);
    if (!member_path) {
        auto error = std::move(member_path).error();
        // Only an escape depends on which base the operand was taken against, so only it gets the
        // resolved path and the root added. Other errors, such as a member path that does not
        // parse, pass unchanged.
        if (error.code == ErrorCode::PathEscape) {
            error.message += fmt::format("; {}; allowed workspace root is {}. {}",
                                         operand_origin(request.repository_path, repository, start), root.string(),
                                         root_hint);
        }
        return fail(std::move(error));
    }
    const workspace::MemberPath& path = *member_path;
    // Called for its refusal; the directory it returns is not needed here.
    QOV_TRY(workspace::member_directory(fs, root, path.str()));
    // Concerns active members. Inactive ones recorded at the same path are no obstacle and are
    // collected below.
    QOV_TRY(membership_checks::reject_existing_active_member_path_overlap(manifest, path));

    std::vector<std::string> candidates;
    // A given id must be unknown to the manifest, active or not. `candidates` then stays empty, so
    // inactive history at the path is not looked at and a new designation follows.
    if (request.member_id) {
        for (const auto& member : manifest.members) {
            if (member.id != *request.member_id) continue;
            return fail(ErrorCode::InvalidRequest,
                        member.active ? "member id is already active"
                                      : "member id already exists; use qov repo attach <id> to reactivate it");
        }
    } else {
        for (const auto& member : manifest.members) {
            // The path must match exactly; several inactive members may share it, and then their
            // commits decide.
            if (!member.active && member.path == path.str()) candidates.push_back(member.id);
        }
    }

    if (!candidates.empty()) {
        // The path has inactive history: reattach the one designation whose history this
        // repository holds.
        const auto evidence = QOV_TRY(historical_identity::historical_member_commits(fs, root, candidates));
        std::vector<std::string> verified_ids;
        std::vector<std::string> rejections;
        for (const auto& candidate : candidates) {
            // The lookup relies on the evidence holding an entry for every candidate passed in; an
            // empty one means that no commit was recorded.
            const auto& recorded = evidence.at(candidate);
            if (recorded.empty()) {
                rejections.push_back(fmt::format("{}: no historical commit evidence", candidate));
                continue;
            }
            auto verified = historical_identity::verify_historical_identity(git, repository, recorded);
            if (verified) {
                verified_ids.push_back(candidate);
            } else if (verified.error().code == ErrorCode::SourceIdentityMismatch) {
                // A mismatch speaks against this candidate alone, and its reason is kept for the
                // message. Any other error means the question could not be answered, so the whole
                // request ends instead of choosing among the rest.
                rejections.push_back(fmt::format("{}: {}", candidate, verified.error().message));
            } else {
                return fail(std::move(verified).error());
            }
        }
        // Exactly one match is required: with none nothing is proven, and with two, say `lib` and
        // `lib-old` both verified, the choice would be a guess. Neither case falls through to a
        // new designation; the user has to name one.
        if (verified_ids.size() != 1) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("cannot infer an inactive designation for {}; verified matches: [{}]; {}; use qov "
                                    "repo attach <id> or pass a new --member-id",
                                    path.str(), fmt::join(verified_ids, ", "), fmt::join(rejections, "; ")));
        }
        const std::string& member_id = verified_ids.front();
        // Runs ahead of the dry-run exit, so a dry run meets the same refusals as the real one and
        // can report the number of verified commits.
        auto prepared = QOV_TRY(member_reactivation::prepare_attach(fs, git, root, manifest, member_id));
        if (dry_run) {
            auto envelope = preamble_records::response_envelope(
                std::move(context), msg::AggregateStatus::Accepted,
                {member_rows::planned_member(
                    member_id, path.str(), msg::PlannedChangeKind::attach,
                    fmt::format("reattach after verifying {} historical commit(s)", prepared.verified))});
            envelope.meta.message =
                fmt::format("would reattach {}; verified {} historical commit(s)", member_id, prepared.verified);
            return envelope;
        }
        // Changes the manifest in memory; nothing is on disk until the next line succeeds.
        QOV_TRY(member_reactivation::apply_prepared_attach(manifest, prepared.member));
        QOV_TRY(record_member(fs, git, root, manifest, member_id, prepared.lock_row));
        // Read for the response only; the lock row written above came from the preparation.
        const auto now = QOV_TRY(observe(git, repository));
        auto envelope = preamble_records::response_envelope(
            std::move(context), msg::AggregateStatus::Ok,
            {member_rows::ok_member(prepared.member, prepared.lock_row, now.head, now.status, msg::MemberStatus::ok)});
        envelope.meta.message =
            fmt::format("reattached {}; verified {} historical commit(s)", member_id, prepared.verified);
        return envelope;
    }

    // A new designation.
    const auto designation =
        QOV_TRY(membership_checks::new_designation(manifest, path, request.member_id, request.source_id));
    // `sharing` goes into the source identity check below and, when it is not empty, selects the
    // closing message.
    const auto& [member_id, source_id, sharing] = designation;

    // One observation serves the desired state, the lock row and the response, so the three agree
    // with each other. It can be taken this early because registering changes nothing in the
    // repository's branches or files.
    const auto before = QOV_TRY(observe(git, repository));
    const auto remotes = QOV_TRY(git.remotes(repository));
    // Must pass before the manifest is touched: a source identity that fails the check ends the
    // request with both files as they were.
    const auto [verified, warning] = QOV_TRY(
        member_reactivation::verify_source_identity_reuse(fs, git, root, repository, source_id, sharing));

    // The desired state comes from the current HEAD and the remotes from the repository's own
    // configuration, so the entry describes the repository as it was found.
    const artifact::ManifestMember member =
        membership_checks::new_git_member(designation, path, member_defaults::desired_from_head(before.head),
                                          member_rows::observed_remotes(remotes));

    if (dry_run) {
        auto envelope = preamble_records::response_envelope(
            std::move(context), msg::AggregateStatus::Accepted,
            {member_rows::planned_member(member_id, path.str(), msg::PlannedChangeKind::register_,
                                         "register existing Git repository as a new designation")});
        // The warning is passed on in a dry run too, so the user learns of it before anything is
        // registered.
        envelope.meta.message = warning;
        return envelope;
    }

    // Appended as a copy, since `member` is still needed for the lock row and the response.
    // Validation sees the complete list and comes before the write, so a manifest that breaks a
    // rule is not saved.
    manifest.members.push_back(member);
    QOV_TRY(manifest.validate());
    const auto row = preamble_records::resolved_member(member, before.head, before.status);
    QOV_TRY(record_member(fs, git, root, manifest, member_id, row));

    auto envelope = preamble_records::response_envelope(
        std::move(context), msg::AggregateStatus::Ok,
        {member_rows::ok_member(member, row, before.head, before.status, msg::MemberStatus::ok)});
    // A warning takes precedence over the count of verified commits. With no warning and nobody
    // sharing the source identity there is nothing to add, and the message is not set here.
    if (warning) {
        envelope.meta.message = warning;
    } else if (!sharing.empty()) {
        envelope.meta.message = fmt::format("added {}; verified {} historical commit(s) for source identity {}",
                                            member_id, verified, source_id);
    }
    return envelope;
}

}  // namespace qov_core::workspace_ops::handle_create_repo
