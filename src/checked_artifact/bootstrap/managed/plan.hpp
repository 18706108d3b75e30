#pragma once

// The owner side of the managed-parent bootstrap. The preflight turns a parent-only action and
// the provider's observations into a plan: one row per declared purpose whose path is not yet
// complete, with the components still missing, bound by three SHA-256 digests (of each purpose's
// spec, of all observations, of the whole plan). The coordinator runs it once to derive the
// reservation and again before execution; both runs must give the same plan digest, which the
// admitted schedule carries. Digest material is length-prefixed: integers as 8 bytes big-endian,
// byte strings as their 8-byte big-endian length and the bytes, lists as their count and elements.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "checked_artifact/bootstrap/managed/request.hpp"
#include "checked_artifact/bootstrap/managed/identity.hpp"
#include "checked_artifact/records/admission.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

using capability::CheckedResult;
using capability::path::AsciiComponent;
using capability::path::CanonicalComponent;

// One incomplete managed parent.
struct ManagedParentPlanRowV1 {
    std::vector<CanonicalComponent> retained_components;  // the deepest existing directory, as observed
    std::vector<AsciiComponent> declared_components;
    std::vector<AsciiComponent> missing_components;  // declared, from the existing depth on
    capability::durable_identity::DurableObjectIdentityV1 retained_identity;
    std::uint64_t spec_index = 0;
    std::uint64_t existing_depth = 0;
    Digest32 spec_digest{};
    std::uint8_t lookup_mode = 0;
    ManagedParentPurpose purpose{};
    friend bool operator==(const ManagedParentPlanRowV1&, const ManagedParentPlanRowV1&) = default;
};

struct ManagedParentPlanV1 {
    std::vector<ManagedParentPlanRowV1> rows;            // incomplete paths, in declaration order
    std::vector<std::uint8_t> declared_purposes;         // one per declared parent, in declaration order
    std::vector<protocol::schedule::ManagedBootstrapInputV1> inputs;  // one per row; scheduled with the plan digest
    Digest32 provider_binding{};
    Digest32 action_digest{};
    Digest32 owner_binding{};
    Digest32 observations_digest{};
    Digest32 plan_digest{};
    std::uint8_t purpose_bits = 0;
    friend bool operator==(const ManagedParentPlanV1&, const ManagedParentPlanV1&) = default;
};

// A plan row bound to its place in the admitted schedule.
struct BoundManagedParentPlanRowV1 {
    ManagedParentPlanRowV1 row;
    std::uint64_t first_ordinal = 0;  // generation range, half-open
    std::uint64_t end_ordinal = 0;
    std::uint64_t first_component = 0;  // component range, half-open
    std::uint64_t end_component = 0;
    std::uint8_t schedule_row = 0;
    friend bool operator==(const BoundManagedParentPlanRowV1&, const BoundManagedParentPlanRowV1&) = default;
};

struct BoundManagedParentPlanV1 {
    records::AdmittedActionV1 admitted;
    ManagedParentPlanV1 plan;
    std::vector<BoundManagedParentPlanRowV1> rows;  // one per plan row, in plan order
    ManagedParentProviderBindingV1 provider_binding;
};

// One completed managed parent.
struct RetainedManagedParentRowV1 {
    std::vector<CanonicalComponent> components;
    capability::durable_identity::DurableObjectIdentityV1 identity;
    std::uint8_t lookup_mode = 0;
    ManagedParentPurpose purpose{};
    friend bool operator==(const RetainedManagedParentRowV1&, const RetainedManagedParentRowV1&) = default;
};

// The provider of managed parents: observes, re-proves and creates them.
class ManagedParentBootstrap {
public:
    virtual ~ManagedParentBootstrap() = default;
    // One observation per declared parent, in declaration order.
    virtual CheckedResult<std::vector<ManagedParentObservationV1>> observe_preflight(std::span<const ManagedParentSpec> specs) = 0;
    // Whether every row's retained parent is still the object observed.
    virtual CheckedResult<bool> revalidate_plan(const ManagedParentPlanV1& plan) = 0;
    // One completed parent per bound row, in row order.
    virtual CheckedResult<std::vector<RetainedManagedParentRowV1>> execute_bound(const BoundManagedParentPlanV1& plan) = 0;
};

class ManagedParentBootstrapOwnerV1 {
public:
    ManagedParentBootstrapOwnerV1(ManagedParentBootstrap& provider, const Digest32& provider_instance)
        : provider_(provider), provider_instance_(provider_instance) {}

    CheckedResult<ManagedParentPlanV1> preflight_checked(const coordinator::identity::CheckedManagedActionV1& action) const;

private:
    ManagedParentBootstrap& provider_;
    Digest32 provider_instance_;
};

// Its 8-byte big-endian length, then the bytes. Also the framing of names derived elsewhere
// from digests, so it is fixed like the labels.
void append_bytes(model::Sha256& state, std::span<const std::uint8_t> bytes);
void append_bytes(model::Sha256& state, std::string_view bytes);
// The 8-byte big-endian count, then each component with append_bytes.
void append_components(model::Sha256& state, std::span<const AsciiComponent> components);

// The canonical bytes of the durable path the components form.
CheckedResult<std::vector<std::uint8_t>> durable_path_bytes(std::span<const CanonicalComponent> components);

CheckedResult<Digest32> digest_plan(const Digest32& provider_binding, const Digest32& action_digest,
                                    const Digest32& owner_binding, std::span<const std::uint8_t> declared_purposes,
                                    const Digest32& observations_digest, std::span<const ManagedParentPlanRowV1> rows);

// Whether two rows would create the same physical directory.
bool rows_have_overlapping_missing_edges(std::span<const ManagedParentPlanRowV1> rows);

capability::CheckedFsError plan_mismatch(std::string_view detail);

}  // namespace qov_core::checked_artifact::bootstrap::managed
