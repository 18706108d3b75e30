/*
 * Screens diff options, builds file ids and instantiates the diff codecs. The screening returns at
 * the first refused option, so the order of its tests decides which error a request with several
 * of them gets.
 */
#include "protocol/messages/diff.hpp"

#include <fmt/format.h>

namespace qov_core::protocol::messages {

namespace {

std::unexpected<ModelError> unsupported(std::string_view option, std::string_view reason) {
    return fail(ErrorCode::UnsupportedOperation, fmt::format("unsupported diff option '{}': {}", option, reason));
}

}  // namespace

Result<void> reject_unsupported_diff_options(const DiffOptions& options) {
    // Comparing the optional with true lets both null and false pass.
    if (options.find_copies == true) return unsupported("find_copies", "copy detection is not implemented in v0");
    // Presence alone refuses here, even for an empty string.
    if (options.diff_filter) return unsupported("diff_filter", "status filtering is not implemented in v0");
    if (options.ignore_submodules) {
        return unsupported("ignore_submodules", "submodule ignore modes are not implemented in v0");
    }
    if (options.full_index == true) {
        return unsupported("full_index", "full object-id rendering is not implemented in v0");
    }
    if (options.abbrev) {
        // Any abbrev that is set fails, and the sign picks the error code: -1 gives
        // InvalidRequest, 0 or 12 UnsupportedOperation.
        if (*options.abbrev < 0) {
            return fail(ErrorCode::InvalidRequest, "invalid diff option 'abbrev': value must be non-negative");
        }
        return unsupported("abbrev", "custom object-id abbreviation is not implemented in v0");
    }
    // A null format equals neither value and passes.
    if (options.output_format == DiffOutputFormat::patch_with_raw ||
        options.output_format == DiffOutputFormat::patch_with_stat) {
        return unsupported("output_format",
                           "patch-with-raw and patch-with-stat byte composition is not implemented in v0");
    }
    return {};
}

// Target "@root" with index 0 gives "@root#0".
std::string diff_file_id(std::string_view target, std::size_t index) { return fmt::format("{}#{}", target, index); }

}  // namespace qov_core::protocol::messages

namespace qov_core::protocol {

QOV_CODECS_diff(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
