#pragma once

// One generation of a managed-parent bootstrap intent: the written plan by which a merge start
// creates one managed parent directory one missing component at a time, saying before and after
// every physical step where it stands. A generation never changes; progress is its successor,
// one generation further (see managed_bootstrap_successor.hpp). Every value of this type passed
// every rule of from_fields, whether it was built in memory or read back, so a generation that
// exists is always a consistent plan.
//
// With n components, cursor c and first generation b, the valid generations are:
//   phase 0 (install components): c < n, generation b + c,      the first c components installed
//   phase 1 (retire markers):     c < n, generation b + n + c,  all installed
//   phase 2 (complete):           c = n, generation b + 2n,     all installed
// so one bootstrap passes through 2n + 1 generations, and the retained parent is always the last
// installed component (or, before the first, the plan's initial parent).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/protocol/codec.hpp"
#include "checked_artifact/protocol/schedule.hpp"
#include "checked_artifact/records/admission.hpp"
#include "checked_artifact/records/ownership_marker.hpp"

namespace qov_core::checked_artifact::records {

using ManagedBootstrapPhase = messages::CheckedManagedBootstrapPhase;

inline constexpr std::uint64_t max_bootstrap_components = 8;
// The last generation any row of an action may reach.
inline constexpr std::uint8_t last_generation = 23;

// "qov-bootstrap-<64 hex of the action digest>-<two-digit ordinal>-staging-v1"; an ordinal of 8
// or more is refused.
protocol::codec::CodecResult<capability::path::AsciiComponent> managed_staging_name(
    const protocol::schedule::ActionDigestV1& action_digest, std::uint64_t global_ordinal);

class ManagedParentBootstrapIntentV1 {
public:
    struct Fields {
        Digest32 action_digest{};
        Digest32 owner_binding{};
        Digest32 reservation_digest{};
        Digest32 schedule_digest{};
        Digest32 row_digest{};
        std::uint8_t bootstrap_ordinal = 0;
        std::uint8_t generation = 0;
        std::uint64_t first_generation = 0;
        std::uint64_t first_component_ordinal = 0;
        capability::durable_identity::DurableObjectIdentityV1 parent_identity;  // the retained parent
        messages::CheckedPathComponentMode parent_mode{};
        capability::path::durable::DurablePathV1 parent_path;
        std::vector<ManagedBootstrapComponentRecordV1> components;  // outermost first
        Digest32 ownership_token{};
        std::optional<Digest32> predecessor_id;
        ManagedBootstrapPhase phase{};
        std::uint64_t cursor = 0;
        messages::CheckedManagedParentPurpose purpose{};
        Digest32 plan_digest{};
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    static constexpr std::uint64_t bound = protocol::bounded::record_bound;

    // The generation with its id, or the first rule it breaks.
    static protocol::codec::CodecResult<ManagedParentBootstrapIntentV1> from_fields(Fields fields);

    const Fields& fields() const { return fields_; }
    const Digest32& intent_id() const { return intent_id_; }

    messages::CheckedManagedParentBootstrapIntentV1 to_message_with_id(std::span<const std::uint8_t> id) const;
    messages::Bytes encode_canonical() const;
    static protocol::codec::CodecResult<ManagedParentBootstrapIntentV1> decode_record(std::span<const std::uint8_t> bytes);

    // Whether the generation carries out row `bootstrap_ordinal` of this admitted action's
    // schedule, within that row's generations.
    bool matches_reservation(const AdmittedActionV1& admitted) const;
    // Whether the first component hangs below, or (none installed) the retained parent is, the
    // plan's initial parent.
    bool matches_initial_parent(const capability::durable_identity::DurableObjectIdentityV1& identity,
                                messages::CheckedPathComponentMode mode,
                                std::span<const capability::path::CanonicalComponent> components) const;
    // Whether component `index` hangs below (installed) or is due below (pending, the current
    // one) the directory with these facts. Lookup modes are not compared.
    bool matches_component_parent(std::uint64_t index, const capability::durable_identity::DurableObjectIdentityV1& identity,
                                  std::span<const capability::path::CanonicalComponent> components) const;

    friend bool operator==(const ManagedParentBootstrapIntentV1&, const ManagedParentBootstrapIntentV1&) = default;

private:
    ManagedParentBootstrapIntentV1(Fields fields, const Digest32& intent_id)
        : fields_(std::move(fields)), intent_id_(intent_id) {}

    Fields fields_;
    Digest32 intent_id_{};
};

// The durable path the live components form, or none.
std::optional<capability::path::durable::DurablePathV1> durable_path_of(
    std::span<const capability::path::CanonicalComponent> components);

// Whether `path` is `parent` with one more component, looked up in a directory of `identity`.
bool extends_by_one(const capability::path::durable::DurablePathV1& path,
                    const capability::path::durable::DurablePathV1& parent,
                    const capability::durable_identity::DurableObjectIdentityV1& identity);

}  // namespace qov_core::checked_artifact::records
