/*
 * Turns a drift row into a name made of its content and its rank among equal rows, and turns such
 * a name back into a position. `of` and `select` both count with `matches`, so a name taken from a
 * list selects the same index again as long as the list is unchanged.
 */
#include "workspace_ops/merge/v1_lifecycle/authority/drift_identity.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

ParticipantDriftIdentity ParticipantDriftIdentity::of(std::span<const model::common::ParticipantDrift> rows,
                                                      std::size_t index) {
    // The index is not checked, so the caller must pass one below `rows.size()`.
    const model::common::ParticipantDrift& row = rows[index];
    ParticipantDriftIdentity identity{row.kind,      row.expected_branch,     row.live_branch,
                                      row.expected_head, row.live_head,       row.expected_merge_head,
                                      row.live_merge_head, 0};
    // For rows A, B, A and index 2, row 0 alone matches, so the occurrence becomes 1; `select`
    // then passes over row 0 and returns 2.
    for (std::size_t i = 0; i < index; ++i) {
        if (identity.matches(rows[i])) ++identity.occurrence;
    }
    return identity;
}

bool ParticipantDriftIdentity::matches(const model::common::ParticipantDrift& row) const {
    return kind == row.kind && expected_branch == row.expected_branch && live_branch == row.live_branch &&
           expected_head == row.expected_head && live_head == row.live_head &&
           expected_merge_head == row.expected_merge_head && live_merge_head == row.live_merge_head;
}

std::optional<std::size_t> ParticipantDriftIdentity::select(std::span<const model::common::ParticipantDrift> rows) const {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!matches(rows[i])) continue;
        if (seen == occurrence) return i;
        ++seen;
    }
    return std::nullopt;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
