/*
 * Decides which changes to the open rollback entry are allowed, with one table row per transition
 * in place of a branch for each. apply_rollback_transition finds the row, checks the state, the
 * entry kinds and the publication, then runs the row's own test through the small helpers. It
 * works on the request alone and stores nothing, so the caller must put the returned entry into
 * the record. The YAML reading and writing of an entry also sits here.
 */
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"

#include <cstddef>

#include "yaml/tagged_variant.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

namespace {

using Entry = PendingRollbackActionV1;
using T = RollbackJournalTransition;

// Positions of the alternatives in the PendingRollbackActionV1 variant, compared with index().
// Reordering the variant without changing these would make the table match the wrong kind.
constexpr std::size_t participant_kind = 0;
constexpr std::size_t evidence_kind = 1;
constexpr std::size_t root_metadata_kind = 2;

// What a transition asks of the named entry, beside its kind.
enum class NamedRule : std::uint8_t {
    FirstStep,     // a new entry at its kind's first sub-step (a participant entry has none)
    NextStep,      // the open entry advanced by exactly one sub-step
    OpenComplete,  // the open entry has reached `complete`
    SameMember,    // the open participant entry names the same member
};

struct TransitionRule {
    RollbackJournalTransition transition;
    std::size_t kind;  // of the named entry, and of the open one unless `begins`
    bool begins;       // no entry may be open
    NamedRule named;
    bool needs_publication;
    bool clears;       // the entry is cleared; else the named entry becomes the open one
};

// A transition without a row here is refused, because the lookup in apply_rollback_transition then
// finds no rule.
constexpr TransitionRule transition_rules[] = {
    {T::BeginParticipant, participant_kind, true, NamedRule::FirstStep, false, false},
    {T::CompleteParticipant, participant_kind, false, NamedRule::SameMember, false, true},
    {T::BeginPublicationEvidence, evidence_kind, true, NamedRule::FirstStep, false, false},
    {T::PublicationEvidenceStep, evidence_kind, false, NamedRule::NextStep, false, false},
    {T::CompletePublicationEvidence, evidence_kind, false, NamedRule::OpenComplete, true, true},
    {T::BeginSelectedRootMetadata, root_metadata_kind, true, NamedRule::FirstStep, false, false},
    {T::SelectedRootMetadataStep, root_metadata_kind, false, NamedRule::NextStep, false, false},
    {T::CompleteSelectedRootMetadata, root_metadata_kind, false, NamedRule::OpenComplete, false, true},
};

template <class E>
std::optional<E> next_word(E step, E last) {
    // Adding 1 relies on the words being numbered without gaps: evidence step Lock (2) gives
    // Marker (3). The last word must stop here, or the cast would yield a number outside the enum.
    if (step == last) return std::nullopt;
    return static_cast<E>(static_cast<std::uint8_t>(step) + 1);
}

bool at_first_step(const Entry& entry) {
    if (const auto* e = std::get_if<Entry::PublicationEvidence>(&entry.value)) {
        return e->next_step == EvidenceRollbackStepV1::EvidenceCommit;
    }
    if (const auto* r = std::get_if<Entry::SelectedRootMetadata>(&entry.value)) {
        return r->next_step == RootMetadataRollbackStepV1::Manifest;
    }
    return true;
}

bool at_complete(const Entry& entry) {
    if (const auto* e = std::get_if<Entry::PublicationEvidence>(&entry.value)) {
        return e->next_step == EvidenceRollbackStepV1::Complete;
    }
    if (const auto* r = std::get_if<Entry::SelectedRootMetadata>(&entry.value)) {
        return r->next_step == RootMetadataRollbackStepV1::Complete;
    }
    // A participant entry has no sub-step to finish, so its completion is tested by member
    // instead.
    return false;
}

// Both entries must already be of the same kind, since std::get throws on a mismatch. With open at
// Boundary (1), named passes only at Lock (2); a repeated Boundary or a jump to Marker (3) fails,
// and an open entry at Complete has no successor.
bool one_step_after(const Entry& open, const Entry& named) {
    if (const auto* e = std::get_if<Entry::PublicationEvidence>(&open.value)) {
        const auto next = next_evidence_rollback_step(e->next_step);
        return next && std::get<Entry::PublicationEvidence>(named.value).next_step == *next;
    }
    if (const auto* r = std::get_if<Entry::SelectedRootMetadata>(&open.value)) {
        const auto next = next_root_metadata_rollback_step(r->next_step);
        return next && std::get<Entry::SelectedRootMetadata>(named.value).next_step == *next;
    }
    return false;
}

bool same_member(const Entry& open, const Entry& named) {
    // Only the member id is compared; action and terminal state may differ between the two
    // entries.
    return std::get<Entry::Participant>(open.value).member_id == std::get<Entry::Participant>(named.value).member_id;
}

}  // namespace

yaml::Value PendingRollbackActionV1::to_yaml() const { return yaml::encode_tagged_variant(value); }

yaml::YamlResult<PendingRollbackActionV1> PendingRollbackActionV1::from_yaml(const yaml::Value& node) {
    auto read = yaml::decode_tagged_variant<decltype(value)>(node, "PendingRollbackActionV1");
    if (!read) return std::unexpected(std::move(read).error());
    return PendingRollbackActionV1{std::move(*read)};
}

std::optional<EvidenceRollbackStepV1> next_evidence_rollback_step(EvidenceRollbackStepV1 step) {
    return next_word(step, EvidenceRollbackStepV1::Complete);
}

std::optional<RootMetadataRollbackStepV1> next_root_metadata_rollback_step(RootMetadataRollbackStepV1 step) {
    return next_word(step, RootMetadataRollbackStepV1::Complete);
}

std::optional<RollbackJournalAfter> apply_rollback_transition(const RollbackTransitionRequest& request) {
    if (request.state != lifecycle::OperationState::RollingBack) return std::nullopt;
    const TransitionRule* rule = nullptr;
    for (const TransitionRule& r : transition_rules) {
        if (r.transition == request.transition) rule = &r;
    }
    if (rule == nullptr || request.named.value.index() != rule->kind) return std::nullopt;
    // A begin needs an empty journal, while the others need an open entry of the rule's kind. This
    // has to come before the switch, whose helpers dereference the open entry and read both
    // variants by kind.
    if (rule->begins ? request.open.has_value() : (!request.open || request.open->value.index() != rule->kind)) {
        return std::nullopt;
    }
    if (rule->needs_publication && !request.has_publication) return std::nullopt;
    bool holds = false;
    switch (rule->named) {
        case NamedRule::FirstStep: holds = at_first_step(request.named); break;
        case NamedRule::NextStep: holds = one_step_after(*request.open, request.named); break;
        // The open entry's sub-step decides; the one in the named entry is not looked at.
        case NamedRule::OpenComplete: holds = at_complete(*request.open); break;
        case NamedRule::SameMember: holds = same_member(*request.open, request.named); break;
    }
    if (!holds) return std::nullopt;
    // An engaged result with no entry means allowed and cleared, whereas nullopt means refused, so
    // callers must test the outer optional first.
    if (rule->clears) return RollbackJournalAfter{};
    return RollbackJournalAfter{request.named};
}

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
