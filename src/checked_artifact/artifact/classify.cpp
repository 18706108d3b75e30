// Where a requested change stands, read back from the destination and the family directory.
// Classification never turns an inconsistency into an error: what the stage table does not list
// is Ambiguous, which the merge lifecycle treats as needing recovery.

#include <array>

#include "checked_artifact/artifact/checked_artifact.hpp"

namespace qov_core::checked_artifact {

namespace {

using Stage = CheckedArtifactStage;
using Form = ManagedForm;
using Kind = ArtifactRequestKind;

// One row of the stage table: the request kind, which of authority, quarantined source and staged
// goal are present, and the stage of each listed destination form.
struct StageRow {
    Kind kind;
    bool authority;
    bool source_file;
    bool goal_file;
    std::array<std::pair<Form, Stage>, 3> forms;
    // Most rows fill fewer than three pairs. The rest are value-initialized and could pass for
    // real entries, so the lookup must stop at this count, which has to be kept in step with the
    // pairs written in the row.
    std::size_t form_count;
};

// The lookup matches a row on kind and all three flags at once. No two rows share that key, so
// their order carries no meaning and a new row must not repeat one. Every row with a quarantined
// source or staged goal also has authority, so family files found without authority fit no row and
// read as Ambiguous. A Remove with a staged goal has no row either.
constexpr StageRow stage_rows[] = {
    {Kind::Replace, false, false, false, {{{Form::Source, Stage::NotStarted}, {Form::Goal, Stage::Completed}}}, 2},
    {Kind::Replace, true, false, false, {{{Form::Source, Stage::AuthorityPublished}, {Form::Goal, Stage::AuthorityOnly}}}, 2},
    {Kind::Replace, true, false, true, {{{Form::Source, Stage::AuthorityPublished}}}, 1},
    {Kind::Replace,
     true,
     true,
     false,
     {{{Form::Goal, Stage::GoalPublished}, {Form::QuarantinedSource, Stage::SourceAliased}}},
     2},
    {Kind::Replace,
     true,
     true,
     true,
     {{{Form::Missing, Stage::SourceDetached},
       {Form::QuarantinedSource, Stage::SourceAliased},
       {Form::StagedGoal, Stage::GoalAliased}}},
     3},
    {Kind::Create, false, false, false, {{{Form::Missing, Stage::NotStarted}, {Form::Goal, Stage::Completed}}}, 2},
    {Kind::Create, true, false, false, {{{Form::Missing, Stage::AuthorityPublished}, {Form::Goal, Stage::AuthorityOnly}}}, 2},
    {Kind::Create, true, false, true, {{{Form::Missing, Stage::GoalStaged}, {Form::StagedGoal, Stage::GoalAliased}}}, 2},
    {Kind::Remove, false, false, false, {{{Form::Missing, Stage::Completed}, {Form::Source, Stage::NotStarted}}}, 2},
    {Kind::Remove, true, false, false, {{{Form::Missing, Stage::AuthorityOnly}, {Form::Source, Stage::AuthorityPublished}}}, 2},
    {Kind::Remove,
     true,
     true,
     false,
     {{{Form::Missing, Stage::SourceDetached}, {Form::QuarantinedSource, Stage::SourceAliased}}},
     2},
};

// Two absent sides do not match, unlike a plain comparison of optionals: a missing destination
// with no family file must not be taken for an alias of it.
bool same_object(const std::optional<FsLegacyObjectIdentity>& destination, const std::optional<FamilyFile>& file) {
    return destination && file && *destination == file->identity;
}

}  // namespace

// A missing source with no goal, and an invalid source with or without one, name no request. The
// empty result becomes Ambiguous in classify_exact.
std::optional<ArtifactRequestKind> request_kind(const CheckedArtifactFact& source, bool has_goal) {
    if (source.file_bytes()) return has_goal ? Kind::Replace : Kind::Remove;
    if (source.is_missing() && has_goal) return Kind::Create;
    return std::nullopt;
}

// For a Replace with authority, quarantined source and staged goal all present, a Missing
// destination gives SourceDetached. With the same flags a Goal destination is not listed, so the
// search runs out and ends in Ambiguous.
CheckedArtifactStage classify_table(ArtifactRequestKind kind, bool authority, bool source_file, bool goal_file,
                                    ManagedForm form) {
    for (const StageRow& row : stage_rows) {
        if (row.kind != kind || row.authority != authority || row.source_file != source_file || row.goal_file != goal_file) {
            continue;
        }
        for (std::size_t k = 0; k < row.form_count; ++k) {
            if (row.forms[k].first == form) return row.forms[k].second;
        }
    }
    return Stage::Ambiguous;
}

// Stages without a case of their own fall to Interrupted, so a stage added to the enumeration is
// reported as interrupted work until it is given a case here.
CheckedArtifactProgress progress_of(CheckedArtifactStage stage) {
    switch (stage) {
        case Stage::NotStarted: return CheckedArtifactProgress::NotStarted;
        case Stage::AlreadyExact:
        case Stage::Completed: return CheckedArtifactProgress::Completed;
        case Stage::Ambiguous: return CheckedArtifactProgress::Ambiguous;
        default: return CheckedArtifactProgress::Interrupted;
    }
}

// Identity is tested before contents because an aliased file has the same bytes as the source or
// goal. If a destination that is the quarantined source were compared by bytes first, it would be
// called Source, which no Replace row with a quarantined source lists, and SourceAliased would
// turn into Ambiguous. Missing is tested before the goal comparison, so an absent destination
// keeps that form even when absence is also the goal.
ManagedForm managed_form(const LeafObservation& destination, const CheckedArtifactFact& source,
                         const CheckedArtifactFact& goal, const FamilyResidue& residue) {
    if (same_object(destination.identity, residue.source)) return Form::QuarantinedSource;
    if (same_object(destination.identity, residue.goal)) return Form::StagedGoal;
    if (destination.fact.is_missing()) return Form::Missing;
    if (destination.fact == source) return Form::Source;
    if (destination.fact != goal) return Form::Foreign;
    return Form::Goal;
}

Result<CheckedArtifactStage> CheckedArtifact::classify_exact(const CheckedArtifactFact& source,
                                                             const GoalBytes& goal) const {
    const auto* parent = parent_.present();
    // The leaf is read through the directory held in the parent, so a parent that is absent or no
    // longer current ends the classification before anything below it is looked at.
    if (!parent || !QOV_TRY(parent_is_current())) return Stage::Ambiguous;
    const FamilyResidue residue = QOV_TRY(inspect_family(source, goal));
    // Foreign residue outweighs the destination: even one that already holds the goal is not
    // reported as completed.
    if (residue.foreign) return Stage::Ambiguous;
    const LeafObservation destination =
        QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));

    const CheckedArtifactFact goal_state = goal_fact(goal);
    const auto kind = request_kind(source, goal.has_value());
    if (!kind) return Stage::Ambiguous;

    if (const auto& found = residue.authority) {
        // The authority record is bound to the directory it was made in and to one exact request.
        // One that names another parent, address, source or goal says nothing about this change.
        if (!(found->parent_identity == parent->identity.durable)) return Stage::Ambiguous;
        if (!found->matches_request(address(), source, goal)) return Stage::Ambiguous;
        // A creation is recorded as a Replace without a source identity. With a source identity, a
        // Remove record must meet a Remove request and any other record a Replace request; thus a
        // Create request facing a record that has a source identity is Ambiguous.
        const bool agrees = !found->source_identity
                                ? *kind == Kind::Create && found->operation == authority::ArtifactOperation::Replace
                            : found->operation == authority::ArtifactOperation::Remove ? *kind == Kind::Remove
                                                                                        : *kind == Kind::Replace;
        if (!agrees) return Stage::Ambiguous;
        // The identities are compared only when both exist, since authority can be present before
        // a source has been quarantined. A quarantined file other than the recorded object is not
        // this change's source.
        if (found->source_identity && residue.source && !(*found->source_identity == residue.source->identity.durable)) {
            return Stage::Ambiguous;
        }
    }

    // With authority alone in the family and a destination still holding the source bytes, a
    // Replace has the flags true, false, false and the form Source, which the table lists as
    // AuthorityPublished.
    const ManagedForm form = managed_form(destination, source, goal_state, residue);
    const Stage stage = classify_table(*kind, residue.authority.has_value(), residue.source.has_value(),
                                       residue.goal.has_value(), form);
    // A completed change must also be durable: the fact must hold across a flush of the parent.
    if (stage == Stage::Completed && QOV_TRY(observe_durable()) != goal_state) return Stage::Ambiguous;
    return stage;
}

