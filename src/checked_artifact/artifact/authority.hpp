#pragma once

// The names and keys of a checked artifact's private family files, and the authority record: the
// one file that says which replacement or removal of the artifact is under way. After a crash the
// record is read back and trusted only in its exact canonical form and only for the very request
// it was published for; anything else is not an authority at all (the family is then foreign and
// the artifact is left alone).
//
// Keys bind what a name promises: the family key one relative path below one root directory (the
// root's durable identity is hashed in, so two workspaces never share one), the action key one
// requested change (expected source and goal) of that family. Both are SHA-256 digests spelled as
// 64 lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "filesystem/facts.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::authority {

using filesystem::Bytes;
using filesystem::facts::FsLegacyDurableIdentity;
using GoalBytes = std::optional<std::span<const std::uint8_t>>;

// The largest authority record, written or read.
inline constexpr std::size_t max_record_bytes = 16384;
// The largest path identity a record carries.
inline constexpr std::size_t max_path_identity_bytes = 4096;

// The digest form of a fact, as an authority keeps it.
struct ExactValue {
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Digest {
        model::Sha256Digest sha256{};
        friend bool operator==(const Digest&, const Digest&) = default;
    };
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    std::variant<Missing, Digest, Invalid> value;

    static ExactValue from_fact(const CheckedArtifactFact& fact);
    static ExactValue of_goal(const GoalBytes& goal);

    friend bool operator==(const ExactValue&, const ExactValue&) = default;
};

// On disk: 1 replace, 2 remove.
enum class ArtifactOperation : std::uint8_t { Replace = 1, Remove = 2 };

// Where an artifact lies: the durable identity of the root it was acquired from and the path
// identity (the filesystem layer's encoding) of its relative path below that root.
struct ArtifactAddress {
    FsLegacyDurableIdentity root_identity;
    Bytes path_identity;
};

std::string family_key(const ArtifactAddress& artifact);
std::string action_key(std::string_view family_key, const CheckedArtifactFact& source, const GoalBytes& goal);

// Exactly 64 digits "0"-"9" and "a"-"f".
bool canonical_key(std::string_view text);

enum class ScratchRole : std::uint8_t { Authority, Goal };

// The names of one family's files. `digest` is the name digest of the file's own durable identity
// (FsLegacyObjectIdentity::name_digest), so a goal or source file replaced by another object under
// the same name no longer matches its name. Scratch names begin with "." and never share the
// family prefix.
std::string authority_name(std::string_view family_key, std::string_view action_key);
std::string scratch_name(std::string_view family_key, std::string_view action_key, ScratchRole role);
std::string goal_name(std::string_view family_key, std::string_view action_key, const std::array<std::uint8_t, 16>& digest);
std::string source_name(std::string_view family_key, std::string_view action_key,
                        const std::array<std::uint8_t, 16>& digest);
std::string family_prefix(std::string_view family_key);

// Appends a 32-bit little-endian length and the bytes; false, appending nothing, when the length
// does not fit 32 bits.
bool put_bytes(Bytes& buffer, std::span<const std::uint8_t> bytes);

struct CheckedArtifactAuthority {
    std::string family_key;
    std::string action_key;
    Bytes path_identity;
    FsLegacyDurableIdentity root_identity;
    FsLegacyDurableIdentity parent_identity;
    ExactValue source;  // Missing or Digest
    ExactValue goal;    // Digest for Replace, Missing for Remove
    ArtifactOperation operation = ArtifactOperation::Replace;
    std::optional<FsLegacyDurableIdentity> source_identity;  // absent exactly when the source is Missing

    // The authority of a requested change: Replace when a goal is given, else Remove. None for an
    // Invalid source, which no change may start from.
    static std::optional<CheckedArtifactAuthority> for_source(const ArtifactAddress& artifact,
                                                              const CheckedArtifactFact& source, const GoalBytes& goal,
                                                              FsLegacyDurableIdentity parent_identity,
                                                              std::optional<FsLegacyDurableIdentity> source_identity);

    // The record bytes, or none when a field or the whole record is over its bounds.
    std::optional<Bytes> encode() const;
    // The authority of exactly canonical record bytes, or none.
    static std::optional<CheckedArtifactAuthority> read(std::span<const std::uint8_t> bytes);

    // Published for exactly this request on this artifact. The parent and source identities are
    // not part of a request; callers prove them against the live filesystem.
    bool matches_request(const ArtifactAddress& artifact, const CheckedArtifactFact& source, const GoalBytes& goal) const;

    friend bool operator==(const CheckedArtifactAuthority&, const CheckedArtifactAuthority&) = default;
};

}  // namespace qov_core::checked_artifact::authority
