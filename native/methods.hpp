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

enum class Family { workspace, materialize, git_mutation, branch_stash, merge, log, diff, local_family };

// How a method's road runs its handler once the two message names are checked and the request is
// decoded. A handler (or its stand-in) is checked against it at compile time.
enum class Road {
    pure,       // (request); the request carries no request meta
    operation,  // (operation, request): the operation is built from the row (operation/operation.hpp)
    merge,      // (operation, request); the road registers its operation id exclusively and writes the
                // outcome to the operation's record itself
};

// What a row's operation carries besides its context, start directory and file system.
enum class Carries {
    nothing,
    backend,        // a Git backend made for the call
    remote,         // a backend bound to the request's transport options, for a row that talks to
                    // remotes: the attempts it logged go on the answer or its failure
    events,         // a backend and the operation's record as its event sink: registered before the
                    // operation is built, it receives the failure or the answer's envelope
    remote_events,  // the record, and the backend bound to the transport as for `remote`
    log_outputs,    // the commit-log outputs
    diff_logs,      // the diff output logs
};

// Whether `submit` accepts the method as well as `call`.
enum class Accepts { call, submit };

// clang-format off
// The rows, one list per family (each family's unit makes the roads of its own list). Columns:
//   family, name, request message, response message, road, what its operation carries, accepts,
//   action kind of its operation and answers (`none` for the two transport methods), handler.
#define QOV_NATIVE_WORKSPACE_METHODS(X)                                                                                                                                                                                                 \
    X(workspace,    ls,                          LsRequest,                    LsResponse,                    operation, nothing,       call,   Ls,                  workspace_ops::handle_ls::handle_ls)                               \
    X(workspace,    status,                      StatusRequest,                StatusResponse,                operation, backend,       call,   Status,              status::status_member::handle_status)                              \
    X(workspace,    repo_sync,                   RepoSyncRequest,              RepoSyncResponse,              operation, backend,       call,   RepoSync,            workspace_rows::repo_sync)                                         \
    X(workspace,    create_repo,                 CreateRepoRequest,            CreateRepoResponse,            operation, backend,       call,   CreateRepo,          workspace_rows::create_repo)                                       \
    X(workspace,    list_snapshots,              ListSnapshotsRequest,         ListSnapshotsResponse,         operation, nothing,       call,   ListSnapshots,       workspace_ops::handle_list_snapshots::handle_list_snapshots)       \
    X(workspace,    remote_identity,             RemoteIdentityRequest,        RemoteIdentityResponse,        operation, backend,       call,   RemoteIdentity,      workspace_ops::handle_remote_identity::handle_remote_identity)     \
    X(workspace,    create_workspace,            CreateWorkspaceRequest,       CreateWorkspaceResponse,       operation, backend,       call,   CreateWorkspace,     workspace_rows::create_workspace)                                  \
    X(workspace,    init_from_sources,           InitFromSourcesRequest,       InitFromSourcesResponse,       operation, remote_events, submit, InitFromSources,     workspace_ops::handle_init_from_sources::handle_init_from_sources) \
    X(workspace,    add_existing_repo,           AddExistingRepoRequest,       AddExistingRepoResponse,       operation, backend,       call,   AddExistingRepo,     workspace_rows::add_existing_repo)                                 \
    X(workspace,    detach_repo_member,          DetachRepoMemberRequest,      DetachRepoMemberResponse,      operation, backend,       call,   DetachRepoMember,    workspace_ops::handle_repo_lifecycle::handle_detach_repo_member)   \
    X(workspace,    transport_capabilities,      TransportCapabilitiesRequest, TransportCapabilitiesResponse, pure,      nothing,       call,   none,                transport::handle)                                                 \
    X(workspace,    resolve_forall_targets,      LsRequest,                    LsResponse,                    operation, nothing,       call,   Forall,              workspace_ops::target_listing::resolve_forall_targets)             \
    X(workspace,    configure_transport_runtime, TransportRuntimeRequest,      TransportRuntimeResponse,      pure,      nothing,       call,   none,                workspace_rows::configure_transport_runtime)

#define QOV_NATIVE_MATERIALIZE_METHODS(X)                                                                                                                                                                                               \
    X(materialize,  tag,                         TagRequest,                   TagResponse,                   operation, remote,        call,   Tag,                 workspace_ops::handle_tag::handle_tag)                             \
    X(materialize,  capture,                     CaptureRequest,               CaptureResponse,               operation, backend,       call,   Capture,             workspace_ops::handle_materialize::handle_capture)                 \
    X(materialize,  snapshot,                    SnapshotRequest,              SnapshotResponse,              operation, backend,       call,   Snapshot,            workspace_ops::handle_materialize::handle_snapshot)                \
    X(materialize,  materialize,                 MaterializeRequest,           MaterializeResponse,           operation, remote_events, submit, Materialize,         workspace_ops::handle_materialize::handle_materialize)             \
    X(materialize,  clone_workspace,             CloneWorkspaceRequest,        CloneWorkspaceResponse,        operation, remote_events, submit, CloneWorkspace,      workspace_ops::handle_materialize::handle_clone_workspace_request) \
    X(materialize,  clone_repo_member,           CloneRepoMemberRequest,       CloneRepoMemberResponse,       operation, remote_events, submit, CloneRepoMember,     workspace_ops::handle_repo_lifecycle::handle_clone_repo_member)    \
    X(materialize,  attach_repo_member,          AttachRepoMemberRequest,      AttachRepoMemberResponse,      operation, events,        call,   AttachRepoMember,    workspace_ops::handle_repo_lifecycle::handle_attach_repo_member)

