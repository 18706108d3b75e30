/*
 * Sorts the entry names of one directory into reserved roles, unrelated names and refusals. Each
 * name is charged to the budget before it is examined, so unrelated names use it up too. The
 * scanner carries the budget and the role counts from call to call, which makes one scanner good
 * for one pass over one directory.
 */
#include "checked_artifact/catalog/enumeration.hpp"

#include <algorithm>

#include "checked_artifact/catalog_names.hpp"

namespace qov_core::checked_artifact::catalog::enumeration {

using capability::CheckedFsError;

namespace {

constexpr std::string_view grammar_fact = "catalog parent grammar";
constexpr std::string_view noncanonical = "platform-equivalent reserved name is noncanonical";

CheckedFsError lookalike() { return CheckedFsError::ambiguous(grammar_fact, noncanonical); }

bool all_ascii(std::string_view name) {
    // The cast matters where char is signed: byte 0xC3 would otherwise be negative and pass as
    // below 0x80.
    return std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

}  // namespace

CheckedResult<void> CatalogNameBudgetV1::charge(std::uint64_t ascii_length, std::uint64_t native_length) {
    const auto refused = [] {
        return std::unexpected(
            CheckedFsError::ambiguous("catalog parent capacity", "parent entry count or native-name budget exceeded"));
    };
    // Both additions are guarded before they are made, so neither counter can wrap round to a
    // small value and pass the limits.
    if (entries_ == UINT64_MAX) return refused();
    // The limit is tested on the count before this entry: the 4096th sees 4095 and passes, the
    // 4097th sees 4096 and is refused.
    const std::uint64_t before = entries_;
    entries_ += 1;
    if (native_bytes_ > UINT64_MAX - native_length) return refused();
    native_bytes_ += native_length;
    if (before < max_entries && ascii_length >= 1 && ascii_length <= max_ascii_name_bytes &&
        native_length <= max_native_name_bytes && native_bytes_ <= max_total_native_bytes) {
        return {};
    }
    return refused();
}

CheckedResult<std::optional<CatalogRecognizedNameV1>> CatalogParentScannerV1::observe_os_str(std::string_view name) {
    // The same size is given for both lengths, so the tighter 255-byte limit decides here, and an
    // empty name is refused.
    if (auto charged = budget_.charge(name.size(), name.size()); !charged) return std::unexpected(charged.error());

    std::optional<CatalogRecognizedNameV1> role;
    std::size_t slot = 0;
    if (!all_ascii(name)) {
        if (fold_) return std::unexpected(lookalike());
        return std::nullopt;
    }
    const std::string_view stem = catalog_names::bootstrap_scratch_stem;
    const std::pair<std::string_view, CatalogRecognizedNameV1> fixed[] = {
        {catalog_names::catalog_final, {CatalogRecognizedNameV1::Final{}}},
        {catalog_names::bootstrap_active, {CatalogRecognizedNameV1::Active{}}},
        {catalog_names::bootstrap_staging, {CatalogRecognizedNameV1::Staging{}}},
    };
    for (const auto& [reserved, recognized] : fixed) {
        if (name == reserved) {
            role = recognized;
            break;
        }
        // An exact spelling has already left the loop, so a match here differs from the reserved
        // name in letter case alone.
        if (fold_ && equal_folded(name, reserved)) return std::unexpected(lookalike());
    }
    if (!role) {
        if (name == stem) {
            return std::unexpected(
                CheckedFsError::ambiguous("catalog scratch grammar", "recognized scratch-family name is malformed"));
        }
        // The "." must follow the stem directly. The stem followed by "x" is unrelated, while the
        // stem followed by ".x" belongs to the family and is refused by parse.
        if (name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.') {
            auto parsed = scratch::CatalogScratchNameV1::parse(name);
            if (!parsed) return std::unexpected(std::move(parsed).error());
            role = CatalogRecognizedNameV1{CatalogRecognizedNameV1::Scratch{*parsed}};
        } else if (fold_ && name.size() >= stem.size() && equal_folded(name.substr(0, stem.size()), stem) &&
                   (name.size() == stem.size() || name[stem.size()] == '.')) {
            return std::unexpected(lookalike());
        } else {
            return std::nullopt;
        }
    }
    // The variant's index picks the counter, so the order of its alternatives must stay that of
    // role_counts_: Scratch is 0 and Final is 3.
    slot = role->value.index();
    // Scratch names share one counter, so a second one is refused even when its digests or token
    // differ from the first.
    if (++role_counts_[slot] > 1) return std::unexpected(CheckedFsError::ambiguous(grammar_fact, "duplicate reserved catalog role"));
    return role;
}

CheckedResult<bool> native_name_matches_ascii(std::string_view native_name, std::string_view ascii_name, bool fold) {
    if (native_name.size() <= max_ascii_name_bytes && all_ascii(native_name)) {
        return fold ? equal_folded(native_name, ascii_name) : native_name == ascii_name;
    }
    // Under exact lookup a long or non-ASCII name simply does not match.
    if (!fold) return false;
    return std::unexpected(lookalike());
}

}  // namespace qov_core::checked_artifact::catalog::enumeration
