#pragma once

// The identity of a file or directory that survives the process, a crash and a restart: what the
// checked catalog stores and later compares to prove an object is still the one it recorded. One
// variant per platform family; every value comes from the checked constructor of its variant, so
// a held identity always passes its variant's checks. The canonical bytes (the catalog message
// through the canonical encoder) are both the stored form and the digest material.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "checked_artifact/capability/checked_fs_error.hpp"
#include "checked_artifact/messages/catalog.hpp"

namespace qov_core::checked_artifact::capability::durable_identity {

using Bytes = filesystem::Bytes;
using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::size_t max_handle_bytes = 128;

class DurableObjectIdentityV1 {
public:
    struct LinuxExt4 {
        Uuid external_uuid{};
        std::int32_t handle_type = 0;
        Bytes handle_bytes;
        friend bool operator==(const LinuxExt4&, const LinuxExt4&) = default;
    };
    struct Mac {
        Uuid volume_id{};
        std::uint64_t object_id = 0;
        friend bool operator==(const Mac&, const Mac&) = default;
    };
    struct WindowsNtfs {
        std::u16string volume_guid;
        std::array<std::uint8_t, 16> file_id{};
        friend bool operator==(const WindowsNtfs&, const WindowsNtfs&) = default;
    };
    using Form = std::variant<LinuxExt4, Mac, WindowsNtfs>;

    // Handle type at least 1, a UUID that is not all zero, 1 to 128 handle bytes.
    static CheckedResult<DurableObjectIdentityV1> linux_ext4(Uuid external_uuid, std::int32_t handle_type,
                                                             Bytes handle_bytes);
    // Neither identifier zero.
    static CheckedResult<DurableObjectIdentityV1> mac(Uuid volume_id, std::uint64_t object_id);
    // A volume GUID and a file id that is not all zero.
    static CheckedResult<DurableObjectIdentityV1> windows_ntfs(std::u16string volume_guid,
                                                               std::array<std::uint8_t, 16> file_id);

    const Form& form() const { return form_; }
    messages::CheckedDurableIdentityKind kind() const;
    // Two identities share a filesystem support profile exactly when they are of one variant.
    bool same_profile(const DurableObjectIdentityV1& other) const { return form_.index() == other.form_.index(); }

    messages::CheckedDurableObjectIdentityV1 to_message() const;
    Bytes encode_canonical() const;
    // The only way stored identity bytes are read: decode, rebuild through the checked
    // constructor, re-encode and require the same bytes.
    static CheckedResult<DurableObjectIdentityV1> decode_canonical(std::span<const std::uint8_t> bytes);

    friend bool operator==(const DurableObjectIdentityV1&, const DurableObjectIdentityV1&) = default;

private:
    explicit DurableObjectIdentityV1(Form form) : form_(std::move(form)) {}
    Form form_;
};

// A durable identity with the invocation identity of the same object (valid while the filesystem
// stays mounted): what a retained handle keeps and every revalidation compares.
struct ObjectIdentityFact {
    DurableObjectIdentityV1 identity;
    Bytes invocation;
    friend bool operator==(const ObjectIdentityFact&, const ObjectIdentityFact&) = default;
};

}  // namespace qov_core::checked_artifact::capability::durable_identity
