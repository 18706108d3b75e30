#pragma once

// The one error of the checked catalog layer. A refusal names what the layer could not prove:
// a capability the platform lacks or a value outside what the layer admits (Unsupported), a
// failed operating-system step (Io), or a fact that changed, conflicts or cannot be decoded
// (Ambiguous). Labels are fixed static texts; details are owned.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "filesystem/io_error.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::capability {

#define QOV_CHECKED_PLATFORM_CAPABILITIES(X)                                                     \
    X(AsciiProtocolPath, 0)                                                                      \
    X(PathEquivalence, 1)                                                                        \
    X(DurableObjectIdentity, 2)                                                                  \
    X(PersistentFilesystemIdentity, 3)                                                           \
    X(AtomicRenameDomain, 4)                                                                     \
    X(NamespaceDurability, 5)                                                                    \
    X(PrivateNamespaceCollisionScan, 6)                                                          \
    X(RuntimeAdvisoryLock, 7)                                                                    \
    X(ManagedParentBootstrap, 8)

#define QOV_DETAIL_CAPABILITY_VALUE(name, number) name = number,
enum class PlatformCapability : std::uint8_t { QOV_CHECKED_PLATFORM_CAPABILITIES(QOV_DETAIL_CAPABILITY_VALUE) };
#undef QOV_DETAIL_CAPABILITY_VALUE

// The capability's name, which is also its debug form.
std::string_view capability_name(PlatformCapability capability);

struct CheckedFsError {
    struct Unsupported {
        PlatformCapability capability;
        std::string detail;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Io {
        std::string_view operation;
        filesystem::IoError source;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Ambiguous {
        std::string_view fact;
        std::string detail;
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };

    std::variant<Unsupported, Io, Ambiguous> value;

    static CheckedFsError unsupported(PlatformCapability capability, std::string_view detail) {
        return {Unsupported{capability, std::string(detail)}};
    }
    static CheckedFsError io(std::string_view operation, filesystem::IoError source) {
        return {Io{operation, std::move(source)}};
    }
    static CheckedFsError ambiguous(std::string_view fact, std::string_view detail) {
        return {Ambiguous{fact, std::string(detail)}};
    }

    // `Unsupported { capability: Name, detail: "..." }`, `Io { operation: "...", source: ... }`,
    // `Ambiguous { fact: "...", detail: "..." }`.
    std::string debug() const;

    friend bool operator==(const CheckedFsError&, const CheckedFsError&) = default;
};

template <class T>
using CheckedResult = std::expected<T, CheckedFsError>;

// An I/O error in the project's debug form: `Os { code, kind, message }` for an operating-system
// error, `Custom { kind, error }` for one with its own message, `Kind(kind)` otherwise.
std::string io_error_debug(const filesystem::IoError& error);

// A Git backend failure during `operation`: an I/O error of kind "other" whose text is the error
// code's name, ": " and the message.
CheckedFsError git_backend_failure(std::string_view operation, const ModelError& error);

}  // namespace qov_core::checked_artifact::capability
