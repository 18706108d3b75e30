/*
 * Checks the three functions that build a member's status output: member_error for one that failed
 * or was refused, member_not_materialized for one that is not on disk, and protocol_git_status for
 * the Git part of an observed one. The first two return a report whose row is the answer for that
 * member, next to an optional head and status. The tests share one manifest member, so expected
 * ids, paths and remotes trace back to member_a.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status/member_rows.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::LockArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::artifact::RemoteArtifact;
using qov_core::artifact::ResolvedMemberArtifact;
using qov_core::git::GitHeadState;
using qov_core::git::GitStatus;
using qov_core::status::member_error;
using qov_core::status::member_not_materialized;
using qov_core::status::protocol_git_status;

// The remotes differ in their last flag: origin both fetches and pushes, mirror only fetches.
// Mixing up the flags or the order of the remotes would therefore show in the checks on the
// resolved state.
ManifestMember member_a() {
    ManifestMember m;
    m.id = "mem_a";
    m.path = "libs/a";
    m.source_id = "src_a";
    m.active = true;
    m.remotes = {RemoteArtifact{"origin", "https://example.invalid/a.git", true, true},
                 RemoteArtifact{"mirror", "/srv/a.git", true, false}};
    return m;
}

// The source kind and the row status are passed in by the caller and must come through unchanged;
// member_error does not derive them from the error code.
TEST(MemberRows, ErrorRowCarriesCodeAndMessageUnderTheMembersOwnName) {
    ModelError error(ErrorCode::GitCommandFailed, "could not open");
    // This id conflicts with the manifest member. Both the row and its nested error must still say
    // mem_a and libs/a, so the identity comes from the manifest and not from the incoming error.
    error.member_id = "someone_else";
    const auto report = member_error(member_a(), msg::SourceKind::archive, error, msg::MemberStatus::rejected);
    const msg::MemberResponse& row = report.row;
    EXPECT_EQ(row.member_id, "mem_a");
    EXPECT_EQ(row.member_path, "libs/a");
    EXPECT_EQ(row.source_kind, msg::SourceKind::archive);
    EXPECT_EQ(row.status, msg::MemberStatus::rejected);
    EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
    ASSERT_TRUE(row.error.has_value());
    EXPECT_EQ(row.error->code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(row.error->message, "could not open");
    EXPECT_EQ(row.error->member_id, "mem_a");
    EXPECT_EQ(row.error->member_path, "libs/a");
    EXPECT_FALSE(row.error->detail.has_value());
    EXPECT_EQ(row.error->target_kind, msg::TargetKind::Member);
    EXPECT_FALSE(row.error->record_context.has_value());
    // Nothing was observed, so the optional parts stay absent; an empty list or a zeroed status
    // would read as an observation that found nothing.
    EXPECT_FALSE(row.lock_match.has_value());
    EXPECT_FALSE(row.lock_differences.has_value());
    EXPECT_FALSE(row.git_status.has_value());
    EXPECT_FALSE(row.resolved_state.has_value());
    EXPECT_FALSE(report.head.has_value());
    EXPECT_FALSE(report.status.has_value());
}

// With a lock row, path, commit, branch, detached and upstream are taken from it. Without one, the
// path falls back to the manifest and the other four are absent. The remotes come from the
// manifest in each case, as the lock row here sets none.
TEST(MemberRows, NotMaterializedRowShowsWhatTheLockExpects) {
    LockArtifact lock;
    ResolvedMemberArtifact locked;
    locked.path = "old/place";
    locked.source_id = "src_a";
    locked.commit = "0123456789abcdef0123456789abcdef01234567";
    locked.branch = "main";
    locked.detached = false;
    locked.upstream = "origin/main";
    locked.dirty = true;
    locked.materialized = true;
    lock.members["mem_a"] = locked;
    // A lock that lacks this member must give the same result as a null lock pointer: no_lock_row
    // and the manifest path libs/a.
    const LockArtifact no_row;

    const struct {
        const char* name;
        const LockArtifact* lock;
        std::string path;
        msg::LockMatchState state;
        msg::LockDifferenceReason reason;
    } cases[] = {
        {"row in the lock", &lock, "old/place", msg::LockMatchState::not_observed,
         msg::LockDifferenceReason::not_observed},
        {"lock without the row", &no_row, "libs/a", msg::LockMatchState::no_lock_row,
         msg::LockDifferenceReason::no_lock_row},
        {"no lock", nullptr, "libs/a", msg::LockMatchState::no_lock_row, msg::LockDifferenceReason::no_lock_row},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = member_not_materialized(member_a(), msg::SourceKind::git, c.lock);
        const msg::MemberResponse& row = report.row;
        EXPECT_EQ(row.member_id, "mem_a");
        EXPECT_EQ(row.member_path, "libs/a");
        EXPECT_EQ(row.source_kind, msg::SourceKind::git);
        EXPECT_EQ(row.status, msg::MemberStatus::noop);
        EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
        EXPECT_EQ(row.lock_match, c.state);
        // One reason is expected, the counterpart of the lock_match state. No single field is
        // listed as differing, because there was nothing on disk to compare with the lock.
        EXPECT_EQ(row.lock_differences, std::vector<msg::LockDifferenceReason>{c.reason});
        EXPECT_FALSE(row.error.has_value());
        EXPECT_FALSE(row.git_status.has_value());
        // The next line dereferences the optional, so an absent state has to end the test here.
        ASSERT_TRUE(row.resolved_state.has_value());
        const msg::ResolvedMemberState& state = *row.resolved_state;
        EXPECT_EQ(state.member_id, "mem_a");
        EXPECT_EQ(state.path, c.path);
        EXPECT_EQ(state.source_id, "src_a");
        EXPECT_EQ(state.source_kind, msg::SourceKind::git);
        // Only the first case points at lock, so comparing addresses tells whether the expected
        // values are those of the locked row or nullopt.
        const bool has_row = c.lock == &lock;
        EXPECT_EQ(state.commit, has_row ? locked.commit : std::nullopt);
        EXPECT_EQ(state.branch, has_row ? locked.branch : std::nullopt);
        EXPECT_EQ(state.detached, has_row ? locked.detached : std::nullopt);
        EXPECT_EQ(state.upstream, has_row ? locked.upstream : std::nullopt);
        // The lock's dirty and materialized flags are not what was found on disk.
        EXPECT_FALSE(state.dirty.has_value());
        EXPECT_FALSE(state.materialized);
        ASSERT_EQ(state.remotes.size(), 2u);
        EXPECT_EQ(state.remotes[0].name, "origin");
        EXPECT_EQ(state.remotes[0].url, "https://example.invalid/a.git");
        EXPECT_EQ(state.remotes[1].name, "mirror");
        EXPECT_EQ(state.remotes[1].fetch, true);
        EXPECT_EQ(state.remotes[1].push, false);
    }
}

// The five counts are all different, so swapping two of them cannot go unnoticed. Upstream, ahead
// and behind stay absent, since neither the head nor the status given here sets them.
TEST(MemberRows, ProtocolGitStatusCopiesHeadAndCountsOnly) {
    GitStatus status;
    status.staged = 2;
    status.unstaged = 3;
    status.untracked = 4;
    status.ignored = 9;
    status.conflicted = 1;
    status.dirty = true;
    const GitHeadState head{std::nullopt, std::string("0123456789abcdef0123456789abcdef01234567"), true};
    const msg::GitStatus got = protocol_git_status(member_a(), head, status);
    EXPECT_EQ(got.member_id, "mem_a");
    EXPECT_FALSE(got.branch.has_value());
    EXPECT_TRUE(got.detached);
    EXPECT_EQ(got.commit, head.oid);
    EXPECT_FALSE(got.upstream.has_value());
    EXPECT_FALSE(got.ahead.has_value());
    EXPECT_FALSE(got.behind.has_value());
    EXPECT_EQ(got.staged, 2);
    EXPECT_EQ(got.unstaged, 3);
    EXPECT_EQ(got.untracked, 4);
    EXPECT_TRUE(got.dirty);
}

}  // namespace
