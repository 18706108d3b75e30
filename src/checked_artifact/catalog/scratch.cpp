/*
 * Writes and reads the scratch name at fixed offsets. parse accepts a name only if spelled gives
 * back the same bytes, so the two must change together.
 */
#include "checked_artifact/catalog/scratch.hpp"

#include <algorithm>

#include "checked_artifact/catalog_names.hpp"
#include "model/hex.hpp"

namespace qov_core::checked_artifact::catalog::scratch {

namespace {

capability::CheckedFsError refusal() {
    return capability::CheckedFsError::ambiguous("catalog scratch name", "scratch name is not the exact lowercase v1 grammar");
}

}  // namespace

std::string CatalogScratchNameV1::spelled() const {
    std::string out(catalog_names::bootstrap_scratch_stem);
    out += '.';
    out += hex::lower(target_digest);
    out += '.';
    out += hex::lower(recovery_digest);
    out += '.';
    out += hex::lower(ownership_token);
    return out;
}

capability::CheckedResult<CatalogScratchNameV1> CatalogScratchNameV1::parse(std::string_view name) {
    // The size is tested first, which keeps the fixed indexes below in range.
    if (name.size() != name_size || !name.starts_with(catalog_names::bootstrap_scratch_stem) ||
        name[prefix_size - 1] != '.' || name[111] != '.' || name[176] != '.') {
        return std::unexpected(refusal());
    }
    // Each field is 64 digits and a dot follows the first two: 47 + 64 = 111, 112 + 64 = 176, and
    // 177 + 64 = 241, the full size.
    const auto target = hex::parse_lower<32>(name.substr(47, 64));
    const auto recovery = hex::parse_lower<32>(name.substr(112, 64));
    const auto token = hex::parse_lower<32>(name.substr(177, 64));
    if (!target || !recovery || !token) return std::unexpected(refusal());
    // An all-zero token is refused even though its digits are well formed.
    if (std::ranges::all_of(*token, [](std::uint8_t b) { return b == 0; })) return std::unexpected(refusal());
    CatalogScratchNameV1 out{*target, *recovery, *token};
    if (out.spelled() != name) return std::unexpected(refusal());
    return out;
}

}  // namespace qov_core::checked_artifact::catalog::scratch
