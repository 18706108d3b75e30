/*
 * Checks the helpers that build per-member response rows and warning events, and those that derive
 * manifest defaults from a repository's head, remotes or URL. Most tests run tables of hand-made
 * values through one helper and compare whole results. ok_member takes a manifest member, its lock
 * row and an observed head and status, and reports whether they still agree; one test feeds it
 * observations from a real repository before and after changes. Warnings pass through a real
 * EventEmitter into a sink that stores them for inspection.
 */
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "operation/event_emitter.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/member_defaults.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::ArtifactSourceKind;
using qov_core::artifact::DesiredRefArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::artifact::RemoteArtifact;
using qov_core::artifact::ResolvedMemberArtifact;
using qov_core::git::GitHeadState;
using qov_core::git::GitRemote;
using qov_core::git::GitStatus;
using qov_core::workspace_ops::preamble_records::protocol_state;
using qov_core::workspace_ops::preamble_records::resolved_member;
using qov_core::workspace_ops::member_defaults::desired_from_head;
using qov_core::workspace_ops::member_defaults::invalid;
using qov_core::workspace_ops::member_defaults::repo_name_from_url;
using qov_core::workspace_ops::member_rows::emit_warning;
using qov_core::workspace_ops::member_rows::observed_remotes;
using qov_core::workspace_ops::member_rows::ok_member;
using qov_core::workspace_ops::member_rows::planned_member;
using Reason = msg::LockDifferenceReason;

// Two different ids of commit length. The parentheses matter: with braces the initializer-list
// constructor would win and give the two characters "(1" instead of forty ones.
const std::string c1(40, '1');
const std::string c2(40, '2');

// This and the next two builders set one field each and leave the rest at their defaults, because
// the results are compared as whole objects.
DesiredRefArtifact on_branch(std::string name) {
    DesiredRefArtifact d;
    d.branch = std::move(name);
    return d;
}
DesiredRefArtifact at_commit(std::string id) {
    DesiredRefArtifact d;
    d.commit = std::move(id);
    return d;
}
DesiredRefArtifact local_only() {
    DesiredRefArtifact d;
    d.local_only = true;
    return d;
}

// Path and source id agree with locked_row, so in the comparisons below only head and status can
// cause a difference.
ManifestMember tool_member(ArtifactSourceKind type = ArtifactSourceKind::Git) {
    ManifestMember m;
    m.id = "mem_tool";
    m.path = "libs/tool";
    m.type = type;
    m.source_id = "src_tool";
    m.active = true;
    m.desired = on_branch("main");
    m.remotes = {RemoteArtifact{"origin", "https://example.com/tool.git", true, false}};
    return m;
}

// Always records a clean, materialized checkout, so a dirty status counts as a departure from the
// lock.
ResolvedMemberArtifact locked_row(std::optional<std::string> branch, std::optional<std::string> commit, bool detached) {
    ResolvedMemberArtifact row;
    row.path = "libs/tool";
    row.source_id = "src_tool";
    row.commit = std::move(commit);
    row.branch = std::move(branch);
    row.detached = detached;
    row.dirty = false;
    row.materialized = true;
    return row;
}

GitStatus clean() { return GitStatus{}; }
// Count, flag and entry are set by hand and must be kept consistent with each other; nothing here
// derives one from another.
GitStatus dirty() {
    GitStatus s;
    s.unstaged = 1;
    s.dirty = true;
    s.entries = {{"README", " ", "M", std::nullopt}};
    return s;
}

TEST(PlannedMember, IsAPlannedGitRowWithTheChange) {
    const msg::MemberResponse row = planned_member("mem_a", "libs/a", msg::PlannedChangeKind::detach, "would detach");
    EXPECT_EQ(row.member_id, "mem_a");
    EXPECT_EQ(row.member_path, "libs/a");
    EXPECT_EQ(row.source_kind, msg::SourceKind::git);
    EXPECT_EQ(row.status, msg::MemberStatus::planned);
    // Must be an ASSERT, since the next lines dereference the optional and would be undefined if
    // it were empty.
    ASSERT_TRUE(row.planned_change);
    EXPECT_EQ(row.planned_change->kind, msg::PlannedChangeKind::detach);
    EXPECT_EQ(row.planned_change->message, "would detach");
    // The || chain fails if any one of the optional fields is set; here it shows that a planned
    // change carries text only, without a commit or ref.
    EXPECT_FALSE(row.planned_change->commit || row.planned_change->ref_name);
    EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
    EXPECT_FALSE(row.error || row.resolved_state || row.git_status || row.lock_match || row.lock_differences ||
                 row.url_resolution);
}