Result<CheckedArtifactStage> CheckedArtifact::classify_replace_exact(const CheckedArtifactFact& source,
                                                                     std::span<const std::uint8_t> goal) const {
    // An invalid source is an error here, whereas classify_exact on its own would answer Ambiguous
    // for it.
    if (source.is_invalid()) return fail(refuse("invalid source cannot authorize mutation"));
    const GoalBytes requested = goal;
    const CheckedArtifactFact goal_state = goal_fact(requested);
    // Equal source and goal must be settled before classify_exact. There managed_form tests the
    // source first, so an unchanged file would have the form Source and be reported as NotStarted,
    // although nothing is left to do.
    if (source == goal_state) {
        // A replacement that changes nothing never leaves residue of its own.
        const FamilyResidue residue = QOV_TRY(inspect_family(source, requested));
        if (residue.authority || residue.foreign || residue.has_files()) return Stage::Ambiguous;
        return QOV_TRY(observe_durable()) == goal_state ? Stage::AlreadyExact : Stage::Ambiguous;
    }
    return classify_exact(source, requested);
}

Result<CheckedArtifactProgress> CheckedArtifact::classify_replace(const CheckedArtifactFact& source,
                                                                  std::span<const std::uint8_t> goal) const {
    return progress_of(QOV_TRY(classify_replace_exact(source, goal)));
}

// The refusal comes before any filesystem read. Since the source has bytes and no goal is passed
// on, request_kind can only choose Remove.
Result<CheckedArtifactProgress> CheckedArtifact::classify_remove(const CheckedArtifactFact& source) const {
    if (!source.file_bytes()) return fail(refuse("checked removal requires exact existing source bytes"));
    return progress_of(QOV_TRY(classify_exact(source, std::nullopt)));
}

}  // namespace qov_core::checked_artifact
