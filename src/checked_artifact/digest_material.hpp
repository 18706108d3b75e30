#pragma once

// Digest material of the checked catalog: a sequence of items, each its length as an unsigned
// 64-bit big-endian integer followed by its bytes, opened by a fixed domain label. Lengths make
// the sequence unambiguous, so two different lists of items never give the same material.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qov_core::checked_artifact {

class DigestMaterial {
public:
    explicit DigestMaterial(std::string_view label) { item(label); }

    DigestMaterial& item(std::span<const std::uint8_t> bytes) {
        put_u64(bytes.size());
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    DigestMaterial& item(std::string_view text) {
        return item(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // An integer as an item of its own: the length 8, then the value big-endian.
    DigestMaterial& item_u64(std::uint64_t value) {
        put_u64(8);
        put_u64(value);
        return *this;
    }
    DigestMaterial& item_u8(std::uint8_t value) { return item(std::span(&value, 1)); }

    const std::vector<std::uint8_t>& bytes() const& { return bytes_; }
    std::vector<std::uint8_t> bytes() && { return std::move(bytes_); }

private:
    void put_u64(std::uint64_t value) {
        for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * k)));
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qov_core::checked_artifact
