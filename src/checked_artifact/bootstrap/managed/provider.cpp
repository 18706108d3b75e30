/*
 * Creates the managed parents of an admitted plan as a resumable chain of stored intent
 * generations. For each row, execute_bound reads back the generations already present, picks up at
 * the newest active one or builds the first, and then repeats: publish through the scratch row,
 * verify, retire the predecessor, advance. The slots on disk are the only record of progress, so
 * the order of these steps is what lets a later run tell where an interrupted one stopped. The
 * observing methods walk the same declared paths before, between and after execution, through one
 * shared catalog that they revalidate first.
 */
#include "checked_artifact/bootstrap/managed/provider.hpp"

#include <new>

#include "checked_artifact/bootstrap/managed/intent_binding.hpp"
#include "checked_artifact/labels.hpp"
#include "checked_artifact/protocol/bounded.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::bootstrap::managed {

namespace {

namespace cns = catalog_namespace;
namespace mutation = pre_catalog::provider::namespace_mutation;
namespace managed_mutation = pre_catalog::provider::managed_mutation;
using capability::CheckedFsError;
using filesystem::Bytes;
using filesystem::FsDirectory;
using protocol::slots::ActionSlotV1;
using protocol::slots::IndexedSlotKindV1;
using records::ManagedParentBootstrapIntentV1;
using SlotEdge = cns::HostActionNamespaceV1::SlotEdge;

constexpr std::string_view provider_fact = "managed-parent provider";
constexpr std::string_view component_fact = "managed component";

// Every Ambiguous refusal of the provider, with its fact.
enum class Refusal : std::uint8_t {
    NoRetainedAncestor,
    RowNotScheduled,
    GenerationNotScheduled,
    ChainUnbound,
    GenerationNotRetainable,
    ScratchNotRetainable,
    NotJustPublished,
    InitialUnbound,
    NotFullyResident,
    ScratchOverBound,
    ScratchNotRegularFile,
    ScratchNotWritten,
};

struct RefusalText {
    std::string_view fact;
    std::string_view detail;
};

// Indexed by the value of Refusal, so entries must stay in the enumerators' order.
constexpr RefusalText refusal_texts[] = {
    {provider_fact, "managed parent path has no retained ancestor"},
    {provider_fact, "bootstrap row is not scheduled"},
    {provider_fact, "bootstrap generation is not scheduled"},
    {provider_fact, "resident managed intent does not bind this plan's chain"},
    {provider_fact, "managed intent generation is not retainable"},
    {provider_fact, "managed intent scratch is not retainable"},
    {provider_fact, "resident managed intent is not the generation just published"},
    {provider_fact, "managed bootstrap intent does not bind the admitted plan"},
    {provider_fact, "managed parent is not fully resident after execution"},
    {component_fact, "managed intent record exceeds its frozen record bound"},
    {component_fact, "managed intent scratch row is not a canonical regular file"},
    {component_fact, "managed intent scratch is not the record just written"},
};
// Catches a missing or extra entry but not two swapped ones, and relies on ScratchNotWritten
// staying the last enumerator.
static_assert(std::size(refusal_texts) == static_cast<std::size_t>(Refusal::ScratchNotWritten) + 1);

std::unexpected<CheckedFsError> refuse(Refusal refusal) {
    const auto& text = refusal_texts[static_cast<std::size_t>(refusal)];
    return std::unexpected(CheckedFsError::ambiguous(text.fact, text.detail));
}

std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

// Room for `count` results, or the refusal that names what could not be held.
template <class T>
CheckedResult<void> reserve(std::vector<T>& rows, std::size_t count, std::string_view detail) {
    // Only running out of memory is turned into a refusal; the vector keeps its size and gains
    // capacity.
    try {
        rows.reserve(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            CheckedFsError::unsupported(capability::PlatformCapability::ManagedParentBootstrap, detail));
    }
    return {};
}

mutation::NamespaceRecordKind intent_kind() {
    return *mutation::NamespaceRecordKind::from_code(mutation::NamespaceRecordKind::scheduled_source_code);
}

// An intent row of the action directory, within the intent bound.
CheckedResult<Bytes> read_intent_row(const cns::ActionNamespace& ns, const cns::ActionDestinationV1& row,
                                     std::string_view label) {
    return QOV_TRY(ns.directory().observe_regular_file(row.name.text(), intent_kind(), label)).content;
}

// Leaves exactly `bytes` in the action's scratch row, flushed and read back.
CheckedResult<void> write_scratch(const cns::ActionNamespace& ns, const cns::ActionDestinationV1& scratch,
                                  const Bytes& bytes, bool initial) {
    // Checked before the file system is touched, so an oversized record leaves the existing
    // scratch row as it was.
    if (bytes.size() > ManagedParentBootstrapIntentV1::bound) return refuse(Refusal::ScratchOverBound);
    const auto& directory = ns.directory().directory();
    const auto& fs = *directory.file_system();
    const auto& name = scratch.name.text();
    // Three outcomes are told apart: a regular file, perhaps left by an interrupted run, is
    // overwritten; an absent name leads to a new file; anything else, including a failed lookup,
    // is refused.
    const auto existing = directory.entry_metadata(name);
    if (existing && existing->kind != filesystem::FsKind::File) return refuse(Refusal::ScratchNotRegularFile);
    if (!existing && existing.error().kind != filesystem::IoErrorKind::NotFound) {
        return io("open managed intent scratch", existing.error());
    }
    {
        // Closed before the directory is flushed.
        auto file = existing ? fs.open_file_for_write_at(directory, name) : fs.create_file_at(directory, name);
        if (!file) return io("open managed intent scratch", file.error());
        if (existing) {
            // Without this a shorter record would keep the old tail: 200 new bytes over 300 old
            // ones would leave 100 stale bytes behind them.
            if (auto truncated = fs.set_len(*file, 0); !truncated) {
                return io("truncate managed intent scratch", truncated.error());
            }
        }
        if (auto written = fs.write_all(*file, bytes); !written) return io("write managed intent scratch", written.error());
        if (auto flushed = fs.sync_file(*file); !flushed) return io("flush managed intent scratch", flushed.error());
    }
    // The file's content was flushed above; this flushes the directory, so that the entry for a
    // newly created scratch file is durable before it is published.
    if (auto flushed = fs.sync_directory_at(directory); !flushed) {
        return io("flush managed intent scratch row", flushed.error());
    }
    // The row is read again by name and compared byte for byte, so publication starts from content
    // that was seen in the directory and not just from successful writes.
    const auto label = initial ? "write initial managed intent scratch" : "write managed intent successor scratch";
    const auto read = QOV_TRY(ns.directory().observe_regular_file(name, intent_kind(), label));
    if (read.content != bytes) return refuse(Refusal::ScratchNotWritten);
    return {};
}

// The first generation of a bound row: every component pending below the row's retained parent.
CheckedResult<ManagedParentBootstrapIntentV1> initial_intent(const BoundManagedParentPlanV1& plan,
                                                             const BoundManagedParentPlanRowV1& row) {
    const auto token = ownership_token(plan);
    const auto& reservation = plan.admitted.reservation;
    const auto& schedule = reservation.schedule;
    const auto& r = row.row;
    const bool purpose_planned = std::any_of(plan.plan.rows.begin(), plan.plan.rows.end(),
                                             [&](const ManagedParentPlanRowV1& p) { return p.purpose == r.purpose; });
    const auto parent_path = records::durable_path_of(r.retained_components);
    // The plan digest must equal the schedule's rows digest, which ties this plan to the one that
    // was admitted. The schedule_row test also guards the index into schedule.rows below, and the
    // last test bounds first_ordinal before it is narrowed to one byte.
    const bool binds = purpose_planned && plan.plan.plan_digest == schedule.rows_digest &&
                       row.schedule_row < schedule.rows.size() && parent_path && token != Digest32{} &&
                       row.first_ordinal <= records::last_generation;
    if (!binds) return refuse(Refusal::InitialUnbound);
    const auto& scheduled = schedule.rows[row.schedule_row];
    // The scheduled row must describe the same work as the plan row: the same spec digest and as
    // many components as are missing. A scheduled range of 3 to 5 fits exactly two missing
    // components.
    if (scheduled.index != row.schedule_row || scheduled.key != r.spec_digest ||
        scheduled.end_component - scheduled.first_component != r.missing_components.size()) {
        return refuse(Refusal::InitialUnbound);
    }

    std::vector<records::ManagedBootstrapComponentRecordV1> components;
    for (std::size_t k = 0; k < r.missing_components.size(); ++k) {
        // Ordinals count across the whole action and not per row: a row whose range starts at 3
        // gives its two components 3 and 4. The staging name is derived from the action digest and
        // this ordinal, so a repeated run arrives at the same inputs for it.
        const std::uint64_t ordinal = scheduled.first_component + k;
        if (ordinal >= records::max_bootstrap_components) return refuse(Refusal::InitialUnbound);
        auto staging = records::managed_staging_name({reservation.action_digest}, ordinal);
        if (!staging) return refuse(Refusal::InitialUnbound);
        // Staging and install names are both fixed up front, while the marker and installed fields
        // stay empty because nothing has been created yet.
        components.push_back({
            .component_name = r.missing_components[k],
            .staging_name = std::move(*staging),
            .install_name = r.missing_components[k],
            .marker_name = capability::path::AsciiComponent::parse(records::ownership_marker_name).value(),
            .global_component_ordinal = static_cast<std::uint8_t>(ordinal),
            .marker_id = std::nullopt,
            .marker_intent_id = std::nullopt,
            .installed_identity = std::nullopt,
            .installed_mode = std::nullopt,
            .installed_path = std::nullopt,
            .marker_identity = std::nullopt,
        });
    }
    // These are the values matches_bound_plan compares when the record is read back: purpose,
    // digests, ordinals, parent and install names. The absent predecessor agrees with the empty
    // previous that execute_bound passes for a row's first generation. If from_fields rejects the
    // combination, the row is refused as unbound.
    auto intent = ManagedParentBootstrapIntentV1::from_fields({
        .action_digest = reservation.action_digest,
        .owner_binding = reservation.owner_binding,
        .reservation_digest = reservation.reservation_digest,
        .schedule_digest = schedule.digest,
        .row_digest = scheduled.key,
        .bootstrap_ordinal = row.schedule_row,
        .generation = static_cast<std::uint8_t>(row.first_ordinal),
        .first_generation = row.first_ordinal,
        .first_component_ordinal = scheduled.first_component,
        .parent_identity = r.retained_identity,
        .parent_mode = static_cast<capability::CheckedPathComponentMode>(r.lookup_mode),
        .parent_path = *parent_path,
        .components = std::move(components),
        .ownership_token = token,
        .predecessor_id = std::nullopt,
        .phase = records::ManagedBootstrapPhase::InstallComponents,
        .cursor = 0,
        .purpose = r.purpose,
        .plan_digest = plan.plan.plan_digest,
    });
    if (!intent) return refuse(Refusal::InitialUnbound);
    return std::move(*intent);
}

}  // namespace

