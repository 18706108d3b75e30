/*
 * Turns evidence of one finished install or marker retirement into the next intent generation.
 * Both entry points take the same path: check phase and cursor, give the evidence path its durable
 * form, require every fact to agree with the record, then pass the changed parts to one shared
 * helper, which copies the rest and rebuilds through from_fields. The input record is not altered.
 * Retirement leans on what installation stored, because it compares its evidence with the marker
 * id, identities, mode and path written into the component then.
 */
#include "checked_artifact/records/managed_bootstrap_successor.hpp"

#include "checked_artifact/protocol/slots.hpp"

namespace qov_core::checked_artifact::records {

using capability::durable_identity::DurableObjectIdentityV1;
using capability::path::durable::DurablePathV1;
using protocol::codec::CodecResult;
using protocol::codec::ProtocolCodecErrorV1;
using Mode = messages::CheckedPathComponentMode;

namespace {

// Every failed check of a step gives that step's one text, so a caller cannot tell from it which
// fact disagreed. Only an exhausted generation range and the errors of from_fields read
// differently.
constexpr std::string_view install_refusal = "installed-component evidence does not close current component";
constexpr std::string_view retirement_refusal = "retired-marker evidence does not close current component";

CodecResult<ManagedParentBootstrapIntentV1> refuse(std::string_view text) {
    return std::unexpected(ProtocolCodecErrorV1::invalid(text));
}

// Whether the evidence was produced under this generation, for its current component.
bool same_request(const ManagedParentBootstrapIntentV1& record, const ManagedBindingFactsV1& facts,
                  const ManagedBootstrapComponentRecordV1& current) {
    const auto& f = record.fields();
    // The intent id ties the evidence to a single generation: evidence gathered under generation 4
    // is refused by generation 5, even though the action, reservation and bootstrap ordinal are
    // still the same.
    return facts.action_digest == f.action_digest && facts.intent_id == record.intent_id() &&
           facts.reservation_digest == f.reservation_digest && facts.bootstrap_ordinal == f.bootstrap_ordinal &&
           facts.global_ordinal == current.global_component_ordinal;
}

// The next generation: everything the bootstrap carries unchanged, the given retained parent,
// components, phase and cursor.
CodecResult<ManagedParentBootstrapIntentV1> successor(const ManagedParentBootstrapIntentV1& record,
                                                      DurableObjectIdentityV1 parent_identity, Mode parent_mode,
                                                      DurablePathV1 parent_path,
                                                      std::vector<ManagedBootstrapComponentRecordV1> components,
                                                      ManagedBootstrapPhase phase, std::uint64_t cursor) {
    // Reached only once the evidence has been accepted. Generation 22 may still move to 23, while
    // 23 is refused here, which also keeps the narrowed addition below from wrapping.
    if (record.fields().generation >= last_generation) return refuse("generation range exhausted");
    auto next = record.fields();
    next.generation = static_cast<std::uint8_t>(next.generation + 1);
    // Taken from the record, since the copied fields do not include the id; from_fields gives the
    // new generation an id of its own.
    next.predecessor_id = record.intent_id();
    next.parent_identity = std::move(parent_identity);
    next.parent_mode = parent_mode;
    next.parent_path = std::move(parent_path);
    next.components = std::move(components);
    next.phase = phase;
    next.cursor = cursor;
    return ManagedParentBootstrapIntentV1::from_fields(std::move(next));
}

}  // namespace

CodecResult<ManagedParentBootstrapIntentV1> successor_after_component(const ManagedParentBootstrapIntentV1& record,
                                                                      const InstalledManagedComponentV1& evidence) {
    const auto& f = record.fields();
    const std::uint64_t n = f.components.size();
    // The cursor test must come before the component is indexed below.
    if (f.phase != ManagedBootstrapPhase::InstallComponents || f.cursor >= n) return refuse(install_refusal);
    // A path that has no durable form cannot be the component the record expects.
    auto path = durable_path_of(evidence.path);
    if (!path) return refuse(install_refusal);

    const auto& current = f.components[f.cursor];
    const auto& steps = path->components();
    // The order matters at the end of this chain: steps.back() needs a path with at least one
    // component, which extends_by_one has established by then. The marker must match with its
    // intent id included, because it was placed under this same generation.
    const bool proves = same_request(record, evidence.facts, current) &&
                        evidence.facts.staging_name == current.staging_name &&
                        evidence.facts.final_name == current.install_name &&
                        evidence.marker.matches_component(record, f.cursor) &&
                        evidence.installed_identity.same_profile(f.parent_identity) &&
                        evidence.marker_identity.same_profile(f.parent_identity) &&
                        extends_by_one(*path, f.parent_path, f.parent_identity) &&
                        steps.back().name() == current.install_name && steps.back().parent_mode() == f.parent_mode;
    if (!proves) return refuse(install_refusal);

    auto components = f.components;
    auto& installed = components[f.cursor];
    installed.marker_id = evidence.marker.marker_id();
    // Later generations have other ids, so the one that placed the marker is recorded here with
    // the component.
    installed.marker_intent_id = record.intent_id();
    installed.installed_identity = evidence.installed_identity;
    installed.installed_mode = evidence.lookup_mode;
    // A copy, because the path itself is moved into the successor as its parent path further down.
    installed.installed_path = *path;
    installed.marker_identity = evidence.marker_identity;

    const std::uint64_t next = f.cursor + 1;
    const bool last = next == n;
    // The component just installed becomes the retained parent, so the next one must extend its
    // path by one. With n = 2, cursor 0 leads to phase 0 at cursor 1, and cursor 1 leads to phase
    // 1, where the cursor starts again at 0.
    return successor(record, evidence.installed_identity, evidence.lookup_mode, std::move(*path), std::move(components),
                     last ? ManagedBootstrapPhase::RetireMarkers : ManagedBootstrapPhase::InstallComponents,
                     last ? 0 : next);
}

CodecResult<ManagedParentBootstrapIntentV1> successor_after_marker_retirement(const ManagedParentBootstrapIntentV1& record,
                                                                              const RetiredManagedMarkerV1& evidence) {
    const auto& f = record.fields();
    const std::uint64_t n = f.components.size();
    if (f.phase != ManagedBootstrapPhase::RetireMarkers || f.cursor >= n) return refuse(retirement_refusal);
    auto path = durable_path_of(evidence.path);
    if (!path) return refuse(retirement_refusal);

    const auto& current = f.components[f.cursor];
    using protocol::slots::ActionSlotV1;
    using protocol::slots::IndexedSlotKindV1;
    // The expected name of the retired marker is not stored in the record; it is derived from the
    // component's global ordinal and the action digest.
    const std::string row = ActionSlotV1::indexed(IndexedSlotKindV1::RetiredBootstrapMarker, current.global_component_ordinal)
                                .name({f.action_digest});
    // The marker was placed by an earlier generation, so its intent id cannot equal the current
    // one. It is therefore compared without that id and pinned by the marker id recorded at
    // installation, while the request facts must still name the current generation.
    const bool proves = same_request(record, evidence.facts, current) &&
                        evidence.facts.retirement_row_name.text() == row && current.marker_id &&
                        *current.marker_id == evidence.marker.marker_id() &&
                        evidence.marker.matches_static_component(record, f.cursor) &&
                        current.marker_identity == evidence.marker_identity &&
                        current.installed_identity == evidence.component_identity &&
                        current.installed_mode == evidence.lookup_mode && current.installed_path == *path;
    if (!proves) return refuse(retirement_refusal);

    const std::uint64_t next = f.cursor + 1;
    // Parent and components pass through unchanged. With n = 2, cursor 0 leads to phase 1 at
    // cursor 1, and cursor 1 to phase 2 at cursor 2, so here the cursor is not reset.
    return successor(record, f.parent_identity, f.parent_mode, f.parent_path, f.components,
                     next == n ? ManagedBootstrapPhase::Complete : ManagedBootstrapPhase::RetireMarkers, next);
}

}  // namespace qov_core::checked_artifact::records
