#pragma once

// The per-repository half of push: which remote a member or the workspace root pushes to, its
// planned row (what a dry run shows and what is checked before anything is pushed), the rows of
// refusals and failures, the final row after a push, and the aggregate status of all rows.
// Nothing here pushes or reads a remote: repositories are read and SSH identities checked
// locally, and every outcome is a row rather than an error.

#include <filesystem>
#include <span>
#include <string>

#include "artifact/manifest.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/error.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::workspace_ops::push_member {

// The repository a row is about: a member's id and path, or "@root" at ".".
struct PushTarget {
    std::string member_id;
    std::string member_path;
};

// The request's remote, else the policy's, else the member's first push remote.
Result<std::string> resolve_push_remote(const artifact::ManifestMember& member,
                                        const protocol::messages::PushRequest& request);

// The request's remote, else the policy's, else the root repository's first remote with a URL.
Result<std::string> resolve_root_push_remote(const git::GitRepository& git, const std::filesystem::path& root,
                                             const protocol::messages::PushRequest& request);

// The planned row of a member (status planned), or the row of its first refusal.
protocol::messages::MemberResponse push_member(const git::GitRepository& git, const std::filesystem::path& root,
                                                const artifact::ManifestMember& member,
                                                const protocol::messages::PushRequest& request);

// The planned row of the root, or the row of its first refusal; the refspec shown is the one
// resolved from the request, before freezing.
protocol::messages::MemberResponse push_root(const git::GitRepository& git, const std::filesystem::path& root,
                                              const protocol::messages::PushRequest& request);

// The row of a refused or failed member; the message is kept without member context.
protocol::messages::MemberResponse push_member_error(const PushTarget& target,
                                                      protocol::messages::SourceKind source_kind,
                                                      const ModelError& error,
                                                      protocol::messages::MemberStatus status);

// A refusal that a request policy skipping unsupported members turns into a skip.
protocol::messages::MemberResponse push_policy_member_error(const PushTarget& target,
                                                             protocol::messages::SourceKind source_kind,
                                                             const protocol::messages::PushRequest& request,
                                                             const ModelError& error);

protocol::messages::MemberResponse push_root_error(const ModelError& error, protocol::messages::MemberStatus status);

// The planned row after its push: pushed, or failed with the push's error as a remote rejection
// (a missing remote keeps its code), in the row's member context.
protocol::messages::MemberResponse finish_prepared_push(const Result<git::GitPushResult>& pushed,
                                                         protocol::messages::MemberResponse row);

protocol::messages::AggregateStatus push_aggregate_status(std::span<const protocol::messages::MemberResponse> rows);

// The push command. Every selected repository is planned, its push prepared against its remote's
// advertisement and every remote involved read before the first push; a refusal at any of these
// checks answers the rows with nothing pushed and no events. Then the members are pushed in
// parallel, grouped by Git host, and the root last: only when every member push succeeded and
// every member commit its committed lock pins is proven available at its fetch remote. What was
// pushed before a failure stays pushed.
Result<protocol::messages::PushResponse> handle_push(const operation::Operation& operation,
                                                      protocol::messages::PushRequest request);

}  // namespace qov_core::workspace_ops::push_member
