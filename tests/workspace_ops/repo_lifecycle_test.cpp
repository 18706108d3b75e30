/*
 * Drives the clone, detach and attach commands against local Git remotes and checks the answer,
 * the manifest and lock on disk, the checkout and the events sent. Clone registers an active
 * member with a lock row, detach makes it inactive and drops the row, and attach checks the
 * recorded commits before making it active again. Clone and attach report to the shared sink_,
 * while detach runs without it, so events of several calls add up until reset_events is called.
 * Two tests also call the planning and selector functions directly on a manifest built in memory,
 * which checks those decisions without a repository.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "materialize_fixture.hpp"
#include "workspace_ops/handle_repo_lifecycle.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_repo_lifecycle;
using qov_core::ErrorCode;
using qov_core::ModelError;
using Status = msg::MemberStatus;

// Clone and attach end their warnings with this same text, each after its own opening words.
const std::string no_identity_evidence = "no snapshot or marker commit evidence was available to verify repository identity";

// The kinds of the events in numbered order, progress (2) left out; `progress_inside` tells
// whether every progress event came between a member's start and finish.
std::vector<std::int64_t> kinds_of(std::vector<msg::OperationEvent> events, bool* progress_inside = nullptr) {
    // The vector is a copy, so sorting it leaves the caller's list alone; sorting by sequence
    // makes the result independent of the order in which the sink collected the events.
    std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
    std::vector<std::int64_t> kinds;
    bool open = false;
    bool inside = true;
    for (const auto& e : events) {
        // Kind 1 opens the member and kind 3 closes it. The sequence 0, 1, 2, 3, 5 gives 0, 1, 3,
        // 5 with the flag true; 0, 2, 1, 3, 5 gives the same kinds with the flag false. One stray
        // progress event is enough to make it false for good, and without progress events it stays
        // true.
        if (e.kind == 1) open = true;
        if (e.kind == 3) open = false;
        if (e.kind == 2) {
            inside = inside && open;
            continue;
        }
        kinds.push_back(e.kind);
    }
    if (progress_inside != nullptr) *progress_inside = inside;
    return kinds;
}

// The token may be a member id or a path; both go into the same list, and the command decides
// which form it takes.
msg::Selection select(std::string token) {
    msg::Selection selection;
    selection.members.push_back(std::move(token));
    return selection;
}

// Remotes live at remotes/<first argument>.git, so remote_member("tool", ...) clones to "tool".
class RepoLifecycle : public MaterializeTest {
protected:
    // Without ids the command derives them from the URL: one ending in tool.git gives mem_tool,
    // src_tool and the path tool.
    msg::CloneRepoMemberRequest clone_request(std::string url, std::optional<std::string> member_id = {},
                                              std::optional<std::string> source_id = {}) {
        msg::CloneRepoMemberRequest request;
        request.meta = request_meta();
        request.source.url = std::move(url);
        request.member_id = std::move(member_id);
        request.source_id = std::move(source_id);
        return request;
    }

    qov_core::Result<msg::CloneRepoMemberResponse> clone(const fs::path& root, msg::CloneRepoMemberRequest request) {
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::CloneRepoMember, handle_clone_repo_member, qov_test::with_events(qov_test::grounds_of(git), *sink_), root, std::move(request), "op_" + request.meta.request_id);
    }

    qov_core::Result<msg::AttachRepoMemberResponse> attach(const fs::path& root, std::string token,
                                                           bool dry_run = false) {
        msg::AttachRepoMemberRequest request{request_meta()};
        request.meta.selection = select(std::move(token));
        request.meta.dry_run = dry_run;
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::AttachRepoMember, handle_attach_repo_member, qov_test::with_events(qov_test::grounds_of(git), *sink_), root, std::move(request), "op_" + request.meta.request_id);
    }

    qov_core::Result<msg::DetachRepoMemberResponse> detach(const fs::path& root, std::string token,
                                                           bool dry_run = false) {
        msg::DetachRepoMemberRequest request{request_meta()};
        request.meta.selection = select(std::move(token));
        request.meta.dry_run = dry_run;
        auto git = qov_core::git::Git2Repository::make();
        // No sink is attached here, so a detach between two other commands adds nothing to the
        // events being compared.
        return qov_test::run_command(msg::ActionKind::DetachRepoMember, handle_detach_repo_member, qov_test::grounds_of(git), root, std::move(request), "op_" + request.meta.request_id);
    }

    // Reads the manifest from disk on each call and returns a pointer into the static copy, so the
    // pointer holds only until the next call. An inactive member is still found; null means that
    // the id is not in the manifest at all.
    static const ManifestMember* recorded(const fs::path& root, const std::string& id) {
        static ManifestArtifact manifest;
        manifest = *read_manifest(root);
        const auto found = std::ranges::find(manifest.members, id, &ManifestMember::id);
        return found == manifest.members.end() ? nullptr : &*found;
    }

    // A detached member stays in the manifest but has no lock row, so this can be false while
    // recorded still finds the member.
    static bool locked(const fs::path& root, const std::string& id) {
        return read_lock(root)->members.contains(id);
    }

    // Git reads this list of ignored paths for the root repository only, and it is not committed.
    // A member checkout appears in it as a line such as /tool/.
    static std::string exclude(const fs::path& root) { return qov_test::read_file(root / ".git/info/exclude"); }

    // The sink is replaced and not emptied, so a reference taken from the old one must not be used
    // after this call.
    void reset_events() { sink_ = std::make_unique<CollectingSink>(); }

    std::unique_ptr<CollectingSink> sink_ = std::make_unique<CollectingSink>();
};

TEST_F(RepoLifecycle, CloneRegistersTheMemberAtThePathOfItsUrl) {
    const auto tool = remote_member("tool", "tool");
    // Both URLs name the same repository and end in tool.git, so they have to give the same
    // member; only the recorded remote URL differs.
    const struct {
        const char* name;
        std::string url;
    } cases[] = {{"plain_path", tool.remote.string()}, {"file_url", "file://" + tool.remote.string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own workspace, since the first clone already takes the id mem_tool
        // and the path tool.
        const auto root = workspace(c.name);
        auto request = clone_request(c.url);
        request.meta.policy = msg::OperationPolicy{};
        // Without progress events progress_inside would be true by default, so the minimum
        // interval between them is set to zero to give the check something to judge.
        request.meta.policy->progress_min_interval_ms = 0;
        const auto answer = clone(root, request);
        ASSERT_TRUE(answer) << answer.error().debug();
        const auto& envelope = answer->envelope;
        EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
        // The source id is new to this workspace, so there is no identity to confirm and no
        // message to give.
        EXPECT_FALSE(envelope.meta.message);
        ASSERT_EQ(envelope.members.size(), 1u);
        EXPECT_EQ(envelope.members[0].member_id, "mem_tool");
        EXPECT_EQ(envelope.members[0].member_path, "tool");
        EXPECT_EQ(envelope.members[0].status, Status::ok);
        EXPECT_EQ(envelope.members[0].lock_match, msg::LockMatchState::matches);
        ASSERT_TRUE(envelope.meta.transport);
        EXPECT_FALSE(envelope.meta.transport->empty());

        EXPECT_EQ(qov_test::rev_parse(root / "tool", "HEAD"), tool.head);
        const ManifestMember* member = recorded(root, "mem_tool");
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(member->source_id, "src_tool");
        EXPECT_TRUE(member->active);
        EXPECT_EQ(member->desired->branch, "main");
        ASSERT_EQ(member->remotes.size(), 1u);
        EXPECT_EQ(member->remotes[0].name, "origin");
        EXPECT_EQ(member->remotes[0].url, c.url);
        EXPECT_EQ(read_lock(root)->members.at("mem_tool").commit, tool.head);
        // Without this line Git would list the nested checkout as untracked in the root.
        EXPECT_NE(exclude(root).find("/tool/\n"), std::string::npos);
        // The command stages the files it wrote and leaves the commit to the caller. The exact
        // list also shows that the checkout itself was not added to the index.
        EXPECT_EQ(qov_test::git_ok(root, {"diff", "--cached", "--name-only"}), "qov.conf/markers/conf-integrity.yml\nqov.conf/qov.lock.yml\nqov.conf/qov.yml");

        bool progress_inside = false;
        // Kinds 0 and 5 frame the operation, and 1 and 3 frame the member; a warning would appear
        // as kind 4.
        EXPECT_EQ(kinds_of(sink_->events(), &progress_inside), (std::vector<std::int64_t>{0, 1, 3, 5}));
        EXPECT_TRUE(progress_inside);
        reset_events();
    }
}

TEST_F(RepoLifecycle, ThePlanRefusesWhatVersionZeroDoesNotOffer) {
    // This member is inactive but still holds the path tool, which the inactive_history case runs
    // into: /r/tool.git leads to that path and no new id is given.
    ManifestMember old = member("mem_tool", "tool", false);
    const ManifestArtifact manifest{std::string(manifest_schema), WorkspaceHeader{"ws_x"},
                                    {member("mem_app", "app"), old}};
    // The first row is wrong twice, and the blank URL has to win over the branch. Remote names are
    // compared with case, so Origin counts as a custom name while origin does not.
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> path, remote, branch, member_id, source_id;
        ModelError expected;
    } cases[] = {
        {"blank_url_before_branch", "   ", {}, {}, "dev", {}, {}, {ErrorCode::InvalidRequest, "repo clone requires a non-empty URL"}},
        {"branch", "/r/x.git", {}, {}, "dev", {}, {}, {ErrorCode::UnsupportedOperation, "repo clone branch selection is not supported in v0"}},
        {"remote_case", "/r/x.git", {}, "Origin", {}, {}, {}, {ErrorCode::UnsupportedOperation, "repo clone custom remote names are not supported in v0"}},
        {"inactive_history", "/r/tool.git", {}, {}, {}, {}, {}, {ErrorCode::InvalidRequest, "member path has inactive history; pass a new --member-id or use qov repo attach <id>"}},
        {"default_source_taken", "/r/app2.git", {}, {}, {}, "mem_tool2", {}, {ErrorCode::InvalidRequest, "source id src_tool2 already exists; pass --source-id src_tool2 to confirm reuse"}},
        {"duplicate_id", "/r/other.git", {}, {}, {}, "mem_app", {}, {ErrorCode::InvalidRequest, "member id is already registered"}},
    };
    // mem_z has an unrelated id and path, so default_source_taken can collide only through the
    // source id: mem_tool2 yields src_tool2, which mem_z already holds. Passing that source id
    // explicitly would confirm the reuse.
    ManifestArtifact with_src = manifest;
    with_src.members.push_back(member("mem_z", "z"));
    with_src.members.back().source_id = "src_tool2";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        msg::CloneRepoMemberRequest request;
        request.source = msg::SourceUrl{c.url, c.path, c.remote, c.branch};
        request.member_id = c.member_id;
        request.source_id = c.source_id;
        const auto plan = single_source_plan(with_src, request);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.expected);
    }

    // "origin" spelled out is fine; an explicit new id takes over the inactive path; mem_x gives src_x.
    msg::CloneRepoMemberRequest request;
    // The trailing slash is dropped before the name is taken, so /r/tool.git/ still gives tool.
    request.source = msg::SourceUrl{"/r/tool.git/", {}, "origin", {}};
    request.member_id = "mem_x";
    const auto plan = single_source_plan(manifest, request);
    ASSERT_TRUE(plan) << plan.error().debug();
    EXPECT_EQ(plan->member_path.str(), "tool");
    EXPECT_EQ(plan->source_id, "src_x");
    // No member of this manifest uses src_x, so the plan has nobody whose history would need
    // checking.
    EXPECT_TRUE(plan->sharing.empty());
}

// The refusal from the plan has to reach the caller with its code and message intact, and before a
// directory is made or an event is sent.
TEST_F(RepoLifecycle, RemoteNamedOtherThanOriginIsRefusedThroughTheHandler) {
    const auto tool = remote_member("tool", "tool");
    const auto root = workspace("ws");
    auto request = clone_request(tool.remote.string());
    request.source.remote = "Origin";
    const auto refused = clone(root, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(refused.error().message, "repo clone custom remote names are not supported in v0");
    EXPECT_FALSE(fs::exists(root / "tool"));
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(RepoLifecycle, ASharedSourceIdIsVerifiedAgainstTheRecordedHistory) {
    const auto tool = remote_member("mem_tool", "tool");
    // mem_tool has a lock row from the start, yet the first clone below still reports that no
    // evidence was available: the current lock does not count, only snapshots and markers do.
    const auto root = workspace("ws", {manifest_entry(tool)}, {{"mem_tool", at(tool, tool.head)}});
    // Well formed as a commit id but not present in the remote, so it stands for history that the
    // clone cannot have.
    const std::string absent = "1111111111111111111111111111111111111111";

    // No snapshot or marker yet: accepted, with the warning on the answer and as one event.
    auto request = clone_request(tool.remote.string(), "mem_copy", "src_tool");
    // Ids and paths are given explicitly in this test so that several clones of one remote can be
    // registered side by side.
    request.source.path = "copy";
    const auto accepted = clone(root, request);
    ASSERT_TRUE(accepted) << accepted.error().debug();
    const std::string warning = "accepted source identity src_tool; " + no_identity_evidence;
    EXPECT_EQ(accepted->envelope.meta.message, warning);
    std::vector<msg::OperationEvent> warnings;
    for (const auto& e : sink_->events()) {
        if (e.kind == 4) warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 2);
    EXPECT_EQ(warnings[0].message, warning);
    EXPECT_EQ(warnings[0].member_id, "mem_copy");
    // A clone warns after the member has finished, so 4 follows 3; an attach warns before that,
    // which gives 4 and then 3.
    EXPECT_EQ(kinds_of(sink_->events()), (std::vector<std::int64_t>{0, 1, 3, 4, 5}));

    // Recorded commits all present: verified, no warning.
    write_history_snapshot(root, "ws_ws", "s1", {{"mem_tool", at(tool, tool.head)}});
    reset_events();
    request = clone_request(tool.remote.string(), "mem_third", "src_tool");
    request.source.path = "third";
    const auto verified = clone(root, request);
    ASSERT_TRUE(verified) << verified.error().debug();
    // The one commit is tool.head, recorded for mem_tool in s1. Evidence is gathered through the
    // shared source id, so mem_third is checked against it although it has no history of its own.
    EXPECT_EQ(verified->envelope.meta.message,
              "cloned mem_third; verified 1 historical commit(s) for source identity src_tool");
    EXPECT_EQ(kinds_of(sink_->events()), (std::vector<std::int64_t>{0, 1, 3, 5}));

    // A recorded commit the clone lacks: refused, and the destination made beforehand is gone.
    write_history_snapshot(root, "ws_ws", "s2", {{"mem_tool", at(tool, absent)}});
    reset_events();
    // An empty directory is accepted as a destination, so the clone gets as far as the history
    // check; a directory with content would be refused earlier.
    fs::create_directories(root / "fourth");
    request = clone_request(tool.remote.string(), "mem_fourth", "src_tool");
    request.source.path = "fourth";
    const auto mismatch = clone(root, request);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, ErrorCode::SourceIdentityMismatch);
    EXPECT_FALSE(fs::exists(root / "fourth"));
    EXPECT_EQ(recorded(root, "mem_fourth"), nullptr);
    // The member was started but not finished, so 3 is missing, while 5 still closes the
    // operation. Code that waits for a finish event for each start would wait in vain here.
    EXPECT_EQ(kinds_of(sink_->events()), (std::vector<std::int64_t>{0, 1, 5}));
}

TEST_F(RepoLifecycle, ACloneThatFailsLeavesNoDirectoryAndNoMember) {
    const auto root = workspace("ws");
    // Made in advance so that its absence afterwards proves a removal and not merely that the
    // clone never created it.
    fs::create_directories(root / "gone");
    // A directory, so that the clone starts and it is Git that fails (a missing source is refused
    // before anything starts).
    const auto not_a_repository = dir("not-a-repository.git");
    fs::create_directories(not_a_repository);
    auto request = clone_request(not_a_repository.string());
    request.source.path = "gone";
    const auto failed = clone(root, request);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(root / "gone"));
    EXPECT_TRUE(read_manifest(root)->members.empty());
    EXPECT_EQ(kinds_of(sink_->events()), (std::vector<std::int64_t>{0, 1, 5}));
    // The failed attempt travels on the error.
    ASSERT_TRUE(failed.error().response_meta);
    // An error carries no envelope, so response_meta is where the caller finds the transport
    // attempts of a failed clone.
    ASSERT_TRUE(failed.error().response_meta->transport);
    EXPECT_FALSE(failed.error().response_meta->transport->empty());
}

TEST_F(RepoLifecycle, ADryRunChecksEverythingAndWritesNothing) {
    const auto tool = remote_member("tool", "tool");
    const auto root = workspace("ws");
    // The raw text is kept, so a rewrite that only changed the layout of the manifest would be
    // noticed too.
    const std::string manifest_before = qov_test::read_file(root / "qov.conf/qov.yml");
    auto request = clone_request("file://" + tool.remote.string());
    request.meta.dry_run = true;
    const auto planned = clone(root, request);
    ASSERT_TRUE(planned) << planned.error().debug();
    // A clone that was only planned is reported as Accepted, not Ok, so the caller can tell it
    // from a finished one.
    EXPECT_EQ(planned->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    ASSERT_EQ(planned->envelope.members.size(), 1u);
    const auto& row = planned->envelope.members[0];
    EXPECT_EQ(row.status, Status::planned);
    ASSERT_TRUE(row.planned_change);
    EXPECT_EQ(row.planned_change->kind, msg::PlannedChangeKind::clone);
    EXPECT_EQ(row.planned_change->message, "clone file://" + tool.remote.string());
    EXPECT_FALSE(fs::exists(root / "tool"));
    EXPECT_TRUE(sink_->events().empty());
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.yml"), manifest_before);

    // The transport checks run on a dry run too: an identity override may name only "origin".
    const fs::path key = dir("key");
    // The key file exists, which leaves the remote name upstream as the only thing wrong with the
    // override.
    qov_test::write_file(key, "k\n");
    auto overridden = request;
    overridden.meta.transport = msg::TransportOptions{};
    overridden.meta.transport->remote_ssh_identities.push_back(msg::RemoteSshIdentity{"upstream", key.string()});
    const auto unused = clone(root, overridden);
    ASSERT_FALSE(unused);
    EXPECT_EQ(unused.error().message, "SSH identity override names unused remote upstream");

    // An occupied destination is refused before any clone, dry run or not.
    qov_test::write_file(root / "tool/keep.txt", "mine\n");
    request.meta.dry_run = false;
    const auto occupied = clone(root, request);
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error().code, ErrorCode::PathCollision);
    // A clone that fails after it started removes its destination, but this refusal comes earlier
    // and must leave the user's file alone.
    EXPECT_EQ(qov_test::read_file(root / "tool/keep.txt"), "mine\n");
    // The sink has not been reset in this test, so this covers all three calls: the plan, the bad
    // override and the occupied path.
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(RepoLifecycle, DetachKeepsTheCheckoutAndAttachBringsItBack) {
    const auto tool = remote_member("tool", "tool");
    const auto root = workspace("ws");
    ASSERT_TRUE(clone(root, clone_request(tool.remote.string())));
    const std::string manifest_before = qov_test::read_file(root / "qov.conf/qov.yml");

    // The dry run names the member by path and the real detach below by id; detach takes both.
    const auto dry = detach(root, "tool", true);
    ASSERT_TRUE(dry) << dry.error().debug();
    EXPECT_EQ(dry->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    EXPECT_EQ(dry->envelope.members.at(0).planned_change->kind, msg::PlannedChangeKind::detach);
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.yml"), manifest_before);

    const auto detached = detach(root, "mem_tool");
    ASSERT_TRUE(detached) << detached.error().debug();
    EXPECT_EQ(detached->envelope.meta.message, "detached mem_tool; checkout retained at tool");
    const auto& row = detached->envelope.members.at(0);
    EXPECT_EQ(row.status, Status::ok);
    // Detaching drops the lock row, so there is no recorded state left to compare the checkout
    // with and none to report.
    EXPECT_EQ(row.lock_match, msg::LockMatchState::no_lock_row);
    EXPECT_FALSE(row.resolved_state);
    EXPECT_FALSE(recorded(root, "mem_tool")->active);
    EXPECT_FALSE(locked(root, "mem_tool"));
    EXPECT_EQ(qov_test::rev_parse(root / "tool", "HEAD"), tool.head);
    // The checkout is still on disk, so its exclude line has to stay as well.
    EXPECT_NE(exclude(root).find("/tool/\n"), std::string::npos);

    // The path still leads to the inactive member, so a second detach reports it as already
    // detached and not as missing.
    const auto again = detach(root, "tool");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ModelError(ErrorCode::MemberInactive, "mem_tool is already detached"));

    // The clone at the start filled the sink, and its events would otherwise be mixed with those
    // of the attach.
    reset_events();
    const auto dry_attach = attach(root, "mem_tool", true);
    ASSERT_TRUE(dry_attach) << dry_attach.error().debug();
    // No snapshot or marker was written in this workspace, so there are 0 commits to verify. The
    // dry run only states the count, while the real attach below adds the warning.
    EXPECT_EQ(dry_attach->envelope.members.at(0).planned_change->message,
              "reactivate member after verifying 0 historical commit(s)");
    EXPECT_FALSE(recorded(root, "mem_tool")->active);
    EXPECT_TRUE(sink_->events().empty());

    const auto attached = attach(root, "mem_tool");
    ASSERT_TRUE(attached) << attached.error().debug();
    EXPECT_EQ(attached->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(attached->envelope.meta.message, "attached mem_tool; " + no_identity_evidence);
    EXPECT_EQ(attached->envelope.members.at(0).lock_match, msg::LockMatchState::matches);
    EXPECT_EQ(kinds_of(sink_->events()), (std::vector<std::int64_t>{0, 1, 4, 3, 5}));
    EXPECT_TRUE(recorded(root, "mem_tool")->active);
    // The row that detach dropped is back, with the commit the retained checkout is on.
    EXPECT_EQ(read_lock(root)->members.at("mem_tool").commit, tool.head);

    // Already active: Noop, as a dry run too, even with the checkout gone; nothing sent.
    fs::remove_all(root / "tool");
    reset_events();
    for (bool dry_run : {true, false}) {
        const auto noop = attach(root, "mem_tool", dry_run);
        ASSERT_TRUE(noop) << noop.error().debug();
        EXPECT_EQ(noop->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
        EXPECT_EQ(noop->envelope.meta.message, "mem_tool is already attached");
        const auto& noop_row = noop->envelope.members.at(0);
        EXPECT_EQ(noop_row.status, Status::noop);
        EXPECT_EQ(noop_row.planned_change->kind, msg::PlannedChangeKind::none);
        EXPECT_EQ(noop_row.planned_change->message, "member is already active");
    }
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(RepoLifecycle, AttachVerifiesEveryRecordedCommit) {
    const auto tool = remote_member("tool", "tool", 3);
    const auto root = workspace("ws");
    ASSERT_TRUE(clone(root, clone_request(tool.remote.string())));
    const std::string first = qov_test::rev_parse(root / "tool", "HEAD~1");
    // Only the commit differs from the member's ordinary lock row, so the history entries vary in
    // nothing but what is to be verified.
    const auto row_at = [](std::string commit) {
        ResolvedMemberArtifact row = lock_row("tool", "src_tool");
        row.commit = std::move(commit);
        return row;
    };
    write_history_snapshot(root, "ws_ws", "s1", {{"mem_tool", row_at(first)}});
    write_history_marker(root, "ws_ws", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", {{"mem_tool", row_at(tool.head)}});
    qov_test::git_ok(root, {"add", "-A"});
    qov_test::git_ok(root, {"commit", "-q", "-m", "history"});
    ASSERT_TRUE(detach(root, "tool"));

    reset_events();
    const auto attached = attach(root, "mem_tool");
    ASSERT_TRUE(attached) << attached.error().debug();
    // The snapshot gives HEAD~1 and the marker gives HEAD, so both sources are read and two
    // distinct commits are counted.
    EXPECT_EQ(attached->envelope.meta.message, "attached mem_tool; verified 2 historical commit(s)");
    EXPECT_EQ(kinds_of(sink_->events()), (std::vector<std::int64_t>{0, 1, 3, 5}));

    // History rewritten away in the checkout: refused, the member stays inactive.
    ASSERT_TRUE(detach(root, "mem_tool"));
    // Old commits survive as long as something refers to them. The orphan branch starts without a
    // parent, and the next steps drop main, the remote-tracking refs and the reflog entries; only
    // then can gc delete the objects. Leave one step out and the recorded commits could still be
    // found, so the attach would not be refused. The commit on the new branch also has to exist so
    // that the checkout keeps a valid HEAD.
    qov_test::git_ok(root / "tool", {"checkout", "-q", "--orphan", "other"});
    qov_test::git_ok(root / "tool", {"commit", "-q", "-m", "fresh"});
    qov_test::git_ok(root / "tool", {"branch", "-D", "main"});
    qov_test::git_ok(root / "tool", {"remote", "remove", "origin"});
    qov_test::git_ok(root / "tool", {"reflog", "expire", "--expire=now", "--all"});
    qov_test::git_ok(root / "tool", {"gc", "-q", "--prune=now"});
    const auto refused = attach(root, "mem_tool");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::SourceIdentityMismatch);
    EXPECT_FALSE(recorded(root, "mem_tool")->active);
}

TEST_F(RepoLifecycle, SelectorsNameOneMemberTheWayEachCommandAccepts) {
    ManifestMember old = member("mem_old", "shared", false);
    ManifestMember live = member("mem_live", "shared");
    ManifestMember lone = member("mem_lone", "lone", false);
    const ManifestArtifact manifest{std::string(manifest_schema), WorkspaceHeader{"ws_x"}, {old, live, lone}};
    // Members 0 and 1 share this path, and the active one is chosen although the inactive one
    // comes first.
    EXPECT_EQ(resolve_detach_member_index(manifest, "shared"), 1u);
    EXPECT_EQ(resolve_detach_member_index(manifest, "mem_live"), 1u);
    // No active member has this path, so the error describes the inactive one that does and names
    // it by id.
    const auto inactive = resolve_detach_member_index(manifest, "lone");
    ASSERT_FALSE(inactive);
    EXPECT_EQ(inactive.error(), ModelError(ErrorCode::MemberInactive, "mem_lone is already detached"));
    const auto missing = resolve_detach_member_index(manifest, "nowhere");
    ASSERT_FALSE(missing);
    ModelError not_there(ErrorCode::MemberNotFound, "member not found");
    // The error carries the token as it was typed in member_path, since no member was found whose
    // id could be given.
    not_there.member_path = "nowhere";
    EXPECT_EQ(missing.error(), not_there);
    EXPECT_FALSE(resolve_detach_member_index(manifest, "mem_bad id"));

    // Attach takes ids only, refused before any workspace is looked for.
    const auto by_path = attach(dir("no-workspace"), "shared");
    ASSERT_FALSE(by_path);
    // The directory holds no workspace, so getting InvalidRequest here shows that the form of the
    // token is checked first.
    EXPECT_EQ(by_path.error().code, ErrorCode::InvalidRequest);
    const auto root = workspace("ws", {live});
    // This token has the form of an id and passes that check, so it needs a real workspace in
    // which the lookup can fail.
    const auto unknown = attach(root, "mem_nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), qov_core::model::member_not_found("mem_nobody", "member id not found"));
}

}  // namespace
