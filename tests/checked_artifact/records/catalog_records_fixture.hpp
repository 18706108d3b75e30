#pragma once

// Small identities and paths for the catalog record tests: a Linux identity per handle byte, a
// Mac identity, and a one-step path below a Linux parent.

#include <array>
#include <string>
#include <string_view>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/protocol/codec.hpp"

namespace catalog_records_fixture {

using qov_core::checked_artifact::capability::durable_identity::DurableObjectIdentityV1;
using qov_core::checked_artifact::capability::path::AsciiComponent;
using qov_core::checked_artifact::capability::path::durable::DurablePathComponentV1;
using qov_core::checked_artifact::capability::path::durable::DurablePathV1;
using qov_core::checked_artifact::protocol::codec::CodecResult;
using qov_core::checked_artifact::protocol::codec::ProtocolCodecErrorV1;
using Bytes = qov_core::checked_artifact::messages::Bytes;
using Digest32 = std::array<std::uint8_t, 32>;

inline Digest32 filled(std::uint8_t value) {
    Digest32 out{};
    out.fill(value);
    return out;
}

inline DurableObjectIdentityV1 linux_identity(std::uint8_t handle_byte = 1) {
    std::array<std::uint8_t, 16> uuid{};
    uuid[0] = 9;
    return DurableObjectIdentityV1::linux_ext4(uuid, 1, Bytes{handle_byte}).value();
}

inline DurableObjectIdentityV1 mac_identity(std::uint64_t object = 7) {
    std::array<std::uint8_t, 16> volume{};
    volume[3] = 4;
    return DurableObjectIdentityV1::mac(volume, object).value();
}

inline DurablePathV1 path_of(std::string_view name, DurableObjectIdentityV1 parent = linux_identity(2)) {
    return DurablePathV1::try_new(
               {DurablePathComponentV1::bound(AsciiComponent::parse(name).value(), std::move(parent),
                                              qov_core::checked_artifact::messages::CheckedPathComponentMode::Exact)})
        .value();
}

// "accepted", the Invalid text, "Oversize <limit>" or "Io".
template <class T>
std::string outcome(const CodecResult<T>& result) {
    if (result) return "accepted";
    const auto& error = result.error().value;
    if (const auto* invalid = std::get_if<ProtocolCodecErrorV1::Invalid>(&error)) return std::string(invalid->text);
    if (const auto* oversize = std::get_if<ProtocolCodecErrorV1::Oversize>(&error)) {
        return "Oversize " + std::to_string(oversize->limit);
    }
    return "Io";
}

// Where `needle` starts in `haystack`; the tests place only values that occur once.
inline std::size_t find(const Bytes& haystack, std::span<const std::uint8_t> needle) {
    const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return static_cast<std::size_t>(at - haystack.begin());
}

}  // namespace catalog_records_fixture
