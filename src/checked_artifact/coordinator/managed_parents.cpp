/*
 * Decides whether the merge start's parents need admission, resumption or nothing, and later
 * creates them under the admitted reservation. Admission and execution share MergeStartPlanner,
 * which plans the paths as observed and then at shallower depths until a caller's predicate
 * accepts a candidate. Admission accepts by what the action directory holds, execution by equality
 * with the admitted reservation. Execution then rebuilds the schedule from the plan, binds plan
 * rows to scheduled ranges, revalidates, runs the provider and proves each returned parent again.
 */
#include "checked_artifact/coordinator/managed_parents.hpp"

#include <algorithm>
#include <new>

#include "checked_artifact/admission/driver.hpp"
#include "checked_artifact/pre_catalog/provider/admission_mutation.hpp"
#include "checked_artifact/pre_catalog/provider/managed_mutation.hpp"
#include "checked_artifact/coordinator/schedule.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::coordinator::managed_parents {

namespace {

namespace managed = bootstrap::managed;
namespace admission_mutation = pre_catalog::provider::admission_mutation;
namespace managed_mutation = pre_catalog::provider::managed_mutation;
namespace slots = protocol::slots;
using capability::CheckedFsError;
using capability::PlatformCapability;
using capability::path::AsciiComponent;
using identity::CheckedManagedActionV1;
using managed::ManagedParentObservationV1;
using managed::ManagedParentPlanV1;
using managed_mutation::ManagedPrefixComponentV1;
using records::ActionCapacityReservationV1;

constexpr std::string_view execution_fact = "checked action execution";

// Every refusal of this module's own code, with its fact.
enum class Refusal : std::uint8_t {
    // The enumerators index refusal_texts by position, so both lists must keep the same order and
    // length. RowMissing, for example, has the value 5 and picks the sixth text.
    NotScheduled,
    AnotherAction,
    PlanMismatch,
    CannotReproduce,
    RowsDiffer,
    RowMissing,
    RangeDiffers,
    StaleAtBoundary,
    BoundStale,
    NoLongerResident,
    ParentChanged,
};

struct RefusalText {
    std::string_view fact;
    std::string_view detail;
};

constexpr RefusalText refusal_texts[] = {
    {execution_fact, "the admitted action is not the one this checked request scheduled"},
    {execution_fact, "the managed request belongs to another checked action"},
    {"managed-parent plan", "managed-parent plan does not match the admitted action"},
    {"managed-parent plan", "managed-parent plan cannot reproduce resident schedule"},
    {"managed-parent plan", "managed-parent rows or assigned ranges differ from the resident schedule"},
    {"managed-parent plan", "scheduled managed-parent row is missing"},
    {"managed-parent plan", "scheduled managed-parent component range differs from the plan"},
    {"managed-parent plan", "managed-parent plan is stale at the admission boundary"},
    {"managed-parent plan", "bound managed-parent plan is stale or belongs to another provider"},
    {execution_fact, "the managed parent is no longer resident"},
    {execution_fact, "the managed parent changed since its retained proof was issued"},
};

// Returning the bare unexpected lets functions with different result types share it. The index is
// not range-checked, so a new enumerator needs its text in the same change.
std::unexpected<CheckedFsError> refuse(Refusal refusal) {
    const auto& text = refusal_texts[static_cast<std::size_t>(refusal)];
    return std::unexpected(CheckedFsError::ambiguous(text.fact, text.detail));
}

// Hands the owner's preflight observations chosen beforehand; the rest goes to the provider.
class ChosenObservations final : public managed::ManagedParentBootstrap {
public:
    // Holds the provider by reference, so the provider must outlive this object; the observations
    // are its own.
    ChosenObservations(managed::ManagedParentBootstrap& provider, std::vector<ManagedParentObservationV1> observations)
        : provider_(provider), observations_(std::move(observations)) {}

