/*
 * Converts durable identities to catalog messages and canonical bytes, and back. The three named
 * constructors test their values and answer with an unsupported error when one is unusable; build
 * goes through them too, so a stored value meets the same tests as a fresh one. Reading runs from
 * bytes to a CBOR value, to a message, through build to an identity, and then back to bytes for a
 * comparison. Malformed records share one ambiguous error, while a well-formed record with
 * unusable values keeps the constructor's unsupported error.
 */
#include "checked_artifact/capability/durable_identity.hpp"

#include <algorithm>

#include "filesystem/utf16.hpp"

namespace qov_core::checked_artifact::capability::durable_identity {

namespace msg = messages;

namespace {

constexpr std::string_view linux_refusal =
    "ext4 identity needs a nonzero external UUID, positive handle type, and 1..=128 handle bytes";
constexpr std::string_view mac_refusal = "macOS identity needs nonzero volume and persistent object identifiers";
constexpr std::string_view windows_refusal = "Windows identity needs a volume GUID and nonzero 128-bit file ID";

constexpr std::string_view decode_fact = "durable identity";
constexpr std::string_view decode_refusal = "invalid velk record";

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// Copies an optional byte string into an array of exactly N bytes. An absent field and one of the
// wrong length both give nullopt, so a 15-byte UUID is refused just like a missing one, never
// padded or cut.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const std::optional<Bytes>& field) {
    if (!field || field->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::ranges::copy(*field, out.begin());
    return out;
}

CheckedFsError invalid() { return CheckedFsError::ambiguous(decode_fact, decode_refusal); }

// Picks the variant by the message's kind and checks that its fields are present and of the right
// shape; the values themselves are left to the constructors. Fields that belong to another kind
// are not looked at here. A record that carries them fails later, in decode_canonical, because
// to_message leaves them unset and the bytes then differ.
CheckedResult<DurableObjectIdentityV1> build(msg::CheckedDurableObjectIdentityV1 message) {
    switch (message.kind) {
        case msg::CheckedDurableIdentityKind::LinuxExt4: {
            const auto uuid = fixed<16>(message.external_uuid);
            if (!uuid || !message.handle_type || !message.handle_bytes) return std::unexpected(invalid());
            // The range test must come before the cast: 4294967297 would narrow to 1 and pass the
            // constructor's test for a positive type.
            if (*message.handle_type < INT32_MIN || *message.handle_type > INT32_MAX) return std::unexpected(invalid());
            return DurableObjectIdentityV1::linux_ext4(*uuid, static_cast<std::int32_t>(*message.handle_type),
                                                       std::move(*message.handle_bytes));
        }
        case msg::CheckedDurableIdentityKind::Mac: {
            const auto volume = fixed<16>(message.volume_id);
            const auto object = fixed<8>(message.object_id);
            if (!volume || !object) return std::unexpected(invalid());
            std::uint64_t id = 0;
            // The first byte is the lowest: 01 02 followed by six zero bytes gives 1 + 2 * 256 =
            // 513. to_message writes the same order.
            for (std::size_t k = 0; k < 8; ++k) id |= static_cast<std::uint64_t>((*object)[k]) << (8 * k);
            return DurableObjectIdentityV1::mac(*volume, id);
        }
        case msg::CheckedDurableIdentityKind::WindowsNtfs: {
            // Each UTF-16 unit takes two bytes, so an odd length is malformed, and the loop below
            // relies on this when it reads k + 1. An empty field passes here and is refused by
            // windows_ntfs.
            if (!message.volume_guid || message.volume_guid->size() % 2 != 0) return std::unexpected(invalid());
            const auto file_id = fixed<16>(message.file_id);
            if (!file_id) return std::unexpected(invalid());
            std::u16string guid;
            for (std::size_t k = 0; k < message.volume_guid->size(); k += 2) {
                // Low byte first: 41 00 42 00 becomes the two units of "AB".
                guid.push_back(static_cast<char16_t>((*message.volume_guid)[k] | ((*message.volume_guid)[k + 1] << 8)));
            }
            return DurableObjectIdentityV1::windows_ntfs(std::move(guid), *file_id);
        }
    }
    // Reached when kind holds a value that none of the cases names.
    return std::unexpected(invalid());
}

}  // namespace

CheckedResult<DurableObjectIdentityV1> DurableObjectIdentityV1::linux_ext4(Uuid external_uuid, std::int32_t handle_type,
                                                                           Bytes handle_bytes) {
    // The size limit is inclusive: 128 handle bytes pass, 129 are refused.
    if (handle_type < 1 || all_zero(external_uuid) || handle_bytes.empty() || handle_bytes.size() > max_handle_bytes) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, linux_refusal));
    }
    return DurableObjectIdentityV1(LinuxExt4{external_uuid, handle_type, std::move(handle_bytes)});
}

