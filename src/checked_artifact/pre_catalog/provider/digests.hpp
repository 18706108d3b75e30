#pragma once

// The digests by which an observation of a catalog target is compared with a later one. Each is
// SHA-256 over items (a u64 big-endian length, then the bytes) opened by a label of its own:
// - the snapshot digest: everything observed, facts valid only while the system runs included;
// - the target digest: the durable facts naming the target, the same after a restart;
// - the recovery digest: the attempt lineage, from recovery evidence on disk or, with no catalog
//   role at all, from the Git index (the historical collision digest);
// - the fresh-observation digest: the snapshot digest bound to the observation's profile byte;
// - the missing-parent digest: the proof that a Git directory has no private parent yet.
// The target and recovery digests are spelled into scratch names and stored in bootstrap records.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "checked_artifact/capability/collision.hpp"
#include "checked_artifact/capability/path.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "checked_artifact/pre_catalog/provider/roles.hpp"
#include "checked_artifact/pre_catalog/provider/snapshot.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::digests {

using Digest32 = model::Sha256Digest;

// Everything one observation digests; borrowed for the call.
struct ObservationInputs {
    const retained::RetainedPlatformRoot& root;
    std::uint8_t root_kind = 0;  // 0 workspace root, 1 Git directory
    std::uint8_t profile = 0;    // the observation's support profile
    const collision::PrivateControlDomain& domain;
    const path::CanonicalPathIdentityV1& private_parent_path;
    const snapshot::IndexSnapshotFacts* index = nullptr;  // none for a Git-directory target
    const roles::RawCatalogRoleObservationV1& roles;
};

struct ReadyDigests {
    Digest32 fresh{};
    Digest32 target{};
    Digest32 recovery{};
    friend bool operator==(const ReadyDigests&, const ReadyDigests&) = default;
};

// What one piece of recovery evidence names: the attempt's target and recovery digests and its
// ownership token.
struct RecoverySource {
    Digest32 target_digest{};
    Digest32 recovery_digest{};
    Digest32 ownership_token{};
    friend bool operator==(const RecoverySource&, const RecoverySource&) = default;
};

// One item (its length, u64 big-endian, then the bytes) added to a running digest.
void frame(model::Sha256& state, std::span<const std::uint8_t> bytes);

Digest32 snapshot_digest(const ObservationInputs& inputs);

// The snapshot digest's items through the entries of its index block: all of it that an
// observation of a workspace root knows before its tracked paths are looked up, and the most of
// it, so that it can be taken while they are.
class SnapshotDigestHead {
public:
    SnapshotDigestHead(const retained::RetainedPlatformRoot& root, std::uint8_t root_kind,
                       const collision::PrivateControlDomain& domain,
                       const path::CanonicalPathIdentityV1& private_parent_path,
                       const snapshot::IndexSnapshotFacts* index);

private:
    friend Digest32 snapshot_digest(const ObservationInputs& inputs, SnapshotDigestHead head);
    std::unique_ptr<model::Sha256> state_;
};

// snapshot_digest of `inputs` from a head taken over the same root, root kind, domain, private
// parent path and index entries.
Digest32 snapshot_digest(const ObservationInputs& inputs, SnapshotDigestHead head);

// Only for an observation that retains the private parent.
CheckedResult<ReadyDigests> derive_ready_digests(const ObservationInputs& inputs);
// The same with the snapshot digest of these inputs already computed.
CheckedResult<ReadyDigests> derive_ready_digests(const ObservationInputs& inputs, const Digest32& snapshot);

Digest32 derive_missing_digest(std::uint8_t root_kind, std::uint8_t profile, const retained::RetainedPlatformRoot& root,
                               const path::CanonicalPathIdentityV1& private_parent_path);

// The source of a stored bootstrap record: read within its bound and re-encoded to the same bytes.
CheckedResult<RecoverySource> decode_source(std::span<const std::uint8_t> bytes);

// The first source becomes the observation's; every later one must be byte-identical to it.
CheckedResult<void> merge_source(std::optional<RecoverySource>& observed, const RecoverySource& source);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::digests
