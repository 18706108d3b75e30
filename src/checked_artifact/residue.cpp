/*
 * Words a failed filesystem query as an UnsupportedOperation error, keeping the filesystem's own
 * error text at the end of the message.
 */
#include "checked_artifact/residue.hpp"

#include <fmt/format.h>

namespace qov_core::checked_artifact::residue {

ModelError unsupported(std::string_view subject, std::string_view operation, const filesystem::IoError& error) {
    return ModelError(ErrorCode::UnsupportedOperation,
                      fmt::format("checked {}: {} is unsupported: {}", subject, operation, error.text()));
}

}  // namespace qov_core::checked_artifact::residue
