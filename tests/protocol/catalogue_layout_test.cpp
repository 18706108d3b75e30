// The field lists and enum tables of the catalogue messages, compared with the catalogue as a
// second, independent transcription: a swapped field, a wrong kind or a lost "optional" changes
// the key a value travels under and is caught here, which a round trip through the same
// declaration cannot see.

#include <string>

#include <gtest/gtest.h>

#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/events.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/local_family.hpp"
#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/merge_acceptance.hpp"
#include "protocol/messages/status.hpp"
#include "protocol/messages/transport.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_test::describe_enum;
using qov_test::describe_fields;

// One row of the comparison: the type's name, the text derived from its declaration and the text
// written by hand. All three are owned strings, so a row stays valid when gtest copies it into its
// parameter list. The member order matters, because message() and enumeration() fill the struct by
// position and a swap of actual and expected would still compile.
struct LayoutCase {
    std::string name;
    std::string actual;
    std::string expected;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the same namespace as
// LayoutCase. It prints the name alone; without it gtest would fall back to dumping the bytes of
// the struct in test listings and failure messages. The two texts need no printing here, since
// EXPECT_EQ shows both when they differ.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state and exists to give the test GetParam() and the suites below a common
// name to instantiate. Each instantiation needs its own prefix, such as MemberRows, which becomes
// the first part of the full test name: MemberRows/Layout.MatchesTheCatalogue/RemoteSpec.
class Layout : public testing::TestWithParam<LayoutCase> {};

// The whole text is compared, so order, names, kinds, the "?" marks and even the spacing after
// commas count. If PushRequest declared refspec before remote, the actual text would read
// "meta:RequestMeta, refspec:text?, remote:text?" and differ from the expected one right after the
// first comma, although both fields are optional text. Each type is its own test, so one mismatch
// does not hide another.
TEST_P(Layout, MatchesTheCatalogue) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// Builds the row for a message type. M cannot be deduced from the argument and has to be named at
// the call. In the expected text a field is written name:kind, a trailing "?" marks it optional
// and square brackets mark a list, so "[LockDifferenceReason]?" is an optional list. A nested
// message or enum appears by its type name only, so a change inside it shows in the row of that
// type and not in the rows that use it.
template <class M>
LayoutCase message(std::string expected) {
    // The name doubles as the test name suffix, so it must consist of letters, digits and
    // underscores and be unique within its suite; gtest stops at registration otherwise. The
    // actual text is computed here, when gtest expands the parameters, before any test body runs.
    return {M::message_name, describe_fields<M>(), std::move(expected)};
}

// Builds the row for an enum, whose text pairs each number with its name, as in "0 show, 1 set, 2
// clear". Numbers are written out rather than implied by position, so inserting an enumerator in
// the middle shows up as changed numbers for those after it, and a gap in the numbering stays
// visible. Renaming an enumerator fails the row too, even when its number is kept.
template <class E>
LayoutCase enumeration(std::string expected) {
    // Enum names come from enum_info, while message names come from a static member of the type.
    // Both land in the same name field, so a message and an enum in one suite must not share a
    // name.
    return {qov_core::protocol::enum_info<E>().name, describe_enum<E>(), std::move(expected)};
}

// Expected text for a response that carries nothing beyond the envelope; the eighteen such rows in
// the Envelope suite share it. It is a plain character pointer, and each call makes its own string
// from it, so the std::move inside message() never empties the constant. When one of these
// responses gains a field, give its row a text of its own instead of editing this one, which would
// fail the others.
const auto envelope_only = "envelope:ResponseEnvelope";
// The same for requests made of the request metadata alone: four in the Lifecycle suite and
// PullHeadRequest in GitMutation. The field is called meta in ResponseEnvelope as well, but its
// kind there is ResponseMeta, so the two texts are not interchangeable.
const auto meta_only = "meta:RequestMeta";

// Rows describing one member. Similar fields differ in whether they may be absent: detached and
// dirty are optional in ResolvedMemberState but required in GitStatus, so text copied from one to
// the other fails. The reserved names in PlannedChangeKind and TransferStage hold their numbers:
// push stays 11 because 7 to 10 are taken, and receiving_objects is 3 because 0 to 2 are. Removing
// a placeholder from the enum fails the row even if the other numbers stay put.
INSTANTIATE_TEST_SUITE_P(
    MemberRows, Layout,
    testing::Values(
        message<PlannedChange>("kind:PlannedChangeKind, commit:text?, ref_name:text?, message:text?"),
        message<ResolvedMemberState>(
            "member_id:text, path:text, source_id:text, source_kind:SourceKind, commit:text?, branch:text?, "
            "detached:bool?, upstream:text?, dirty:bool?, materialized:bool, remotes:[RemoteSpec]"),
        message<RemoteSpec>("name:text, url:text, fetch:bool?, push:bool?"),
        message<GitStatus>("member_id:text, branch:text?, detached:bool, commit:text?, upstream:text?, ahead:int?, "
                           "behind:int?, staged:int, unstaged:int, untracked:int, dirty:bool"),
        message<MemberUrlResolution>("recorded_url:text, effective_url:text, url_scheme:UrlScheme, "
                                     "scheme_source:UrlSchemeSource, rewritten:bool, known_host:bool"),
        message<GitTransferProgress>("stage:TransferStage, received_objects:int?, total_objects:int?, "
                                     "received_bytes:int?, indexed_deltas:int?, total_deltas:int?"),
        enumeration<SourceKind>("0 git, 1 archive, 2 package, 3 local, 4 generated"),
        enumeration<PlannedChangeKind>(
            "0 none, 1 clone, 2 fetch, 3 fast_forward, 4 reserved_4, 5 create, 6 register, 7 reserved_7, "
            "8 reserved_8, 9 reserved_9, 10 reserved_10, 11 push, 12 merge, 13 rebase, 14 reset, 15 detach, "
            "16 attach"),
        enumeration<UrlSchemeSource>("0 no_preference, 1 invocation, 2 workspace"),
        enumeration<TransferStage>(
            "0 reserved_0, 1 reserved_1, 2 reserved_2, 3 receiving_objects, 4 resolving_deltas")),
    [](const auto& info) { return info.param.name; });

// The envelope, its member rows and the responses that add nothing to it. In MemberResponse
// lock_differences is an optional list, so absent and empty are distinct states, whereas members
// and errors in the envelope are plain lists. LockMatchState and LockDifferenceReason share names
// under different numbers: not_observed is 0 in the first and 5 in the second, no_lock_row is 3
// and 4. A number from one must not be read with the other.
INSTANTIATE_TEST_SUITE_P(
    Envelope, Layout,
    testing::Values(
        message<ResponseEnvelope>("meta:ResponseMeta, members:[MemberResponse], errors:[QovError]"),
        message<MemberResponse>(
            "member_id:text, member_path:text, source_kind:SourceKind, status:MemberStatus, error:QovError?, "
            "planned_change:PlannedChange?, resolved_state:ResolvedMemberState?, git_status:GitStatus?, "
            "lock_match:LockMatchState?, target_kind:TargetKind?, lock_differences:[LockDifferenceReason]?, "
            "url_resolution:MemberUrlResolution?"),
        message<PushResponse>(envelope_only), message<PullHeadResponse>(envelope_only),
        message<PullSnapshotResponse>(envelope_only), message<StageResponse>(envelope_only),
        message<CommitResponse>(envelope_only), message<CaptureResponse>(envelope_only),
        message<SnapshotResponse>(envelope_only), message<MaterializeResponse>(envelope_only),
        message<AttachRepoMemberResponse>(envelope_only), message<DetachRepoMemberResponse>(envelope_only),
        message<CloneRepoMemberResponse>(envelope_only), message<RepoSyncResponse>(envelope_only),
        message<CreateRepoResponse>(envelope_only), message<AddExistingRepoResponse>(envelope_only),
        message<CloneWorkspaceResponse>(envelope_only), message<InitFromSourcesResponse>(envelope_only),
        message<CreateWorkspaceResponse>(envelope_only), message<CloneLocalWorkspaceResponse>(envelope_only),
        enumeration<MemberStatus>("0 planned, 1 ok, 2 noop, 3 skipped, 4 rejected, 5 failed, 6 conflicted"),
        enumeration<LockMatchState>("0 not_observed, 1 matches, 2 differs, 3 no_lock_row"),
        enumeration<LockDifferenceReason>(
            "0 dirty, 1 commit, 2 branch, 3 detached, 4 no_lock_row, 5 not_observed")),
    [](const auto& info) { return info.param.name; });

// The capabilities and runtime messages stand apart from the other requests and responses: they
// have neither meta nor envelope, so their first field is already payload. TransportRuntimeRequest
// puts timeout_ms before protocol_version, and adding a meta field in front, as
// RemoteIdentityRequest has, would shift both. ssh_identity is optional in the request and in each
// entry, while remote is required in both.
INSTANTIATE_TEST_SUITE_P(
    Transport, Layout,
    testing::Values(
        message<RemoteIdentityRequest>("meta:RequestMeta, remote:text, op:RemoteIdentityOp, ssh_identity:text?"),
        message<RemoteIdentityResponse>("envelope:ResponseEnvelope, entries:[RemoteIdentityEntry]"),
        message<RemoteIdentityEntry>("member_id:text, member_path:text, remote:text, ssh_identity:text?"),
        message<TransportCapabilitiesRequest>("protocol_version:text"),
        message<TransportCapabilitiesResponse>("runtime_configuration:bool, per_operation_configuration:bool"),
        message<TransportRuntimeRequest>("timeout_ms:int, protocol_version:text"),
        message<TransportRuntimeResponse>("timeout_ms:int"),
        enumeration<RemoteIdentityOp>("0 show, 1 set, 2 clear")),
    [](const auto& info) { return info.param.name; });

// Requests and replies that create, clone, list or record. Optional marks vary between near
// neighbours: target may be left out of InitFromSourcesRequest but not of MaterializeRequest, and
// member_path may be left out of AddExistingRepoRequest but not of CreateRepoRequest. Branch is 5
// in MaterializeTargetKind, after the reserved 4, but 1 in SnapshotSourceKind. Neighbouring text
// fields such as created_at and created_by have the same kind, so only their names in the text
// reveal a swap.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Layout,
    testing::Values(
        message<AttachRepoMemberRequest>(meta_only), message<DetachRepoMemberRequest>(meta_only),
        message<CaptureRequest>(meta_only), message<ListSnapshotsRequest>(meta_only),
        message<CreateWorkspaceRequest>("meta:RequestMeta, path:text, workspace_id:text?"),
        message<InitFromSourcesRequest>("meta:RequestMeta, path:text, sources:[SourceUrl], target:MaterializeTarget?, "
                                        "workspace_id:text?"),
        message<AddExistingRepoRequest>(
            "meta:RequestMeta, repository_path:text, member_path:text?, member_id:text?, source_id:text?"),
        message<CreateRepoRequest>("meta:RequestMeta, member_path:text, branch:text?, member_id:text?, source_id:text?"),
        message<CloneWorkspaceRequest>("meta:RequestMeta, url:text, path:text"),
        message<CloneRepoMemberRequest>("meta:RequestMeta, source:SourceUrl, member_id:text?, source_id:text?"),
        message<SourceUrl>("url:text, path:text?, remote:text?, branch:text?"),
        message<RepoSyncRequest>("meta:RequestMeta, private:bool?"),
        message<LsRequest>("meta:RequestMeta, include_unmaterialized:bool?"),
        message<MaterializeRequest>("meta:RequestMeta, target:MaterializeTarget"),
        message<MaterializeTarget>("kind:MaterializeTargetKind, name:text?, qualifier:text?"),
        message<SnapshotRequest>("meta:RequestMeta, snapshot_id:text, source:SnapshotSource?"),
        message<SnapshotSource>("kind:SnapshotSourceKind, branch:text?"),
        message<LsResponse>("envelope:ResponseEnvelope, entries:[MemberEntry]?"),
        message<MemberEntry>("id:text, path:text, absolute_path:text, materialized:bool, target_kind:TargetKind?"),
        message<ListSnapshotsResponse>("envelope:ResponseEnvelope, snapshots:[SnapshotInfo]?"),
        message<SnapshotInfo>("snapshot_id:text, created_at:text, created_by:text, member_count:int"),
        enumeration<MaterializeTargetKind>("0 lock, 1 head, 2 snapshot, 3 tag, 4 reserved, 5 branch"),
        enumeration<SnapshotSourceKind>("0 current, 1 branch")),
    [](const auto& info) { return info.param.name; });

