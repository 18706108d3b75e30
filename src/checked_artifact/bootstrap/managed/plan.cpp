/*
 * Turns a request's declared parent paths and the provider's observations of them into a
 * digest-bound plan. preflight_checked drives the work: it checks the archive prerequisite, asks
 * the provider what exists, hashes all observations, builds rows for the incomplete paths, and
 * hashes the result with digest_plan. The append helpers define the framing shared by the digests,
 * so field order and widths there decide every digest value. Checks on size and depth run before
 * the code that indexes or slices by them, and that order has to be kept.
 */
#include "checked_artifact/bootstrap/managed/plan.hpp"

#include <algorithm>
#include <new>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/labels.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

using capability::CheckedFsError;
using capability::PlatformCapability;

namespace {

// Bounds the missing components of one row and also their sum over all rows.
inline constexpr std::uint64_t max_plan_components = 8;

// Most significant byte first: the shift falls from 56 to 0, so 258 becomes six zero bytes, then
// 1, then 2.
void append_u64(model::Sha256& state, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (int k = 0; k < 8; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (56 - 8 * k));
    state.update(bytes);
}

void append_u8(model::Sha256& state, std::uint8_t value) { state.update(std::span(&value, 1)); }

void append_label(model::Sha256& state, std::string_view label) {
    state.update(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

// Covers only what was declared, not what exists on disk, so a spec keeps the same digest however
// deep its path already is. Stored intents carry this value as their row digest.
Digest32 spec_digest(const ManagedParentSpec& spec) {
    model::Sha256 state;
    append_label(state, labels::managed_parent_spec_v1);
    append_u8(state, static_cast<std::uint8_t>(spec.purpose));
    append_components(state, spec.components);
    return state.finish();
}

// The loop runs over specs and indexes observations in step, so the caller must have checked that
// both have the same size. Parents that are already complete are hashed too, although they get no
// plan row; a change in one of them therefore still changes the plan digest.
CheckedResult<Digest32> observations_digest(std::span<const ManagedParentSpec> specs,
                                            std::span<const ManagedParentObservationV1> observations) {
    model::Sha256 state;
    append_label(state, labels::managed_parent_observations_v1);
    append_u64(state, observations.size());
    for (std::size_t k = 0; k < specs.size(); ++k) {
        const auto& observed = observations[k];
        append_u8(state, static_cast<std::uint8_t>(specs[k].purpose));
        append_components(state, specs[k].components);
        append_u64(state, observed.retained_count);
        append_bytes(state, observed.identity.encode_canonical());
        append_u8(state, observed.lookup_mode);
        auto path = durable_path_bytes(observed.path.components());
        if (!path) return std::unexpected(std::move(path).error());
        append_bytes(state, *path);
    }
    return state.finish();
}

// The observed prefix is exactly the declared parent's first d components, and deep enough for the purpose:
// the archive directory is only ever created below an existing merge record directory.
bool retained_prefix_allowed(const ManagedParentSpec& spec, const ManagedParentObservationV1& observed) {
    const std::uint64_t depth = observed.retained_count;
    // With QovMergeDone a depth of 1 is refused and 2 is accepted; the other purposes accept 1.
    // The caller must already have checked that the depth does not exceed the declared components,
    // because the loop below indexes them up to it.
    const std::uint64_t least = spec.purpose == ManagedParentPurpose::QovMergeDone ? 2 : 1;
    const auto& observed_components = observed.path.components();
    if (depth < least || observed_components.size() != depth) return false;
    for (std::size_t k = 0; k < depth; ++k) {
        if (observed_components[k].name().text() != spec.components[k].text()) return false;
    }
    return true;
}

}  // namespace

void append_bytes(model::Sha256& state, std::span<const std::uint8_t> bytes) {
    model::append_length_prefixed(state, bytes);
}

void append_bytes(model::Sha256& state, std::string_view bytes) {
    append_bytes(state, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void append_components(model::Sha256& state, std::span<const AsciiComponent> components) {
    append_u64(state, components.size());
    for (const auto& component : components) append_bytes(state, component.text());
}

CheckedResult<std::vector<std::uint8_t>> durable_path_bytes(std::span<const CanonicalComponent> components) {
    std::vector<capability::path::durable::DurablePathComponentV1> durable;
    durable.reserve(components.size());
    for (const auto& component : components) {
        durable.push_back(capability::path::durable::DurablePathComponentV1::from_live(component));
    }
    auto path = capability::path::durable::DurablePathV1::try_new(std::move(durable));
    if (!path) return std::unexpected(std::move(path).error());
    return path->encode_canonical();
}

// Fixed 32-byte digests go in without a length, while lists and byte strings are preceded by one,
// so neighbouring fields cannot run into each other. The schedule inputs and purpose bits are not
// hashed; preflight derives them from the rows and purposes that are.
CheckedResult<Digest32> digest_plan(const Digest32& provider_binding, const Digest32& action_digest,
                                    const Digest32& owner_binding, std::span<const std::uint8_t> declared_purposes,
                                    const Digest32& observations, std::span<const ManagedParentPlanRowV1> rows) {
    model::Sha256 state;
    append_label(state, labels::managed_parent_plan_v1);
    state.update(provider_binding);
    state.update(action_digest);
    state.update(owner_binding);
    append_u64(state, declared_purposes.size());
    state.update(declared_purposes);
    state.update(observations);
    append_u64(state, rows.size());
    for (const auto& row : rows) {
        append_u64(state, row.spec_index);
        append_u8(state, static_cast<std::uint8_t>(row.purpose));
        append_u64(state, row.existing_depth);
        append_bytes(state, row.retained_identity.encode_canonical());
        append_u8(state, row.lookup_mode);
        auto path = durable_path_bytes(row.retained_components);
        if (!path) return std::unexpected(std::move(path).error());
        append_bytes(state, *path);
        append_components(state, row.declared_components);
        append_components(state, row.missing_components);
        state.update(row.spec_digest);
    }
    return state.finish();
}

// Edge e of a row stands for creating the directory made of its first e + 1 components. Two edges
// clash when the shorter of the two prefixes is the same in both rows. With one component existing
// in each, a/b/c and a/b/d clash on a/b, while a/b and a/c do not. A row that lacks a/b also
// clashes with one that has it and lacks a/b/d.
bool rows_have_overlapping_missing_edges(std::span<const ManagedParentPlanRowV1> rows) {
    const auto same_prefix = [](const ManagedParentPlanRowV1& a, const ManagedParentPlanRowV1& b, std::size_t length) {
        return a.declared_components.size() >= length && b.declared_components.size() >= length &&
               std::equal(a.declared_components.begin(), a.declared_components.begin() + static_cast<std::ptrdiff_t>(length),
                          b.declared_components.begin());
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            for (std::size_t e = rows[i].existing_depth; e < rows[i].declared_components.size(); ++e) {
                for (std::size_t k = rows[j].existing_depth; k < rows[j].declared_components.size(); ++k) {
                    if (same_prefix(rows[i], rows[j], std::min(e, k) + 1)) return true;
                }
            }
        }
    }
    return false;
}

CheckedFsError plan_mismatch(std::string_view detail) { return CheckedFsError::ambiguous("managed-parent plan", detail); }

CheckedResult<ManagedParentPlanV1> ManagedParentBootstrapOwnerV1::preflight_checked(
    const coordinator::identity::CheckedManagedActionV1& action) const {
    const auto action_digest = action.request.action_digest();
    const auto& owner_binding = action.request.owner_binding;
    const auto& request = action.bootstrap;
    if (const auto& archive = request.archive_source) {
        // An archive source must name this action's owner and carry a prerequisite digest that is
        // not all zero; both are checked before the provider is asked anything.
        if (archive->recorded_owner_binding != owner_binding ||
            std::ranges::all_of(archive->prerequisite_digest, [](std::uint8_t b) { return b == 0; })) {
            return std::unexpected(CheckedFsError::ambiguous(
                "managed-parent request", "archive source prerequisite belongs to another durable merge owner"));
        }
    }
    auto binding = ManagedParentProviderBindingV1::try_new(provider_instance_);
    if (!binding) return std::unexpected(std::move(binding).error());

    auto observations = provider_.observe_preflight(request.specs);
    if (!observations) return std::unexpected(std::move(observations).error());
    // The digest and the row loop below pair specs and observations by index, so a short or long
    // answer has to stop here.
    if (observations->size() != request.specs.size()) {
        return std::unexpected(plan_mismatch("provider returned a partial managed-parent plan"));
    }
    auto observed_digest = observations_digest(request.specs, *observations);
    if (!observed_digest) return std::unexpected(std::move(observed_digest).error());

    ManagedParentPlanV1 plan;
    // Every declared purpose is recorded, including those whose path is complete. A purpose with
    // value 2 sets bit 2, which adds 4 to purpose_bits.
    for (const auto& spec : request.specs) {
        plan.declared_purposes.push_back(static_cast<std::uint8_t>(spec.purpose));
        plan.purpose_bits |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(spec.purpose));
    }
    try {
        // At most one row is added per spec, so the later push_back calls do not reallocate the
        // row vector.
        plan.rows.reserve(request.specs.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::ManagedParentBootstrap, "managed-parent plan allocation failed"));
    }
    for (std::size_t index = 0; index < request.specs.size(); ++index) {
        const auto& spec = request.specs[index];
        auto& observed = (*observations)[index];
        const std::uint64_t depth = observed.retained_count;
        // This bound protects both the prefix comparison and the slice that forms
        // missing_components.
        if (observed.purpose != spec.purpose || depth > spec.components.size()) {
            return std::unexpected(plan_mismatch("provider plan is reordered, different, or exceeds the fixed path"));
        }
        if (!retained_prefix_allowed(spec, observed)) {
            return std::unexpected(plan_mismatch("provider retained prefix violates the purpose ownership policy"));
        }
        // A complete parent needs no work and so no row; spec_index can therefore skip values, and
        // a plan may have no rows at all.
        if (depth == spec.components.size()) continue;
        // For a path of three components with depth 2, missing_components holds just the third.
        plan.rows.push_back(ManagedParentPlanRowV1{
            .retained_components = observed.path.components(),
            .declared_components = spec.components,
            .missing_components = {spec.components.begin() + static_cast<std::ptrdiff_t>(depth), spec.components.end()},
            .retained_identity = observed.identity,
            .spec_index = index,
            .existing_depth = depth,
            .spec_digest = spec_digest(spec),
            .lookup_mode = observed.lookup_mode,
            .purpose = spec.purpose,
        });
    }
    if (rows_have_overlapping_missing_edges(plan.rows)) {
        return std::unexpected(plan_mismatch("managed-parent rows claim overlapping physical components"));
    }
    // The bound applies to the whole plan: rows missing 5 and 4 components are each within 8, but
    // their sum of 9 is refused.
    std::uint64_t missing = 0;
    for (const auto& row : plan.rows) missing += row.missing_components.size();
    if (missing > max_plan_components) {
        return std::unexpected(plan_mismatch("managed-parent plan exceeds the aggregate component bound"));
    }

    // These fields have to be filled before digest_plan reads them; plan_digest is its result and
    // not part of its input.
    plan.provider_binding = binding->bytes();
    plan.action_digest = action_digest.bytes;
    plan.owner_binding = owner_binding;
    plan.observations_digest = *observed_digest;
    auto digest = digest_plan(plan.provider_binding, plan.action_digest, plan.owner_binding, plan.declared_purposes,
                              plan.observations_digest, plan.rows);
    if (!digest) return std::unexpected(std::move(digest).error());
    plan.plan_digest = *digest;

    // Inputs follow row order and pair each spec digest with its component count. The provider's
    // initial_intent later compares the scheduled row's key and component range with the same two
    // values.
    for (const auto& row : plan.rows) {
        const std::uint64_t count = row.missing_components.size();
        if (count < 1 || count > max_plan_components) {
            return std::unexpected(plan_mismatch("managed-parent plan cannot be scheduled"));
        }
        plan.inputs.push_back({row.spec_digest, count});
    }
    return plan;
}

}  // namespace qov_core::checked_artifact::bootstrap::managed