// The token depends on the plan and reservation but on no single row, so all rows of an action
// share it, and a later run with the same plan and reservation derives it again.
Digest32 ownership_token(const BoundManagedParentPlanV1& plan) {
    model::Sha256 state;
    state.update(std::span(reinterpret_cast<const std::uint8_t*>(labels::managed_ownership_token_v1.data()),
                           labels::managed_ownership_token_v1.size()));
    const auto& reservation = plan.admitted.reservation;
    // The order of the five digests is part of the token. Each has a fixed 32 bytes, so no lengths
    // are needed between them.
    for (const auto* value : {&plan.plan.plan_digest, &plan.plan.action_digest, &reservation.reservation_digest,
                              &reservation.schedule.digest, &plan.plan.owner_binding}) {
        state.update(*value);
    }
    return state.finish();
}

// The provider instance is derived from the catalog's target directory, the same directory that
// all path observations start from.
RetainedManagedParentProviderV1::RetainedManagedParentProviderV1(const OpaqueRetainedCatalogV1& catalog)
    : catalog_(catalog), instance_(managed_mutation::managed_provider_instance(catalog.observed().root.target)) {}

const pre_catalog::provider::retained::RetainedDirectory& RetainedManagedParentProviderV1::target() const {
    return catalog_.observed().root.target;
}

