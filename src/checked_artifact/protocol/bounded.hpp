#pragma once

// Every record the checked catalog keeps on disk is read within a fixed bound and accepted only
// when it is one canonical CBOR value that re-encodes to the very bytes read. The reader reserves
// the bound once and reads at most one byte past it, so a damaged or hostile file costs no more
// memory than its bound.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cbor/cbor.hpp"
#include "checked_artifact/protocol/codec.hpp"

namespace qov_core::checked_artifact::protocol::bounded {

// The bytes of a text or of a fixed-size digest, as a record's byte field holds them.
inline cbor::Bytes bytes_of(std::string_view text) { return cbor::Bytes(text.begin(), text.end()); }
template <std::size_t N>
cbor::Bytes bytes_of(const std::array<std::uint8_t, N>& value) {
    return cbor::Bytes(value.begin(), value.end());
}

using codec::CodecResult;
using codec::ProtocolCodecErrorV1;
using messages::Bytes;

inline constexpr std::uint64_t marker_bound = 4096;
inline constexpr std::uint64_t record_bound = 16384;

// Where a record's bytes come from: a read fills the front of `into` and answers how many bytes
// it wrote, zero at the end of the source.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::expected<std::size_t, filesystem::IoError> read(std::span<std::uint8_t> into) = 0;
};

// A source over bytes in memory, read from its current position.
class CursorSource final : public ByteSource {
public:
    explicit CursorSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, filesystem::IoError> read(std::span<std::uint8_t> into) override;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// At most `bound` bytes of the source, or Oversize {bound} when it holds more.
CodecResult<Bytes> read_bounded_bytes(ByteSource& source, std::uint64_t bound);

// The one CBOR value the bytes spell canonically: no trailing bytes, and the canonical encoding
// of the value is the input itself (so unsorted keys and long heads are refused here).
std::optional<cbor::Cbor> canonical_value(std::span<const std::uint8_t> bytes);

// A record read with its type's bound (`Record::bound`), decoded, and accepted only when its
// canonical encoding reproduces the bytes read.
template <class Record>
CodecResult<Record> read_bounded_record(ByteSource& source) {
    auto bytes = read_bounded_bytes(source, Record::bound);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = Record::decode_record(*bytes);
    if (!record) return std::unexpected(record.error());
    const Bytes encoded = record->encode_canonical();
    if (encoded.size() > Record::bound) return std::unexpected(ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{Record::bound}});
    if (encoded != *bytes) return std::unexpected(ProtocolCodecErrorV1::invalid("record is not canonically encoded"));
    return record;
}

// A decoded byte field that must hold exactly N bytes.
template <std::size_t N>
CodecResult<std::array<std::uint8_t, N>> checked_array(std::span<const std::uint8_t> field) {
    if (field.size() != N) return std::unexpected(ProtocolCodecErrorV1::invalid("invalid fixed-size byte field"));
    std::array<std::uint8_t, N> out{};
    std::copy(field.begin(), field.end(), out.begin());
    return out;
}

}  // namespace qov_core::checked_artifact::protocol::bounded