// WorkspaceRootFileChange has the fields of GitFileChange without the leading member_id and
// member_path, so the same field sits two places earlier in it. The two branch messages also
// differ in order: unborn follows detached in GitMemberBranchStatus but comes last in
// WorkspaceRootGitStatus. In WorkspaceGitStatus the root status may be absent while root_files is
// a required list, which is empty when there is nothing to report.
INSTANTIATE_TEST_SUITE_P(
    Status, Layout,
    testing::Values(
        message<StatusRequest>("meta:RequestMeta, mode:StatusMode?, include_files:bool?, include_branches:bool?, "
                               "path_style:StatusPathStyle?"),
        message<StatusResponse>("envelope:ResponseEnvelope, workspace:WorkspaceGitStatus?"),
        message<WorkspaceGitStatus>(
            "clean:bool, files:[GitFileChange], member_branches:[GitMemberBranchStatus], "
            "branch_groups:[GitBranchGroup], branch_differences:[GitBranchDifference], "
            "root:WorkspaceRootGitStatus?, root_files:[WorkspaceRootFileChange]"),
        message<GitFileChange>("member_id:text, member_path:text, path:text, display_path:text, index_status:text, "
                               "worktree_status:text, rename_from:text?"),
        message<WorkspaceRootFileChange>(
            "path:text, display_path:text, index_status:text, worktree_status:text, rename_from:text?"),
        message<GitMemberBranchStatus>(
            "member_id:text, member_path:text, label:text, branch:text?, detached:bool, unborn:bool, commit:text?, "
            "upstream:text?, ahead:int?, behind:int?"),
        message<GitBranchGroup>("label:text, member_ids:[text], member_paths:[text]"),
        message<GitBranchDifference>(
            "label:text, majority_label:text?, member_ids:[text], member_paths:[text], message:text?"),
        message<WorkspaceRootGitStatus>("branch:text?, detached:bool, commit:text?, staged:int, unstaged:int, "
                                        "untracked:int, dirty:bool, unborn:bool"),
        enumeration<StatusMode>("0 compact, 1 full"), enumeration<StatusPathStyle>("0 repository, 1 workspace")),
    [](const auto& info) { return info.param.name; });

