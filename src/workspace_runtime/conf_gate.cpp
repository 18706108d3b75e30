/*
 * Compares the configuration files with their recorded marker and turns the verdict into a pass, a
 * refusal or a marker update. The gate narrows down step by step: the command kind, the marker
 * verdict, then the Git status that splits committed edits from uncommitted ones. A null authority
 * skips the steps that settle interrupted writes, rewrite the marker and stage it. The adoption
 * function at the end shares the marker helpers but looks at neither a command kind nor the Git
 * status.
 */
#include "workspace_runtime/conf_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/conf_write.hpp"
#include "artifact/durable_write.hpp"
#include "model/text.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

namespace {

// The marker file exists; a failure of the question is an IoError.
Result<bool> marker_exists_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::filesystem::path marker = root / artifact::conf_integrity_file;
    auto found = fs.metadata(marker);
    if (found) return true;
    // Only a missing file answers false. Any other failure is passed on, so that a marker that
    // cannot be looked at is not taken for an absent one.
    if (found.error().kind == filesystem::IoErrorKind::NotFound) return false;
    return fail(artifact::io_error(found.error(), marker));
}

Result<void> stage_marker(const git::GitRepository& git, const std::filesystem::path& root) {
    QOV_TRY(git.stage_paths(root, {std::string(artifact::conf_integrity_file)}));
    return {};
}

// The refusal when hand edits were found but the root's status, which tells committed edits
// from uncommitted ones, could not be read.
ModelError unverifiable_hand_edit(const std::vector<std::string>& files, const ModelError& status_error) {
    return ModelError(ErrorCode::PermissionDenied,
                      fmt::format("hand edits detected in {}, and the root repository's status could not be read to "
                                  "tell whether they are committed ({}); repair the root repository and rerun, or "
                                  "revert the hand edit (`git checkout -- {}`)",
                                  fmt::join(files, ", "), status_error.display(), artifact::conf_dir));
}

}  // namespace

}  // namespace qov_core::workspace_ops::workspace_bootstrap

namespace qov_core::workspace_ops::workspace_bootstrap::conf_gate {

using Verdict = artifact::ConfIntegrityVerdict;

bool gate_applies(WorkspaceMutationKind kind) {
    // The cases are the raw numbers of the enumerators, so renumbering the enum changes which
    // commands are gated without a compile error. An unlisted kind falls to the default and is
    // gated: 3 is checked, 5 is not.
    switch (static_cast<std::uint32_t>(kind)) {
        case 0: case 1: case 2: case 5: case 7: case 9: case 10: case 12:
        case 18: case 19: case 21: case 22: case 24: case 25: case 26: return false;
        default: return true;
    }
}

const WorkspaceMutationGuard* reconcile_authority(const WorkspaceMutationGuard* guard, bool dry_run) {
    return dry_run ? nullptr : guard;
}

const WorkspaceMutationGuard* reconcile_authority(const std::optional<WorkspaceMutationGuard>& guard, bool dry_run) {
    // The pointer refers into the caller's optional, which must therefore outlive its use.
    return reconcile_authority(guard ? &*guard : nullptr, dry_run);
}

std::vector<std::string> uncommitted_among(const std::vector<std::string>& changed, const git::GitStatus& status) {
    std::vector<std::string> out;
    for (const auto& file : changed) {
        // A file absent from the status counts as committed, and so does one listed with two blank
        // codes. With changed files a and b and a status listing only b, worktree code M, the
        // result is b alone.
        const bool listed = std::any_of(status.entries.begin(), status.entries.end(), [&](const auto& entry) {
            return entry.path == file && (!model::is_blank(entry.index_status) || !model::is_blank(entry.worktree_status));
        });
        if (listed) out.push_back(file);
    }
    return out;
}

Result<void> assert_conf_unmodified_for(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                        const std::filesystem::path& root, WorkspaceMutationKind kind,
                                        const WorkspaceMutationGuard* authority) {
    if (!gate_applies(kind)) return {};
    // Settling comes before the inspection, or leftovers of an interrupted write would enter the
    // verdict.
    if (authority != nullptr) artifact::settle_interrupted_conf_writes_in(fs, root);
    const Verdict verdict = artifact::inspect_conf_integrity_in(fs, root);
    const auto* edited = std::get_if<Verdict::HandEdited>(&verdict.value);
    if (edited == nullptr) return {};  // matches, nothing recorded, or a marker that cannot be used

    auto status = git.status(root);
    if (!status) return fail(unverifiable_hand_edit(edited->files, status.error()));
    const auto uncommitted = uncommitted_among(edited->files, *status);
    // One uncommitted file is enough to refuse, and the marker then stays as it was even if the
    // other edits are committed.
    if (!uncommitted.empty()) return fail(artifact::conf_hand_edit_error(uncommitted));
    // Without authority a committed edit passes but the marker keeps its old record, so a later
    // gated command can meet the same edit again.
    if (authority == nullptr) return {};

    QOV_TRY(artifact::refresh_conf_integrity_marker_in(fs, root));
    const bool marker_present = QOV_TRY(marker_exists_in(fs, root));
    // An error while asking counts as no repository, so staging is skipped instead of failing the
    // command.
    const bool is_repository = git.is_repository(root).value_or(false);
    if (marker_present && is_repository) QOV_TRY(stage_marker(git, root));
    return {};
}

}  // namespace qov_core::workspace_ops::workspace_bootstrap::conf_gate

namespace qov_core::workspace_ops::workspace_bootstrap {

Result<std::optional<std::string>> adopt_conf_integrity_in(const filesystem::FileSystem& fs,
                                                           const git::GitRepository& git,
                                                           const std::filesystem::path& root) {
    using Verdict = artifact::ConfIntegrityVerdict;
    const Verdict verdict = artifact::inspect_conf_integrity_in(fs, root);
    // A hand edit must not trigger the refresh: rewriting the marker here would record the edited
    // bytes and hide them from the gate.
    if (std::holds_alternative<Verdict::NothingRecorded>(verdict.value)) {
        QOV_TRY(artifact::refresh_conf_integrity_marker_in(fs, root));
    }
    auto warning = verdict.warning();
    if (QOV_TRY(marker_exists_in(fs, root))) QOV_TRY(stage_marker(git, root));
    return warning;
}

}  // namespace qov_core::workspace_ops::workspace_bootstrap