    CheckedResult<std::vector<ManagedParentObservationV1>> observe_preflight(
        std::span<const managed::ManagedParentSpec>) override {
        // The requested specs are ignored, so the list must have been built for the same specs.
        // find does this with one observation per spec, in spec order.
        return observations_;
    }
    CheckedResult<bool> revalidate_plan(const ManagedParentPlanV1& plan) override {
        return provider_.revalidate_plan(plan);
    }
    CheckedResult<std::vector<managed::RetainedManagedParentRowV1>> execute_bound(
        const managed::BoundManagedParentPlanV1& plan) override {
        return provider_.execute_bound(plan);
    }

private:
    managed::ManagedParentBootstrap& provider_;
    std::vector<ManagedParentObservationV1> observations_;
};

// depth counts path components from 1, so depth 2 reads rows[1]. It must lie between 1 and
// rows.size(), because 0 would wrap the index; find returns early when a path has no existing
// component.
CheckedResult<ManagedParentObservationV1> observation_at(ManagedParentPurpose purpose,
                                                         const std::vector<ManagedPrefixComponentV1>& rows,
                                                         std::size_t depth) {
    const auto& row = rows[depth - 1];
    return ManagedParentObservationV1::make(purpose, depth, row.identity.identity, static_cast<std::uint8_t>(row.mode),
                                            row.path);
}

const pre_catalog::provider::retained::RetainedDirectory& workspace_root(
    const OpaqueRetainedCatalogV1& catalog) {
    return catalog.observed().root.target;
}

// Whether the action directory holds an intent generation of schedule row `row`.
bool row_started(const pre_catalog::provider::namespace_mutation::RetainedActionNamespaceV1& ns,
                 const ActionCapacityReservationV1& reservation, std::size_t row, bool active_only) {
    const slots::ActionDigestV1 action{reservation.action_digest};
    const auto& scheduled = reservation.schedule.rows[row];
    // The ordinals form a half-open range: first 3 and end 5 look at generations 3 and 4. The cap
    // at last_generation is tested before the ordinal is narrowed to the 8-bit slot index.
    for (auto g = scheduled.first_ordinal; g < scheduled.end_ordinal && g <= records::last_generation; ++g) {
        const auto index = static_cast<std::uint8_t>(g);
        if (ns.row_is_resident(slots::ActionSlotV1::indexed(slots::IndexedSlotKindV1::BootstrapIntentActive, index).name(action))) {
            return true;
        }
        // A retired intent still proves that the row was begun, which is what counts when deciding
        // whose work a component is. A caller looking for unfinished work passes active_only to
        // leave retired generations out.
        if (!active_only &&
            ns.row_is_resident(slots::ActionSlotV1::indexed(slots::IndexedSlotKindV1::BootstrapIntentRetired, index).name(action))) {
            return true;
        }
    }
    return false;
}

// A plan of the merge start's parents at one choice of observed depths, with its reservation.
struct Candidate {
    ManagedParentPlanV1 plan;
    // Empty when no reservation is derived for the plan, which is not an error. find does not
    // offer such a candidate to its predicate, so predicates may dereference this without a test.
    std::optional<ActionCapacityReservationV1> reservation;
    std::vector<std::size_t> shallower;  // the specs observed above their present depth
};

// Plans the merge start's parents as they are now and, on request, at every shallower depth a
// crash of this action's execution could have left them deeper than admitted.
class MergeStartPlanner {
public:
    MergeStartPlanner(const CheckedManagedActionV1& action, const OpaqueRetainedCatalogV1& catalog,
                      managed::RetainedManagedParentProviderV1& provider)
        : action_(action), catalog_(catalog), provider_(provider) {}

    // The plan of the paths as they are.
    CheckedResult<Candidate> present() {
        QOV_TRY(catalog_.revalidate());
        return plan_of(QOV_TRY(provider_.observe_preflight(action_.bootstrap.specs)), {});
    }

