/*
 * Renders checked-layer errors as debug text and wraps Git backend failures as Io errors.
 * CheckedFsError::debug picks the variant's alternative and relies on capability_name or
 * io_error_debug for the nested part, while free text goes through debug_quote.
 */
#include "checked_artifact/capability/checked_fs_error.hpp"

#include <fmt/format.h>

#include "model/error_code.hpp"
#include "protocol/wire.hpp"

namespace qov_core::checked_artifact::capability {

using ::qov_core::protocol::debug_quote;
using ::qov_core::protocol::debug_struct;

std::string_view capability_name(PlatformCapability capability) {
    switch (capability) {
// Expands the same list that defines the enum, so a capability added there gets its case here too.
// The entry AsciiProtocolPath, for example, becomes a case returning "AsciiProtocolPath".
#define QOV_DETAIL_CAPABILITY_NAME(name, number) \
    case PlatformCapability::name: return #name;
        QOV_CHECKED_PLATFORM_CAPABILITIES(QOV_DETAIL_CAPABILITY_NAME)
#undef QOV_DETAIL_CAPABILITY_NAME
    }
    return "?";
}

std::string io_error_debug(const filesystem::IoError& error) {
    const std::string kind(filesystem::io_error_kind_name(error.kind));
    // The system error number wins over a message: an error holding both prints as Os, with the
    // description looked up from the number.
    if (error.os_error) {
        return debug_struct("Os", {{"code", fmt::format("{}", *error.os_error)},
                                   {"kind", kind},
                                   {"message", debug_quote(filesystem::os_error_description(*error.os_error))}});
    }
    if (error.message) return debug_struct("Custom", {{"kind", kind}, {"error", debug_quote(*error.message)}});
    return fmt::format("Kind({})", kind);
}

std::string CheckedFsError::debug() const {
    if (const auto* e = std::get_if<Unsupported>(&value)) {
        return debug_struct("Unsupported",
                            {{"capability", std::string(capability_name(e->capability))}, {"detail", debug_quote(e->detail)}});
    }
    if (const auto* e = std::get_if<Io>(&value)) {
        return debug_struct("Io", {{"operation", debug_quote(e->operation)}, {"source", io_error_debug(e->source)}});
    }
    // Ambiguous is the only alternative left here. A fourth one added to the variant would make
    // std::get throw unless it is handled above.
    const auto& e = std::get<Ambiguous>(value);
    return debug_struct("Ambiguous", {{"fact", debug_quote(e.fact)}, {"detail", debug_quote(e.detail)}});
}

CheckedFsError git_backend_failure(std::string_view operation, const ModelError& error) {
    return CheckedFsError::io(operation, filesystem::IoError::with_message(
                                             filesystem::IoErrorKind::Other,
                                             fmt::format("{}: {}", error_code_name(error.code), error.message)));
}

}  // namespace qov_core::checked_artifact::capability
