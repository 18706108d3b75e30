#pragma once

// What the pull decided for one member, frozen between planning and the barrier: the action, the
// remote-tracking ref and both commits it was decided on, and the prepared merge that lets the
// barrier prove nothing moved since. Applying a plan, the member's row afterwards (or the row of
// a dry run) and the aggregate status of the rows are here too.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "artifact/manifest.hpp"
#include "artifact/resolved_member.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::workspace_ops::pull_head_plan {

// The remote-tracking ref of the member's branch and the two commits the plan was made on.
struct PullHeadSource {
    std::string remote_ref;
    std::string local_commit;
    std::string remote_commit;

    friend bool operator==(const PullHeadSource&, const PullHeadSource&) = default;
};

// One alternative per action, in the order of their wire values: a row table is indexed by
// `index()`.
struct PullLocalOnly {};
struct PullUpToDate {
    std::optional<git::GitPreparedMerge> prepared;  // absent under fetch-only and reset
};
struct PullNoFetchRemote {};
struct PullFetchOnly {};
struct PullFastForward {
    git::GitPreparedMerge prepared;
};
struct PullMerge {
    git::GitPreparedMerge prepared;
};
struct PullSkippedConflict {
    std::vector<std::string> paths;
};
struct PullRebase {
    PullHeadSource source;
};
struct PullReset {
    PullHeadSource source;
};
using PullHeadAction = std::variant<PullLocalOnly, PullUpToDate, PullNoFetchRemote, PullFetchOnly, PullFastForward,
                                   PullMerge, PullSkippedConflict, PullRebase, PullReset>;

// The action's wire value, 0 (local only) to 8 (reset).
inline std::size_t action_value(const PullHeadAction& action) { return action.index(); }

// What a dry run and a result row say of an action that changes nothing or only fetched.
std::optional<std::string> planned_message(const PullHeadAction& action);

struct PullHeadPlan {
    PullHeadAction action;
    std::optional<PullHeadSource> source;  // set once the member was fetched
    std::string member_id;
    std::string branch;
    artifact::ResolvedMemberArtifact lock_row;  // as read before planning; its path is the checkout's

    // The row a dry run answers for this plan.
    protocol::messages::MemberResponse planned_response() const;
};

// The dry run's status: Partial with a skipped conflict, else Accepted when anything would be
// fetched or changed, else Noop.
protocol::messages::AggregateStatus pull_aggregate_status(std::span<const PullHeadPlan> plans);

// Applies one plan to its checkout; gives the paths a rebase stopped on (usually none).
Result<std::vector<std::string>> apply_pull_action(const git::GitRepository& git, const std::filesystem::path& path,
                                                   const PullHeadPlan& plan);

// Executes a merge the preflight froze as clean; a conflict now means the repository changed
// under the plan.
Result<std::vector<std::string>> execute_prepared_pull_merge(const git::GitRepository& git,
                                                             const std::filesystem::path& path,
                                                             const std::string& branch, const PullHeadSource& source,
                                                             const git::GitPreparedMerge& prepared);

// The result row of an applied member against its new lock row.
protocol::messages::MemberResponse pull_result_response(const artifact::ManifestMember& member,
                                                         const artifact::ResolvedMemberArtifact& new_row,
                                                         const PullHeadPlan& plan,
                                                         const std::vector<std::string>& conflicted);

// Conflicted beats Partial beats Ok; rows that are all unchanged are Ok only when the root moved.
protocol::messages::AggregateStatus pull_response_aggregate(std::span<const protocol::messages::MemberResponse> rows,
                                                             bool root_changed);

// Which kind of upstream merge a prepared merge was expected to be, by its alternative.
enum class PreparedKind : std::size_t { up_to_date = 0, fast_forward = 1, true_merge = 3 };

// Prepares the merge of the remote commit into the branch at the local commit (no attribution);
// MergeRecoveryRequired with `changed` when the prepared merge is of another kind than decided.
Result<git::GitPreparedMerge> prepare_expecting(const git::GitRepository& git, const std::filesystem::path& path,
                                                const std::string& branch, const std::string& local_commit,
                                                const std::string& remote_commit, PreparedKind kind,
                                                std::string_view changed);

// The sync value of the policy: absent means fast-forward, and ff-only behaves exactly like it.
protocol::messages::SyncBehavior pull_sync(const std::optional<protocol::messages::OperationPolicy>& policy);

}  // namespace qov_core::workspace_ops::pull_head_plan