    // The first plan, the present one first, whose reservation `accept` takes.
    template <class Accept>
    CheckedResult<std::optional<Candidate>> find(const Candidate& present, Accept&& accept) {
        // The present plan goes first, so when it is accepted no prefix is observed and no other
        // depth is tried.
        if (present.reservation && QOV_TRY(accept(present))) return present;
        const auto& specs = action_.bootstrap.specs;
        std::vector<std::vector<ManagedPrefixComponentV1>> prefixes;
        std::vector<std::size_t> depths;
        for (const auto& spec : specs) {
            QOV_TRY(catalog_.revalidate());
            prefixes.push_back(QOV_TRY(managed_mutation::observe_managed_prefix(workspace_root(catalog_), spec.components)));
            depths.push_back(prefixes.back().size());
        }
        // Every choice of depths from 1 up to the present one, the present choice excepted. A path
        // without any existing component has no choice at all.
        if (std::ranges::any_of(depths, [](std::size_t d) { return d == 0; })) return std::nullopt;
        // Works as a counter with one digit per spec, each running from 1 to that path's depth.
        // With depths {2, 3} it visits {1,1}, {2,1}, {1,2}, {2,2} and {1,3}, then skips {2,3} as
        // the present choice and stops.
        std::vector<std::size_t> chosen(specs.size(), 1);
        for (;;) {
            if (chosen != depths) {
                std::vector<ManagedParentObservationV1> observations;
                std::vector<std::size_t> shallower;
                for (std::size_t k = 0; k < specs.size(); ++k) {
                    observations.push_back(QOV_TRY(observation_at(specs[k].purpose, prefixes[k], chosen[k])));
                    // Specs are recorded by index, which shallower_rows_started later matches with
                    // a plan row's spec_index. A path taken at its full depth needs no proof that
                    // this action deepened it.
                    if (chosen[k] < depths[k]) shallower.push_back(k);
                }
                // A choice the owner refuses is not a plan anyone admitted.
                if (auto candidate = plan_of(observations, std::move(shallower));
                    candidate && candidate->reservation && QOV_TRY(accept(*candidate))) {
                    // Two kinds of error part ways in the condition above: one from plan_of drops
                    // this choice and the search goes on, while one from accept ends the search
                    // and reaches the caller.
                    return std::move(*candidate);
                }
            }
            // Resets the digits that are at their limit to 1 and raises the first one with room.
            // If none has room, the last choice has been visited.
            std::size_t k = 0;
            while (k < chosen.size() && chosen[k] >= depths[k]) chosen[k++] = 1;
            if (k == chosen.size()) break;
            ++chosen[k];
        }
        return std::nullopt;
    }

private:
    CheckedResult<Candidate> plan_of(const std::vector<ManagedParentObservationV1>& observations,
                                     std::vector<std::size_t> shallower) {
        // The owner sees the chosen observations through the wrapper but gets the real provider's
        // instance, the same source from which execution builds the binding it compares with
        // plan.provider_binding.
        ChosenObservations chosen(provider_, observations);
        managed::ManagedParentBootstrapOwnerV1 owner(chosen, provider_.instance());
        Candidate out{QOV_TRY(owner.preflight_checked(action_)), std::nullopt, std::move(shallower)};
        auto derived = schedule::derive_new_reservation(action_.request, &out.plan);
        if (!derived) return std::unexpected(std::move(derived).error());
        if (*derived) out.reservation.emplace(std::move(**derived));
        return out;
    }

    // These are references, so the action, catalog and provider must outlive the planner; its
    // callers declare them before it or receive them as parameters.
    const CheckedManagedActionV1& action_;
    const OpaqueRetainedCatalogV1& catalog_;
    managed::RetainedManagedParentProviderV1& provider_;
};

// A path observed shallower than it is must belong to a row this action has started: only then is
// what lies below its admitted depth the action's own work.
bool shallower_rows_started(const Candidate& candidate, const ActionCapacityReservationV1& reservation,
                            const pre_catalog::provider::namespace_mutation::RetainedActionNamespaceV1& ns) {
    for (const auto spec : candidate.shallower) {
        const auto& rows = candidate.plan.rows;
        const auto row = std::ranges::find_if(rows, [&](const auto& r) { return r.spec_index == spec; });
        if (row == rows.end()) return false;
        // The position in plan.rows also serves as the schedule row index. That holds because
        // callers pass a reservation equal to the candidate's own. A spec without a plan row, an
        // index past the schedule or a row with no resident intent rejects the candidate.
        const auto index = static_cast<std::size_t>(row - rows.begin());
        if (index >= reservation.schedule.rows.size() || !row_started(ns, reservation, index, false)) return false;
    }
    return true;
}

const filesystem::FsDirectory& catalog_final(const OpaqueRetainedCatalogV1& catalog) {
    return catalog.catalog().catalog().directory;
}

CheckedResult<bool> action_directory_present(const OpaqueRetainedCatalogV1& catalog,
                                             const protocol::schedule::ActionDigestV1& action) {
    const auto name = slots::RootEntryNameV1{action}.name();
    const auto metadata = catalog_final(catalog).entry_metadata(name);
    if (metadata) return true;
    // NotFound alone means absent. Other failures are returned as errors, since reading them as
    // absence would send an action that has already begun down the path for a new admission.
    if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return false;
    return std::unexpected(CheckedFsError::io("observe checked action directory", metadata.error()));
}

}  // namespace

