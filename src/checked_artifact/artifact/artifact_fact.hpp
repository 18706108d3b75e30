#pragma once

// What one exact observation found at an artifact's name: nothing, the exact bytes of a regular
// file, or something that is not an exactly readable regular file (another kind of entry, or one
// that changed while it was read).

#include <utility>
#include <variant>

#include "filesystem/io_error.hpp"

namespace qov_core::checked_artifact {

struct CheckedArtifactFact {
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Bytes {
        filesystem::Bytes bytes;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    std::variant<Missing, Bytes, Invalid> value;

    static CheckedArtifactFact missing() { return {Missing{}}; }
    static CheckedArtifactFact bytes(filesystem::Bytes bytes) { return {Bytes{std::move(bytes)}}; }
    static CheckedArtifactFact invalid() { return {Invalid{}}; }

    bool is_missing() const { return std::holds_alternative<Missing>(value); }
    bool is_invalid() const { return std::holds_alternative<Invalid>(value); }
    // The bytes of a Bytes fact, or null.
    const filesystem::Bytes* file_bytes() const {
        const auto* b = std::get_if<Bytes>(&value);
        return b ? &b->bytes : nullptr;
    }

    friend bool operator==(const CheckedArtifactFact&, const CheckedArtifactFact&) = default;
};

}  // namespace qov_core::checked_artifact
