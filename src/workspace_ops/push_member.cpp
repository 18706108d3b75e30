/*
 * Turns the state of one repository into a response row, and a set of rows into one status.
 * Planning checks a repository step by step and stops at the first problem, which becomes an error
 * row; if none is found, the row describes the intended push. After the push, the same row is
 * completed with the result. Errors take one of two routes: some follow the request's policy and
 * may become skips, the others carry a fixed status.
 */
#include "workspace_ops/push_member.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "workspace_ops/publication.hpp"
#include "workspace_ops/member_rows.hpp"

namespace qov_core::workspace_ops::push_member {

namespace msg = protocol::messages;

namespace {

// The id must match the one push_command.cpp uses to look up the root's prepared push.
const PushTarget root_target{"@root", "."};

msg::SourceKind source_kind_of(const artifact::ManifestMember& member) {
    // Both enumerations number the kinds alike.
    return static_cast<msg::SourceKind>(static_cast<std::uint8_t>(member.type));
}

// Shared by both resolvers, so members and root follow the same precedence: with "a" in the
// request and "b" in the policy, the result is "a". Only presence is tested, so a remote that is
// set but empty still wins.
std::optional<std::string> requested_remote(const msg::PushRequest& request) {
    if (request.remote) return request.remote;
    if (request.meta.policy && request.meta.policy->remote) return request.meta.policy->remote;
    return std::nullopt;
}

// Records the head commit and refspec seen while planning. For the remote "origin" the description
// reads "push to origin".
msg::MemberResponse planned_row(const PushTarget& target, msg::TargetKind kind, const git::GitHeadState& head,
                                const std::string& refspec, const std::string& remote) {
    msg::MemberResponse row =
        member_rows::git_row(target.member_id, target.member_path, msg::MemberStatus::planned, kind);
    row.planned_change =
        msg::PlannedChange{msg::PlannedChangeKind::push, head.oid, refspec, fmt::format("push to {}", remote)};
    return row;
}

// Repeats the target's id, path and kind inside the error, so that the error can be read apart
// from its row. No planned change is set.
msg::MemberResponse error_row(const PushTarget& target, msg::SourceKind source_kind, const ModelError& error,
                              msg::MemberStatus status, msg::TargetKind kind) {
    msg::MemberResponse row;
    row.member_id = target.member_id;
    row.member_path = target.member_path;
    row.source_kind = source_kind;
    row.status = status;
    row.target_kind = kind;
    msg::QovError wire;
    wire.code = error.code;
    wire.message = error.message;
    wire.member_id = target.member_id;
    wire.member_path = target.member_path;
    wire.target_kind = kind;
    row.error = std::move(wire);
    return row;
}

}  // namespace

// A remote named by the request or policy is returned without being looked up in the member's
// list. Otherwise manifest order decides: if the push flags are false, true, true, the second
// remote is taken.
Result<std::string> resolve_push_remote(const artifact::ManifestMember& member, const msg::PushRequest& request) {
    if (auto remote = requested_remote(request)) return *remote;
    const auto first = std::ranges::find_if(member.remotes, [](const artifact::RemoteArtifact& r) { return r.push; });
    if (first == member.remotes.end()) return fail(ErrorCode::MissingRemote, "member has no push remote");
    return first->name;
}

// Reads the remotes from the repository itself, and only when neither request nor policy names
// one. Failing to list them is returned as that error, not as MissingRemote.
Result<std::string> resolve_root_push_remote(const git::GitRepository& git, const std::filesystem::path& root,
                                             const msg::PushRequest& request) {
    if (auto remote = requested_remote(request)) return *remote;
    for (const auto& remote : QOV_TRY(git.remotes(root))) {
        // A push URL alone is enough; a remote with no name, or with neither URL, is passed over.
        if (!remote.name.empty() && (!remote.url.empty() || (remote.push_url && !remote.push_url->empty()))) {
            return remote.name;
        }
    }
    return fail(ErrorCode::MissingRemote, "workspace root has no push remote");
}

// Policy can turn four refusals into skips: a source kind other than Git, no push remote, an
// unresolved refspec and a failed identity check. Failing to read the repository is always failed,
// and a member that is not materialized is always rejected.
msg::MemberResponse push_member(const git::GitRepository& git, const std::filesystem::path& root,
                                const artifact::ManifestMember& member, const msg::PushRequest& request) {
    const PushTarget target{member.id, member.path};
    const auto kind = source_kind_of(member);
    // Comes first so that no repository is looked for at the path of a member of another kind.
    if (member.type != artifact::ArtifactSourceKind::Git) {
        return push_policy_member_error(
            target, kind, request, ModelError(ErrorCode::UnsupportedSourceKind, "push supports git members only"));
    }
    const auto remote = resolve_push_remote(member, request);
    if (!remote) return push_policy_member_error(target, kind, request, remote.error());
    const auto repository = root / member.path;
    const auto is_repository = git.is_repository(repository);
    // An error means the check itself could not be made, so the row is failed; a plain false below
    // means there is no repository, so the row is rejected.
    if (!is_repository) return push_member_error(target, kind, is_repository.error(), msg::MemberStatus::failed);
    if (!*is_repository) {
        return push_member_error(target, kind, ModelError(ErrorCode::MemberNotFound, "member is not materialized"),
                                 msg::MemberStatus::rejected);
    }
    const auto head = git.head(repository);
    if (!head) return push_member_error(target, kind, head.error(), msg::MemberStatus::failed);
    const auto refspec = publication::resolve_push_refspec(*head, request);
    if (!refspec) return push_policy_member_error(target, kind, request, refspec.error());
    if (auto checked = git.validate_remote_identity(repository, *remote, true); !checked) {
        return push_policy_member_error(target, kind, request, checked.error());
    }
    return planned_row(target, msg::TargetKind::Member, *head, *refspec, *remote);
}

// Follows the same steps as push_member, but the policy for unsupported members has no say: a root
// with a problem is rejected or failed, never skipped, and so stops the whole push before it
// starts.
msg::MemberResponse push_root(const git::GitRepository& git, const std::filesystem::path& root,
                              const msg::PushRequest& request) {
    using enum msg::MemberStatus;
    const auto is_repository = git.is_repository(root);
    if (!is_repository) return push_root_error(is_repository.error(), failed);
    if (!*is_repository) {
        return push_root_error(ModelError(ErrorCode::MemberNotFound, "workspace root is not a git repository"),
                               rejected);
    }
    const auto remote = resolve_root_push_remote(git, root, request);
    if (!remote) return push_root_error(remote.error(), rejected);
    const auto head = git.head(root);
    if (!head) return push_root_error(head.error(), failed);
    const auto refspec = publication::resolve_push_refspec(*head, request);
    if (!refspec) return push_root_error(refspec.error(), rejected);
    if (auto checked = git.validate_remote_identity(root, *remote, true); !checked) {
        return push_root_error(checked.error(), rejected);
    }
    // Collects the errors of several calls into one result, so that whichever fails first becomes
    // the root's row. The frozen request is used only for this check; run_push freezes its own
    // before preparing.
    const auto checked = [&]() -> Result<void> {
        const auto frozen = QOV_TRY(publication::freeze_root_request(git, root, request));
        for (const auto& dependency : QOV_TRY(publication::root_dependencies(git, root, frozen))) {
            QOV_TRY(publication::validate_dependency_identity(git, dependency));
        }
        return {};
    }();
    if (!checked) return push_root_error(checked.error(), rejected);
    return planned_row(root_target, msg::TargetKind::Root, *head, *refspec, *remote);
}

msg::MemberResponse push_member_error(const PushTarget& target, msg::SourceKind source_kind, const ModelError& error,
                                      msg::MemberStatus status) {
    return error_row(target, source_kind, error, status, msg::TargetKind::Member);
}

// Without a policy the refusal is a rejection. A skipped row still carries the error that explains
// it, and since run_push does not treat it as refused, the other targets go ahead.
msg::MemberResponse push_policy_member_error(const PushTarget& target, msg::SourceKind source_kind,
                                             const msg::PushRequest& request, const ModelError& error) {
    const bool skip = request.meta.policy &&
                      request.meta.policy->unsupported_member == msg::UnsupportedMemberBehavior::skip;
    return push_member_error(target, source_kind, error, skip ? msg::MemberStatus::skipped : msg::MemberStatus::rejected);
}

msg::MemberResponse push_root_error(const ModelError& error, msg::MemberStatus status) {
    return error_row(root_target, msg::SourceKind::git, error, status, msg::TargetKind::Root);
}

// Takes the row by value, so callers can hand over a copy and keep the planned one. The planned
// change is cleared on success and failure alike, as the row now tells what happened.
msg::MemberResponse finish_prepared_push(const Result<git::GitPushResult>& pushed, msg::MemberResponse row) {
    row.planned_change.reset();
    if (pushed) {
        row.status = msg::MemberStatus::ok;
        return row;
    }
    const auto& failure = pushed.error();
    // Other codes are folded into RemoteRejected, but the message is kept, so the cause can still
    // be read there.
    const auto code = failure.code == ErrorCode::MissingRemote ? ErrorCode::MissingRemote : ErrorCode::RemoteRejected;
    row.status = msg::MemberStatus::failed;
    row.error = msg::QovError::from(ModelError(code, failure.message).with_member(row.member_id, row.member_path));
    return row;
}

// Reduces the rows to one status, whatever their order. One ok and one skipped give Partial, one
// failed and one rejected give Failed, and skipped rows alone give Noop.
msg::AggregateStatus push_aggregate_status(std::span<const msg::MemberResponse> rows) {
    const auto any = [&](msg::MemberStatus status) {
        return std::ranges::any_of(rows, [&](const msg::MemberResponse& row) { return row.status == status; });
    };
    using enum msg::MemberStatus;
    const bool pushed = any(ok);
    // A skip counts as unsuccessful, so a push that left a member out is not reported as Ok.
    const bool unsuccessful = any(skipped) || any(rejected) || any(failed);
    if (pushed && unsuccessful) return msg::AggregateStatus::Partial;
    if (unsuccessful) {
        // Failed outranks Rejected, so this test has to come first.
        if (any(failed)) return msg::AggregateStatus::Failed;
        if (any(rejected)) return msg::AggregateStatus::Rejected;
        return msg::AggregateStatus::Noop;
    }
    // Reached only when no row is skipped, rejected or failed. Planned rows alone, as in a dry
    // run, give Ok; an empty set gives Noop, because all_of holds for an empty range.
    const bool all_unchanged =
        std::ranges::all_of(rows, [](const msg::MemberResponse& row) { return row.status == noop; });
    return all_unchanged ? msg::AggregateStatus::Noop : msg::AggregateStatus::Ok;
}

}  // namespace qov_core::workspace_ops::push_member