CheckedResult<AdmissionPlanV1> plan_merge_start_admission(std::string_view workspace_id,
                                                          const OpaqueRetainedCatalogV1& catalog) {
    auto action = QOV_TRY(CheckedManagedActionV1::for_merge_start(workspace_id));
    QOV_TRY(catalog.revalidate());
    managed::RetainedManagedParentProviderV1 provider(catalog);
    MergeStartPlanner planner(action, catalog, provider);
    auto present = QOV_TRY(planner.present());
    // Moves the action and the reservation out of their locals, so it can run once and nothing may
    // use them afterwards. For that reason its calls stand in return statements.
    const auto admit = [&]() -> AdmissionPlanV1 {
        if (!present.reservation) return {AdmissionPlanV1::Nothing{}};
        return {AdmissionPlanV1::Admit{{std::move(action), std::move(*present.reservation)}}};
    };
    if (!QOV_TRY(action_directory_present(catalog, action.request.action_digest()))) return admit();

    // The action's directory exists: either its admission is still under way (it holds nothing
    // but the reservation, which the driver finishes), or its execution has begun.
    std::optional<records::AdmittedActionV1> resident;
    // Both optionals are filled by holds just before it returns true, so they are set whenever
    // find yields a candidate and they describe that candidate. The dereferences below depend on
    // this.
    std::optional<admission_mutation::ActionAdmissionObservationV1> seen;
    // Accepts a candidate when the action directory holds exactly its reservation. The identity of
    // that directory then completes the admitted action, so nothing has to be carried over from
    // the earlier run.
    const auto holds = [&](const Candidate& candidate) -> CheckedResult<bool> {
        auto observed = QOV_TRY(admission_mutation::observe(catalog_final(catalog), *candidate.reservation));
        const auto* directory = observed.action_directory.present();
        if (!directory || !directory->interior.is_reservation_exact(*candidate.reservation)) return false;
        records::AdmittedActionV1 admitted{*candidate.reservation, directory->identity};
        // The namespace can be retained only from an admitted action, so that value is built
        // before this test, but it reaches resident only once the started rows are proved.
        if (!candidate.shallower.empty()) {
            const auto ns = QOV_TRY(catalog.retain_action_namespace(admitted));
            if (!shallower_rows_started(candidate, admitted.reservation, ns)) return false;
        }
        resident = std::move(admitted);
        seen = std::move(observed);
        return true;
    };
    auto found = QOV_TRY(planner.find(present, holds));
    // With no matching plan the answer rests on the present paths alone: Nothing if they need no
    // reservation, otherwise a reservation for the driver to resume or admit.
    if (!found) return admit();
    // An empty shallower list means find returned the present plan, so admit has a reservation to
    // move. A directory that is still exact shows no execution to resume, which leaves the
    // decision to the driver.
    if (found->shallower.empty() && seen->action_directory.has_exact(*found->reservation)) return admit();

    if (!present.reservation) {
        // Every parent exists; only an unfinished row (markers or intents not yet retired) needs
        // the execution again.
        const auto ns = QOV_TRY(catalog.retain_action_namespace(*resident));
        // Active intents alone count here. If row 0 has only retired generations and row 1 still
        // has an active one, planning goes on towards Resume instead of answering Nothing.
        bool unfinished = false;
        for (std::size_t row = 0; row < resident->reservation.schedule.rows.size(); ++row) {
            unfinished = unfinished || row_started(ns, resident->reservation, row, true);
        }
        if (!unfinished) return AdmissionPlanV1{AdmissionPlanV1::Nothing{}};
    }
    // Execution only ever begins after the driver left the admission idle.
    const auto* record = seen->active_record.present();
    // A missing record, a record that is not idle, a scratch record or a staging entry is refused,
    // so a half-finished admission is not mistaken for an execution to resume.
    if (!record || *record != records::ActionDirectoryAdmissionV1::idle() ||
        !std::holds_alternative<admission_mutation::AdmissionRecordRowV1::Absent>(seen->scratch_record.value) ||
        !seen->staging.absent()) {
        return refuse(Refusal::NotScheduled);
    }
    return AdmissionPlanV1{AdmissionPlanV1::Resume{{std::move(action), std::move(*resident)}}};
}

