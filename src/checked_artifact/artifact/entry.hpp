#pragma once

// The words of the door through which the merge lifecycle uses checked artifacts: the
// crash-recovery decision of a workspace in its three renderings (a warning, the merge response's
// crash-recovery value, the refusal under --filesystem-strict), checked-layer refusals rendered as
// ModelErrors, and the comparison of an observed artifact with expected bytes. Every ModelError
// built here carries no member, record context or response meta.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "checked_artifact/capability/checked_fs_error.hpp"
#include "filesystem/io_error.hpp"
#include "model/result.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::checked_artifact::entry {

// Numbered as the merge response carries them.
enum class CrashRecoveryReason : std::uint8_t { NoDurableIdentity = 0, RemoteFilesystem = 1, VolatileFilesystem = 2 };

// "no durable filesystem identity", "remote filesystem", "volatile filesystem".
std::string_view reason_text(CrashRecoveryReason reason);

struct CrashRecoveryDecision {
    struct Supported {
        friend bool operator==(const Supported&, const Supported&) = default;
    };
    struct Unsupported {
        std::optional<std::string> volume_name;  // the filesystem type; "unknown" in texts when absent
        bool handle_capable = false;             // the root's legacy directory identity could still be taken
        CrashRecoveryReason reason = CrashRecoveryReason::NoDurableIdentity;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    std::variant<Supported, Unsupported> value;

    bool supported() const { return std::holds_alternative<Supported>(value); }

    // The warning shown when the user did not ask for strictness; none when supported.
    std::optional<std::string> crash_recovery_warning() const;
    // The merge response's crash-recovery value.
    qov_core::protocol::messages::MergeCrashRecovery crash_recovery_protocol() const;
    // The refusal that replaces a merge start under --filesystem-strict; none when supported.
    std::optional<ModelError> crash_recovery_strict_refusal() const;

    friend bool operator==(const CrashRecoveryDecision&, const CrashRecoveryDecision&) = default;
};

// A checked-layer refusal as the user reads it, under `label` ("merge artifact catalog").
ModelError render_catalog_refusal(std::string_view label, const capability::CheckedFsError& error);

// Missing agrees only with no expected bytes, Bytes only with the same bytes (an empty file with
// empty bytes), Invalid with nothing. The observation is consumed.
bool matches_expected(CheckedArtifactFact observed, std::optional<std::span<const std::uint8_t>> expected);

// `code` with "checked {label}: {step}: {error}".
ModelError artifact_io(ErrorCode code, std::string_view label, std::string_view step, const filesystem::IoError& error);

// UnsupportedOperation with "checked {label}: {reverse escape}": the refusal of an observation on
// a volume without identities.
ModelError unsupported_identity(std::string_view label);

}  // namespace qov_core::checked_artifact::entry