// Tag, stage, commit, push, pull, stash and branch messages. The operation enums number the same
// words differently: push is 3 in TagOp and 0 in StashOp, delete is 4 in TagOp and 2 in BranchOp,
// and empty is 1 in StashParticipation but 3 in StashPushLifecycle. StashWarning and StashDrift
// look alike, yet member_id is optional only in the warning. StashDirtySummary is four booleans in
// a row, where a swap would keep every kind intact and show only in the names.
INSTANTIATE_TEST_SUITE_P(
    GitMutation, Layout,
    testing::Values(
        message<TagRequest>("meta:RequestMeta, op:TagOp, name:text?, message:text?, signed:bool?, remote:text?, "
                            "extra_flag:bool?"),
        message<TagInfo>("name:text, member_count:int"),
        message<TagResponse>("envelope:ResponseEnvelope, tags:[TagInfo]?"),
        message<StageRequest>("meta:RequestMeta, cwd:text, pathspecs:[text], all:bool?"),
        message<CommitRequest>("meta:RequestMeta, message:text, all:bool?, marker:bool?"),
        message<PushRequest>("meta:RequestMeta, remote:text?, refspec:text?"),
        message<PullHeadRequest>(meta_only),
        message<PullSnapshotRequest>("meta:RequestMeta, snapshot_id:text"),
        message<StashRequest>("meta:RequestMeta, op:StashOp, stash_id:text?, message:text?, include_untracked:bool?, "
                              "include_ignored:bool?, extra_flag:bool?, index:bool?"),
        message<StashResponse>("envelope:ResponseEnvelope, bundles:[StashBundle]?"),
        message<StashBundle>("schema:text, workspace_id:text, stash_id:text, created_at:text, message_suffix:text, "
                             "include_untracked:bool, include_ignored:bool, members:[StashBundleMember], "
                             "warnings:[StashWarning], drift:[StashDrift], selected_members:[text]"),
        message<StashBundleMember>(
            "member_id:text, path:text, participation:StashParticipation, push_lifecycle:StashPushLifecycle, "
            "restore_state:StashRestoreState, branch_before:text?, head_before:text?, full_stash_message:text, "
            "dirty_summary:StashDirtySummary, native_stash_object_id:text?, native_stash_display_ref:text?, "
            "error:StashErrorDetail?"),
        message<StashDirtySummary>("staged:bool, unstaged:bool, untracked:bool, ignored:bool"),
        message<StashErrorDetail>("code:text, message:text"),
        message<StashWarning>("code:text, message:text, member_id:text?"),
        message<StashDrift>("code:text, message:text, member_id:text"),
        message<BranchRequest>("meta:RequestMeta, op:BranchOp, name:text?, start_ref:text?, switch:bool?"),
        message<BranchResponse>("envelope:ResponseEnvelope, repos:[BranchRepoSummary]?"),
        message<BranchRepoSummary>(
            "member_id:text, member_path:text, source_kind:SourceKind, action:BranchAction, branch:text?, "
            "head_branch:text?, detached:bool, unborn:bool, commit:text?, upstream:text?, ahead:int?, behind:int?, "
            "extra_text_1:text?, extra_text_2:text?, extra_text_3:text?, extra_list:[text]"),
        enumeration<TagOp>("0 create, 1 list, 2 fetch, 3 push, 4 delete"),
        enumeration<StashOp>("0 push, 1 list, 2 apply, 3 pop, 4 drop"),
        enumeration<StashParticipation>("0 stashed, 1 empty, 2 skipped"),
        enumeration<StashPushLifecycle>("0 unattempted, 1 saving, 2 saved, 3 empty, 4 failed"),
        enumeration<StashRestoreState>("0 pending, 1 applied, 2 popped, 3 dropped, 4 noop, 5 missing"),
        enumeration<BranchOp>("0 list, 1 create, 2 delete, 3 merge"),
        enumeration<BranchAction>("0 listed, 1 created, 2 exists, 3 deleted, 4 switched")),
    [](const auto& info) { return info.param.name; });

