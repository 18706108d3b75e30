#pragma once

// What the finalization tests share: the forward tests' live workspace and engine, records whose
// participants have settled the way the engine settles them, and the finalization observer asked
// for one kind of observation.

#include <functional>
#include <string>
#include <variant>

#include "merge_forward/forward_support.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/finalization.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication.hpp"

namespace merge_finalization_test {

using namespace merge_forward_test;
namespace fin = o::finalization;
namespace acceptance = merge::acceptance::v1;
using K = a::ObservationKindName;
using Origin = merge::model::v1::journal::RecoveryOriginStateV1;

class FinalizationTest : public ForwardTest {
  protected:
    // Every selected member integrated by the shape of its source, with the real `git`, and its row
    // settled as the engine settles it; a selected root is up to date at its head.
    Record settled(Record record) const {
        for (auto& [id, row] : record.participants) {
            if (id == "@root") {
                row.state = PState::UpToDate;
                row.resulting_commit = row.before_commit;
                continue;
            }
            switch (ws().member(id).shape) {
                case SourceShape::FastForward:
                    row.state = PState::FastForwarded;
                    row.resulting_commit = ws().fast_forward(id);
                    break;
                case SourceShape::CleanMerge:
                    row.state = PState::Merged;
                    row.resulting_commit = ws().merge(id);
                    break;
                default:
                    row.state = PState::UpToDate;
                    row.resulting_commit = row.before_commit;
                    break;
            }
        }
        return record;
    }
    // Settled, finalizing, and the acceptance frozen from the operation baseline.
    static Record accepted(Record record) {
        record.state = OState::Finalizing;
        auto block = acceptance::build_v1_acceptance(record, std::nullopt);
        if (!block) throw std::logic_error("acceptance refused: " + block.error().error.message);
        record.accepted_workspace = std::move(*block);
        return record;
    }

    // The loaded record changed in memory only: its binding to the file stays valid.
    StoredV1Record edited(const std::function<void(Record&)>& edit) const {
        auto at = stored();
        edit(at.record);
        return at;
    }

    qov_core::Result<r::ExactObservationFact> observe(const StoredV1Record& at, K kind) const {
        auto bound = fin::observe_finalization(services_, context(), at, request(at, Q::ResumeStart, a::ObservationKind::of(kind)));
        if (!bound) return std::unexpected(std::move(bound).error());
        EXPECT_TRUE(bound->matches(at, request(at, Q::ResumeStart, a::ObservationKind::of(kind))));
        return std::move(*bound).into_fact();
    }
    qov_core::Result<r::ExactObservationFact> observe(K kind) const { return observe(stored(), kind); }

    fs::path conf() const { return root() / "qov.conf"; }

    // The evidence commit of the record's candidate, made as the publication makes it.
    git::GitScopedCommitResult commit_evidence(const Record& record) const {
        namespace candidate = merge::acceptance::v1_candidate;
        const auto base = candidate::publication_base(record).value();
        auto made = services_.git->commit_qov_paths_checked(root(), base.commit, candidate::candidate_files(record).value(),
                                                            candidate::composition_message(record));
        if (!made) throw std::logic_error(made.error().message);
        return *made;
    }
    // The evidence journalled as the publication reducer records it.
    static void record_evidence(Record& record, const git::GitScopedCommitResult& evidence) {
        auto& progress = *record.publication;
        progress.composition_commit = evidence.commit;
        progress.composition_tree = evidence.tree;
        progress.candidate_hashes.clear();
        for (const auto& row : evidence.candidate_hashes) progress.candidate_hashes.push_back({row.path, row.sha256});
    }
};

// The completed arm of a fact, or a failure naming what it was.
template <class T>
const T* completed(const r::ExactObservationFact& fact) {
    const auto* done = std::get_if<r::CompletedObservation>(&fact.value);
    return done == nullptr ? nullptr : std::get_if<T>(&done->value);
}

template <class T>
const T* publication_fact(const r::ExactObservationFact& fact) {
    const auto* done = completed<r::PublicationFact>(fact);
    return done == nullptr ? nullptr : std::get_if<T>(&done->value);
}

inline bool ambiguous(const r::ExactObservationFact& fact) {
    return std::holds_alternative<a::BoundAmbiguityEvidence>(fact.value);
}

}  // namespace merge_finalization_test
