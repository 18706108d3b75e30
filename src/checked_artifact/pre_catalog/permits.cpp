/*
 * Decides which single step a catalog bootstrap may take next and carries it out. A preflight
 * observes the target and wraps the observation in a permit; for a ready target the permit
 * classifies the facts into one edge, and an execute method proceeds only if the caller's
 * authority and that edge both name its step. Executing uses the permit up, and the steps before
 * completion return just the lease witness, so the next step needs a new preflight. The order is
 * scratch, active record, staging, final directory, retirement of the active record, then a permit
 * over the completed catalog.
 */
#include "checked_artifact/pre_catalog/permits.hpp"

#include <algorithm>
#include <array>

#include "checked_artifact/pre_catalog/provider/aggregate.hpp"
#include "checked_artifact/pre_catalog/provider/directory_mutation.hpp"
#include "git/repository_support.hpp"

namespace qov_core::checked_artifact::pre_catalog {

namespace {

namespace obs = provider::observation;
using catalog::classifier::CatalogRecordFactV1;
using Edge = CatalogBootstrapEdgeV1;
using Kind = CatalogOwnerAuthorityV1::Kind;

std::unexpected<CheckedFsError> refuse(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

// Torn is a strict prefix of the expected encoding, an empty scratch included; Complete is a match
// of all its bytes.
enum class ScratchState : std::uint8_t { None, Torn, Complete };

// One recognised state of the private parent and the edge that leaves it. Staging states are a
// mask (bit n: state n); every combination not listed is ambiguous.
struct ClassificationRow {
    ScratchState scratch;
    bool active;
    bool retired;
    std::uint8_t staging_states;
    // An exact value, unlike the staging mask. The rows use only 0 and 2, so a final state of 1 is
    // ambiguous whatever the rest says.
    std::uint8_t final_state;
    Edge edge;
};

// For example staging(0) | staging(1) is 0b01 | 0b10 = 0b11, which accepts states 0 and 1. A state
// of 8 or more would lose its bit in the cast, so classify_facts bounds the state at 3 before it
// calls this.
constexpr std::uint8_t staging(std::uint8_t state) { return static_cast<std::uint8_t>(1u << state); }

// No two rows overlap, so their order carries no meaning, and a new row must keep it that way.
// Scratch, active and retired exclude one another in them, and staging state 3 passes the range
// check but matches none.
constexpr std::array<ClassificationRow, 7> classification_rows = {{
    {ScratchState::None, false, false, staging(0), 0, Edge::WriteScratch},
    {ScratchState::Torn, false, false, staging(0), 0, Edge::WriteScratch},
    {ScratchState::Complete, false, false, staging(0), 0, Edge::PublishActive},
    {ScratchState::None, true, false, staging(0) | staging(1), 0, Edge::PrepareOrRewriteStaging},
    {ScratchState::None, true, false, staging(2), 0, Edge::PublishFinal},
    {ScratchState::None, true, false, staging(0), 2, Edge::RetireActive},
    {ScratchState::None, false, true, staging(0), 2, Edge::Complete},
}};

// The directory synced is the target's own, which contains the private parent: the parent's entry
// in it has to be on disk before an edge writes below that parent.
CheckedResult<void> flush_containing_directory(const obs::Observed& observed) {
    const auto& target = observed.root.target.directory;
    if (auto flushed = target.file_system()->sync_directory_at(target); !flushed) {
        return std::unexpected(CheckedFsError::io("flush private-parent containing dirent", flushed.error()));
    }
    return {};
}

}  // namespace

// The scratch is examined first because its name yields the whole expected record. Active and
// retired records must then agree with that candidate, or supply it when there is no scratch. Each
// early return carries no record and the Ambiguous edge, so a fact that cannot be interpreted does
// not reach the table.
CatalogClassificationV1 classify_facts(const catalog::classifier::CatalogAttemptBindingV1& binding,
                                       const catalog::classifier::CatalogAggregateFactsV1& facts) {
    const CatalogClassificationV1 ambiguous{std::nullopt, Edge::Ambiguous};
    std::optional<CatalogBootstrapRecordV1> candidate;
    ScratchState scratch = ScratchState::None;
    if (facts.scratch_facts.size() > 1) return ambiguous;
    if (facts.scratch_facts.size() == 1) {
        const auto* fact = std::get_if<CatalogRecordFactV1::Scratch>(&facts.scratch_facts[0].value);
        if (!fact) return ambiguous;
        // The record is rebuilt from the name and the binding, not from the contents, so torn
        // bytes can still be compared with what they should have become.
        candidate = binding.record_from_scratch(fact->name);
        if (!candidate) return ambiguous;
        const auto encoded = candidate->encode_canonical();
        if (fact->bytes == encoded) {
            // The size test also keeps std::equal from reading past the end of encoded. With an
            // encoding of 300 bytes, its first 120 are Torn; 120 bytes with one of them different,
            // or 301 bytes, are ambiguous.
            scratch = ScratchState::Complete;
        } else if (fact->bytes.size() < encoded.size() &&
                   std::equal(fact->bytes.begin(), fact->bytes.end(), encoded.begin())) {
            scratch = ScratchState::Torn;
        } else {
            return ambiguous;
        }
    }
    // Absent says nothing; a record of this attempt agreeing with the candidate is present;
    // anything else makes the whole ambiguous.
    const auto present = [&](const CatalogRecordFactV1& fact) -> std::optional<bool> {
        if (std::holds_alternative<CatalogRecordFactV1::Absent>(fact.value)) return false;
        const auto* decoded = std::get_if<CatalogRecordFactV1::Decoded>(&fact.value);
        if (!decoded || !binding.claims(decoded->record)) return std::nullopt;
        if (candidate && *candidate != decoded->record) return std::nullopt;
        // With no scratch to go by, the first record found becomes the reference for the next one,
        // so an active and a retired record that differ are ambiguous.
        if (!candidate) candidate = decoded->record;
        return true;
    };
    // An empty optional means ambiguous and a contained false means absent, so !active does not
    // say that the record is missing.
    const auto active = present(facts.active_fact);
    if (!active) return ambiguous;
    const auto retired = present(facts.retired_fact);
    if (!retired) return ambiguous;
    if (facts.staging_state > 3) return ambiguous;
    // Scratch None, an active record, staging 2 and final 0 match the fifth row and give
    // PublishFinal; the same facts with final 2 match no row.
    for (const auto& row : classification_rows) {
        if (row.scratch == scratch && row.active == *active && row.retired == *retired &&
            (row.staging_states & staging(facts.staging_state)) != 0 && row.final_state == facts.final_state) {
            // The record is empty only for the first row, where no scratch, active or retired
            // record could supply one.
            return {candidate, row.edge};
        }
    }
    return ambiguous;
}

// Answers from the rows kept in the permit, which is why the edge methods call open_edge first to
// check that observation again.
CatalogClassificationV1 CatalogPermitV1::classify_observed() const {
    return classify_facts(binding_, provider::aggregate::outer_aggregate_facts(binding_, bound_.observed.roles.rows));
}

// Hands over the record the next mutation works from, and refuses if the observation classifies as
// any other edge, Ambiguous included. The fact argument only names the step in the refusal.
CheckedResult<CatalogBootstrapRecordV1> CatalogPermitV1::expected_for(CatalogBootstrapEdgeV1 edge,
                                                                      std::string_view fact) const {
    auto classified = classify_observed();
    if (classified.edge != edge) return refuse(fact, "ready permit does not authorize this owner edge");
    if (!classified.expected) return refuse(fact, "authorized owner edge has no expected record");
    return std::move(*classified.expected);
}

// The gate each edge of this permit passes first: authority kind, revalidation, then the flush. It
// does not consult the classification, so its callers must still check that themselves.
CheckedResult<void> CatalogPermitV1::open_edge(CatalogOwnerAuthorityV1 authority, Kind own) const {
    if (authority.kind != own) {
        return refuse("catalog owner edge", "owner authority does not match the requested physical transition");
    }
    {
        // The revalidation only reads: it opens the repository once however often it asks, and
        // takes each open directory's identities once. The scopes end before the flush and the
        // edge's writes.
        const git::RepositoryReuse reuse;
        const filesystem::DirectoryFactsReuse facts_reuse;
        // An observation made in this pass needs only its root binding checked; otherwise it is
        // revalidated against the fresh digest kept since the preflight.
        if (observed_in_this_pass_) {
            QOV_TRY(obs::bound::revalidate_lease_root_binding(bound_.target, bound_.observed));
        } else {
            QOV_TRY(obs::bound::revalidate_ready_observation(bound_.target, bound_.observed, digests_.fresh));
        }
    }
    return flush_containing_directory(bound_.observed);
}

CheckedResult<CatalogLeaseTargetWitnessV1> CatalogPermitV1::execute_owner_scratch(CatalogOwnerAuthorityV1 authority) && {
    QOV_TRY(open_edge(authority, Kind::WriteScratch));
    const catalog::scratch::CatalogScratchNameV1 name{digests_.target, digests_.recovery, authority.token};
    const auto record = binding_.record_from_scratch(name);
    if (!record) return refuse("catalog scratch", "scratch values do not match the retained attempt binding");
    const auto classified = classify_observed();
    // A torn scratch already fixes the record, so the authority's token must lead to that same
    // one. With no scratch there is nothing to compare, and a token the binding accepts may start
    // the attempt.
    if (classified.edge != Edge::WriteScratch || (classified.expected && *classified.expected != *record)) {
        return refuse("catalog scratch", "ready permit does not authorize this scratch edge");
    }
    // The last argument is true when no record was classified, which on this edge means no scratch
    // exists yet; false means a torn one is rewritten.
    QOV_TRY(provider::mutation::write_or_rewrite_scratch(bound_.observed, bound_.observed.roles.rows, name, *record,
                                                         !classified.expected));
    return bound_.target;
}

CheckedResult<CatalogLeaseTargetWitnessV1> CatalogPermitV1::execute_owner_publish_active(
    CatalogOwnerAuthorityV1 authority) && {
    QOV_TRY(open_edge(authority, Kind::PublishActive));
    const auto classified = classify_observed();
    if (classified.edge != Edge::PublishActive) {
        return refuse("catalog active publication", "ready permit does not authorize active publication");
    }
    if (!classified.expected) return refuse("catalog active publication", "published scratch has no expected record");
    const auto& record = *classified.expected;
    // The scratch name is put together again from the record's own fields; the authority's token
    // plays no part in this edge.
    const catalog::scratch::CatalogScratchNameV1 name{record.target_digest, record.recovery_digest,
                                                      record.ownership_token};
    QOV_TRY(provider::mutation::publish_active_record(bound_.observed, bound_.observed.roles.rows, name, record));
    return bound_.target;
}

// Common path of the three edges that differ only in their mutation function. The own and edge
// arguments name the same step in two enums, one checked against the authority and one against the
// observation, so callers must pass a matching pair.
CheckedResult<CatalogLeaseTargetWitnessV1> CatalogPermitV1::directory_edge(CatalogOwnerAuthorityV1 authority, Kind own,
                                                                           Edge edge, std::string_view fact,
                                                                           DirectoryEdge mutation) && {
    QOV_TRY(open_edge(authority, own));
    const auto expected = QOV_TRY(expected_for(edge, fact));
    QOV_TRY(mutation(bound_.observed, bound_.observed.roles.rows, expected));
    return bound_.target;
}

CheckedResult<CatalogLeaseTargetWitnessV1> CatalogPermitV1::execute_owner_prepare_or_rewrite_staging(
    CatalogOwnerAuthorityV1 authority) && {
    return std::move(*this).directory_edge(authority, Kind::PrepareOrRewriteStaging, Edge::PrepareOrRewriteStaging,
                                           "catalog staging",
                                           provider::directory_mutation::prepare_or_rewrite_staging);
}

// Applies to staging state 2 alone; states 0 and 1 still lead to the preparation step.
CheckedResult<CatalogLeaseTargetWitnessV1> CatalogPermitV1::execute_owner_publish_final(
    CatalogOwnerAuthorityV1 authority) && {
    return std::move(*this).directory_edge(authority, Kind::PublishFinal, Edge::PublishFinal,
                                           "catalog final publication",
                                           provider::directory_mutation::publish_final_directory);
}

// Requires the final directory in state 2 and staging back in state 0, so the active record stays
// in place as the reference until publication is through.
CheckedResult<CatalogLeaseTargetWitnessV1> CatalogPermitV1::execute_owner_retire_active(
    CatalogOwnerAuthorityV1 authority) && {
    return std::move(*this).directory_edge(authority, Kind::RetireActive, Edge::RetireActive,
                                           "catalog active retirement",
                                           provider::directory_mutation::retire_active_record);
}

CheckedResult<CompletedCatalogPermitV1> CatalogPermitV1::execute_owner_complete(CatalogOwnerAuthorityV1 authority) && {
    QOV_TRY(open_edge(authority, Kind::Complete));
    const auto expected = QOV_TRY(expected_for(Edge::Complete, "completed catalog"));
    auto catalog =
        QOV_TRY(provider::completed::retain_completed_catalog(bound_.observed, bound_.observed.roles.rows, expected));
    // The observation moves into the new permit only after its last use above; this permit is
    // spent from here on.
    return CompletedCatalogPermitV1(std::move(bound_), std::move(catalog));
}

// There is nothing to classify here, since a missing parent allows a single step. The returned
// witness lets the caller run the preflight again, this time with the parent created.
CheckedResult<CatalogLeaseTargetWitnessV1> MissingCatalogParentPermitV1::execute_owner_create_and_retry(
    CatalogOwnerAuthorityV1 authority) && {
    if (authority.kind != Kind::CreatePrivateParent) {
        return refuse("catalog owner edge", "owner authority does not match the requested physical transition");
    }
    // Must come before the creation, so that the parent is made only while the target still
    // matches the missing digest from the preflight.
    QOV_TRY(obs::bound::revalidate_missing_observation(bound_.target, bound_.observed, missing_));
    QOV_TRY(provider::mutation::create_git_private_parent(bound_.observed.root.target.directory));
    return bound_.target;
}

// The catalog is checked against the stored observation, so that observation's own root binding is
// checked first.
CheckedResult<void> CompletedCatalogPermitV1::revalidate() const {
    QOV_TRY(obs::bound::revalidate_lease_root_binding(bound_.target, bound_.observed));
    return catalog_.revalidate(bound_.observed);
}

CheckedResult<provider::namespace_mutation::RetainedActionNamespaceV1> CompletedCatalogPermitV1::retain_action_namespace(
    const records::AdmittedActionV1& action) const {
    QOV_TRY(revalidate());
    // The name depends on the action digest alone; the recorded directory identity and reservation
    // digest are handed over beside it.
    const std::string name =
        protocol::slots::RootEntryNameV1{protocol::slots::ActionDigestV1{action.reservation.action_digest}}.name();
    return provider::namespace_mutation::retain_action_namespace(catalog_.catalog().directory, name,
                                                                 action.directory_identity,
                                                                 action.reservation.reservation_digest);
}

// Gives one of two permits, for a ready target or for a Git target without its private parent, and
// refuses the rest. A permit alone does not authorize a step: the execute methods also demand an
// authority and revalidate the observation.
CheckedResult<PreflightPermitV1> preflight_catalog_target(const CatalogLeaseTargetWitnessV1& target) {
    // One observation per pass: the inspection and the revalidation that follows it at once prove
    // that observation without taking it again (see inspect_proven_catalog_target). Nothing here
    // writes, so the lease's and the observation's many questions of the repository share one
    // opening of it, and those of each open directory's identities one answer of the kernel.
    const git::RepositoryReuse reuse;
    const filesystem::DirectoryFactsReuse facts_reuse;
    auto bound = QOV_TRY(obs::bound::inspect_proven_catalog_target(target));
    if (bound.observed.ready) {
        QOV_TRY(obs::revalidate_just_observed(bound));
        if (!bound.observed.root.private_parent) {
            return refuse("catalog preflight state", "ready permit requires the retained private parent");
        }
        // Copied because bound is moved into the permit below, and a reference into it would then
        // point at a moved-from object. The binding is derived before that move for the same
        // reason.
        const auto digests = *bound.observed.ready;
        auto binding = QOV_TRY(obs::attempt_binding(bound, digests.target, digests.recovery));
        return PreflightPermitV1{std::in_place_type<CatalogPermitV1>, std::move(bound), std::move(binding), digests};
    }
    if (bound.observed.missing_digest) {
        QOV_TRY(obs::revalidate_just_observed(bound));
        const auto facts = QOV_TRY(target.facts());
        // A missing digest is not enough: a target that is no Git directory, or one whose private
        // parent is present, gets no permit to create one.
        if (facts.git_directory_target && !bound.observed.root.private_parent) {
            const auto missing = *bound.observed.missing_digest;
            return PreflightPermitV1{std::in_place_type<MissingCatalogParentPermitV1>, std::move(bound), missing};
        }
        return refuse("catalog preflight state",
                      "missing-parent permit requires one lease-bound Git target with no private parent");
    }
    return refuse("catalog preflight state", "observation is neither a ready target nor a missing Git parent");
}

}  // namespace qov_core::checked_artifact::pre_catalog