#define QOV_NATIVE_GIT_MUTATION_METHODS(X)                                                                                                                                                                                              \
    X(git_mutation, push,                        PushRequest,                  PushResponse,                  operation, remote_events, submit, Push,                workspace_ops::push_member::handle_push)                           \
    X(git_mutation, stage,                       StageRequest,                 StageResponse,                 operation, backend,       call,   Stage,               workspace_ops::handle_stage::handle_stage)                         \
    X(git_mutation, commit,                      CommitRequest,                CommitResponse,                operation, backend,       call,   Commit,              workspace_ops::handle_commit::handle_commit)                       \
    X(git_mutation, pull_head,                   PullHeadRequest,              PullHeadResponse,              operation, remote_events, submit, PullHead,            workspace_ops::pull_head_member_preflight::handle_pull_head)       \
    X(git_mutation, pull_snapshot,               PullSnapshotRequest,          PullSnapshotResponse,          operation, remote_events, submit, PullSnapshot,        workspace_ops::handle_materialize::handle_pull_snapshot)

#define QOV_NATIVE_BRANCH_STASH_METHODS(X)                                                                                                                                                                                              \
    X(branch_stash, stash,                       StashRequest,                 StashResponse,                 operation, backend,       call,   Stash,               workspace_ops::handle_stash::handle_stash)                         \
    X(branch_stash, branch,                      BranchRequest,                BranchResponse,                operation, backend,       call,   Branch,              workspace_ops::handle_branch::handle_branch)

// The merge's handler chooses between the workspace merge and the local family's merge.
#define QOV_NATIVE_MERGE_METHODS(X)                                                                                                                                                                                                     \
    X(merge,        merge,                       MergeRequest,                 MergeResponse,                 merge,     events,        submit, Merge,               merge::handle)

#define QOV_NATIVE_LOG_METHODS(X)                                                                                                                                                                                                       \
    X(log,          log,                         LogRequest,                   LogResponse,                   operation, log_outputs,   call,   Log,                 commit_log::handler::handle_log)

#define QOV_NATIVE_DIFF_METHODS(X)                                                                                                                                                                                                      \
    X(diff,         diff,                        DiffRequest,                  DiffManifestResponse,          operation, diff_logs,     call,   Diff,                diff::handle_diff::handle_diff)

#define QOV_NATIVE_LOCAL_FAMILY_METHODS(X)                                                                                                                                                                                              \
    X(local_family, local_family,                LocalFamilyRequest,           LocalFamilyResponse,           operation, events,        call,   LocalFamily,         local_clone::handle_local_family)                                  \
    X(local_family, clone_local_workspace,       CloneLocalWorkspaceRequest,   CloneLocalWorkspaceResponse,   operation, events,        submit, CloneLocalWorkspace, local_clone::create::clone_local)

#define QOV_NATIVE_METHODS(X)                                                                                                                                                                                                           \
    QOV_NATIVE_WORKSPACE_METHODS(X)                                                                                                                                                                                                     \
    QOV_NATIVE_MATERIALIZE_METHODS(X)                                                                                                                                                                                                   \
    QOV_NATIVE_GIT_MUTATION_METHODS(X)                                                                                                                                                                                                  \
    QOV_NATIVE_BRANCH_STASH_METHODS(X)                                                                                                                                                                                                  \
    QOV_NATIVE_MERGE_METHODS(X)                                                                                                                                                                                                         \
    QOV_NATIVE_LOG_METHODS(X)                                                                                                                                                                                                           \
    QOV_NATIVE_DIFF_METHODS(X)                                                                                                                                                                                                          \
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
    Carries carries;
    bool backend;      // a Git backend is made for the handler
    bool remotes;      // that backend is bound to the request's transport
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

constexpr bool talks_to_remotes(Carries carries) {
    return carries == Carries::remote || carries == Carries::remote_events;
}
constexpr bool records(Carries carries) { return carries == Carries::events || carries == Carries::remote_events; }
constexpr bool makes_backend(Carries carries) {
    return carries == Carries::backend || talks_to_remotes(carries) || records(carries);
}

}  // namespace detail

#define QOV_DETAIL_METHOD_SPEC(family, name, request, response, road, carries, accepts, action, handler)         \
    MethodSpec{#name,                                                                                           \
               #request,                                                                                        \
               #response,                                                                                       \
               Family::family,                                                                                  \
               Road::road,                                                                                      \
               Carries::carries,                                                                                \
               detail::makes_backend(Carries::carries),                                                         \
               detail::talks_to_remotes(Carries::carries),                                                      \
               detail::records(Carries::carries),                                                               \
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