// LocalFamilyMemberEntry carries two separate states, state and list_state, each with its own
// enum, so Ready is 0 in ListState while ready is 1 in LocalFamilyMemberState. The capitals in
// ListState are part of the compared text. Bare also has two numbers: 1 as a member kind and 2 as
// a clone mode. The members list of LocalFamilyResponse holds family entries, unlike the list of
// the same name inside its envelope, which holds MemberResponse rows.
INSTANTIATE_TEST_SUITE_P(
    LocalFamily, Layout,
    testing::Values(
        message<LocalFamilyRequest>("meta:RequestMeta, op:LocalFamilyOp, name:text?, keep:bool?, force_hazards:[text]"),
        message<LocalFamilyResponse>("envelope:ResponseEnvelope, members:[LocalFamilyMemberEntry], root_path:text?"),
        message<LocalFamilyMemberEntry>("name:text, kind:LocalFamilyMemberKind, state:LocalFamilyMemberState, "
                                        "list_state:ListState, path:text, last_error:text?"),
        message<CloneLocalWorkspaceRequest>(
            "meta:RequestMeta, name:text, dest:text?, mode:LocalCloneMode, branch:text?, copy_source:text?"),
        enumeration<LocalFamilyOp>("0 list, 1 dispose, 2 disband"),
        enumeration<LocalFamilyMemberKind>("0 checkout, 1 bare"),
        enumeration<LocalFamilyMemberState>("0 creating, 1 ready, 2 disposing"),
        enumeration<ListState>("0 Ready, 1 Incomplete, 2 InterruptedDisposal, 3 Missing, 4 PointerRemoved, "
                               "5 Mismatched, 6 Malformed, 7 Unobserved"),
        enumeration<LocalCloneMode>("0 verbatim, 1 clean, 2 bare")),
    [](const auto& info) { return info.param.name; });

