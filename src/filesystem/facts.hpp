#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "filesystem/io_error.hpp"

// Identities of filesystem objects that outlast one observation, in the Linux, macOS and Windows
// forms. Any form can be carried, compared, encoded and decoded on any host.
namespace qov_core::filesystem::facts {

using Uuid = std::array<std::uint8_t, 16>;

// An identity that survives unmounting, restarts and reopening.
struct FsLegacyDurableIdentity {
    // A file handle and the identifier of the filesystem it belongs to.
    struct Linux {
        Bytes filesystem_id;
        std::int32_t handle_type = 0;
        Bytes handle;
        friend bool operator==(const Linux&, const Linux&) = default;
    };
    struct MacOs {
        Uuid volume_uuid{};
        // fid_objno in the low 32 bits, fid_generation in the high 32 bits.
        std::uint64_t object_id = 0;
        friend bool operator==(const MacOs&, const MacOs&) = default;
    };
    struct Windows {
        std::u16string volume_guid;
        std::array<std::uint64_t, 2> file_id{};  // the 128-bit id, first word first
        friend bool operator==(const Windows&, const Windows&) = default;
    };

    std::variant<Linux, MacOs, Windows> form;

    // Tag byte (1 Linux, 2 macOS, 3 Windows), then the fields, integers little-endian. A variable
    // field longer than its 16-bit length prefix can say (no platform produces one) throws
    // std::length_error rather than yield bytes that decode to another identity.
    Bytes encode() const;
    // Exactly the bytes encode() produces, or none.
    static std::optional<FsLegacyDurableIdentity> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FsLegacyDurableIdentity&, const FsLegacyDurableIdentity&) = default;
};

// An identity valid while the filesystem stays mounted.
struct FsLegacyInvocationIdentity {
    struct Unix {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const Unix&, const Unix&) = default;
    };
    struct Windows {
        std::u16string volume;
        std::array<std::uint64_t, 2> file_index{};
        friend bool operator==(const Windows&, const Windows&) = default;
    };

    std::variant<Unix, Windows> form;

    friend bool operator==(const FsLegacyInvocationIdentity&, const FsLegacyInvocationIdentity&) = default;
};

struct FsLegacyObjectIdentity {
    FsLegacyInvocationIdentity invocation;
    FsLegacyDurableIdentity durable;

    // The first 16 bytes of SHA-256 over the durable part's encoding: the same across restarts.
    std::array<std::uint8_t, 16> name_digest() const;

    friend bool operator==(const FsLegacyObjectIdentity& a, const FsLegacyObjectIdentity& b) {
        return a.durable == b.durable && a.invocation == b.invocation;
    }
};

// A filesystem within which a rename is atomic.
struct FsLegacyRenameDomain {
    struct Linux {
        std::uint64_t value = 0;
        friend bool operator==(const Linux&, const Linux&) = default;
    };
    struct MacOs {
        std::uint64_t fsid = 0;  // f_fsid, its two words as one little-endian value
        friend bool operator==(const MacOs&, const MacOs&) = default;
    };
    struct Windows {
        std::u16string volume;
        friend bool operator==(const Windows&, const Windows&) = default;
    };

    std::variant<Linux, MacOs, Windows> form;

    friend bool operator==(const FsLegacyRenameDomain&, const FsLegacyRenameDomain&) = default;
};

// The durable part of a persistent object identity.
struct FsPersistentIdentity {
    struct Linux {
        Uuid filesystem_uuid{};
        std::int32_t handle_type = 0;
        Bytes handle;
        friend bool operator==(const Linux&, const Linux&) = default;
    };
    struct MacOs {
        Uuid volume_uuid{};
        std::uint64_t object_id = 0;
        friend bool operator==(const MacOs&, const MacOs&) = default;
    };
    struct Windows {
        std::u16string volume_guid;
        std::array<std::uint8_t, 16> file_id{};
        friend bool operator==(const Windows&, const Windows&) = default;
    };

    std::variant<Linux, MacOs, Windows> form;

    friend bool operator==(const FsPersistentIdentity&, const FsPersistentIdentity&) = default;
};

}  // namespace qov_core::filesystem::facts
