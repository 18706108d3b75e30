/*
 * Turns one requested transition into a rewrite ready to commit, in a fixed order of lease check,
 * reduction and diff check, where the first refusal ends the call and the stored record is only
 * read.
 */
#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"

#include "workspace_ops/merge/v1_lifecycle/transition/reduce.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition {

Result<PreparedV1Rewrite> prepare(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                  V1Transition transition) {
    if (!lease.covers(stored.root, stored.record_path)) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    "v1 transition rejected: mutation lease does not cover the checked record");
    }
    // Taken in its own statement because the transition is moved away in the next call, where the
    // order of argument evaluation is unspecified.
    const auto kind = transition.kind();
    auto reduced = QOV_TRY(reduce::apply(stored, std::move(transition), kind));
    QOV_TRY(reduced.effect.verify_known_diff(stored.record, reduced.record.record()));
    return PreparedV1Rewrite{std::move(reduced.record), std::move(reduced.effect), stored.source_sha256};
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition
