#pragma once

// The domain-separation labels of the checked catalog and the merge lifecycle, in one place.
// Several are stored in records and file names or hashed into them, so a label is chosen once and
// never changed; each has the length its material promises, which the tests assert.

#include <string_view>

namespace qov_core::checked_artifact::labels {

using namespace std::string_view_literals;

// Opens the digest material of a live canonical path (26 characters and a zero byte).
inline constexpr std::string_view live_canonical_path_v1 = "qov-live-canonical-path-v1\0"sv;
static_assert(live_canonical_path_v1.size() == 27);

// Stored in every action digest: names action directories and is written into reservations and
// markers (21 characters and a zero byte).
inline constexpr std::string_view checked_action_v1 = "qov-checked-action-v1\0"sv;
static_assert(checked_action_v1.size() == 22);

// Opens the owner binding of a checked action (20 characters and a zero byte).
inline constexpr std::string_view action_owner_binding_v1 = "qov-checked-owner-v1\0"sv;
static_assert(action_owner_binding_v1.size() == 21);

// Open the three digests of a managed-parent plan: the declared parent of one purpose (26 + 1), all of the
// provider's observations (34 + 1) and the whole plan (26 + 1).
inline constexpr std::string_view managed_parent_spec_v1 = "qov-managed-parent-spec-v1\0"sv;
static_assert(managed_parent_spec_v1.size() == 27);
inline constexpr std::string_view managed_parent_observations_v1 = "qov-managed-parent-observations-v1\0"sv;
static_assert(managed_parent_observations_v1.size() == 35);
inline constexpr std::string_view managed_parent_plan_v1 = "qov-managed-parent-plan-v1\0"sv;
static_assert(managed_parent_plan_v1.size() == 27);

// Opens the ownership token that ties every intent and ownership marker of a managed-parent
// bootstrap to its admitted action and plan (40 characters and a zero byte).
inline constexpr std::string_view managed_ownership_token_v1 = "qov-managed-bootstrap-ownership-token-v1\0"sv;
static_assert(managed_ownership_token_v1.size() == 41);

// Opens the version digest of the private control domain: the domain's version-2 name and the name
// of the dynamic scratch family, each ending in a zero byte (29 + 1 and 22 + 1).
inline constexpr std::string_view private_control_domain_v2 = "qov-private-control-domain-v2\0qov-catalog-scratch-v1\0"sv;
static_assert(private_control_domain_v2.size() == 53);

// Open the five digests over an observation of a catalog target. Each is a text and a zero byte
// but the fixed-child-absent one, which is 25 bytes without a terminator.
inline constexpr std::string_view pre_catalog_snapshot_v1 = "qov-pre-catalog-snapshot-v1\0"sv;
static_assert(pre_catalog_snapshot_v1.size() == 28);
inline constexpr std::string_view catalog_target_v1 = "qov-catalog-target-durable-v1\0"sv;
static_assert(catalog_target_v1.size() == 30);
inline constexpr std::string_view historical_collision_v1 = "qov-historical-collision-v1\0"sv;
static_assert(historical_collision_v1.size() == 28);
// Inside the historical collision digest: no catalog role existed when it was taken.
inline constexpr std::string_view catalog_roles_initially_absent = "qov-catalog-role-initially-absent\0"sv;
static_assert(catalog_roles_initially_absent.size() == 34);
inline constexpr std::string_view fresh_observation_v1 = "qov-fresh-observation-v1\0"sv;
static_assert(fresh_observation_v1.size() == 25);
inline constexpr std::string_view missing_private_parent_v1 = "qov-pre-catalog-missing-private-parent-v1\0"sv;
static_assert(missing_private_parent_v1.size() == 42);
// Inside the missing-parent digest: the fixed child was looked up and is not there.
inline constexpr std::string_view fixed_child_absent_v1 = "qov-fixed-child-absent-v1"sv;
static_assert(fixed_child_absent_v1.size() == 25);

// Opens the identifier of a managed-parent provider instance, which a merge start computes when it
// admits its managed parents and again when it executes them (39 characters and a zero byte).
inline constexpr std::string_view managed_provider_instance_v1 = "qov-managed-parent-provider-instance-v1\0"sv;
static_assert(managed_provider_instance_v1.size() == 40);

// Opens the digest of every payload the merge lifecycle binds to a record version (24 characters
// and a zero byte). The digests are never stored, but every authority compares them.
inline constexpr std::string_view lifecycle_payload_v1 = "qov-lifecycle-payload-v1\0"sv;
static_assert(lifecycle_payload_v1.size() == 25);

}  // namespace qov_core::checked_artifact::labels