// Several coded values travel as plain int here: state is MergeOperationState in MergeResponse but
// int in MergeRepoSummary, and kind is an enum in MergeParticipantDrift but int in
// MergeOperationDrift. Giving such a field an enum type changes its text and fails the row.
// MergeParticipantCounts is eleven integers, so only the names tell one count from another. In
// MergeParticipantDriftKind head_diverged is 10, away from head_advanced and head_rewound at 1 and
// 2; numbers do not follow the grouping of names.
INSTANTIATE_TEST_SUITE_P(
    Merge, Layout,
    testing::Values(
        message<MergeRequest>("meta:RequestMeta, op:MergeOp, source_ref:text?, merge_id:text?, mode:MergeMode?, "
                              "message:text?, preserve:bool?, filesystem_strict:bool?, local_source_name:text?"),
        message<MergeResponse>(
            "envelope:ResponseEnvelope, merge_id:text?, state:MergeOperationState, open:bool, "
            "counts:MergeParticipantCounts, repos:[MergeRepoSummary], operation_drift:[MergeOperationDrift], "
            "preservation:[MergePreservation]?, publication_step:int?, record:MergeRecordProjection?, "
            "crash_recovery:MergeCrashRecovery?"),
        message<MergeParticipantCounts>(
            "total:int, planned:int, up_to_date:int, fast_forwarded:int, merged:int, conflicted:int, failed:int, "
            "unattempted:int, continued:int, aborted:int, rolled_back:int"),
        message<MergeRepoSummary>(
            "member_id:text, target_kind:TargetKind, path:text, source_ref:text, source_commit:text, "
            "target_branch:text, before_commit:text, resulting_commit:text?, live_head:text?, state:int, "
            "planned_action:int?, simulated:bool?, conflict_paths:[text], continuable:bool?, abortable:bool?, "
            "drift:[MergeParticipantDrift], error:QovError?, pending_action:MergePendingActionSummary?"),
        message<MergeParticipantDrift>(
            "kind:MergeParticipantDriftKind, message:text, expected_branch:text?, live_branch:text?, "
            "expected_head:text?, live_head:text?, expected_merge_head:text?, live_merge_head:text?"),
        message<MergeOperationDrift>("kind:int, message:text"),
        message<MergePreservation>("member_id:text, path:text, backup_ref:text?, backup_commit:text?, stash_id:text?, "
                                   "stash_object_id:text?"),
        message<MergePendingActionSummary>("kind:int, outcome:MergePendingActionOutcome, message:text?"),
        message<MergeRecordProjection>("record_version:int, archived:bool, terminal_outcome:int?, "
                                       "acceptance:MergeAcceptanceProjection?, recovery:MergeRecoveryPosition?"),
        message<MergeRecoveryPosition>("origin_state:int, publication_stage:int, recovery_code:int, resume_point:int"),
        message<MergeCrashRecovery>("supported:bool, volume:text?, reason:int?, handle_capable:bool?"),
        enumeration<MergeOp>("0 start, 1 continue, 2 abort, 3 status, 4 gc"),
        enumeration<MergeMode>("0 normal, 1 ff_only, 2 no_ff"),
        enumeration<MergeOperationState>("0 Executing, 1 AwaitingResolution, 2 Halted, 3 Finalizing, 4 Preserving, "
                                         "5 RollingBack, 6 Completed, 7 Aborted, 8 RecoveryRequired, 9 Idle"),
        enumeration<MergeParticipantDriftKind>(
            "0 branch_changed, 1 head_advanced, 2 head_rewound, 3 target_ref_changed, 4 worktree_modified, "
            "5 index_modified, 6 merge_state_missing, 7 merge_head_changed, 8 new_integration_state, "
            "9 repository_missing, 10 head_diverged, 11 object_missing, 12 foreign_integration_state, "
            "13 pending_action_ambiguous"),
        enumeration<MergePendingActionOutcome>(
            "0 retry_point_matched, 1 expected_conflict_reached, 2 completed_exactly, 3 blocked")),
    [](const auto& info) { return info.param.name; });

