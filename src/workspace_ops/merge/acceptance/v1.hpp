#pragma once

// Freezing what a version 1 merge accepts: the metadata the root publication starts from, the
// complete lock it writes (the metadata lock text with only the selected members' rows rewritten,
// so unknown keys, unselected rows and row order survive), one audit verdict per member and the
// root publication input. Derived from the record alone plus, when the workspace root took part,
// the manifest and lock texts committed at the root's resulting commit; the same inputs always
// give the same block, byte for byte. Pure: no file, no Git, no lock.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::acceptance::v1 {

using Record = model::v1::MergeOperationRecordV1;
using model::v1::acceptance::AcceptedLockMemberV1;
using model::v1::acceptance::AcceptedWorkspaceV1;
using model::v1::acceptance::MemberAuditV1;
using model::v1::acceptance::RootPublicationInputV1;

// The manifest and lock texts at the root participant's resulting commit.
struct CommittedRootMetadata {
    std::string commit;
    std::string manifest_yaml;
    std::string lock_yaml;
};

// A refusal of the build. `metadata_drift` says the fault lies in the accepted metadata rather
// than in the record, which the caller records as an operation drift of the merge.
struct V1AcceptanceFailure {
    qov_core::model::ModelError error;
    bool metadata_drift = false;
};

template <class T>
using AcceptanceResult = std::expected<T, V1AcceptanceFailure>;

AcceptanceResult<AcceptedWorkspaceV1> build_v1_acceptance(const Record& record,
                                                          const std::optional<CommittedRootMetadata>& committed_root);

// Whether the frozen acceptance needs a root publication, after proving that the record still
// agrees with it.
Result<bool> classify_frozen_v1_publication(const Record& record);

// Some participant, in any state, ended somewhere other than where it started.
bool any_participant_moved(const model::common::MergeParticipants& participants);

namespace support {

// "merge record '<merge id>' acceptance input is incomplete: <detail>" (AcceptanceInputDrift).
qov_core::model::ModelError input_error(std::string_view merge_id, std::string_view detail);

// Who a member is, as frozen: compared as a whole.
struct MemberIdentity {
    std::string path;
    std::string source_id;
    artifact::ArtifactSourceKind source_kind = artifact::ArtifactSourceKind::Git;
    friend bool operator==(const MemberIdentity&, const MemberIdentity&) = default;
};

// The rows of an accepted lock text; every other top-level key is ignored.
struct AcceptedLockRows {
    std::map<std::string, AcceptedLockMemberV1> members;

    static constexpr std::string_view yaml_name = "struct AcceptedLockRows";
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("members", &AcceptedLockRows::members)); }
};

// The selected targets other than the root, ascending, each once.
using SelectedMembers = std::set<std::string>;

Result<void> require_digest(std::string_view bytes, std::string_view recorded, std::string_view merge_id);
Result<void> require_workspace(std::string_view record_workspace, std::string_view manifest_workspace,
                               std::string_view lock_workspace, std::string_view merge_id);
Result<artifact::LockArtifact> parse_lock(std::string_view merge_id, std::string_view text);
Result<AcceptedLockRows> parse_lock_rows(std::string_view merge_id, std::string_view text);
std::optional<MemberIdentity> lock_identity(const std::map<std::string, artifact::ResolvedMemberArtifact>& members,
                                            const std::string& member_id);
// The root participant, absent when the root was not selected.
Result<const model::common::MergeParticipantRecord*> selected_root(const Record& record);

AcceptanceResult<artifact::LockArtifact> complete_lock(const Record& record,
                                                       const std::vector<artifact::ManifestMember>& metadata_manifest,
                                                       artifact::LockArtifact metadata_lock,
                                                       const std::vector<artifact::ManifestMember>& baseline_manifest,
                                                       const artifact::LockArtifact& baseline_lock);
Result<std::string> render_complete_lock(std::string_view merge_id, std::string_view metadata_lock_text,
                                         std::string_view baseline_lock_text, const artifact::LockArtifact& complete,
                                         const SelectedMembers& selected);
Result<MemberAuditV1> member_audit(const Record& record, const std::vector<artifact::ManifestMember>& metadata_manifest,
                                   const AcceptedLockRows& rows);
Result<RootPublicationInputV1> root_input(const Record& record, const model::common::MergeParticipantRecord* root);

}  // namespace support

}  // namespace qov_core::workspace_ops::merge::acceptance::v1
