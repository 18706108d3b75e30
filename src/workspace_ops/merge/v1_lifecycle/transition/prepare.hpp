#pragma once

// The one gate through which a transition reaches the open merge record: the held lease must
// cover the stored record, the family's reducer computes and validates the next record on a
// private clone, and the next record must differ from the stored one in exactly the fields the
// transition owns. Nothing durable changes; the store commits the prepared rewrite (and verifies
// it once more) only while the record file still holds the bytes it was prepared from.

#include "model/result.hpp"
#include "model/sha256.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/effect.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/transition.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition {

struct PreparedV1Rewrite {
    v1_validate::ValidatedV1Record record;  // the next record
    TransitionEffect effect;
    qov_core::model::Sha256Digest source_sha256{};  // of the bytes the stored record was read from
};

// MergeRecoveryRequired "v1 transition rejected: mutation lease does not cover the checked
// record" before any reducer runs; the reducer's, the validator's and verify_known_diff's
// refusals unchanged.
Result<PreparedV1Rewrite> prepare(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                  V1Transition transition);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition
