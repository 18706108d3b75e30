#pragma once

// Merge gc: removes finished merges from a workspace. Without a merge id it applies the retention
// rule of the archive (store/retention.hpp). With one it collects that archived record: it first
// proves that every preservation backup ref the record names is exactly the one this merge made,
// then deletes those refs, then removes the record, and answers with the record's rows as they
// stand after the collection: backup-ref evidence gone, stash evidence kept, since the stashes and
// their bundle stay for the user.
//
// The whole command holds the workspace mutator lock and refuses while a merge is open. Every
// check of every owner comes before the first deletion. A run cut short while deleting refs
// leaves the archived record in place; the next run accepts the refs already gone and deletes the
// rest.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/error.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"

namespace qov_core::workspace_ops::merge::gc {

using ArchivedRecord = record_wire::v0::MergeOperationRecordV0;
using EvidenceRows = std::vector<model::common::PreservationEvidence>;

// One backup ref to delete.
struct BackupArtifact {
    std::string owner_id;
    std::string member_path;
    std::filesystem::path repository;  // absolute
    std::string ref_name;
    std::string recorded_commit;  // in lower case, as the repository names it

    friend bool operator==(const BackupArtifact&, const BackupArtifact&) = default;
};

// The gc answer. The workspace root is the one the front door resolved; an id is checked before
// any file is named by it.
Result<protocol::messages::MergeResponse> handle_gc(const operation::OperationServices& services,
                                                    const std::filesystem::path& root,
                                                    const std::optional<std::string>& merge_id,
                                                    const operation::OperationContext& context);

// The backup refs of an archived record in collection order (participants in target-id order,
// then the publication root), or the first refusal. The record must be terminal
// (MergeRecoveryRequired "cannot collect open merge '{}' in state {}" otherwise) and every
// participant path valid.
Result<std::vector<BackupArtifact>> preflight_backup_artifacts(const operation::OperationServices& services,
                                                               const std::filesystem::path& root,
                                                               const ArchivedRecord& record);

// Checks one owner's evidence rows and appends its backup ref, if it recorded one. Refusals name
// the owner: at most one row (MergeRecordUnreadable), backup ref and commit both present or both
// absent and so stash id and stash object (MergeRecordUnreadable), a recorded commit of 40 or 64
// hexadecimal digits in either case (MergeRecordUnreadable), the ref this merge names for the
// owner's label (MergeRecordUnreadable), no (member path, ref) pair twice (MergeRecordUnreadable),
// and the live ref absent or a direct ref at the recorded commit (MergeDrift otherwise), which a
// branch or tag of the owner's repository reaches (MergeDrift otherwise, with the Git commands that
// bring the commits back).
Result<void> preflight_owner_evidence(const git::GitRepository& git, const ArchivedRecord& record,
                                      std::string_view owner_id, std::string_view member_path,
                                      std::string_view owner_label, const std::filesystem::path& repository,
                                      const EvidenceRows& rows, std::set<std::pair<std::string, std::string>>& seen,
                                      std::vector<BackupArtifact>& artifacts);

// The record as it stands once its backup refs are gone: every evidence row through
// retain_remaining_stashes.
ArchivedRecord post_gc_record(ArchivedRecord record);
// Clears the backup ref and commit of every row, then keeps only the rows that still name both a
// stash and its object, in their order.
void retain_remaining_stashes(EvidenceRows& rows);

// ArchivedRecordUnreadable "archived merge record '{}' is unreadable".
ModelError archived_record_unreadable(std::string_view merge_id);

}  // namespace qov_core::workspace_ops::merge::gc
