#pragma once

// The scratch name of one catalog bootstrap attempt: the stem, ".", then the attempt's target
// digest, recovery digest and ownership token as 64 lower-case hexadecimal digits each, joined by
// ".". The name carries every value that varies between attempts, so the scratch file's content
// can be rebuilt from its name.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "checked_artifact/capability/checked_fs_error.hpp"

namespace qov_core::checked_artifact::catalog::scratch {

using Value32 = std::array<std::uint8_t, 32>;

// The stem and "." (47 bytes); a scratch name is 241 bytes.
inline constexpr std::size_t prefix_size = 47;
inline constexpr std::size_t name_size = 241;

struct CatalogScratchNameV1 {
    Value32 target_digest{};
    Value32 recovery_digest{};
    Value32 ownership_token{};

    std::string spelled() const;

    // Exactly the grammar above with a nonzero ownership token, spelled as `spelled` would.
    static capability::CheckedResult<CatalogScratchNameV1> parse(std::string_view name);

    friend bool operator==(const CatalogScratchNameV1&, const CatalogScratchNameV1&) = default;
};

}  // namespace qov_core::checked_artifact::catalog::scratch
