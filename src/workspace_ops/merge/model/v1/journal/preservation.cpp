/*
 * Keeps the phase order of a stash and of a branch reset in two transition tables and answers
 * every phase question from them. Each row holds two successors, one for a step carrying the
 * root's hand-off and one for a step without it. A step starts at first_stash_phase or
 * first_reset_phase and moves on by the matching next_ function until that returns nothing. The
 * remaining members read and write the pending action as a tagged block.
 */
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"

#include "yaml/tagged_variant.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

namespace {

// An empty successor means that a step on that path cannot advance from this phase, because it is
// finished or because the phase is not on its path.
template <class Phase>
struct PhaseRow {
    Phase phase;
    std::optional<Phase> with_handoff;
    std::optional<Phase> without_handoff;
};

using S = PreservationStashPhaseV1;
using R = PreservationRefResetPhaseV1;

// Without a hand-off the path is create_stash, write_bundle, complete; with one it runs through
// all eleven rows. The restore rows are not the normalize rows reversed: the parent goes before
// the marker both ways. The complete row must stay last, because row_of falls back on the last
// row.
constexpr PhaseRow<S> stash_phases[] = {
    {S::NormalizeParent, S::NormalizeMarker, std::nullopt},
    {S::NormalizeMarker, S::NormalizeLock, std::nullopt},
    {S::NormalizeLock, S::NormalizeIndex, std::nullopt},
    {S::NormalizeIndex, S::CreateStash, std::nullopt},
    {S::CreateStash, S::RestoreIndex, S::WriteBundle},
    {S::RestoreIndex, S::RestoreLock, std::nullopt},
    {S::RestoreLock, S::RestoreParent, std::nullopt},
    {S::RestoreParent, S::RestoreMarker, std::nullopt},
    {S::RestoreMarker, S::WriteBundle, std::nullopt},
    {S::WriteBundle, S::Complete, S::Complete},
    {S::Complete, std::nullopt, std::nullopt},
};

// No bundle is written here, so reset_ref leads straight to complete without a hand-off, and
// restore_marker does so with one.
constexpr PhaseRow<R> reset_phases[] = {
    {R::PrepareParent, R::PrepareMarker, std::nullopt},
    {R::PrepareMarker, R::PrepareLock, std::nullopt},
    {R::PrepareLock, R::PrepareIndex, std::nullopt},
    {R::PrepareIndex, R::ResetRef, std::nullopt},
    {R::ResetRef, R::RestoreIndex, R::Complete},
    {R::RestoreIndex, R::RestoreLock, std::nullopt},
    {R::RestoreLock, R::RestoreParent, std::nullopt},
    {R::RestoreParent, R::RestoreMarker, std::nullopt},
    {R::RestoreMarker, R::Complete, std::nullopt},
    {R::Complete, std::nullopt, std::nullopt},
};

template <class Phase, std::size_t N>
const PhaseRow<Phase>& row_of(const PhaseRow<Phase> (&rows)[N], Phase phase) {
    for (const auto& row : rows) {
        if (row.phase == phase) return row;
    }
    return rows[N - 1];  // a value outside the enumeration reads as finished
}

template <class Phase, std::size_t N>
bool needs_handoff(const PhaseRow<Phase> (&rows)[N], Phase phase) {
    const auto& row = row_of(rows, phase);
    // Both halves are needed: create_stash has two successors and complete has none, so testing
    // only for a missing second successor would wrongly count complete as a root-only phase.
    return row.with_handoff.has_value() && !row.without_handoff.has_value();
}

}  // namespace

const PreservationOwnerV1& PendingPreservationActionV1::owner() const {
    // The spelled-out return type keeps this a reference into the held action instead of a copy;
    // it is valid only while this object lives and its value is not replaced.
    return std::visit([](const auto& action) -> const PreservationOwnerV1& { return action.owner; }, value);
}

yaml::Value PendingPreservationActionV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<PendingPreservationActionV1> PendingPreservationActionV1::from_yaml(const yaml::Value& node) {
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "PendingPreservationActionV1");
    if (!read) return std::unexpected(std::move(read).error());
    return PendingPreservationActionV1{std::move(*read)};
}

PreservationStashPhaseV1 first_stash_phase(bool with_handoff) {
    // Must name the phase that starts each path in stash_phases; a later start would skip
    // preparation rows.
    return with_handoff ? S::NormalizeParent : S::CreateStash;
}

PreservationRefResetPhaseV1 first_reset_phase(bool with_handoff) {
    return with_handoff ? R::PrepareParent : R::ResetRef;
}

std::optional<PreservationStashPhaseV1> next_stash_phase(PreservationStashPhaseV1 phase, bool with_handoff) {
    const auto& row = row_of(stash_phases, phase);
    return with_handoff ? row.with_handoff : row.without_handoff;
}

std::optional<PreservationRefResetPhaseV1> next_reset_phase(PreservationRefResetPhaseV1 phase, bool with_handoff) {
    const auto& row = row_of(reset_phases, phase);
    return with_handoff ? row.with_handoff : row.without_handoff;
}

bool stash_phase_needs_handoff(PreservationStashPhaseV1 phase) { return needs_handoff(stash_phases, phase); }

bool reset_phase_needs_handoff(PreservationRefResetPhaseV1 phase) { return needs_handoff(reset_phases, phase); }

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
