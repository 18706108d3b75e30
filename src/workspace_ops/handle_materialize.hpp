#pragma once

// Bringing member checkouts to a recorded state (the lock, a snapshot or a tag), and recording
// the members' state (snapshot, capture).
//
// Materialize plans every selected member before anything on disk changes, then clones and
// checks out in parallel, grouped by Git host. When the run fails, exactly the member
// directories it created are removed again (also those of members that cloned fine) and no lock
// is written; members whose directories existed before keep their new checkouts. Pull snapshot
// is materialize with a snapshot target, answered under its own action.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/repository.hpp"
#include "git/url_scheme.hpp"
#include "model/result.hpp"
#include "operation/event_emitter.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "workspace_ops/materialize_preflight.hpp"
#include "workspace_ops/url_scheme_state.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace msg = protocol::messages;
using materialize_preflight::MaterializePlan;
using MemberMap = std::map<std::string, artifact::ResolvedMemberArtifact>;

// ---- planning ----

struct PreparedMaterialize {
    std::vector<MaterializePlan> plans;
    // Snapshot and tag targets write the materialized rows back into the lock.
    bool update_lock = false;
};

// Whether planning may put back a checkout that an earlier materialize was killed in the middle of.
enum class InterruptedCheckouts : bool { Leave = false, PutBack = true };

// Reads the target, selects the members and plans each one. The first refusal ends planning.
// It writes nothing, except that with PutBack a member on a branch that is dirty only by files
// holding its target commit's content (a checkout toward that commit cut short) is put back at
// its branch's commit, so that the checkout can be made again instead of being refused as the
// user's uncommitted changes.
Result<PreparedMaterialize> prepare_materialize_execution(
    const filesystem::FileSystem& fs, const git::GitRepository& git, const std::filesystem::path& root,
    const artifact::ManifestArtifact& manifest, const msg::MaterializeRequest& request,
    const url_scheme_state::ResolvedUrlScheme& scheme, InterruptedCheckouts interrupted = InterruptedCheckouts::Leave);

// Checks, without network, the SSH identity of every clone the plans make; `extra_remotes` are
// remote names the caller uses besides the clones'.
Result<void> validate_materialize_identities(const git::GitRepository& git, const artifact::ManifestArtifact& manifest,
                                             const std::vector<MaterializePlan>& plans,
                                             const std::vector<std::string>& extra_remotes);

// The members of the snapshot stored under the id.
Result<MemberMap> load_snapshot_target(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                       std::string_view snapshot_id);

// The member's first fetch remote, the one its clone is named after.
Result<artifact::RemoteArtifact> materialize_clone_remote(const artifact::ManifestArtifact& manifest,
                                                          std::string_view member_id);

// InvalidRequest and TagInvalid become a bare TagInvalid with the message alone.
ModelError tag_error(ModelError error);

// Switches every selected member to its existing local branch of the target's name and records
// them in the lock; clones nothing, runs member by member and emits no events. Every member is
// checked before the first switch; a failed switch leaves the earlier ones switched and the lock
// as it was. The lock and the exclude block are written through `fs`.
Result<msg::ResponseEnvelope> handle_materialize_branch(const filesystem::FileSystem& fs,
                                                        const git::GitRepository& git,
                                                        const std::filesystem::path& root,
                                                        const artifact::ManifestArtifact& manifest,
                                                        const msg::MaterializeRequest& request,
                                                        const operation::OperationContext& context);

// ---- execution ----

struct MaterializeApplyOptions {
    std::optional<msg::OperationPolicy> policy;
    git::UrlScheme url_scheme = git::UrlScheme::Manifest;
    bool update_lock = false;
    // A private member whose clone the remote rejects is left out silently.
    bool tolerate_private_rejection = false;
    // A branch is created at its remote-tracking commit when there is one.
    bool follow_remote_branch = false;
};

// Runs the plans: clones and checkouts in parallel, then the lock (when asked), the exclude
// block and the staged configuration, all written through `fs`. Ok with one row per member that
// was not skipped.
Result<msg::ResponseEnvelope> apply_materialize_plans(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                      const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      std::vector<MaterializePlan> plans,
                                                      const MaterializeApplyOptions& options,
                                                      const operation::OperationContext& context,
                                                      operation::eventemitter::EventEmitter& emitter);

// The row of a materialized member: matches when its observed commit is the target's.
msg::MemberResponse materialized_response(const artifact::ManifestMember& member,
                                          const artifact::ResolvedMemberArtifact& target,
                                          const artifact::ResolvedMemberArtifact& observed,
                                          const std::optional<msg::MemberUrlResolution>& url_resolution);

// Gives the error the member's id and path when it has none; a clone's failure gains the
// URL-scheme remedy that fits it.
ModelError with_member_context(ModelError error, const artifact::ManifestMember& member,
                               const std::optional<std::string>& clone_url, git::UrlScheme scheme);

// The actor of the operation's attribution, or "unknown".
std::string created_by(const operation::OperationContext& context);

// One row per lock member, in member-id order, reporting its recorded state as not observed.
std::vector<msg::MemberResponse> locked_member_responses(const artifact::ManifestArtifact& manifest,
                                                         const MemberMap& lock_members);

// ---- observed state ----

// Per selected id: the observed row of a checkout, else the member's lock row. The checkouts are
// read in parallel under the policy's limits; the first failure in selection order is the result.
// `from_checkout`, when given, receives the ids whose row was read from their checkout.
Result<MemberMap> observed_member_map(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                      const std::vector<std::string>& selected,
                                      const std::optional<msg::OperationPolicy>& policy = std::nullopt,
                                      std::set<std::string>* from_checkout = nullptr);

// The observed map, checked for one branch with a source of kind current; the tips of a local
// branch with a source of kind branch.
Result<MemberMap> snapshot_member_map(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                      const std::vector<std::string>& selected,
                                      const std::optional<msg::SnapshotSource>& source,
                                      const std::optional<msg::OperationPolicy>& policy = std::nullopt);

// Every member attached to one branch with a commit.
Result<void> validate_current_snapshot_source(const MemberMap& members);

// ---- handlers ----

Result<msg::MaterializeResponse> handle_materialize(const operation::Operation& operation,
                                                    msg::MaterializeRequest request);

Result<msg::PullSnapshotResponse> handle_pull_snapshot(const operation::Operation& operation,
                                                       msg::PullSnapshotRequest request);

Result<msg::SnapshotResponse> handle_snapshot(const operation::Operation& operation, msg::SnapshotRequest request);

Result<msg::CaptureResponse> handle_capture(const operation::Operation& operation, msg::CaptureRequest request);

}  // namespace qov_core::workspace_ops::handle_materialize