// These messages nest several levels deep, from MergeAcceptanceProjection through the installed
// form to the V1 workspace and its members. Each row checks one level, so every nested type needs
// its own. MergeAcceptedMetadataBaseProjection lists manifest before lock, while
// MergeAcceptedRootProjection lists lock before manifest; with all of these hashes being text,
// sorting one to match the other would exchange values without a type error. The lock member has
// source_kind as int and materialized as optional, where ResolvedMemberState has SourceKind and a
// required bool.
INSTANTIATE_TEST_SUITE_P(
    MergeAcceptance, Layout,
    testing::Values(
        message<MergeAcceptanceProjection>(
            "kind:MergeAcceptanceKind, installed:MergeInstalledAcceptedWorkspaceProjection?, "
            "legacy_workspace:MergeLegacyAcceptedWorkspace?, legacy_code:int?, "
            "legacy_evidence:MergeLegacyAcceptanceEvidence?, gaps:[int]"),
        message<MergeInstalledAcceptedWorkspaceProjection>("form:int, v1:MergeAcceptedWorkspaceV1Projection?"),
        message<MergeAcceptedWorkspaceV1Projection>(
            "operation_baseline_lock_sha256:text, metadata_base:MergeAcceptedMetadataBaseProjection, "
            "lock_exact_yaml:text, lock_sha256:text, member_audit:[MergeAcceptedMemberV1Projection], "
            "root:MergeAcceptedRootProjection"),
        message<MergeAcceptedMetadataBaseProjection>("source:int, commit:text?, manifest_exact_yaml:text, "
                                                     "manifest_sha256:text, lock_exact_yaml:text, lock_sha256:text"),
        message<MergeAcceptedMemberV1Projection>(
            "member_id:text, kind:MergeAcceptedMemberKind, integration:MergeAcceptedIntegrationProjection?, "
            "final_checkout:MergeAcceptedCheckoutProjection?, lock_member:MergeAcceptedLockMemberProjection?"),
        message<MergeAcceptedIntegrationProjection>("branch:text, before_commit:text, resulting_commit:text"),
        message<MergeAcceptedCheckoutProjection>("branch:text, commit:text"),
        message<MergeAcceptedCandidateHashProjection>("path:text, sha256:text"),
        message<MergeAcceptedLockMemberProjection>(
            "path:text, source_id:text, source_kind:int, commit:text?, branch:text?, detached:bool?, upstream:text?, "
            "dirty:bool?, materialized:bool?"),
        message<MergeAcceptedRootProjection>(
            "base_kind:int, commit:text?, symbolic_branch:text?, publication_branch:text?, "
            "lock_worktree_sha256:text, manifest_worktree_sha256:text, lock_commit_sha256:text?, "
            "manifest_commit_sha256:text?"),
        message<MergeLegacyAcceptedWorkspace>(
            "operation_baseline_lock_sha256:text, lock_exact_yaml:text, lock_sha256:text, "
            "member_audit:[MergeAcceptedMemberV1Projection], root:MergeAcceptedRootProjection"),
        message<MergeLegacyAcceptanceEvidence>(
            "lock_exact_yaml:text?, lock_sha256:text?, members:[MergeLegacyMemberEvidence], "
            "root:MergeAcceptedRootProjection?, composition_commit:text?, composition_tree:text?, "
            "candidate_hashes:[MergeAcceptedCandidateHashProjection]"),
        message<MergeLegacyMemberEvidence>("member_id:text, participant:bool, state:int?, "
                                           "integration:MergeAcceptedIntegrationProjection?, "
                                           "lock_member:MergeAcceptedLockMemberProjection?"),
        enumeration<MergeAcceptanceKind>("0 installed, 1 legacy_workspace, 2 legacy_evidence, 3 none"),
        enumeration<MergeAcceptedMemberKind>("0 selected, 1 unselected_present, 2 absent")),
    [](const auto& info) { return info.param.name; });

