#pragma once

// The small steps by which the catalog's record readers turn decoded byte fields into checked
// values. They do not interpret identities and paths themselves: they re-encode the decoded
// message and read it back through the one canonical reader of its type, so a record can never
// hold an identity or path that those readers would refuse.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/messages/catalog.hpp"

namespace qov_core::checked_artifact::protocol::codec {

using messages::Bytes;
using capability::durable_identity::DurableObjectIdentityV1;
using capability::path::AsciiComponent;
using capability::path::durable::DurablePathV1;

// The error of the catalog record codecs.
struct ProtocolCodecErrorV1 {
    struct Io {
        filesystem::IoError source;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Oversize {
        std::uint64_t limit = 0;
        friend bool operator==(const Oversize&, const Oversize&) = default;
    };
    struct Invalid {
        std::string_view text;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    std::variant<Io, Oversize, Invalid> value;

    static ProtocolCodecErrorV1 invalid(std::string_view text) { return {Invalid{text}}; }

    friend bool operator==(const ProtocolCodecErrorV1&, const ProtocolCodecErrorV1&) = default;
};

template <class T>
using CodecResult = std::expected<T, ProtocolCodecErrorV1>;

// A reader's refusal of a malformed field.
template <class T>
CodecResult<T> invalid(std::string_view text) {
    return std::unexpected(ProtocolCodecErrorV1::invalid(text));
}

CodecResult<AsciiComponent> decode_ascii(std::span<const std::uint8_t> field);
CodecResult<DurableObjectIdentityV1> decode_identity(messages::CheckedDurableObjectIdentityV1 message);
CodecResult<DurablePathV1> decode_path(messages::CheckedDurablePathV1 message);

// How an observed fixed file stands against its expected bytes.
enum class ExpectedPrefix : std::uint8_t {
    Prefix = 1,    // a proper prefix (the empty file included): interrupted while being written
    Complete = 2,  // equal
    Foreign = 3,   // anything else
};
ExpectedPrefix classify_expected_prefix(std::span<const std::uint8_t> observed, std::span<const std::uint8_t> expected);

// One directory component of a managed-parent bootstrap intent, in its record form.
struct ManagedBootstrapComponentV1 {
    AsciiComponent component_name;
    AsciiComponent staging_name;
    AsciiComponent install_name;
    AsciiComponent marker_name;
    std::uint8_t global_component_ordinal = 0;
    std::optional<std::array<std::uint8_t, 32>> marker_id;
    std::optional<std::array<std::uint8_t, 32>> marker_intent_id;
    std::optional<DurableObjectIdentityV1> installed_identity;
    std::optional<messages::CheckedPathComponentMode> installed_mode;
    std::optional<DurablePathV1> installed_path;
    std::optional<DurableObjectIdentityV1> marker_identity;
    friend bool operator==(const ManagedBootstrapComponentV1&, const ManagedBootstrapComponentV1&) = default;
};

// The component step of the intent reader: names, then the ordinal, then the fixed-size ids,
// then the identities and the path; the first failure ends it.
CodecResult<ManagedBootstrapComponentV1> decode_component(messages::CheckedManagedBootstrapComponentV1 message);

}  // namespace qov_core::checked_artifact::protocol::codec
