/*
 * Folds the role rows of one observation into record facts and two directory states, in two passes
 * whose order matters. The row loop first turns the scratch, active and final rows into record
 * facts and sets the staging and final directories aside. agreed_record then looks for the one
 * record that all the facts support, and both directories are judged against that record. A
 * disagreement among the facts therefore puts a present staging or final directory in state 3,
 * whatever it holds.
 */
#include "checked_artifact/pre_catalog/provider/aggregate.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::aggregate {

namespace {

using catalog::classifier::CatalogAggregateFactsV1;
using catalog::classifier::CatalogAttemptBindingV1;
using catalog::classifier::CatalogRecordFactV1;
using roles::CatalogRoleV1;
using roles::RawCatalogEntryFactV1;
using Fact = CatalogRecordFactV1;

// The one record every fact agrees on, when there is one. Absent facts say nothing; every other
// fact must contribute the same record of this attempt.
std::optional<records::CatalogBootstrapRecordV1> agreed_record(const CatalogAttemptBindingV1& binding,
                                                              const CatalogAggregateFactsV1& facts) {
    std::optional<records::CatalogBootstrapRecordV1> held;
    bool agreed = true;
    const auto visit = [&](const Fact& fact) {
        if (!agreed || std::holds_alternative<Fact::Absent>(fact.value)) return;
        std::optional<records::CatalogBootstrapRecordV1> contributed;
        if (const auto* scratch = std::get_if<Fact::Scratch>(&fact.value)) {
            contributed = binding.record_from_scratch(scratch->name);
        } else if (const auto* decoded = std::get_if<Fact::Decoded>(&fact.value)) {
            if (binding.claims(decoded->record)) contributed = decoded->record;
        }
        // An unusable fact, or a decoded record the binding does not claim, contributes nothing
        // and ends the agreement just as a differing record does. Two scratch files naming one
        // record beside an active file holding another give no record at all.
        if (!contributed || (held && *held != *contributed)) {
            agreed = false;
            return;
        }
        held = std::move(contributed);
    };
    for (const auto& fact : facts.scratch_facts) visit(fact);
    visit(facts.active_fact);
    visit(facts.retired_fact);
    // An empty result stands for two cases, no fact present and facts in conflict; the caller
    // treats both alike.
    return agreed ? held : std::nullopt;
}

}  // namespace

CatalogAggregateFactsV1 outer_aggregate_facts(const CatalogAttemptBindingV1& binding,
                                              std::span<const roles::RawCatalogRoleRowV1> rows) {
    CatalogAggregateFactsV1 facts;
    const RawCatalogEntryFactV1::Directory* staging = nullptr;
    const RawCatalogEntryFactV1::Directory* final_directory = nullptr;
    // Presence is kept apart from the pointers because an entry of the wrong kind leaves its
    // pointer null: present with a null pointer ends in state 3, while no row at all leaves the
    // state at its default.
    bool staging_present = false;
    bool final_present = false;
    for (const auto& row : rows) {
        const auto* file = std::get_if<RawCatalogEntryFactV1::RegularFile>(&row.entry.value);
        const auto* directory = std::get_if<RawCatalogEntryFactV1::Directory>(&row.entry.value);
        switch (row.role) {
            case CatalogRoleV1::Scratch:
                if (file && file->bytes && row.scratch_name) {
                    facts.scratch_facts.push_back({Fact::Scratch{*row.scratch_name, *file->bytes}});
                } else {
                    facts.scratch_facts.push_back({Fact::Unusable{}});
                }
                break;
            case CatalogRoleV1::Active:
                facts.active_fact = file && file->bytes ? catalog::classifier::decode_record_fact(*file->bytes)
                                                        : Fact{Fact::Unusable{}};
                break;
            case CatalogRoleV1::Staging:
                staging_present = true;
                staging = directory;
                break;
            case CatalogRoleV1::Final:
                final_present = true;
                final_directory = directory;
                facts.retired_fact = directory ? interior::retired_record(directory->interior) : Fact{Fact::Unusable{}};
                break;
        }
    }
    const auto agreed = agreed_record(binding, facts);
    if (staging_present) {
        if (!staging || !agreed) {
            facts.staging_state = 3;
        } else {
            // Reached only with a real directory and an agreed record, so both dereferences hold.
            // Kind 7 ends in the same state as a staging entry that is no directory.
            switch (interior::staging_plan(staging->identity, staging->interior, *agreed).kind) {
                case 6: facts.staging_state = 2; break;
                case 7: facts.staging_state = 3; break;
                default: facts.staging_state = 1; break;
            }
        }
    }
    if (final_present) {
        const bool completed = final_directory && agreed &&
                               interior::completed_record(final_directory->identity, final_directory->interior, *agreed);
        facts.final_state = completed ? 2 : 3;
    }
    return facts;
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::aggregate