CheckedResult<std::optional<AdmittedCheckedActionV1>> admit_merge_start_managed_parents(std::string_view workspace_id,
                                                                                     OpaqueRetainedCatalogV1 catalog) {
    auto planned = QOV_TRY(plan_merge_start_admission(workspace_id, catalog));
    if (std::holds_alternative<AdmissionPlanV1::Nothing>(planned.value)) return std::nullopt;
    // A resumed action skips both the driver and bind_admitted, because its reservation comes from
    // a candidate already matched exactly against the action directory.
    if (auto* resumed = std::get_if<AdmissionPlanV1::Resume>(&planned.value)) return std::move(resumed->admitted);
    auto& scheduled = std::get<AdmissionPlanV1::Admit>(planned.value).scheduled;
    // The reservation is lent to the driver and moved only by the next statement, where the
    // driver's result is compared with it.
    auto admitted = QOV_TRY(checked_artifact::admission::driver::resume_or_admit(catalog, scheduled.reservation));
    return QOV_TRY(bind_admitted(std::move(scheduled), std::move(admitted)));
}

CheckedResult<AdmittedCheckedActionV1> bind_admitted(ScheduledCheckedActionV1 scheduled, records::AdmittedActionV1 admitted) {
    const auto& want = scheduled.reservation;
    const auto& got = admitted.reservation;
    const auto& a = want.schedule;
    const auto& b = got.schedule;
    // Schedule fields are compared as well as digests, so equality does not rest on the digests
    // alone. want and got refer into the parameters, so the comparison must come before the moves
    // in the return.
    const bool same = got.action_digest == want.action_digest && got.owner_binding == want.owner_binding &&
                      b.rows == a.rows && b.capacity == a.capacity && b.component_total == a.component_total &&
                      b.ordinal_total == a.ordinal_total && b.cleanup_alias_bits == a.cleanup_alias_bits &&
                      b.rows_digest == a.rows_digest && b.digest == a.digest &&
                      got.reservation_digest == want.reservation_digest;
    if (!same) return refuse(Refusal::NotScheduled);
    return AdmittedCheckedActionV1{std::move(scheduled.action), std::move(admitted)};
}