// DiffFileStatus goes from 3 to 5 with no placeholder, unlike the reserved names used for gaps
// elsewhere, so type_changed must keep an explicit 5. DiffOutputFormat does the opposite and names
// its unused-looking slots, as in summary_2, to keep patch_with_raw at 8. All fields of
// DiffOptions are optional, which lets a request tell an option left unset from one set to false
// or zero. Its field called text is a bool; the word before the colon is the name and the one
// after it the kind.
INSTANTIATE_TEST_SUITE_P(
    Diff, Layout,
    testing::Values(
        message<DiffRequest>("meta:RequestMeta, reserved:text?, revisions:[text], paths:[text], options:DiffOptions?, "
                             "cached:bool?, merge_base:bool?, tagged:bool?"),
        message<DiffOptions>(
            "output_format:DiffOutputFormat?, unified:int?, inter_hunk_context:int?, algorithm:DiffAlgorithm?, "
            "whitespace:DiffWhitespaceMode?, find_renames:bool?, find_copies:bool?, rename_threshold:int?, "
            "rename_limit:int?, binary:bool?, text:bool?, full_index:bool?, abbrev:int?, reverse:bool?, "
            "null_terminated:bool?, src_prefix:text?, dst_prefix:text?, no_prefix:bool?, line_prefix:text?, "
            "ignore_submodules:text?, diff_filter:text?, manifest_mode:DiffManifestMode?, boundary_entries:bool?"),
        message<DiffManifestResponse>("envelope:ResponseEnvelope, files:[DiffFileEntry], summary:DiffSummary?, "
                                      "targets:[DiffParsedTarget], output_log:DiffOutputLogRef?, "
                                      "excluded:[DiffExcludedTarget]"),
        message<DiffOutputLogRef>("log_id:text, output_format:DiffOutputFormat, stream_kind:int?"),
        message<DiffRepoScope>("root:bool?, member_id:text?, path:text?, source_kind:SourceKind?"),
        message<DiffParsedTarget>(
            "target:text, scope:DiffRepoScope, comparison:DiffComparison, paths:[text], old_oid:text?, "
            "new_oid:text?, merge_base_oid:text?, old_snapshot_id:text?, new_snapshot_id:text?"),
        message<DiffComparison>("mode:DiffComparisonMode, old:text?, new:text?, merge_base:bool?"),
        message<DiffExcludedTarget>(
            "scope:DiffRepoScope, reason:DiffExclusionReason, snapshot_id:text?, message:text?"),
        message<DiffFileEntry>("file_id:text, scope:DiffRepoScope, status:DiffFileStatus, old_path:text?, "
                               "new_path:text?, old_mode:int?, new_mode:int?, similarity:int?, additions:int?, "
                               "deletions:int?, binary:bool?"),
        message<DiffRepoSummary>(
            "scope:DiffRepoScope, changed:bool, files:int, additions:int, deletions:int, entry_count:int"),
        message<DiffSummary>("changed:bool, repo_count:int, changed_repos:int, files:int, additions:int, "
                             "deletions:int, repos_summary:[DiffRepoSummary]"),
        message<DiffOutputRecord>("kind:DiffOutputRecordKind, scope:DiffRepoScope?, file_id:text?, "
                                  "entry:DiffFileEntry?, content:bytes?, stale:bool?, message:text?"),
        enumeration<DiffOutputFormat>("0 patch, 1 raw, 2 summary_2, 3 summary_3, 4 summary_4, 5 summary_5, "
                                      "6 summary_6, 7 summary_7, 8 patch_with_raw, 9 patch_with_stat, 10 summary_10"),
        enumeration<DiffAlgorithm>("0 default, 1 myers, 2 minimal, 3 patience"),
        enumeration<DiffWhitespaceMode>("0 none, 1 ignore_all_space, 2 ignore_space_change, 3 ignore_space_at_eol, "
                                        "4 ignore_blank_lines"),
        enumeration<DiffManifestMode>("0 full, 1 any_difference"),
        enumeration<DiffComparisonMode>("0 index_to_worktree, 1 tree_to_index, 2 tree_to_worktree, 3 tree_to_tree"),
        enumeration<DiffExclusionReason>("0 not_recorded, 1 not_diffable"),
        enumeration<DiffFileStatus>("0 added, 1 modified, 2 deleted, 3 renamed, 5 type_changed, 6 conflicted"),
        enumeration<DiffOutputRecordKind>("0 content, 1 file_start, 2 file_end, 3 stale")),
    [](const auto& info) { return info.param.name; });

