/*
 * Turns crash-recovery decisions and checked-layer errors into text, protocol values and
 * ModelErrors. Each rendering of a decision looks for the Unsupported alternative, and a supported
 * workspace gives no text at all. The warning and the strict refusal share base_text, so both name
 * the volume and reason in the same words. The functions keep no state and can be called in any
 * order.
 */
#include "checked_artifact/artifact/entry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checked_artifact/artifact/explanations.hpp"
#include "checked_artifact/artifact/observation.hpp"

namespace qov_core::checked_artifact::entry {

namespace {

using capability::CheckedFsError;
using capability::PlatformCapability;

// "crash recovery is unsupported on {volume} ({reason})": the head of the warning and the refusal.
std::string base_text(const CrashRecoveryDecision::Unsupported& u) {
    // Without a volume name and with the reason RemoteFilesystem the text is "crash recovery is
    // unsupported on unknown (remote filesystem)".
    return fmt::format("crash recovery is unsupported on {} ({})", u.volume_name.value_or("unknown"),
                       reason_text(u.reason));
}

}  // namespace

std::string_view reason_text(CrashRecoveryReason reason) {
    switch (reason) {
        case CrashRecoveryReason::NoDurableIdentity: return "no durable filesystem identity";
        case CrashRecoveryReason::RemoteFilesystem: return "remote filesystem";
        case CrashRecoveryReason::VolatileFilesystem: return "volatile filesystem";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "no durable filesystem identity";
}

std::optional<std::string> CrashRecoveryDecision::crash_recovery_warning() const {
    const auto* u = std::get_if<Unsupported>(&value);
    if (!u) return std::nullopt;
    std::string text = base_text(*u) + ". Merge will continue. Use --filesystem-strict to refuse.";
    // The same flag makes create_merge_store_record write its record without checked artifacts, so
    // this sentence appears on just those volumes.
    if (!u->handle_capable) {
        text += " Selected-root and --preserve abort may refuse until the workspace is on a handle-capable volume.";
    }
    return text;
}

qov_core::protocol::messages::MergeCrashRecovery CrashRecoveryDecision::crash_recovery_protocol() const {
    qov_core::protocol::messages::MergeCrashRecovery out;
    const auto* u = std::get_if<Unsupported>(&value);
    // For a supported workspace only this flag is set; volume, reason and handle_capable keep the
    // message's defaults.
    out.supported = u == nullptr;
    if (u) {
        out.volume = u->volume_name;
        out.reason = static_cast<std::int64_t>(u->reason);
        out.handle_capable = u->handle_capable;
    }
    return out;
}

// Whether the root is handle-capable plays no part here: under strictness every unsupported volume
// is refused.
std::optional<ModelError> CrashRecoveryDecision::crash_recovery_strict_refusal() const {
    const auto* u = std::get_if<Unsupported>(&value);
    if (!u) return std::nullopt;
    return ModelError(ErrorCode::UnsupportedOperation,
                      fmt::format("checked catalog: {}; {}", base_text(*u), explanations::unsupported_filesystem));
}

ModelError render_catalog_refusal(std::string_view label, const CheckedFsError& error) {
    if (const auto* u = std::get_if<CheckedFsError::Unsupported>(&error.value)) {
        // Only a lack of persistent identity gets the long explanation with its ways on; another
        // missing capability is described by its detail alone.
        if (u->capability == PlatformCapability::PersistentFilesystemIdentity) {
            return ModelError(ErrorCode::UnsupportedOperation,
                              fmt::format("checked {}: {}\n (detail: {})", label, explanations::unsupported_filesystem,
                                          u->detail));
        }
        return ModelError(ErrorCode::UnsupportedOperation, fmt::format("checked {} is unsupported: {}", label, u->detail));
    }
    if (const auto* io = std::get_if<CheckedFsError::Io>(&error.value)) {
        return ModelError(ErrorCode::IoError, fmt::format("checked {} {}: {}", label, io->operation, io->source.text()));
    }
    // This relies on Ambiguous being the one alternative left. A further alternative would make
    // std::get throw, so it needs its own branch above.
    const auto& a = std::get<CheckedFsError::Ambiguous>(error.value);
    return ModelError(ErrorCode::IoError, fmt::format("checked {}\n rejected {}: {}", label, a.fact, a.detail));
}

bool matches_expected(CheckedArtifactFact observed, std::optional<std::span<const std::uint8_t>> expected) {
    if (observed.is_missing()) return !expected.has_value();
    if (const auto* present = observed.file_bytes()) {
        // The four-iterator form also compares lengths, so observed bytes that are merely a prefix
        // of the expected ones do not match.
        return expected && std::equal(present->begin(), present->end(), expected->begin(), expected->end());
    }
    return false;
}

ModelError artifact_io(ErrorCode code, std::string_view label, std::string_view step, const filesystem::IoError& error) {
    return observation::io_op_error(code, label, step, error);
}

ModelError unsupported_identity(std::string_view label) { return observation::escape_refusal(label); }

}  // namespace qov_core::checked_artifact::entry
