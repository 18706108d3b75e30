/*
 * Turns a relative path into bytes that compare equal when its components normalise alike. Length
 * prefixes mark the component borders, so "ab" and "a/b" cannot give the same bytes.
 */
#include "filesystem/path_identity.hpp"

#include "filesystem/names.hpp"

namespace qov_core::filesystem::retained {

IoResult<Bytes> encode_path_identity(std::string_view relative_path, const ComponentNormaliser& normalise) {
    Bytes out;
    for (const PathComponent& part : path_components(relative_path)) {
        if (part.kind != PathComponent::Kind::Normal) {
            return io_fail(IoError::with_message(IoErrorKind::InvalidInput,
                                                 "path identity contains a noncanonical component"));
        }
        auto normalised = normalise(part.text);
        // The normaliser's own error goes to the caller unchanged.
        if (!normalised) return std::unexpected(std::move(normalised).error());
        // The prefix has 16 bits, so a longer component would have its length cut off by the cast
        // below.
        if (normalised->size() > 0xffff) {
            return io_fail(IoError::with_message(IoErrorKind::InvalidInput, "path identity component is too long"));
        }
        const auto len = static_cast<std::uint16_t>(normalised->size());
        // Low byte first: a component of 300 bytes (0x012C) gets the prefix 2C 01.
        out.push_back(static_cast<std::uint8_t>(len & 0xff));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.insert(out.end(), normalised->begin(), normalised->end());
    }
    // The limit counts the two prefix bytes of each component as well as the text.
    if (out.size() > max_path_identity_len) {
        return io_fail(IoError::with_message(IoErrorKind::InvalidInput, "canonical path identity exceeds 4 KiB"));
    }
    return out;
}

}  // namespace qov_core::filesystem::retained
