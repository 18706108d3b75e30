#pragma once

// The one table of the 32 methods: one row per method says everything the module knows of it. It
// drives dispatch, submit, the codec labels and the tests. A landing handler changes its row's
// handler column (and its family's unit includes the handler's header); nothing else names it.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "protocol/messages/request_meta.hpp"

namespace qov_core::native {

enum class Family { read, materialize, git_mutation, branch_stash, merge, log, diff, local_family };

// What a method's road hands its handler once the two message names are checked and the request
// is decoded. A handler (or its stand-in) is checked against this at compile time.
enum class Road {
    pure,         // (request); the request carries no request meta
    plain,        // (starting directory, request, operation id)
    log_outputs,  // (starting directory, request, operation id, commit-log outputs)
    diff_logs,    // (starting directory, request, operation id, diff output logs)
    backend,      // (backend, starting directory, request, operation id)
    services,     // (operation services, backend, starting directory, request, operation id); the services
                  // are taken from the backend first
    events,       // (backend, starting directory, request, operation id, event sink): the operation's record,
                  // registered before the handler runs, which receives its failure or its answer's envelope
    merge,        // (request, starting directory, operation id, operation record): the merge road, which
                  // registers its operation exclusively and leaves the outcome to the merge runner
};

// Whether `submit` accepts the method as well as `call`.
enum class Accepts { call, submit };

// clang-format off
// The rows, one list per family (each family's unit makes the roads of its own list). Columns:
//   family, name, request message, response message, road, accepts, action kind of its operation and
//   answers (`none` for the two transport methods), handler.
// A handler that has not landed is the stand-in `not_built`: its road runs up to the call, which
// answers the runtime error "<method> is not built yet". A method whose road is not routed yet is
// `not_routed`: it answers the same right after its name checks, nothing decoded. Both stand-ins
// are in road.hpp.
#define QOV_NATIVE_READ_METHODS(X)                                                                                                                                                              \
    X(read, ls,                          LsRequest,                    LsResponse,                    plain,   call,   Ls,               workspace_ops::handle_ls::handle_ls)                   \
    X(read, status,                      StatusRequest,                StatusResponse,                backend, call,   Status,           read::status)                                          \
    X(read, repo_sync,                   RepoSyncRequest,              RepoSyncResponse,              backend, call,   RepoSync,         read::repo_sync)                                       \
    X(read, create_repo,                 CreateRepoRequest,            CreateRepoResponse,            backend, call,   CreateRepo,       read::create_repo)                                     \
    X(read, list_snapshots,              ListSnapshotsRequest,         ListSnapshotsResponse,         plain,   call,   ListSnapshots,    workspace_ops::handle_list_snapshots::handle_list_snapshots)                                            \
    X(read, remote_identity,             RemoteIdentityRequest,        RemoteIdentityResponse,        backend, call,   RemoteIdentity,   workspace_ops::handle_remote_identity::handle_remote_identity)\
    X(read, create_workspace,            CreateWorkspaceRequest,       CreateWorkspaceResponse,       plain,   call,   CreateWorkspace,  read::create_workspace)                                \
    X(read, init_from_sources,           InitFromSourcesRequest,       InitFromSourcesResponse,       events,  submit, InitFromSources,  workspace_ops::handle_init_from_sources::handle_init_from_sources)\
    X(read, add_existing_repo,           AddExistingRepoRequest,       AddExistingRepoResponse,       backend, call,   AddExistingRepo,  read::add_existing_repo)                               \
    X(read, detach_repo_member,          DetachRepoMemberRequest,      DetachRepoMemberResponse,      backend, call,   DetachRepoMember, workspace_ops::handle_repo_lifecycle::handle_detach_repo_member)\
    X(read, transport_capabilities,      TransportCapabilitiesRequest, TransportCapabilitiesResponse, pure,    call,   none,             transport::handle)                                     \
    X(read, resolve_forall_targets,      LsRequest,                    LsResponse,                    plain,   call,   Forall,           workspace_ops::target_listing::resolve_forall_targets) \
    X(read, configure_transport_runtime, TransportRuntimeRequest,      TransportRuntimeResponse,      pure,    call,   none,             read::configure_transport_runtime)

#define QOV_NATIVE_MATERIALIZE_METHODS(X)                                                                                                \
    X(materialize, tag,                TagRequest,              TagResponse,              services, call,   Tag,              workspace_ops::handle_tag::handle_tag_with_services) \
    X(materialize, capture,            CaptureRequest,          CaptureResponse,          backend,  call,   Capture,          workspace_ops::handle_materialize::handle_capture) \
    X(materialize, snapshot,           SnapshotRequest,         SnapshotResponse,         backend,  call,   Snapshot,         workspace_ops::handle_materialize::handle_snapshot) \
    X(materialize, materialize,        MaterializeRequest,      MaterializeResponse,      events,   submit, Materialize,      workspace_ops::handle_materialize::handle_materialize) \
    X(materialize, clone_workspace,    CloneWorkspaceRequest,   CloneWorkspaceResponse,   events,   submit, CloneWorkspace,   workspace_ops::handle_materialize::handle_clone_workspace_request) \
    X(materialize, clone_repo_member,  CloneRepoMemberRequest,  CloneRepoMemberResponse,  events,   submit, CloneRepoMember,  workspace_ops::handle_repo_lifecycle::handle_clone_repo_member) \
    X(materialize, attach_repo_member, AttachRepoMemberRequest, AttachRepoMemberResponse, events,   call,   AttachRepoMember, workspace_ops::handle_repo_lifecycle::handle_attach_repo_member)

#define QOV_NATIVE_GIT_MUTATION_METHODS(X)                                                                              \
    X(git_mutation, push,          PushRequest,         PushResponse,         events,  submit, Push,         workspace_ops::push_member::handle_push_with_events_in) \
    X(git_mutation, stage,         StageRequest,        StageResponse,        backend, call,   Stage,        workspace_ops::handle_stage::handle_stage) \
    X(git_mutation, commit,        CommitRequest,       CommitResponse,       backend, call,   Commit,       workspace_ops::handle_commit::handle_commit) \
    X(git_mutation, pull_head,     PullHeadRequest,     PullHeadResponse,     events,  submit, PullHead,     workspace_ops::pull_head_member_preflight::handle_pull_head_with_events) \
    X(git_mutation, pull_snapshot, PullSnapshotRequest, PullSnapshotResponse, events,  submit, PullSnapshot, workspace_ops::handle_materialize::handle_pull_snapshot)

#define QOV_NATIVE_BRANCH_STASH_METHODS(X)                                                   \
    X(branch_stash, stash,  StashRequest,  StashResponse,  backend, call, Stash,  workspace_ops::handle_stash::handle_stash) \
    X(branch_stash, branch, BranchRequest, BranchResponse, backend, call, Branch, workspace_ops::handle_branch::handle_branch)

// The merge runner chooses between the workspace merge and the local family's merge.
#define QOV_NATIVE_MERGE_METHODS(X)                                                \
    X(merge, merge, MergeRequest, MergeResponse, merge, submit, Merge, merge::run)

#define QOV_NATIVE_LOG_METHODS(X)                                           \
    X(log, log, LogRequest, LogResponse, log_outputs, call, Log, commit_log::handler::handle_log)

#define QOV_NATIVE_DIFF_METHODS(X)                                                     \
    X(diff, diff, DiffRequest, DiffManifestResponse, diff_logs, call, Diff, diff::handle_diff::handle_diff)

#define QOV_NATIVE_LOCAL_FAMILY_METHODS(X)                                                                                                          \
    X(local_family, local_family,          LocalFamilyRequest,         LocalFamilyResponse,         events, call,   LocalFamily,         not_built) \
    X(local_family, clone_local_workspace, CloneLocalWorkspaceRequest, CloneLocalWorkspaceResponse, events, submit, CloneLocalWorkspace, local_clone::create::clone_local)

#define QOV_NATIVE_METHODS(X)            \
    QOV_NATIVE_READ_METHODS(X)           \
    QOV_NATIVE_MATERIALIZE_METHODS(X)    \
    QOV_NATIVE_GIT_MUTATION_METHODS(X)   \
    QOV_NATIVE_BRANCH_STASH_METHODS(X)   \
    QOV_NATIVE_MERGE_METHODS(X)          \
    QOV_NATIVE_LOG_METHODS(X)            \
    QOV_NATIVE_DIFF_METHODS(X)           \
    QOV_NATIVE_LOCAL_FAMILY_METHODS(X)
// clang-format on

namespace dispatch {
// A method's compiled road (dispatch.hpp), made once in its family's unit from its row.
struct MethodEntry;
#define QOV_DETAIL_DECLARE_ENTRY(family, name, ...) extern const MethodEntry entry_##name;
QOV_NATIVE_METHODS(QOV_DETAIL_DECLARE_ENTRY)
#undef QOV_DETAIL_DECLARE_ENTRY
}  // namespace dispatch

struct MethodSpec {
    std::string_view name;
    std::string_view request;
    std::string_view response;
    Family family;
    Road road;
    bool backend;      // a Git backend is made for the handler
    bool recorder;     // an operation record receives the handler's events
    bool submittable;  // accepted by submit
    std::optional<protocol::messages::ActionKind> action;
    const dispatch::MethodEntry* entry;
};

namespace detail {

// The action column's words: the action kinds, and `none`.
namespace method_action {
using enum protocol::messages::ActionKind;
inline constexpr std::nullopt_t none = std::nullopt;
}  // namespace method_action

constexpr bool makes_backend(Road road) {
    return road == Road::backend || road == Road::services || road == Road::events || road == Road::merge;
}
constexpr bool records(Road road) { return road == Road::events || road == Road::merge; }

}  // namespace detail

#define QOV_DETAIL_METHOD_SPEC(family, name, request, response, road, accepts, action, handler)                   \
    MethodSpec{#name,                                                                                           \
               #request,                                                                                        \
               #response,                                                                                       \
               Family::family,                                                                                  \
               Road::road,                                                                                      \
               detail::makes_backend(Road::road),                                                               \
               detail::records(Road::road),                                                                     \
               Accepts::accepts == Accepts::submit,                                                             \
               detail::method_action::action,                                                                   \
               &dispatch::entry_##name},

inline constexpr std::array<MethodSpec, 32> methods{{QOV_NATIVE_METHODS(QOV_DETAIL_METHOD_SPEC)}};

#undef QOV_DETAIL_METHOD_SPEC

// An operation record carries an action kind, and so does a submitted method's accepted answer.
static_assert(std::ranges::all_of(methods, [](const MethodSpec& spec) {
    return spec.action || !(spec.recorder || spec.submittable);
}));

// The method with exactly this name (byte for byte), or nullptr.
constexpr const MethodSpec* find_method(std::string_view name) {
    for (const MethodSpec& spec : methods) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace qov_core::native
