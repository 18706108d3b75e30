/*
 * Turns a durable identity into a tagged byte string and back, and derives a short name digest
 * from that string. Encoding appends the fields through small helpers; decoding reads them in the
 * same order through a bounds-checked cursor, so the two sides must change together. Because the
 * digest hashes the encoding, a change to tag values, field order or field widths also changes the
 * digests of the identities it touches.
 */
#include "filesystem/facts.hpp"

#include <algorithm>
#include <stdexcept>


#include "filesystem/utf16.hpp"
#include "model/sha256.hpp"

namespace qov_core::filesystem::facts {

namespace {

constexpr std::uint8_t linux_tag = 1;
constexpr std::uint8_t macos_tag = 2;
constexpr std::uint8_t windows_tag = 3;

template <class T>
void put_le(Bytes& out, T value) {
    using U = std::make_unsigned_t<T>;
    // Working on the unsigned type makes the shifts bring in zeros, so negative values encode too:
    // -2 as int32_t gives fe ff ff ff.
    auto u = static_cast<U>(value);
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        u = static_cast<U>(u >> 8);
    }
}

// Appends by resize and copy: vector::insert of a range trips a false -Warray-bounds in GCC 12.
void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_length(Bytes& out, std::size_t length) {
    // Without this check the cast below would wrap: a length of 65536 would be written as 0, and
    // the field's bytes would then be read as the fields after it.
    if (length > 0xffff) throw std::length_error("durable identity field longer than 65535 bytes");
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(length));
}

// Reads fixed and length-prefixed fields front to back; every read fails once the input is short.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    template <class T>
    std::optional<T> le() {
        // at_ never exceeds in_.size(), so this subtraction cannot wrap around. A failed read
        // leaves the cursor where it was.
        if (in_.size() - at_ < sizeof(T)) return std::nullopt;
        std::make_unsigned_t<T> u = 0;
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            // Byte k lands at bit 8 * k whatever the host's byte order: 34 12 read as uint16_t
            // gives 0x1234.
            u = static_cast<std::make_unsigned_t<T>>(u | (static_cast<std::make_unsigned_t<T>>(in_[at_ + k]) << (8 * k)));
        }
        at_ += sizeof(T);
        return static_cast<T>(u);
    }

    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        if (in_.size() - at_ < n) return std::nullopt;
        auto piece = in_.subspan(at_, n);
        at_ += n;
        return piece;
    }

    bool at_end() const { return at_ == in_.size(); }

private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

std::optional<FsLegacyDurableIdentity> decode_linux(Reader& r) {
    const auto l1 = r.le<std::uint16_t>();
    if (!l1) return std::nullopt;
    const auto filesystem_id = r.take(*l1);
    if (!filesystem_id) return std::nullopt;
    const auto handle_type = r.le<std::int32_t>();
    const auto l2 = r.le<std::uint16_t>();
    // A short input can fail the four-byte read and still satisfy the two-byte one after it, so
    // both results are tested.
    if (!handle_type || !l2) return std::nullopt;
    const auto handle = r.take(*l2);
    if (!handle) return std::nullopt;
    return FsLegacyDurableIdentity{FsLegacyDurableIdentity::Linux{
        Bytes(filesystem_id->begin(), filesystem_id->end()), *handle_type, Bytes(handle->begin(), handle->end())}};
}

// Both fields have fixed widths and no length prefix, so a whole encoding is 1 + 16 + 8 = 25
// bytes.
std::optional<FsLegacyDurableIdentity> decode_macos(Reader& r) {
    const auto uuid = r.take(16);
    if (!uuid) return std::nullopt;
    const auto object_id = r.le<std::uint64_t>();
    if (!object_id) return std::nullopt;
    FsLegacyDurableIdentity::MacOs form;
    std::copy(uuid->begin(), uuid->end(), form.volume_uuid.begin());
    form.object_id = *object_id;
    return FsLegacyDurableIdentity{form};
}

std::optional<FsLegacyDurableIdentity> decode_windows(Reader& r) {
    const auto n = r.le<std::uint16_t>();
    // The prefix counts bytes and the loop below takes two per UTF-16 unit, so an odd length would
    // end in half a unit. Three units need a prefix of 6.
    if (!n || *n % 2 != 0) return std::nullopt;
    const auto guid = r.take(*n);
    if (!guid) return std::nullopt;
    const auto first = r.le<std::uint64_t>();
    const auto second = r.le<std::uint64_t>();
    if (!first || !second) return std::nullopt;
    FsLegacyDurableIdentity::Windows form;
    for (std::size_t k = 0; k < guid->size(); k += 2) {
        form.volume_guid.push_back(static_cast<char16_t>((*guid)[k] | ((*guid)[k + 1] << 8)));
    }
    form.file_id = {*first, *second};
    return FsLegacyDurableIdentity{std::move(form)};
}

}  // namespace

Bytes FsLegacyDurableIdentity::encode() const {
    Bytes out;
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, Linux>) {
                out.push_back(linux_tag);
                put_length(out, f.filesystem_id.size());
                append(out, f.filesystem_id);
                put_le<std::int32_t>(out, f.handle_type);
                put_length(out, f.handle.size());
                append(out, f.handle);
            } else if constexpr (std::is_same_v<F, MacOs>) {
                out.push_back(macos_tag);
                append(out, f.volume_uuid);
                put_le<std::uint64_t>(out, f.object_id);
            } else {
                // This last branch takes whatever is neither Linux nor MacOs, so a new alternative
                // in the variant needs its own branch before it.
                out.push_back(windows_tag);
                const Bytes guid = utf16_to_le_bytes(f.volume_guid);
                put_length(out, guid.size());
                append(out, guid);
                put_le<std::uint64_t>(out, f.file_id[0]);
                put_le<std::uint64_t>(out, f.file_id[1]);
            }
        },
        form);
    return out;
}

std::optional<FsLegacyDurableIdentity> FsLegacyDurableIdentity::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    Reader r(bytes.subspan(1));
    std::optional<FsLegacyDurableIdentity> out;
    switch (bytes[0]) {
        case linux_tag: out = decode_linux(r); break;
        case macos_tag: out = decode_macos(r); break;
        case windows_tag: out = decode_windows(r); break;
        default: return std::nullopt;
    }
    // A decoder stops after its last field, so surplus bytes show up only here: a 26-byte macOS
    // input yields all its fields and is still rejected.
    if (!out || !r.at_end()) return std::nullopt;
    return out;
}

// Two identities that differ only in their invocation part share a digest. A std::length_error
// from encode() passes through to the caller.
std::array<std::uint8_t, 16> FsLegacyObjectIdentity::name_digest() const {
    const Bytes encoded = durable.encode();
    const model::Sha256Digest digest = model::sha256(encoded);
    std::array<std::uint8_t, 16> out{};
    std::copy_n(digest.begin(), 16, out.begin());
    return out;
}

}  // namespace qov_core::filesystem::facts