CheckedResult<ManagedParentFactsV1> RetainedManagedParentProviderV1::observe_spec(
    std::span<const AsciiComponent> components) const {
    QOV_TRY(catalog_.revalidate());
    // One entry comes back per existing component, so the count is the depth and the last entry is
    // the deepest directory. If two of three components exist, the facts have depth 2 and describe
    // the second.
    auto rows = QOV_TRY(managed_mutation::observe_managed_prefix(target(), components));
    if (rows.empty()) return refuse(Refusal::NoRetainedAncestor);
    const auto depth = rows.size();
    auto& deepest = rows.back();
    return ManagedParentFactsV1{depth, deepest.path.components(), std::move(deepest.identity.identity), deepest.mode};
}

CheckedResult<std::vector<ManagedParentObservationV1>> RetainedManagedParentProviderV1::observe_preflight(
    std::span<const ManagedParentSpec> specs) {
    std::vector<ManagedParentObservationV1> observations;
    // Failure to hold the results is reported before any path is observed.
    QOV_TRY(reserve(observations, specs.size(), "managed-parent observation allocation failed"));
    for (const auto& spec : specs) {
        auto facts = QOV_TRY(observe_spec(spec.components));
        auto path = QOV_TRY(capability::path::CanonicalPathIdentityV1::make(std::move(facts.components)));
        observations.push_back(QOV_TRY(ManagedParentObservationV1::make(spec.purpose, facts.existing_depth,
                                                                        std::move(facts.identity),
                                                                        static_cast<std::uint8_t>(facts.mode),
                                                                        std::move(path))));
    }
    return observations;
}