// LogRequest opens with the same four fields as DiffRequest, then takes its own options type. The
// name body appears twice with different kinds: an optional bool in LogOptions and optional text
// in LogEntry. LogEntry has four integer times, of which only time_ms may be absent, so a swap
// among author_time, commit_time and time is visible by name alone. LogOutputRecord has both
// payloads optional beside a required kind, with 0 for an entry and 1 for a degradation.
INSTANTIATE_TEST_SUITE_P(
    CommitLog, Layout,
    testing::Values(
        message<LogRequest>("meta:RequestMeta, reserved:text?, revisions:[text], paths:[text], options:LogOptions?, "
                            "tagged:bool?"),
        message<LogOptions>("limit:int?, since:text?, until:text?, author:text?, grep:text?, no_merges:bool?, "
                            "first_parent:bool?, strict:bool?, coalesce:bool?, body:bool?"),
        message<LogResponse>("envelope:ResponseEnvelope, output_log:LogOutputLogRef"),
        message<LogOutputLogRef>("log_id:text"),
        message<LogOutputRecord>("kind:LogOutputRecordKind, entry:LogEntry?, degradation:LogDegradation?"),
        message<LogEntry>("members:[LogEntryMember], merge:LogMergeProvenance, author:GitObjectIdentity, "
                          "committer:GitObjectIdentity, subject:text, body:text?, time_ms:int?, author_time:int, "
                          "commit_time:int, time:int, lossy:bool?"),
        message<LogEntryMember>("member_id:text, path:text, source_kind:SourceKind?, commit:text, parents:[text]"),
        message<LogMergeProvenance>("kind:LogMergeKind, marker:text?"),
        message<LogDegradation>("member_id:text, path:text, source_kind:SourceKind?, reason:LogDegradationReason, "
                                "revision:text?, message:text?"),
        enumeration<LogOutputRecordKind>("0 entry, 1 degradation"),
        enumeration<LogMergeKind>("0 single, 1 marker, 2 heuristic"),
        enumeration<LogDegradationReason>("0 repository_unreadable, 1 unassigned, 2 head_unborn, "
                                          "3 revision_unresolved, 4 snapshot_unresolved, 5 lock_unresolved, 6 unsupported_source")),
    [](const auto& info) { return info.param.name; });

// Both messages begin with operation_id and request_id, two text fields that a swap would exchange
// unnoticed by the compiler. In OperationEvent the fields from member_id onward are optional,
// while identity, sequence, time, kind and level are required; kind and level are plain int.
// OperationResult requires its members and errors lists but leaves transport optional, so no list
// and an empty list remain different.
INSTANTIATE_TEST_SUITE_P(
    Events, Layout,
    testing::Values(
        message<OperationEvent>(
            "operation_id:text, request_id:text, sequence:int, timestamp_ms:int, kind:int, level:int, "
            "member_id:text?, member_path:text?, message:text?, member:MemberResponse?, error:QovError?, "
            "attribution:OperationAttribution?, progress:GitTransferProgress?, target_kind:TargetKind?, "
            "merge_state:MergeOperationState?, merge_summary:MergeRepoSummary?, artifact_path:text?"),
        message<OperationResult>(
            "operation_id:text, request_id:text, action:ActionKind, aggregate_status:AggregateStatus, "
            "started_at_ms:int, finished_at_ms:int, members:[MemberResponse], errors:[QovError], "
            "attribution:OperationAttribution?, transport:[TransportObservation]?")),
    [](const auto& info) { return info.param.name; });

}  // namespace