CheckedResult<DurableObjectIdentityV1> DurableObjectIdentityV1::mac(Uuid volume_id, std::uint64_t object_id) {
    if (object_id == 0 || all_zero(volume_id)) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, mac_refusal));
    }
    return DurableObjectIdentityV1(Mac{volume_id, object_id});
}

CheckedResult<DurableObjectIdentityV1> DurableObjectIdentityV1::windows_ntfs(std::u16string volume_guid,
                                                                             std::array<std::uint8_t, 16> file_id) {
    if (volume_guid.empty() || all_zero(file_id)) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::DurableObjectIdentity, windows_refusal));
    }
    return DurableObjectIdentityV1(WindowsNtfs{std::move(volume_guid), file_id});
}

msg::CheckedDurableIdentityKind DurableObjectIdentityV1::kind() const {
    // The cast holds only while the alternatives of Form stand in the order of the message kinds'
    // numeric values. Reordering either one would store identities under the wrong kind.
    return static_cast<msg::CheckedDurableIdentityKind>(form_.index());
}

// Sets the kind and the fields of the held variant only. The byte orders here must mirror those in
// build, or decode_canonical would refuse what encode_canonical wrote.
msg::CheckedDurableObjectIdentityV1 DurableObjectIdentityV1::to_message() const {
    msg::CheckedDurableObjectIdentityV1 out;
    out.kind = kind();
    if (const auto* linux = std::get_if<LinuxExt4>(&form_)) {
        out.external_uuid = Bytes(linux->external_uuid.begin(), linux->external_uuid.end());
        out.handle_type = linux->handle_type;
        out.handle_bytes = linux->handle_bytes;
    } else if (const auto* mac = std::get_if<Mac>(&form_)) {
        out.volume_id = Bytes(mac->volume_id.begin(), mac->volume_id.end());
        Bytes object(8);
        for (std::size_t k = 0; k < 8; ++k) object[k] = static_cast<std::uint8_t>(mac->object_id >> (8 * k));
        out.object_id = std::move(object);
    } else {
        // The last alternative is taken without a test, so a variant added to Form needs its own
        // branch above; std::get would throw for it here.
        const auto& windows = std::get<WindowsNtfs>(form_);
        out.volume_guid = filesystem::utf16_to_le_bytes(windows.volume_guid);
        out.file_id = Bytes(windows.file_id.begin(), windows.file_id.end());
    }
    return out;
}

Bytes DurableObjectIdentityV1::encode_canonical() const { return msg::encode_canonical(to_message()); }

CheckedResult<DurableObjectIdentityV1> DurableObjectIdentityV1::decode_canonical(std::span<const std::uint8_t> bytes) {
    auto value = cbor::try_decode(bytes);
    if (!value) return std::unexpected(invalid());
    auto message = msg::CheckedDurableObjectIdentityV1::from_cbor(*value);
    if (!message) return std::unexpected(invalid());
    auto identity = build(std::move(*message));
    if (!identity) return identity;
    // One identity must have one stored form, since the bytes also serve as digest material. The
    // comparison refuses input that decodes to the same values but is spelled differently, such as
    // an integer written with more bytes than it needs.
    const Bytes again = identity->encode_canonical();
    if (!std::ranges::equal(again, bytes)) return std::unexpected(invalid());
    return identity;
}

}  // namespace qov_core::checked_artifact::capability::durable_identity