// A changed parent gives false, while a failed observation is returned as an error. Components
// that have appeared below the recorded depth do not matter: only the directory at that depth is
// compared.
CheckedResult<bool> RetainedManagedParentProviderV1::revalidate_plan(const ManagedParentPlanV1& plan) {
    for (const auto& row : plan.rows) {
        QOV_TRY(catalog_.revalidate());
        const auto rows = QOV_TRY(managed_mutation::observe_managed_prefix(target(), row.declared_components));
        const auto d = row.existing_depth;
        // The test for 0 keeps d - 1 from wrapping around. With a recorded depth of 2 and three
        // components now present, rows[1] is the entry compared.
        if (d < 1 || rows.size() < d) return false;
        const auto& seen = rows[d - 1];
        if (seen.identity.identity != row.retained_identity || static_cast<std::uint8_t>(seen.mode) != row.lookup_mode ||
            seen.path.components() != row.retained_components) {
            return false;
        }
    }
    return true;
}

CheckedResult<cns::BootstrapGenerationSlots> RetainedManagedParentProviderV1::generation_slots(
    const cns::ActionNamespace& ns, std::uint64_t row, std::uint64_t generation) {
    const auto& reservation = ns.admitted().reservation;
    if (row >= reservation.schedule.rows.size()) return refuse(Refusal::RowNotScheduled);
    const auto& scheduled = reservation.schedule.rows[row];
    // The range is half-open: with first 4 and end 7, generations 4 to 6 are accepted and 7 is
    // refused. The cast to one byte below depends on this check coming first.
    if (generation < scheduled.first_ordinal || generation >= scheduled.end_ordinal ||
        generation > records::last_generation) {
        return refuse(Refusal::GenerationNotScheduled);
    }
    const protocol::slots::ActionDigestV1 action{reservation.action_digest};
    const auto& binding = ns.handle().binding;
    const auto g = static_cast<std::uint8_t>(generation);
    // Active and retired slots are distinct for each generation, but the scratch slot is shared by
    // all of them, so only one generation can be in preparation at a time.
    return cns::BootstrapGenerationSlots{
        .active = cns::action_destination(action, binding, ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentActive, g)),
        .retired = cns::action_destination(action, binding, ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentRetired, g)),
        .scratch = cns::action_destination(action, binding,
                                           ActionSlotV1::fixed(protocol::slots::FixedSlotV1::BootstrapIntentScratch)),
        .binding = ns.binding(),
    };
}

