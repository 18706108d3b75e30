#pragma once

// The bounded, exact reading of the catalog's private parent. Every native entry name is charged
// against a fixed budget and is then one reserved role, a refusal (a malformed name, a second
// name of one role, or on a case-folding parent a name that cannot be proven distinct from a
// reserved one), or an unrelated name that is ignored. A refused scan is abandoned.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/catalog/scratch.hpp"

namespace qov_core::checked_artifact::catalog::enumeration {

using capability::CheckedResult;

inline constexpr std::uint64_t max_entries = 4096;
inline constexpr std::uint64_t max_ascii_name_bytes = 255;
inline constexpr std::uint64_t max_native_name_bytes = 510;
inline constexpr std::uint64_t max_total_native_bytes = max_entries * max_native_name_bytes;  // 2,088,960

struct CatalogRecognizedNameV1 {
    struct Scratch {
        scratch::CatalogScratchNameV1 name;
        friend bool operator==(const Scratch&, const Scratch&) = default;
    };
    struct Active {
        friend bool operator==(Active, Active) = default;
    };
    struct Staging {
        friend bool operator==(Staging, Staging) = default;
    };
    struct Final {
        friend bool operator==(Final, Final) = default;
    };
    std::variant<Scratch, Active, Staging, Final> value;
    friend bool operator==(const CatalogRecognizedNameV1&, const CatalogRecognizedNameV1&) = default;
};

class CatalogNameBudgetV1 {
public:
    // Counts one entry. The counters are not rolled back after a refusal.
    CheckedResult<void> charge(std::uint64_t ascii_length, std::uint64_t native_length);

    std::uint64_t entries() const { return entries_; }
    std::uint64_t native_bytes() const { return native_bytes_; }

private:
    std::uint64_t entries_ = 0;
    std::uint64_t native_bytes_ = 0;
};

class CatalogParentScannerV1 {
public:
    explicit CatalogParentScannerV1(bool fold) : fold_(fold) {}
    static CatalogParentScannerV1 for_mode(capability::CheckedPathComponentMode mode) {
        return CatalogParentScannerV1(mode != capability::CheckedPathComponentMode::Exact);
    }

    // One native entry name: its role, nothing for an unrelated name, or a refusal.
    CheckedResult<std::optional<CatalogRecognizedNameV1>> observe_os_str(std::string_view native_name);

    const CatalogNameBudgetV1& budget() const { return budget_; }
    // Names recognized so far as one of the four roles, and as a scratch name among them.
    std::uint64_t recognized_entries() const {
        return role_counts_[0] + role_counts_[1] + role_counts_[2] + role_counts_[3];
    }
    std::uint64_t scratch_entries() const { return role_counts_[0]; }

private:
    CatalogNameBudgetV1 budget_;
    std::uint64_t role_counts_[4] = {};  // Scratch, Active, Staging, Final
    bool fold_ = false;
};

// Whether a native name denotes the ASCII name in a directory of this fold mode. On a folding
// parent, a name that is not short ASCII cannot be proven distinct and is refused.
CheckedResult<bool> native_name_matches_ascii(std::string_view native_name, std::string_view ascii_name, bool fold);

}  // namespace qov_core::checked_artifact::catalog::enumeration
