#pragma once

// The one table of the 32 methods: it drives dispatch, submit, the codec labels and the tests.

#include <array>
#include <string_view>

namespace qov_core::native {

enum class Family { read, materialize, git_mutation, branch_stash, merge, log, diff, local_family };

struct MethodSpec {
    std::string_view name;
    std::string_view request;
    std::string_view response;
    Family family;
    bool backend;      // a Git backend is made for the handler
    bool recorder;     // an operation record receives the handler's events
    bool submittable;  // accepted by submit
};

// clang-format off
inline constexpr std::array<MethodSpec, 32> methods{{
    {"ls", "LsRequest", "LsResponse", Family::read, false, false, false},
    {"status", "StatusRequest", "StatusResponse", Family::read, true, false, false},
    {"repo_sync", "RepoSyncRequest", "RepoSyncResponse", Family::read, true, false, false},
    {"create_repo", "CreateRepoRequest", "CreateRepoResponse", Family::read, true, false, false},
    {"list_snapshots", "ListSnapshotsRequest", "ListSnapshotsResponse", Family::read, false, false, false},
    {"remote_identity", "RemoteIdentityRequest", "RemoteIdentityResponse", Family::read, true, false, false},
    {"create_workspace", "CreateWorkspaceRequest", "CreateWorkspaceResponse", Family::read, false, false, false},
    {"init_from_sources", "InitFromSourcesRequest", "InitFromSourcesResponse", Family::read, true, true, true},
    {"add_existing_repo", "AddExistingRepoRequest", "AddExistingRepoResponse", Family::read, true, false, false},
    {"detach_repo_member", "DetachRepoMemberRequest", "DetachRepoMemberResponse", Family::read, true, false, false},
    {"transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", Family::read, false, false, false},
    {"resolve_forall_targets", "LsRequest", "LsResponse", Family::read, false, false, false},
    {"configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse", Family::read, false, false, false},
    {"tag", "TagRequest", "TagResponse", Family::materialize, true, false, false},
    {"capture", "CaptureRequest", "CaptureResponse", Family::materialize, true, false, false},
    {"snapshot", "SnapshotRequest", "SnapshotResponse", Family::materialize, true, false, false},
    {"materialize", "MaterializeRequest", "MaterializeResponse", Family::materialize, true, true, true},
    {"clone_workspace", "CloneWorkspaceRequest", "CloneWorkspaceResponse", Family::materialize, true, true, true},
    {"clone_repo_member", "CloneRepoMemberRequest", "CloneRepoMemberResponse", Family::materialize, true, true, true},
    {"attach_repo_member", "AttachRepoMemberRequest", "AttachRepoMemberResponse", Family::materialize, true, true, false},
    {"push", "PushRequest", "PushResponse", Family::git_mutation, true, true, true},
    {"stage", "StageRequest", "StageResponse", Family::git_mutation, true, false, false},
    {"commit", "CommitRequest", "CommitResponse", Family::git_mutation, true, false, false},
    {"pull_head", "PullHeadRequest", "PullHeadResponse", Family::git_mutation, true, true, true},
    {"pull_snapshot", "PullSnapshotRequest", "PullSnapshotResponse", Family::git_mutation, true, true, true},
    {"stash", "StashRequest", "StashResponse", Family::branch_stash, true, false, false},
    {"branch", "BranchRequest", "BranchResponse", Family::branch_stash, true, false, false},
    {"merge", "MergeRequest", "MergeResponse", Family::merge, true, true, true},
    {"log", "LogRequest", "LogResponse", Family::log, false, false, false},
    {"diff", "DiffRequest", "DiffManifestResponse", Family::diff, false, false, false},
    {"local_family", "LocalFamilyRequest", "LocalFamilyResponse", Family::local_family, true, true, false},
    {"clone_local_workspace", "CloneLocalWorkspaceRequest", "CloneLocalWorkspaceResponse", Family::local_family, true, true, true},
}};
// clang-format on

// The method with exactly this name (byte for byte), or nullptr.
constexpr const MethodSpec* find_method(std::string_view name) {
    for (const MethodSpec& spec : methods) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace qov_core::native
