/*
 * Pins how a locked member row is compared with the observed git head and working tree status, and
 * how the outcome reaches a response row. Small builders make the inputs, the tests pass them by
 * pointer, and a null pointer stands for an absent row, lock or observation. The outcome is a list
 * of reasons plus a state; both are checked, so the order of the reasons counts as well as their
 * presence. One test first finds the row through a whole lock, and the last one checks the copy
 * into the response.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/lock_comparison.hpp"

namespace {

using qov_core::artifact::LockArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::artifact::ResolvedMemberArtifact;
using qov_core::git::GitHeadState;
using qov_core::git::GitStatus;
using qov_core::protocol::messages::LockDifferenceReason;
using qov_core::protocol::messages::LockMatchState;
using qov_core::protocol::messages::MemberResponse;
using qov_core::git::lock_comparison;
using qov_core::git::lock_comparison_from_lock;
using qov_core::git::LockComparison;
using R = LockDifferenceReason;

const std::string c1 = "1111111111111111111111111111111111111111";
const std::string c2 = "2222222222222222222222222222222222222222";

// Takes the commit first and the branch second, the reverse of head_state below; both are optional
// strings, so swapped arguments still compile. The row's own dirty flag is not set here: the dirty
// cases vary just the observed status.
ResolvedMemberArtifact row(std::optional<std::string> commit, std::optional<std::string> branch,
                           std::optional<bool> detached) {
    ResolvedMemberArtifact r;
    r.path = "libs/a";
    r.source_id = "src_a";
    r.commit = std::move(commit);
    r.branch = std::move(branch);
    r.detached = detached;
    return r;
}

GitHeadState head_state(std::optional<std::string> branch, std::optional<std::string> oid, bool detached) {
    return GitHeadState{std::move(branch), std::move(oid), detached};
}

GitStatus status(bool dirty) {
    GitStatus s;
    s.dirty = dirty;
    return s;
}

// Expected reasons follow the fixed order dirty, commit, branch, detached. Take the row with c1,
// main and no detached flag against a dirty tree detached at c1: the commits agree, main against
// no branch differs, and the absent flag counts as false against true, which gives dirty, branch,
// detached.
TEST(LockComparison, ComparesEachObservedFieldInReasonOrder) {
    const struct {
        const char* name;
        ResolvedMemberArtifact lock_row;
        GitHeadState head;
        bool dirty;
        std::vector<R> reasons;
    } cases[] = {
        {"everything equal", row(c1, "main", false), head_state("main", c1, false), false, {}},
        {"absent detached flag counts as false", row(c1, "main", std::nullopt), head_state("main", c1, false), false, {}},
        {"dirty only", row(c1, "main", false), head_state("main", c1, false), true, {R::dirty}},
        {"other commit", row(c1, "main", false), head_state("main", c2, false), false, {R::commit}},
        {"locked commit, none observed", row(c1, "main", false), head_state("main", std::nullopt, false), false,
         {R::commit}},
        {"no commit either side", row(std::nullopt, "main", false), head_state("main", std::nullopt, false), false, {}},
        {"other branch", row(c1, "main", false), head_state("dev", c1, false), false, {R::branch}},
        {"branch compared byte for byte", row(c1, "Main", false), head_state("main", c1, false), false, {R::branch}},
        {"dirty, detached at the locked commit, row names a branch", row(c1, "main", std::nullopt),
         head_state(std::nullopt, c1, true), true, {R::dirty, R::branch, R::detached}},
        {"locked detached, observed on branch", row(c1, std::nullopt, true), head_state("main", c2, false), true,
         {R::dirty, R::commit, R::branch, R::detached}},
        {"detached both sides", row(c1, std::nullopt, true), head_state(std::nullopt, c1, true), false, {}},
    };
    for (const auto& c : cases) {
        const GitStatus observed = status(c.dirty);
        const LockComparison got = lock_comparison(&c.lock_row, &c.head, &observed);
        EXPECT_EQ(got.reasons, c.reasons) << c.name;
        // The state follows from the list: no reasons means matches, one or more means differs.
        EXPECT_EQ(got.state, c.reasons.empty() ? LockMatchState::matches : LockMatchState::differs) << c.name;
    }
}

TEST(LockComparison, MissingRowOrObservation) {
    const ResolvedMemberArtifact r = row(c1, "main", false);
    // Commit, branch and tree all disagree with the row, so a comparison that ran on despite a
    // missing input would return dirty, commit and branch instead of the single reason expected.
    const GitHeadState h = head_state("dev", c2, false);
    const GitStatus dirty = status(true);

    // Without a row nothing else is looked at, not even a dirty tree.
    EXPECT_EQ(lock_comparison(nullptr, &h, &dirty), (LockComparison{{R::no_lock_row}, LockMatchState::no_lock_row}));
    EXPECT_EQ(lock_comparison(nullptr, nullptr, nullptr),
              (LockComparison{{R::no_lock_row}, LockMatchState::no_lock_row}));
    // A row but a missing observation cannot be compared.
    EXPECT_EQ(lock_comparison(&r, nullptr, &dirty), (LockComparison{{R::not_observed}, LockMatchState::not_observed}));
    EXPECT_EQ(lock_comparison(&r, &h, nullptr), (LockComparison{{R::not_observed}, LockMatchState::not_observed}));
}

TEST(LockComparison, FromLockLooksTheRowUpByMemberId) {
    LockArtifact lock;
    lock.schema = "qov.lock/v0";
    lock.workspace_id = "ws_a";
    lock.manifest_schema = "qov.workspace/v0";
    lock.members["mem_a"] = row(c1, "main", false);
    // A second row with another commit and branch, so that picking the wrong one would turn the
    // expected match into differs.
    lock.members["mem_b"] = row(c2, "dev", false);

    ManifestMember a;
    a.id = "mem_a";
    a.path = "libs/b";  // the path plays no part in the look-up
    ManifestMember missing;
    missing.id = "mem_c";
    ManifestMember prefix;
    // A prefix of both stored ids; finding no row for it shows that the look-up needs the whole
    // id.
    prefix.id = "mem";

    const GitHeadState h = head_state("main", c1, false);
    const GitStatus clean = status(false);
    EXPECT_EQ(lock_comparison_from_lock(&lock, a, &h, &clean), (LockComparison{{}, LockMatchState::matches}));
    for (const ManifestMember* m : {&missing, &prefix}) {
        EXPECT_EQ(lock_comparison_from_lock(&lock, *m, &h, &clean),
                  (LockComparison{{R::no_lock_row}, LockMatchState::no_lock_row}))
            << m->id;
    }
    // A null lock gives the same outcome as a lock without a row for this member.
    EXPECT_EQ(lock_comparison_from_lock(nullptr, a, &h, &clean),
              (LockComparison{{R::no_lock_row}, LockMatchState::no_lock_row}));
    EXPECT_EQ(lock_comparison_from_lock(&lock, a, nullptr, &clean),
              (LockComparison{{R::not_observed}, LockMatchState::not_observed}));
}

TEST(LockComparison, FillWritesStateAndNullForAnEmptyList) {
    MemberResponse member_row;
    // Starts with a leftover list, so the null checked below must come from fill clearing it and
    // not from a fresh response.
    member_row.lock_differences = std::vector<R>{R::dirty};
    LockComparison{{}, LockMatchState::matches}.fill(member_row);
    EXPECT_EQ(member_row.lock_match, LockMatchState::matches);
    EXPECT_FALSE(member_row.lock_differences.has_value());

    LockComparison{{R::dirty, R::branch}, LockMatchState::differs}.fill(member_row);
    EXPECT_EQ(member_row.lock_match, LockMatchState::differs);
    EXPECT_EQ(member_row.lock_differences, (std::vector<R>{R::dirty, R::branch}));
}

}  // namespace