TEST(OkMember, ComparesTheObservedCheckoutWithItsLockRow) {
    struct Case {
        const char* name;
        ResolvedMemberArtifact row;
        GitHeadState head;
        GitStatus status;
        msg::LockMatchState state;
        std::optional<std::vector<Reason>> reasons;
    };
    // Reasons are compared in order. Detached at the locked commit gives dirty, branch, detached
    // but not commit, since both sides hold c1. On an unborn branch both commits are empty, which
    // counts as equal and not as a difference.
    const std::vector<Case> cases{
        {"clean and equal", locked_row("main", c1, false), {"main", c1, false}, clean(), msg::LockMatchState::matches,
         std::nullopt},
        {"dirty", locked_row("main", c1, false), {"main", c1, false}, dirty(), msg::LockMatchState::differs,
         std::vector{Reason::dirty}},
        {"other commit", locked_row("main", c1, false), {"main", c2, false}, clean(), msg::LockMatchState::differs,
         std::vector{Reason::commit}},
        {"detached at the locked commit", locked_row("main", c1, false), {std::nullopt, c1, true}, dirty(),
         msg::LockMatchState::differs, std::vector{Reason::dirty, Reason::branch, Reason::detached}},
        {"unborn branch", locked_row("main", std::nullopt, false), {"main", std::nullopt, false}, clean(),
         msg::LockMatchState::matches, std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the case name to every failure in this pass of the loop, as the checks themselves
        // do not say which row they belong to.
        SCOPED_TRACE(c.name);
        const msg::MemberResponse row = ok_member(tool_member(), c.row, c.head, c.status, msg::MemberStatus::ok);
        EXPECT_EQ(row.member_id, "mem_tool");
        EXPECT_EQ(row.member_path, "libs/tool");
        EXPECT_EQ(row.source_kind, msg::SourceKind::git);
        EXPECT_EQ(row.status, msg::MemberStatus::ok);
        // Both sides use the same lock row, so this ties the resolved state to what was locked,
        // even in the cases where the observed head differs.
        EXPECT_EQ(row.resolved_state, protocol_state(tool_member(), c.row));
        EXPECT_EQ(row.lock_match, c.state);
        EXPECT_EQ(row.lock_differences, c.reasons) << "no reasons means no field, not an empty list";
        EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
        // git_status stays unset in the dirty cases too; dirtiness is reported only through the
        // lock differences.
        EXPECT_FALSE(row.error || row.planned_change || row.git_status || row.url_resolution);
    }
}

TEST(OkMember, CarriesTheManifestTypeAndTheGivenStatus) {
    const ResolvedMemberArtifact row = locked_row("main", c1, false);
    const GitHeadState head{"main", c1, false};
    // The status is passed through as given and the source kind follows the manifest type, so
    // neither is worked out from the comparison with the lock.
    const msg::MemberResponse archive =
        ok_member(tool_member(ArtifactSourceKind::Archive), row, head, clean(), msg::MemberStatus::noop);
    EXPECT_EQ(archive.source_kind, msg::SourceKind::archive);
    EXPECT_EQ(archive.status, msg::MemberStatus::noop);
    EXPECT_EQ(
        ok_member(tool_member(ArtifactSourceKind::Generated), row, head, clean(), msg::MemberStatus::ok).source_kind,
        msg::SourceKind::generated);
    // The resolved state's path is the lock row's, its remotes the manifest's.
    ResolvedMemberArtifact moved = row;
    // Giving the row a path unlike the manifest's shows which source each field uses: member_path
    // keeps libs/tool while the resolved state says elsewhere/tool.
    moved.path = "elsewhere/tool";
    const msg::MemberResponse r = ok_member(tool_member(), moved, head, clean(), msg::MemberStatus::ok);
    ASSERT_TRUE(r.resolved_state);
    EXPECT_EQ(r.member_path, "libs/tool");
    EXPECT_EQ(r.resolved_state->path, "elsewhere/tool");
    // Stops the test before remotes[0] is read from an empty list.
    ASSERT_EQ(r.resolved_state->remotes.size(), 1u);
    EXPECT_EQ(r.resolved_state->remotes[0].url, "https://example.com/tool.git");
}

// Needs a suite name of its own, because GoogleTest does not allow TEST and TEST_F to share one
// and OkMember already uses TEST.
class OkMemberOnARepository : public qov_test::GitTest {};

TEST_F(OkMemberOnARepository, RowOfAFreshlyObservedCheckoutMatchesUntilItChanges) {
    const auto repo = repo_with_commit("tool");
    const auto git = qov_core::git::Git2Repository::make();
    const GitHeadState head = git.head(repo).value();
    const GitStatus status = git.status(repo).value();
    // Built from the first observation and then kept as it is; the later comparison depends on
    // this row being out of date.
    const ResolvedMemberArtifact row = resolved_member(tool_member(), head, status);

    const msg::MemberResponse fresh = ok_member(tool_member(), row, head, status, msg::MemberStatus::ok);
    EXPECT_EQ(fresh.lock_match, msg::LockMatchState::matches);
    EXPECT_EQ(fresh.lock_differences, std::nullopt);

    // The new commit moves HEAD, and the untracked file, written after it, leaves the worktree
    // dirty. The branch is unchanged and still attached, so only dirty and commit are expected.
    qov_test::write_file(repo / "README", "changed\n");
    qov_test::commit_file(repo, "NEW", "x\n", "second");
    qov_test::write_file(repo / "untracked", "u\n");
    const msg::MemberResponse later =
        ok_member(tool_member(), row, git.head(repo).value(), git.status(repo).value(), msg::MemberStatus::ok);
    EXPECT_EQ(later.lock_match, msg::LockMatchState::differs);
    EXPECT_EQ(later.lock_differences, (std::vector{Reason::dirty, Reason::commit}));
}

// Collects events in order of delivery. The lock covers writes only; the test reads the vector
// directly, after the emitting calls have returned.
class WarningSink : public qov_core::operation::eventemitter::EventSink {
  public:
    void deliver(msg::OperationEvent event) override {
        std::lock_guard lock(mutex_);
        events.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<msg::OperationEvent> events;
};

TEST(EmitWarning, SendsOneMemberWarningEvent) {
    msg::RequestMeta meta;
    meta.request_id = "r1";
    meta.schema_version = "v0";
    const auto context =
        qov_core::operation::OperationContext::from_meta("op_r1", msg::ActionKind::RepoSync, meta).value();
    // Declared before the emitter so that it is destroyed after it and is still alive for every
    // delivery.
    WarningSink sink;
    qov_core::operation::eventemitter::EventEmitter emitter(context, sink, 0);
    emit_warning(emitter, tool_member(), "remote origin changed");
    // A member of another source type gets its warning as well, which gives the sink a second
    // event for checking the sequence.
    emit_warning(emitter, tool_member(ArtifactSourceKind::Local), "second");

    ASSERT_EQ(sink.events.size(), 2u);
    const msg::OperationEvent& e = sink.events[0];
    EXPECT_EQ(e.kind, 4);
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.member_id, "mem_tool");
    EXPECT_EQ(e.member_path, "libs/tool");
    EXPECT_EQ(e.message, "remote origin changed");
    EXPECT_EQ(e.target_kind, msg::TargetKind::Member);
    // A warning is only text about a member, so none of the optional payloads may be set.
    EXPECT_FALSE(e.progress || e.member || e.error || e.merge_state || e.merge_summary || e.artifact_path);
    // The second event has sequence 1, so numbering within one emitter starts at zero and rises by
    // one per event.
    EXPECT_EQ(sink.events[1].sequence, 1);
    EXPECT_EQ(sink.events[1].message, "second");
}

TEST(ObservedRemotes, RecordFetchUrlsWithFetchAndPushOn) {
    // origin has a separate push URL, which is dropped in favour of the fetch URL. mirror has an
    // empty fetch URL and is still recorded, not skipped. The order of the remotes is kept.
    const std::vector<GitRemote> remotes{
        {"origin", "git@host.example:team/tool.git", "ssh://push.example/tool.git"},
        {"mirror", "", std::nullopt},
        {"backup", "/srv/git/tool.git", std::nullopt},
    };
    EXPECT_EQ(observed_remotes(remotes), (std::vector<RemoteArtifact>{
                                             {"origin", "git@host.example:team/tool.git", true, true},
                                             {"mirror", "", true, true},
                                             {"backup", "/srv/git/tool.git", true, true},
                                         }));
    // No remotes gives an empty list, not an error.
    EXPECT_TRUE(observed_remotes({}).empty());
}

TEST(DesiredFromHead, PrefersBranchThenCommitThenLocalOnly) {
    // The first row has both branch and commit, and the branch wins. An unborn topic branch still
    // counts as a branch, a detached head falls back to its commit, and a head with neither
    // becomes local only.
    const struct {
        GitHeadState head;
        DesiredRefArtifact desired;
    } cases[] = {
        {{"main", c1, false}, on_branch("main")},
        {{"topic", std::nullopt, false}, on_branch("topic")},
        {{std::nullopt, c2, true}, at_commit(c2)},
        {{std::nullopt, std::nullopt, false}, local_only()},
    };
    for (const auto& c : cases) EXPECT_EQ(desired_from_head(c.head), c.desired);
}

TEST(RepoNameFromUrl, TakesTheLastPieceLessALowerCaseGitSuffix) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"/srv/git/team/tool.git/", "tool"},
        {"host.example:group/app", "app"},
        {"C:\\src\\lib.git", "lib"},
        {"team/Tool.GIT", "Tool.GIT"},
        {".git", ""},
        {"repo.git", "repo"},
        {"https://host.example/", "host.example"},
        {"https://host.example/a/b.git//\\", "b"},
        {"git@host.example:t\xc3\xbc/\xc3\xa4pp.git", "\xc3\xa4pp"},
        {"ssh://git@host.example:2222/x.git.git", "x.git"},
        {"plain", "plain"},
        {"x.gi", "x.gi"},
        {"", ""},
        {"///", ""},
    };
    // Prints the URL on failure, since the two names alone would not show which row broke.
    for (const auto& c : cases) EXPECT_EQ(repo_name_from_url(c.url), c.name) << c.url;
}

TEST(Invalid, IsAPlainInvalidRequest) {
    const ModelError e = invalid("path is required");
    EXPECT_EQ(e, ModelError(ErrorCode::InvalidRequest, "path is required"));
    // The helper knows only the message, so the error names no member.
    EXPECT_FALSE(e.member_id || e.member_path);
}

}  // namespace
