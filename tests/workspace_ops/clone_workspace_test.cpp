/*
 * Clones a workspace through the clone handler and checks the files on disk, the answer and the
 * order of the events. The fixture publishes a root whose manifest names two members with remotes
 * of their own, and clone sends a request for it with the fixture's sink attached. The tests are
 * split by the moment of the outcome: a refusal before the root is cloned leaves no target and no
 * events, while a failure after it keeps the cloned root. A test that runs several clones replaces
 * the sink wherever it needs to count the events of one run alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "materialize_fixture.hpp"
#include "support/git_daemon.hpp"
#include "workspace_ops/clone_workspace.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_materialize;
using qov_core::ErrorCode;
using qov_core::ModelError;

// A workspace whose members a and libs/b have bare remotes, published as a bare root remote.
class CloneWorkspace : public MaterializeTest {
protected:
    // The member remotes have to exist first, because the origin workspace is built from them. The
    // root is then cloned bare, which carries committed content only, so whatever a test finds in
    // a clone was committed in the origin.
    void SetUp() override {
        a_ = remote_member("mem_a", "a");
        b_ = remote_member("mem_b", "libs/b", 3);
        const auto origin = remote_workspace("origin", {a_, b_});
        lock_text_ = qov_test::read_file(origin / "qov.conf/qov.lock.yml");
        root_remote_ = dir("roots/ws.git");
        qov_test::git_ok(tmp_.path(), {"clone", "-q", "--bare", origin.string(), root_remote_.string()});
    }

    // change edits the request after the ordinary fields are set, so a test states just what
    // differs from a plain clone.
    qov_core::Result<msg::CloneWorkspaceResponse> clone(std::string url, const fs::path& target,
                                                        std::function<void(msg::CloneWorkspaceRequest&)> change = {}) {
        msg::CloneWorkspaceRequest request{request_meta(), std::move(url), target.string()};
        // Calling an empty std::function throws, and the default argument is one.
        if (change) change(request);
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::CloneWorkspace, handle_clone_workspace_request, qov_test::with_events(qov_test::grounds_of(git), *sink_), tmp_.path(), std::move(request), "op_" + request.meta.request_id);
    }

    // (kind, member id) of every event in numbered order, progress left out.
    std::vector<std::pair<std::int64_t, std::string>> events() const {
        auto events = sink_->events();
        // Sorted by sequence number, so the expectations do not depend on the order in which the
        // sink received the events.
        std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& e : events) {
            // Events without a member, such as the first and the last of a run, get an empty
            // string so that pairs can be compared directly.
            if (e.kind != 2) out.emplace_back(e.kind, e.member_id.value_or(""));
        }
        return out;
    }

    RemoteMember a_, b_;
    fs::path root_remote_;
    std::string lock_text_;
    // Held by pointer so that a test can put an empty sink in its place between two runs.
    std::unique_ptr<CollectingSink> sink_ = std::make_unique<CollectingSink>();
};

TEST_F(CloneWorkspace, ClonesTheRootThenEveryMemberAtItsLockedCommit) {
    // The same remote is named once as a path and once as a file URL, and both must give the same
    // result.
    const struct {
        const char* name;
        std::string url;
    } cases[] = {{"plain_path", root_remote_.string()}, {"file_url", "file://" + root_remote_.string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir(std::string("clones/") + c.name);
        const auto answer = clone(c.url, target);
        ASSERT_TRUE(answer) << answer.error().debug();
        const auto& envelope = answer->envelope;
        EXPECT_EQ(envelope.meta.action, msg::ActionKind::CloneWorkspace);
        EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
        ASSERT_EQ(envelope.members.size(), 2u);
        EXPECT_EQ(envelope.members[0].member_id, "mem_a");
        EXPECT_EQ(envelope.members[1].lock_match, msg::LockMatchState::matches);
        EXPECT_EQ(qov_test::rev_parse(target / "a", "HEAD"), a_.head);
        EXPECT_EQ(qov_test::rev_parse(target / "libs/b", "HEAD"), b_.head);
        // Members were checked out at their locked commits, so the clone has no reason to change
        // the lock.
        EXPECT_EQ(qov_test::read_file(target / "qov.conf/qov.lock.yml"), lock_text_);
        const std::string exclude = qov_test::read_file(target / ".git/info/exclude");
        // The leading slash ties each pattern to the root and the trailing one limits it to
        // directories. Without these lines the member checkouts would appear as untracked in the
        // status below.
        for (const char* line : {"/a/\n", "/libs/b/\n"}) EXPECT_NE(exclude.find(line), std::string::npos);
        EXPECT_EQ(qov_test::git_ok(target, {"status", "--porcelain"}), "");
        EXPECT_FALSE(fs::exists(target / ".qov/url-scheme.yml"));
        ASSERT_TRUE(envelope.meta.transport);
        // One entry for the root and one for each of the two members.
        EXPECT_EQ(envelope.meta.transport->size(), 3u);

        const auto seen = events();
        // The run's start and end make two, the root's start and finish another two, which leaves
        // four for the two members.
        ASSERT_EQ(seen.size(), 8u);
        EXPECT_EQ(seen[0].first, 0);
        // The root's pair comes directly after the start: its clone has to finish before the
        // manifest can tell which members to fetch.
        EXPECT_EQ(seen[1], (std::pair<std::int64_t, std::string>{1, "workspace_root"}));
        EXPECT_EQ(seen[2], (std::pair<std::int64_t, std::string>{3, "workspace_root"}));
        EXPECT_EQ(seen.back().first, 5);
        for (const auto& e : sink_->events()) {
            if (e.member_id == "workspace_root") {
                EXPECT_EQ(e.member_path, target.string());
            }
        }
        // Without a new sink the second case would find the eight events of the first as well.
        sink_ = std::make_unique<CollectingSink>();
    }
}

TEST_F(CloneWorkspace, TheRootComesOverGitDaemonWithItsProgress) {
    // The daemon serves the directory that holds the bare root, so the repository is addressed by
    // its name in there.
    auto daemon = qov_test::GitDaemon::start(dir("roots"));
    ASSERT_TRUE(daemon) << daemon.error();
    const fs::path target = dir("clones/net");
    const auto answer = clone((*daemon)->url("ws.git"), target, [](auto& r) {
        // The policy has to be given a value before one of its fields can be set.
        r.meta.policy = msg::OperationPolicy{};
        // An interval of zero asks for no pause between progress events, so even a very short
        // clone leaves some to count.
        r.meta.policy->progress_min_interval_ms = 0;
    });
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.members.size(), 2u);
    EXPECT_EQ(qov_test::rev_parse(target / "libs/b", "HEAD"), b_.head);
    EXPECT_EQ(qov_test::git_ok(target, {"remote", "get-url", "origin"}), (*daemon)->url("ws.git"));
    std::size_t root_progress = 0;
    // Reads the sink directly, because events() drops the progress events that are wanted here.
    for (const auto& e : sink_->events()) {
        if (e.kind == 2 && e.member_id == "workspace_root") ++root_progress;
    }
    EXPECT_GT(root_progress, 0u);
}

TEST_F(CloneWorkspace, RefusalsBeforeTheRootCloneLeaveNothingBehind) {
    const fs::path target = dir("clones/t");
    const auto dry = clone(root_remote_.string(), target, [](auto& r) { r.meta.dry_run = true; });
    ASSERT_FALSE(dry);
    EXPECT_EQ(dry.error(), ModelError(ErrorCode::InvalidRequest, "--dry-run is not supported for clone"));

    // An explicit selection is checked against the remote manifest before the root is cloned.
    const auto unknown = clone(root_remote_.string(), target,
                               [](auto& r) { r.meta.selection = members_selection({"mem_nobody"}); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::MemberNotFound);
    // Both refusals so far used this target, so its absence shows that neither of them created it.
    // The same holds for the events, as the sink has not been replaced in between.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(events().empty());

    // A one-line manifest is enough to mark the target as a workspace; the refusal does not depend
    // on the rest of its content.
    qov_test::write_file(target / "qov.conf/qov.yml", "schema: qov.workspace/v0\n");
    const auto occupied = clone(root_remote_.string(), target);
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error(),
              ModelError(ErrorCode::WorkspaceAlreadyExists, "clone target already contains a QOV workspace"));
    EXPECT_TRUE(events().empty());

    // A remote without a manifest, previewed because a selection names members.
    const fs::path plain = repo_with_commit("plain");
    // The selection is what makes the remote manifest be read in advance. Without one the same
    // remote is cloned first and fails afterwards with another message.
    const auto no_manifest = clone(plain.string(), dir("clones/p"),
                                   [](auto& r) { r.meta.selection = members_selection({"mem_a"}); });
    ASSERT_FALSE(no_manifest);
    EXPECT_EQ(no_manifest.error().code, ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(no_manifest.error().message, "remote has no workspace manifest");
    EXPECT_FALSE(fs::exists(dir("clones/p")));

    // A link to nothing is named as a link, and nothing is made where it points.
    const fs::path dangling = tmp_.path() / "clones/dangling";
    fs::create_symlink(tmp_.path() / "nowhere", dangling);
    const auto linked = clone(root_remote_.string(), dangling);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), ModelError(ErrorCode::PathCollision, "clone target is a symbolic link to nothing; name a "
                                                                   "directory that does not exist or is empty"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
}

TEST_F(CloneWorkspace, ASelectionMaterializesOnlyTheNamedMembers) {
    const fs::path target = dir("clones/some");
    const auto answer = clone(root_remote_.string(), target,
                              [](auto& r) { r.meta.selection = members_selection({"mem_b"}); });
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(answer->envelope.members.size(), 1u);
    EXPECT_EQ(answer->envelope.members[0].member_id, "mem_b");
    // The cloned manifest still names mem_a; leaving it out of the selection merely means that it
    // is not checked out.
    EXPECT_FALSE(fs::exists(target / "a"));
    EXPECT_EQ(qov_test::rev_parse(target / "libs/b", "HEAD"), b_.head);
}

TEST_F(CloneWorkspace, FailuresAfterTheRootCloneKeepTheClone) {
    // Not a workspace: the clone itself succeeded and stays.
    const fs::path plain = repo_with_commit("plain");
    // No selection is given, so nothing is read in advance and the missing manifest is noticed
    // only in the finished clone.
    const auto not_workspace = clone(plain.string(), dir("clones/p"));
    ASSERT_FALSE(not_workspace);
    EXPECT_EQ(not_workspace.error().code, ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(not_workspace.error().message, "cloned repository is not a QOV workspace: qov.conf/qov.yml missing");
    EXPECT_TRUE(fs::exists(dir("clones/p/README")));
    // The root has its finishing event 3 because its clone succeeded; the run then ends without
    // any member event.
    EXPECT_EQ(events(), (std::vector<std::pair<std::int64_t, std::string>>{
                            {0, ""}, {1, "workspace_root"}, {3, "workspace_root"}, {5, ""}}));

    sink_ = std::make_unique<CollectingSink>();
    const auto foreign = clone(root_remote_.string(), dir("clones/f"), [](auto& r) {
        // Asks for a workspace by an id that differs from the cloned one. The comparison needs the
        // manifest, so the root is already on disk, but no member has been fetched.
        r.meta.workspace = msg::WorkspaceRef{std::nullopt, "ws_other"};
    });
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, ErrorCode::WorkspaceNotFound);
    EXPECT_TRUE(fs::exists(dir("clones/f/qov.conf/qov.yml")));
    EXPECT_FALSE(fs::exists(dir("clones/f/a")));

    // A root clone that fails: started, member started, finished; the attempt travels on the error.
    sink_ = std::make_unique<CollectingSink>();
    const auto missing = clone(dir("roots/none.git").string(), dir("clones/m"));
    ASSERT_FALSE(missing);
    // Event 3 is absent because the root was never finished, while the closing event 5 still
    // comes.
    EXPECT_EQ(events(), (std::vector<std::pair<std::int64_t, std::string>>{{0, ""}, {1, "workspace_root"}, {5, ""}}));
    // An error result has no envelope, so the record of the one transport attempt is carried in
    // the error's own response_meta.
    ASSERT_TRUE(missing.error().response_meta);
    ASSERT_TRUE(missing.error().response_meta->transport);
    EXPECT_EQ(missing.error().response_meta->transport->size(), 1u);
}

}  // namespace
