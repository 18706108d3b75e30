/*
 * Compares one lock row with the observed HEAD and working tree and collects each difference as a
 * reason. lock_comparison_from_lock finds the row by member id and passes it to lock_comparison,
 * whose result fill copies into a response row.
 */
#include "artifact/lock_comparison.hpp"

#include <optional>
#include <string>

namespace qov_core::git {

namespace {

using protocol::messages::LockDifferenceReason;
using protocol::messages::LockMatchState;

// Two absent values are equal, an absent and a present one are not, texts compare byte by byte.
bool differ(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a != b; }

}  // namespace

void LockComparison::fill(protocol::messages::MemberResponse& row) const {
    row.lock_match = state;
    // Resetting also clears reasons the row already carried, so a reused row keeps none from
    // before.
    if (reasons.empty()) {
        row.lock_differences.reset();
    } else {
        row.lock_differences = reasons;
    }
}

LockComparison lock_comparison(const artifact::ResolvedMemberArtifact* lock_row, const GitHeadState* head,
                               const GitStatus* status) {
    // Checked before the observations: a member with neither a row nor an observation reports
    // no_lock_row.
    if (lock_row == nullptr) {
        return {{LockDifferenceReason::no_lock_row}, LockMatchState::no_lock_row};
    }
    if (head == nullptr || status == nullptr) {
        return {{LockDifferenceReason::not_observed}, LockMatchState::not_observed};
    }
    LockComparison result;
    if (status->dirty) {
        result.reasons.push_back(LockDifferenceReason::dirty);
    }
    if (differ(lock_row->commit, head->oid)) {
        result.reasons.push_back(LockDifferenceReason::commit);
    }
    if (differ(lock_row->branch, head->branch)) {
        result.reasons.push_back(LockDifferenceReason::branch);
    }
    // An absent flag in the row counts as false. With a clean tree, a row on branch main and a
    // HEAD detached at the same commit with no branch, the reasons are branch, then detached.
    if (lock_row->detached.value_or(false) != head->detached) {
        result.reasons.push_back(LockDifferenceReason::detached);
    }
    result.state = result.reasons.empty() ? LockMatchState::matches : LockMatchState::differs;
    return result;
}

LockComparison lock_comparison_from_lock(const artifact::LockArtifact* lock, const artifact::ManifestMember& member,
                                         const GitHeadState* head, const GitStatus* status) {
    const artifact::ResolvedMemberArtifact* row = nullptr;
    if (lock != nullptr) {
        if (const auto it = lock->members.find(member.id); it != lock->members.end()) {
            row = &it->second;
        }
    }
    return lock_comparison(row, head, status);
}

}  // namespace qov_core::git
