/*
 * Decides which preservation hand-offs a publication's recorded progress allows, and converts
 * hand-offs to and from tagged YAML. The progress is first reduced to a class, and the class then
 * selects a row of permitted hand-offs from a constant table. A hand-off fits when it equals an
 * entry of that row and, where the entry demands it, the candidate's lock and boundary texts equal
 * their baselines. A class with an empty row refuses every hand-off.
 */
#include "workspace_ops/merge/model/v1/journal/handoff.hpp"

#include <array>

#include "yaml/tagged_variant.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

namespace {

using Handoff = PreservationPublicationHandoffV1;
using Prefix = PublicationPrefixV1;
using Index = PublicationIndexFormV1;
using Step = lifecycle::PublicationStep;

constexpr HandoffFit no_candidate{Handoff{Handoff::NoCandidate{}}, false};
constexpr HandoffFit fit(Prefix prefix, Index index, bool needs_baseline_texts = false) {
    return {Handoff{Handoff::Candidate{prefix, index}}, needs_baseline_texts};
}

// These arrays are named constants at namespace scope because the table holds only spans into
// them; fitting_handoffs passes those spans out, and they stay valid for the whole program.
constexpr std::array<HandoffFit, 1> only_no_candidate{no_candidate};
constexpr std::array<HandoffFit, 1> only_evidence_pending{HandoffFit{Handoff{Handoff::EvidencePending{}}, false}};
constexpr std::array<HandoffFit, 1> only_baseline_pre{fit(Prefix::Baseline, Index::Pre)};
// The files are written marker, lock, boundary while the index is still the old one; it is
// staged last. A staged index with only the marker written is the same root as a finished
// publication when the lock and boundary did not change.
constexpr std::array<HandoffFit, 6> publishing{
    fit(Prefix::Baseline, Index::Pre),      fit(Prefix::Marker, Index::Pre),
    fit(Prefix::Lock, Index::Pre),          fit(Prefix::Boundary, Index::Pre),
    fit(Prefix::Boundary, Index::Staged),   fit(Prefix::Marker, Index::Staged, true),
};
// The same two staged states that end the publishing list. The four states with the old index are
// gone, since a finished publication must have its index staged.
constexpr std::array<HandoffFit, 2> finished{fit(Prefix::Boundary, Index::Staged), fit(Prefix::Marker, Index::Staged, true)};

struct FitRow {
    PublicationProgressClass progress;
    std::span<const HandoffFit> fits;
};

// Rows are found by their class, not by position, so their order is free. An empty row means that
// no hand-off is acceptable, which differs from the rows that require NoCandidate.
constexpr std::array<FitRow, 11> fit_table{{
    {PublicationProgressClass::NoPublication, only_no_candidate},
    {PublicationProgressClass::BeforeCandidate, only_no_candidate},
    {PublicationProgressClass::PreparingWithoutCandidate, only_no_candidate},
    {PublicationProgressClass::PreparingWithCandidate, only_baseline_pre},
    {PublicationProgressClass::EvidenceUncomposed, only_evidence_pending},
    {PublicationProgressClass::EvidenceComposed, only_baseline_pre},
    {PublicationProgressClass::EvidenceInconsistent, {}},
    {PublicationProgressClass::PublishingWithoutCandidate, {}},
    {PublicationProgressClass::PublishingWithCandidate, publishing},
    {PublicationProgressClass::FinishedWithoutCandidate, only_no_candidate},
    {PublicationProgressClass::FinishedWithCandidate, finished},
}};

// Both texts must be unchanged: an equal lock with a different boundary gives false. Without a
// candidate there is nothing to compare, and the answer is false as well.
bool texts_at_baseline(const std::optional<common::PublicationProgress>& publication) {
    if (!publication || !publication->candidate) return false;
    const common::PublicationCandidate& c = *publication->candidate;
    return c.lock_yaml == c.baseline_lock_yaml && c.boundary_text == c.baseline_boundary_text;
}

}  // namespace

// Empty for NoCandidate and EvidencePending, so a caller must not take an empty result to mean one
// of them in particular.
std::optional<PreservationPublicationCandidateV1> PreservationPublicationHandoffV1::candidate_part() const {
    if (const Candidate* c = std::get_if<Candidate>(&value)) return PreservationPublicationCandidateV1{c->prefix, c->index};
    return std::nullopt;
}

yaml::Value PreservationPublicationHandoffV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<PreservationPublicationHandoffV1> PreservationPublicationHandoffV1::from_yaml(const yaml::Value& node) {
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "PreservationPublicationHandoffV1");
    if (!read) return std::unexpected(std::move(read).error());
    return PreservationPublicationHandoffV1{std::move(*read)};
}

PublicationProgressClass classify_publication_progress(const std::optional<common::PublicationProgress>& publication) {
    if (!publication) return PublicationProgressClass::NoPublication;
    const bool candidate = publication->candidate.has_value();
    switch (publication->step) {
        // A candidate already present at these steps does not change the class, so NoCandidate
        // remains the only hand-off that fits.
        case Step::NotStarted:
        case Step::ValidatingResults:
            return PublicationProgressClass::BeforeCandidate;
        case Step::PreparingCandidate:
            return candidate ? PublicationProgressClass::PreparingWithCandidate
                             : PublicationProgressClass::PreparingWithoutCandidate;
        // Commit, tree and hashes must be all present or all missing. A commit and tree with empty
        // hashes count as inconsistent, and that class has no fitting hand-off. Whether a
        // candidate is present plays no part here.
        case Step::CommittingEvidence: {
            const bool commit = publication->composition_commit.has_value();
            const bool tree = publication->composition_tree.has_value();
            const bool hashes = !publication->candidate_hashes.empty();
            if (!commit && !tree && !hashes) return PublicationProgressClass::EvidenceUncomposed;
            if (commit && tree && hashes) return PublicationProgressClass::EvidenceComposed;
            return PublicationProgressClass::EvidenceInconsistent;
        }
        case Step::PublishingCandidate:
            return candidate ? PublicationProgressClass::PublishingWithCandidate
                             : PublicationProgressClass::PublishingWithoutCandidate;
        case Step::VerifyingPublication:
        case Step::Complete:
            return candidate ? PublicationProgressClass::FinishedWithCandidate
                             : PublicationProgressClass::FinishedWithoutCandidate;
    }
    // Reached only by a step value outside the cases above; it gets the class with an empty row,
    // so it is refused instead of passing as some known progress.
    return PublicationProgressClass::EvidenceInconsistent;
}

std::span<const HandoffFit> fitting_handoffs(PublicationProgressClass progress) {
    for (const FitRow& row : fit_table) {
        if (row.progress == progress) return row.fits;
    }
    return {};
}

// For a publishing step with a candidate, Boundary with a staged index fits outright, Marker with
// a staged index fits only if the lock and boundary texts are at baseline, and Lock with a staged
// index never fits.
bool handoff_fits(const std::optional<common::PublicationProgress>& publication,
                  const PreservationPublicationHandoffV1& handoff) {
    for (const HandoffFit& allowed : fitting_handoffs(classify_publication_progress(publication))) {
        if (allowed.handoff == handoff && (!allowed.needs_baseline_texts || texts_at_baseline(publication))) return true;
    }
    return false;
}

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
