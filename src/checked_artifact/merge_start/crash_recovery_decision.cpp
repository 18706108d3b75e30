/*
 * Runs the catalog admission probe on a workspace root and turns its outcome into a supported or
 * unsupported decision. The kind of error steers the rest: an ambiguous one ends the call as a
 * refusal, while the others are described from the volume the probe returned beside its outcome.
 * The root is opened once more only for an unsupported decision, to learn whether handle
 * identities still work there.
 */
#include "checked_artifact/merge_start/crash_recovery_decision.hpp"

#include "checked_artifact/catalog_lease/target.hpp"

namespace qov_core::checked_artifact::entry {

namespace {

using capability::CheckedFsError;

// A local, non-volatile volume ends at NoDurableIdentity just as a missing description does, so
// that reason can also mean the probe gave no volume at all.
CrashRecoveryReason reason_of(const std::optional<filesystem::FsVolumeDescription>& volume) {
    if (!volume) return CrashRecoveryReason::NoDurableIdentity;
    // Volatile wins over remote: contents that do not survive a restart cannot be recovered at all.
    if (volume->is_volatile) return CrashRecoveryReason::VolatileFilesystem;
    if (volume->remote) return CrashRecoveryReason::RemoteFilesystem;
    return CrashRecoveryReason::NoDurableIdentity;
}

// Whether the root still gives a handle identity; either step failing only means it does not.
bool handle_capable(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    auto dir = fs.open_directory(root);
    return dir && fs.legacy_directory_identity(*dir).has_value();
}

}  // namespace

Result<CrashRecoveryDecision> crash_recovery_decision_in(const operation::OperationServices& services,
                                                         const std::filesystem::path& root) {
    auto probe = catalog_lease::probe_workspace_admission(services, root);
    if (probe.outcome) return CrashRecoveryDecision{CrashRecoveryDecision::Supported{}};
    const CheckedFsError& refusal = probe.outcome.error();
    if (std::holds_alternative<CheckedFsError::Ambiguous>(refusal.value)) {
        return std::unexpected(render_catalog_refusal("merge artifact catalog", refusal));
    }
    CrashRecoveryDecision::Unsupported unsupported;
    // An empty type name is treated like an absent one and leaves volume_name at its default.
    if (probe.volume && probe.volume->filesystem_type && !probe.volume->filesystem_type->empty()) {
        unsupported.volume_name = probe.volume->filesystem_type;
    }
    unsupported.reason = reason_of(probe.volume);
    unsupported.handle_capable = handle_capable(*services.fs, root);
    return CrashRecoveryDecision{std::move(unsupported)};
}

}  // namespace qov_core::checked_artifact::entry