CheckedResult<std::vector<ManagedParentPurpose>> execute_merge_start_managed_parents(
    std::string_view workspace_id, const AdmittedCheckedActionV1& admitted, const OpaqueRetainedCatalogV1& catalog) {
    // The action is rebuilt from workspace_id and not taken from admitted, so an admission with
    // another action digest or owner binding is refused before the catalog is used.
    const auto action = QOV_TRY(CheckedManagedActionV1::for_merge_start(workspace_id));
    const auto& request = admitted.action.request;
    if (action.request.action_digest() != request.action_digest() ||
        action.request.owner_binding != request.owner_binding) {
        return refuse(Refusal::AnotherAction);
    }
    QOV_TRY(catalog.revalidate());
    managed::RetainedManagedParentProviderV1 provider(catalog);
    const auto& reservation = admitted.admitted.reservation;
    const auto& schedule = reservation.schedule;

    // The plan the action was admitted with, when what is observed still leads to it.
    MergeStartPlanner planner(action, catalog, provider);
    auto present = QOV_TRY(planner.present());
    // Retained at the first candidate that needs it and reused for later ones; a match at the
    // present depths does without it.
    std::optional<pre_catalog::provider::namespace_mutation::RetainedActionNamespaceV1> ns;
    const auto admitted_plan = [&](const Candidate& candidate) -> CheckedResult<bool> {
        if (*candidate.reservation != reservation) return false;
        if (candidate.shallower.empty()) return true;
        if (!ns) ns = QOV_TRY(catalog.retain_action_namespace(admitted.admitted));
        return shallower_rows_started(candidate, reservation, *ns);
    };
    auto found = QOV_TRY(planner.find(present, admitted_plan));
    // Without a match the present plan is carried forward and must still pass the checks below. A
    // plan with no rows, for example, ends in PlanMismatch.
    ManagedParentPlanV1 plan = found ? std::move(found->plan) : std::move(present.plan);

    const auto binding = QOV_TRY(managed::ManagedParentProviderBindingV1::try_new(provider.instance()));
    if (plan.provider_binding != binding.bytes() || plan.action_digest != reservation.action_digest ||
        plan.owner_binding != reservation.owner_binding || plan.rows.empty() || plan.plan_digest != schedule.rows_digest ||
        plan.rows.size() != schedule.rows.size()) {
        return refuse(Refusal::PlanMismatch);
    }
    // Recomputes the schedule from the plan's inputs, taking only capacity, alias bits from the
    // resident schedule. A failed rebuild and a rebuilt schedule that differs get separate
    // refusals.
    const auto rebuilt = protocol::schedule::ActionScheduleV1::try_from_managed_plan(schedule.capacity, plan.inputs,
                                                                                      plan.plan_digest,
                                                                                      schedule.cleanup_alias_bits);
    if (!rebuilt) return refuse(Refusal::CannotReproduce);
    if (*rebuilt != schedule) return refuse(Refusal::RowsDiffer);

    std::vector<managed::BoundManagedParentPlanRowV1> rows;
    try {
        // Reserving one entry per plan row covers the push_back calls below, so the vector does
        // not grow again. A failed allocation here becomes an error result and does not leave as
        // an exception.
        rows.reserve(plan.rows.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::ManagedParentBootstrap,
                                                           "bound managed-parent plan allocation failed"));
    }
    for (const auto& row : plan.rows) {
        // Rows are paired by digest and not by position, so the ordinals and component range bound
        // to a plan row are those scheduled for the same spec.
        const auto scheduled = std::ranges::find_if(schedule.rows, [&](const auto& s) { return s.key == row.spec_digest; });
        if (scheduled == schedule.rows.end()) return refuse(Refusal::RowMissing);
        // The component range is half-open: first 2 and end 4 give a length of 2, which must equal
        // the number of missing components. An inverted pair such as 4 and 2 counts as 0 and
        // avoids a subtraction below zero.
        const auto length = scheduled->end_component > scheduled->first_component
                                ? scheduled->end_component - scheduled->first_component
                                : 0;
        if (length != row.missing_components.size()) return refuse(Refusal::RangeDiffers);
        rows.push_back({row, scheduled->first_ordinal, scheduled->end_ordinal, scheduled->first_component,
                        scheduled->end_component, scheduled->index});
    }
    // The plan is revalidated here and once more after binding, so staleness detected at either
    // point is refused before execute_bound runs.
    if (!QOV_TRY(provider.revalidate_plan(plan))) return refuse(Refusal::StaleAtBoundary);

    const managed::BoundManagedParentPlanV1 bound{admitted.admitted, plan, std::move(rows), binding};
    const auto again = QOV_TRY(managed::ManagedParentProviderBindingV1::try_new(provider.instance()));
    // Checks the copies inside bound, not the locals, because bound is what the provider receives.
    if (again != bound.provider_binding || !QOV_TRY(provider.revalidate_plan(bound.plan))) {
        return refuse(Refusal::BoundStale);
    }

    const auto retained = QOV_TRY(provider.execute_bound(bound));
    std::vector<ManagedParentPurpose> purposes;
    purposes.reserve(retained.size());
    for (const auto& row : retained) {
        // A parent that fails this proof fails the whole call, although execute_bound has already
        // returned; nothing here undoes what it created. On success the purposes keep the order of
        // the retained rows.
        purposes.push_back(QOV_TRY(ManagedParentFacadeV1::from_retained_row(row).revalidate(catalog)).second);
    }
    return purposes;
}

ManagedParentFacadeV1 ManagedParentFacadeV1::from_retained_row(const managed::RetainedManagedParentRowV1& row) {
    // Copies what the later proof compares, so the facade does not depend on the row's lifetime.
    return {row.components, row.identity, row.lookup_mode, row.purpose};
}

CheckedResult<std::pair<capability::durable_identity::DurableObjectIdentityV1, ManagedParentPurpose>>
ManagedParentFacadeV1::revalidate(const OpaqueRetainedCatalogV1& catalog) const {
    std::vector<AsciiComponent> names;
    names.reserve(components.size());
    for (const auto& component : components) names.push_back(component.name());
    QOV_TRY(catalog.revalidate());
    const auto rows = QOV_TRY(managed_mutation::observe_managed_prefix(workspace_root(catalog), names));
    // Emptiness is tested here because the next statement subtracts 1 from the size. Fewer rows
    // than components means the path now ends early: 3 components with 2 rows is refused.
    if (components.empty() || rows.size() < components.size()) return refuse(Refusal::NoLongerResident);
    const auto& last = rows[components.size() - 1];
    // The identity comparison catches another directory standing under the same name, and the path
    // comparison covers the components above it as well as the last one.
    if (last.identity.identity != identity || static_cast<std::uint8_t>(last.mode) != lookup_mode ||
        last.path.components() != components) {
        return refuse(Refusal::ParentChanged);
    }
    return std::pair{identity, purpose};
}

}  // namespace qov_core::checked_artifact::coordinator::managed_parents
