#pragma once

// The wire form of every record the checked catalog keeps on disk, and of the durable identities
// and paths those records embed. Each message is a map of keys 1..n in field order; every key is
// always written, null standing for an absent optional field. Lengths of digests, identifiers and
// names are not fixed here: the record readers check them, and every record read is re-encoded
// and compared byte for byte, so a key above n that the readers here ignore still refuses the
// record there.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/wire.hpp"

namespace qov_core::checked_artifact::messages {

using Bytes = ::qov_core::cbor::Bytes;

// How a directory compares names: byte for byte, or with A-Z folded to a-z.
#define QOV_VALUES_CheckedPathComponentMode(V) V(Exact, 0) V(AsciiCaseFold, 1)
QOV_WIRE_ENUM(CheckedPathComponentMode)

#define QOV_VALUES_CheckedDurableIdentityKind(V) V(LinuxExt4, 0) V(Mac, 1) V(WindowsNtfs, 2)
QOV_WIRE_ENUM(CheckedDurableIdentityKind)

// Numbered as the identity kinds: a record's identities are all of its profile's kind.
#define QOV_VALUES_CheckedFilesystemProfile(V) V(LinuxExt4, 0) V(Mac, 1) V(WindowsNtfs, 2)
QOV_WIRE_ENUM(CheckedFilesystemProfile)

// Where the private parent lies: `.qov` of a workspace root, `qov` of a Git directory.
#define QOV_VALUES_CheckedCatalogRootKind(V) V(WorkspaceRoot, 0) V(GitDirectory, 1)
QOV_WIRE_ENUM(CheckedCatalogRootKind)

#define QOV_VALUES_CheckedAdmissionState(V) V(Idle, 0) V(Preparing, 1)
QOV_WIRE_ENUM(CheckedAdmissionState)

// .qov/merge, .qov/merge/done, .qov/stash/bundles, qov.conf/markers.
#define QOV_VALUES_CheckedManagedParentPurpose(V) \
    V(QovMerge, 0) V(QovMergeDone, 1) V(QovStashBundles, 2) V(QovConfMarkers, 3)
QOV_WIRE_ENUM(CheckedManagedParentPurpose)

#define QOV_VALUES_CheckedManagedBootstrapPhase(V) V(InstallComponents, 0) V(RetireMarkers, 1) V(Complete, 2)
QOV_WIRE_ENUM(CheckedManagedBootstrapPhase)

// Only written: a schedule is rebuilt from its sources and compared, never decoded.
#define QOV_VALUES_CheckedCleanupAlias(V) V(Alias0, 0) V(Alias1, 1) V(Alias2, 2)
QOV_WIRE_ENUM(CheckedCleanupAlias)

// Which keys a kind fills is the durable identity's own rule; the others are null.
#define QOV_FIELDS_CheckedDurableObjectIdentityV1(F) \
    F(CheckedDurableIdentityKind, kind)              \
    F(std::optional<Bytes>, external_uuid)           \
    F(std::optional<std::int64_t>, handle_type)      \
    F(std::optional<Bytes>, handle_bytes)            \
    F(std::optional<Bytes>, volume_id)               \
    F(std::optional<Bytes>, object_id)               \
    F(std::optional<Bytes>, volume_guid)             \
    F(std::optional<Bytes>, file_id)
QOV_MESSAGE(CheckedDurableObjectIdentityV1)

#define QOV_FIELDS_CheckedDurablePathComponentV1(F) \
    F(Bytes, name)                                  \
    F(CheckedPathComponentMode, parent_mode)        \
    F(Bytes, bound_name)                            \
    F(CheckedDurableObjectIdentityV1, parent_identity)
QOV_MESSAGE(CheckedDurablePathComponentV1)

#define QOV_FIELDS_CheckedDurablePathV1(F) F(std::vector<CheckedDurablePathComponentV1>, components)
QOV_MESSAGE(CheckedDurablePathV1)

#define QOV_FIELDS_CheckedManagedBootstrapInputV1(F) \
    F(Bytes, key)                                    \
    F(std::int64_t, component_count)
QOV_MESSAGE(CheckedManagedBootstrapInputV1)

#define QOV_FIELDS_CheckedActionScheduleV1(F)                  \
    F(std::int64_t, capacity)                                  \
    F(std::vector<CheckedManagedBootstrapInputV1>, inputs)     \
    F(std::vector<CheckedCleanupAlias>, cleanup_aliases)       \
    F(Bytes, digest)                                           \
    F(Bytes, rows_digest)
QOV_MESSAGE(CheckedActionScheduleV1)

#define QOV_FIELDS_CheckedActionCapacityReservationV1(F) \
    F(Bytes, action_digest)                              \
    F(Bytes, owner_binding)                              \
    F(CheckedActionScheduleV1, schedule)                 \
    F(Bytes, reservation_digest)
QOV_MESSAGE(CheckedActionCapacityReservationV1)

// Idle: keys 2 to 7 null. Preparing: all present, copied from the reservation being admitted.
#define QOV_FIELDS_CheckedActionDirectoryAdmissionV1(F) \
    F(CheckedAdmissionState, state)                     \
    F(std::optional<Bytes>, action_digest)              \
    F(std::optional<Bytes>, owner_binding)              \
    F(std::optional<Bytes>, schedule_digest)            \
    F(std::optional<Bytes>, staging_name)               \
    F(std::optional<Bytes>, action_directory_name)      \
    F(std::optional<Bytes>, reservation_digest)         \
    F(Bytes, admission_digest)
QOV_MESSAGE(CheckedActionDirectoryAdmissionV1)

#define QOV_FIELDS_CheckedCatalogBootstrapV1(F)                 \
    F(CheckedCatalogRootKind, root_kind)                        \
    F(CheckedFilesystemProfile, profile)                        \
    F(Bytes, target_digest)                                     \
    F(Bytes, recovery_digest)                                   \
    F(CheckedDurableObjectIdentityV1, private_parent_identity)  \
    F(CheckedDurablePathV1, private_parent_path)                \
    F(Bytes, staging_name)                                      \
    F(Bytes, final_name)                                        \
    F(Bytes, anchor_a_name)                                     \
    F(Bytes, anchor_b_name)                                     \
    F(Bytes, record_id)                                         \
    F(Bytes, ownership_token)
QOV_MESSAGE(CheckedCatalogBootstrapV1)

#define QOV_FIELDS_CheckedInfrastructureV1(F)                    \
    F(std::int64_t, format_version)                              \
    F(CheckedDurableObjectIdentityV1, staging_identity)          \
    F(CheckedDurableObjectIdentityV1, anchor_identity)           \
    F(CheckedDurableObjectIdentityV1, roaming_anchor_identity)   \
    F(CheckedDurableObjectIdentityV1, retired_actions_identity)  \
    F(Bytes, catalog_record_id)                                  \
    F(Bytes, admission_active_name)                              \
    F(Bytes, admission_scratch_name)                             \
    F(Bytes, admission_staging_name)                             \
    F(Bytes, infrastructure_digest)                              \
    F(Bytes, ownership_token)                                    \
    F(CheckedDurableObjectIdentityV1, final_identity)
QOV_MESSAGE(CheckedInfrastructureV1)

// Keys 6 to 11 stay null until the component is installed.
#define QOV_FIELDS_CheckedManagedBootstrapComponentV1(F)             \
    F(Bytes, component_name)                                         \
    F(Bytes, staging_name)                                           \
    F(Bytes, install_name)                                           \
    F(Bytes, marker_name)                                            \
    F(std::int64_t, global_component_ordinal)                        \
    F(std::optional<Bytes>, marker_id)                               \
    F(std::optional<Bytes>, marker_intent_id)                        \
    F(std::optional<CheckedDurableObjectIdentityV1>, installed_identity) \
    F(std::optional<CheckedPathComponentMode>, installed_mode)       \
    F(std::optional<CheckedDurablePathV1>, installed_path)           \
    F(std::optional<CheckedDurableObjectIdentityV1>, marker_identity)
QOV_MESSAGE(CheckedManagedBootstrapComponentV1)

#define QOV_FIELDS_CheckedManagedParentBootstrapIntentV1(F)         \
    F(Bytes, action_digest)                                         \
    F(Bytes, owner_binding)                                         \
    F(Bytes, reservation_digest)                                    \
    F(Bytes, schedule_digest)                                       \
    F(Bytes, row_key)                                               \
    F(std::int64_t, bootstrap_ordinal)                              \
    F(std::int64_t, generation_ordinal)                             \
    F(std::int64_t, first_generation_ordinal)                       \
    F(std::int64_t, first_component_index)                          \
    F(CheckedDurableObjectIdentityV1, parent_identity)              \
    F(CheckedPathComponentMode, parent_mode)                        \
    F(CheckedDurablePathV1, parent_path)                            \
    F(std::vector<CheckedManagedBootstrapComponentV1>, components)  \
    F(Bytes, ownership_token)                                       \
    F(std::optional<Bytes>, predecessor_id)                         \
    F(CheckedManagedBootstrapPhase, phase)                          \
    F(std::int64_t, phase_cursor)                                   \
    F(Bytes, intent_id)                                             \
    F(CheckedManagedParentPurpose, purpose)                         \
    F(Bytes, rows_digest)
QOV_MESSAGE(CheckedManagedParentBootstrapIntentV1)

#define QOV_FIELDS_CheckedOwnershipMarkerV1(F) \
    F(Bytes, action_digest)                    \
    F(Bytes, owner_binding)                    \
    F(Bytes, intent_binding)                   \
    F(Bytes, intent_id)                        \
    F(std::int64_t, bootstrap_ordinal)         \
    F(std::int64_t, local_component_ordinal)   \
    F(std::int64_t, global_component_ordinal)  \
    F(Bytes, component_name)                   \
    F(Bytes, staging_name)                     \
    F(Bytes, install_name)                     \
    F(Bytes, ownership_token)                  \
    F(Bytes, marker_id)
QOV_MESSAGE(CheckedOwnershipMarkerV1)

// The canonical bytes of a message: its map through the canonical encoder.
template <class M>
Bytes encode_canonical(const M& message) {
    return ::qov_core::cbor::encode(message.to_cbor());
}

}  // namespace qov_core::checked_artifact::messages

#define QOV_CODECS_checked_catalog(C)                                               \
    C(::qov_core::checked_artifact::messages::CheckedDurableObjectIdentityV1)        \
    C(::qov_core::checked_artifact::messages::CheckedDurablePathComponentV1)         \
    C(::qov_core::checked_artifact::messages::CheckedDurablePathV1)                  \
    C(::qov_core::checked_artifact::messages::CheckedManagedBootstrapInputV1)        \
    C(::qov_core::checked_artifact::messages::CheckedActionScheduleV1)               \
    C(::qov_core::checked_artifact::messages::CheckedActionCapacityReservationV1)    \
    C(::qov_core::checked_artifact::messages::CheckedActionDirectoryAdmissionV1)     \
    C(::qov_core::checked_artifact::messages::CheckedCatalogBootstrapV1)             \
    C(::qov_core::checked_artifact::messages::CheckedInfrastructureV1)               \
    C(::qov_core::checked_artifact::messages::CheckedManagedBootstrapComponentV1)    \
    C(::qov_core::checked_artifact::messages::CheckedManagedParentBootstrapIntentV1) \
    C(::qov_core::checked_artifact::messages::CheckedOwnershipMarkerV1)

namespace qov_core::protocol {
QOV_CODECS_checked_catalog(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