CheckedResult<Bytes> RetainedManagedParentProviderV1::retire_generation(cns::ActionNamespace& ns, std::uint64_t row,
                                                                        std::uint64_t generation, RetireKind kind) {
    const auto slots = QOV_TRY(generation_slots(ns, row, generation));
    // Can be repeated after an interruption: if the generation has already left its active slot,
    // the move is skipped. The retired row is validated and read in either case, so a caller does
    // not go on without it.
    if (ns.directory().row_is_resident(slots.active.name.text())) {
        const auto source = ns.retain_scheduled_source(slots.active.name.text());
        if (!source) return refuse(Refusal::GenerationNotRetainable);
        QOV_TRY(ns.validate_action_source(*source, ns.binding(), slots.active.name.text()));
        QOV_TRY(cns::HostActionNamespaceV1::execute(ns, SlotEdge::Retire, *source, slots.retired));
    }
    QOV_TRY(ns.validate_generation_slots(slots));
    return read_intent_row(ns, slots.retired,
                           kind == RetireKind::Final ? "retire final managed intent"
                                                     : "retire prior managed intent generation");
}

CheckedResult<std::vector<RetainedManagedParentRowV1>> RetainedManagedParentProviderV1::execute_bound(
    const BoundManagedParentPlanV1& plan) {
    std::vector<RetainedManagedParentRowV1> completed;
    QOV_TRY(reserve(completed, plan.rows.size(), "retained managed-parent allocation failed"));
    const auto& admitted = plan.admitted;
    // Rows are handled strictly in turn, each with a freshly retained namespace; the next row
    // starts only once the current one is fully resident.
    for (const auto& row : plan.rows) {
        cns::ActionNamespace ns(QOV_TRY(catalog_.retain_action_namespace(admitted)),
                                {admitted, admitted.reservation.reservation_digest});

        // The newest active generation is where the row stands; each resident generation must be
        // the successor of the one before it.
        std::optional<ManagedParentBootstrapIntentV1> current;
        std::optional<Digest32> previous;
        bool retired_seen = false;
        for (std::uint64_t g = row.first_ordinal; g < row.end_ordinal; ++g) {
            const auto slots = QOV_TRY(generation_slots(ns, row.schedule_row, g));
            const bool active = ns.directory().row_is_resident(slots.active.name.text());
            const bool retired = ns.directory().row_is_resident(slots.retired.name.text());
            // Generations are written without gaps, so the first one with neither slot occupied
            // ends the chain.
            if (!active && !retired) break;
            QOV_TRY(ns.validate_generation_slots(slots));
            const auto bytes =
                QOV_TRY(read_intent_row(ns, active ? slots.active : slots.retired, "read resident managed intent"));
            protocol::bounded::CursorSource source(bytes);
            auto intent = read_and_bind_managed_bootstrap_intent(source, plan, row.row.purpose,
                                                                 static_cast<std::uint8_t>(g), previous);
            // The expected generation and the id of the one before it are both checked. Generation
            // 5, for example, must name the id just computed for 4, so one altered or foreign
            // record refuses the whole row.
            if (!intent) return refuse(Refusal::ChainUnbound);
            previous = intent->intent_id();
            retired_seen = retired_seen || !active;
            // Later active generations replace earlier ones. If a run stopped between publishing 5
            // and retiring 4, both are active; 5 is chosen, and the loop below then retires 4.
            if (active) current = std::move(*intent);
        }

        // No records at all means the row has not begun. Retired records without an active one
        // mean that the final generation was retired, because a prior one is retired only after
        // its successor is active; the loop is then skipped and only the closing observation runs.
        if (!current && !retired_seen) current = QOV_TRY(initial_intent(plan, row));
        while (current) {
            const auto& f = current->fields();
            const Bytes encoded = current->encode_canonical();
            const auto slots = QOV_TRY(generation_slots(ns, row.schedule_row, f.generation));
            const bool initial = f.generation == row.first_ordinal;
            // A generation resumed from disk is already active and goes straight to verification.
            // A new one is completed in scratch first, so an interrupted write cannot leave a
            // partial record in the active slot.
            if (!ns.directory().row_is_resident(slots.active.name.text())) {
                QOV_TRY(ns.validate_generation_slots(slots));
                QOV_TRY(write_scratch(ns, slots.scratch, encoded, initial));
                const auto source = ns.retain_scheduled_source(slots.scratch.name.text());
                if (!source) return refuse(Refusal::ScratchNotRetainable);
                QOV_TRY(ns.validate_action_source(*source, ns.binding(), slots.scratch.name.text()));
                QOV_TRY(cns::HostActionNamespaceV1::execute(ns, SlotEdge::Publish, *source, slots.active));
            }
            QOV_TRY(ns.validate_generation_slots(slots));
            const auto published = QOV_TRY(read_intent_row(
                ns, slots.active, initial ? "publish initial managed intent" : "publish managed intent successor"));
            // Applies to resumed and new generations alike: the active row must hold exactly the
            // canonical encoding of the intent about to be acted on.
            if (published != encoded) return refuse(Refusal::NotJustPublished);
            // Must follow the verified publication. Retiring the predecessor first could leave
            // only retired records after an interruption, and the scan above would take the row
            // for finished. The first generation has no predecessor, so the subtraction never goes
            // below the row's range.
            if (!initial) QOV_TRY(retire_generation(ns, row.schedule_row, f.generation - 1u, RetireKind::Prior));
            // The row ends only when the phase is Complete and the cursor has passed every
            // component; with three components that means a cursor of 3.
            if (f.phase == records::ManagedBootstrapPhase::Complete && f.cursor == f.components.size()) {
                QOV_TRY(retire_generation(ns, row.schedule_row, f.generation, RetireKind::Final));
                break;
            }
            // Work for the current generation happens only after its intent is published and
            // verified. The result becomes the next generation to publish, and generation_slots
            // refuses it if it lies beyond the row's scheduled range.
            current = QOV_TRY(advance_one(ns, plan, row, *current));
        }

        // The returned parent comes from a new observation and not from the records. This also
        // covers a row found already finished: if one of its directories has since gone, the depth
        // falls short and the row is refused.
        auto facts = QOV_TRY(observe_spec(row.row.declared_components));
        if (facts.existing_depth != row.row.declared_components.size()) return refuse(Refusal::NotFullyResident);
        completed.push_back(RetainedManagedParentRowV1{
            .components = std::move(facts.components),
            .identity = std::move(facts.identity),
            .lookup_mode = static_cast<std::uint8_t>(facts.mode),
            .purpose = row.row.purpose,
        });
    }
    return completed;
}

}  // namespace qov_core::checked_artifact::bootstrap::managed
