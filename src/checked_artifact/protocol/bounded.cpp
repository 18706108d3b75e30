/*
 * Fills a buffer from a byte source up to a fixed bound and separately checks that bytes are
 * canonical CBOR. Allocation failure, read failure and excess length come back as codec errors
 * rather than exceptions or truncated data.
 */
#include "checked_artifact/protocol/bounded.hpp"

#include <algorithm>
#include <new>

namespace qov_core::checked_artifact::protocol::bounded {

std::expected<std::size_t, filesystem::IoError> CursorSource::read(std::span<std::uint8_t> into) {
    // position_ never passes the end, so the subtraction cannot wrap; at the end count is 0, which
    // callers take as end of source.
    const std::size_t count = std::min(into.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, into.begin());
    position_ += count;
    return count;
}

CodecResult<Bytes> read_bounded_bytes(ByteSource& source, std::uint64_t bound) {
    Bytes buffer;
    try {
        buffer.resize(bound);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ProtocolCodecErrorV1::invalid("bounded record allocation failed"));
    }
    std::size_t filled = 0;
    while (filled < bound) {
        // Only the unfilled tail is offered, so a source may deliver its bytes in several short
        // reads.
        auto count = source.read(std::span(buffer).subspan(filled));
        if (!count) return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Io{std::move(count.error())}});
        if (*count == 0) {
            buffer.resize(filled);
            return buffer;
        }
        filled += *count;
    }
    // The buffer is full: one more byte tells a source of exactly the bound from a longer one.
    std::uint8_t probe = 0;
    // With a bound of 4096, a 4096-byte source answers 0 here and is accepted, while a 4097-byte
    // one answers 1 and is refused.
    auto count = source.read(std::span(&probe, 1));
    if (!count) return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Io{std::move(count.error())}});
    if (*count == 0) return buffer;
    return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{bound}});
}

std::optional<cbor::Cbor> canonical_value(std::span<const std::uint8_t> bytes) {
    auto value = cbor::try_decode(bytes);
    if (!value) return std::nullopt;
    if (!std::ranges::equal(cbor::encode(*value), bytes)) return std::nullopt;
    return std::move(*value);
}

}  // namespace qov_core::checked_artifact::protocol::bounded
