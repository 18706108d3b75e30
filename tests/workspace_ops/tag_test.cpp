/*
 * Runs the tag command against real git repositories built under a temporary directory and judges
 * it mainly by what git reports there afterwards, not by the answer alone. The fixture gives each
 * of its tests a fresh workspace, whose repositories differ on purpose: some can be tagged and one
 * has no commit. Requests go through one helper that fills in a message and passes it with the
 * handler to the shared command runner. The tests then compare refs in the working repositories
 * and in their bare remotes, so a change made on the wrong side shows up. The mapping from
 * advertised ref names to tag names is checked separately, without any repository.
 */
#include <gtest/gtest.h>

#include "materialize_fixture.hpp"
#include "git/backend.hpp"
#include "workspace_ops/handle_tag.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_tag;
using qov_core::ErrorCode;
using qov_core::ModelError;

// Callers compare the result with exact strings such as "" and "t1\nt2", so they rely on git's
// name order and on git_ok returning the output without a final newline.
std::string tags_of(const fs::path& repo) { return qov_test::git_ok(repo, {"tag", "--list"}); }
std::string remote_tags(const fs::path& bare) { return qov_test::git_ok(bare, {"tag", "--list"}); }

// A committed workspace with a bare origin of its own, members a and libs/b cloned from their bare
// remotes, and member c whose directory holds a repository with no commit yet.
class Tagging : public MaterializeTest {
protected:
    // The workspace has to exist before the clones, since they are placed inside it. The tests
    // read HEAD~1 in member a, so that member needs at least two commits.
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 2);
        b_ = remote_member("mem_b", "libs/b", 1);
        c_ = remote_member("mem_c", "c", 1);
        root_ = remote_workspace("ws", {a_, b_, c_});
        for (const auto& m : {a_, b_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
        }
        // A bare init instead of a clone leaves HEAD pointing at a branch without commits, so
        // there is nothing here for a tag to name.
        qov_test::init_repo(root_ / "c");
        root_remote_ = dir("remotes/ws.git");
        qov_test::git_ok(tmp_.path(), {"init", "-q", "--bare", root_remote_.string()});
        qov_test::git_ok(root_, {"remote", "add", "origin", root_remote_.string()});
        qov_test::git_ok(root_, {"push", "-q", "origin", "main"});
    }

    // An argument left out stays an unset optional in the request, so the handler's own defaults
    // apply: no selection means the members without the root, and no remote makes list and delete
    // act locally.
    qov_core::Result<msg::TagResponse> tag(msg::TagOp op, std::optional<std::string> name = {},
                                           std::optional<msg::Selection> selection = {},
                                           std::optional<std::string> remote = {}, bool dry_run = false,
                                           std::optional<std::string> message = {}, std::optional<bool> sign = {}) {
        msg::TagRequest request;
        request.meta = request_meta();
        request.meta.dry_run = dry_run;
        request.meta.selection = std::move(selection);
        request.op = op;
        request.name = std::move(name);
        request.message = std::move(message);
        request.signed_ = sign;
        request.remote = std::move(remote);
        // Built before the call because the request is moved in the same argument list, where its
        // id could no longer be relied on.
        const std::string operation_id = "op_" + request.meta.request_id;
        return qov_test::run_command(msg::ActionKind::Tag, handle_tag, qov_test::Grounds::native(true), root_,
                                     std::move(request), operation_id);
    }

    std::map<std::string, std::int64_t> counts(const msg::TagResponse& response) {
        std::map<std::string, std::int64_t> out;
        // The list of tags must be present, as it is after a successful list; value() throws on an
        // unset optional. A name reported twice would keep only its last count.
        for (const auto& info : response.tags.value()) out[info.name] = info.member_count;
        return out;
    }

    RemoteMember a_, b_, c_;
    // The bare repository is the root's origin, so its tag list shows whether a push of a root tag
    // went through.
    fs::path root_, root_remote_;
};

TEST_F(Tagging, CreateSkipsRepositoriesThatHaveTheTagOrNoCommit) {
    // The existing tag sits one commit behind HEAD, so a create that moved it would be visible: v1
    // would then resolve to HEAD instead of this commit.
    const std::string older = qov_test::rev_parse(root_ / "a", "HEAD~1");
    qov_test::git_ok(root_ / "a", {"tag", "v1", older});

    const auto answer = tag(msg::TagOp::create, "v1", members_selection({"@root", "mem_a", "mem_b", "mem_c"}));
    ASSERT_TRUE(answer) << answer.error().debug();
    // Two of the four targets are skipped, a for its existing tag and c for its missing commit,
    // and the result still counts as Ok.
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(answer->envelope.members.empty());
    EXPECT_FALSE(answer->tags);
    EXPECT_EQ(qov_test::rev_parse(root_ / "a", "v1"), older);
    EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "v1"), b_.head);
    EXPECT_EQ(qov_test::rev_parse(root_, "v1"), qov_test::rev_parse(root_, "HEAD"));
    EXPECT_EQ(tags_of(root_ / "c"), "");

    // An annotated tag, counted once per repository whether it is local or advertised.
    ASSERT_TRUE(tag(msg::TagOp::create, "ann", members_selection({"mem_a"}), {}, false, "notes"));
    // An annotated tag is an object of its own, so git reports the type "tag"; a lightweight one
    // would report "commit".
    EXPECT_EQ(qov_test::git_ok(root_ / "a", {"cat-file", "-t", "ann"}), "tag");
    // The default selection is the members, without the root.
    const auto local = tag(msg::TagOp::list);
    ASSERT_TRUE(local) << local.error().debug();
    // v1 counts 2 for a and libs/b. The root also holds v1 but is outside the default selection,
    // and c has no tags.
    EXPECT_EQ(counts(*local), (std::map<std::string, std::int64_t>{{"ann", 1}, {"v1", 2}}));
    qov_test::git_ok(root_ / "a", {"push", "-q", "origin", "ann", "v1"});
    const auto remote = tag(msg::TagOp::list, {}, members_selection({"mem_a", "mem_b"}), "origin");
    ASSERT_TRUE(remote) << remote.error().debug();
    // Only a pushed its tags, so v1 drops from 2 to 1 although libs/b still has it locally. The
    // remote advertises ann twice, as the tag and as its peeled "^{}" entry, yet it counts once.
    EXPECT_EQ(counts(*remote), (std::map<std::string, std::int64_t>{{"ann", 1}, {"v1", 1}}));
}

// Tags are made one target after the other: a target that shares its references with an earlier
// one (a linked worktree of the same repository) sees the tag just made there and is left alone,
// and the first failure ends the command with the later targets untagged.
TEST_F(Tagging, CreateMeetsEachTargetAfterTheTagsMadeBeforeIt) {
    // The clone has to go first, because git refuses to add a worktree at a directory that exists
    // and is not empty.
    fs::remove_all(root_ / "libs/b");
    // The worktree gets its own branch, as git will not check out main twice, and starts one
    // commit behind. Its HEAD therefore differs from a's.
    qov_test::git_ok(root_ / "a", {"worktree", "add", "-q", "-b", "side", (root_ / "libs/b").string(), "HEAD~1"});
    const auto shared = tag(msg::TagOp::create, "v2", members_selection({"mem_a", "mem_b"}));
    ASSERT_TRUE(shared) << shared.error().debug();
    // Had the second target made the tag itself, v2 would name HEAD~1; it names a's HEAD, so the
    // first target's tag was kept.
    EXPECT_EQ(qov_test::rev_parse(root_ / "libs/b", "v2"), qov_test::rev_parse(root_ / "a", "HEAD"));

    // "v3/x" in b's references leaves no room for a tag "v3" there; the root comes after the members.
    fs::remove_all(root_ / "libs/b");
    // Drops a's record of the deleted worktree before an independent clone takes over its path.
    qov_test::git_ok(root_ / "a", {"worktree", "prune"});
    qov_test::git_ok(tmp_.path(), {"clone", "-q", b_.remote.string(), (root_ / "libs/b").string()});
    qov_test::git_ok(root_ / "libs/b", {"tag", "v3/x"});
    const auto refused = tag(msg::TagOp::create, "v3", members_selection({"@root", "mem_a", "mem_b"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(refused.error().message.find("git tag failed: "), std::string::npos) << refused.error().message;
    // The tag made before the failure stays; nothing is rolled back.
    EXPECT_EQ(qov_test::rev_parse(root_ / "a", "v3"), qov_test::rev_parse(root_ / "a", "HEAD"));
    EXPECT_EQ(tags_of(root_ / "libs/b"), "v3/x");
    EXPECT_EQ(tags_of(root_), "");
}

TEST_F(Tagging, RefusedRequests) {
    const struct {
        const char* name;
        msg::TagOp op;
        std::optional<std::string> tag;
        std::optional<std::string> message;
        std::optional<bool> sign;
        // An empty message here means that only the error code is compared, which suits text that
        // comes from git itself.
        ModelError error;
    } cases[] = {
        {"create without a name", msg::TagOp::create, {}, {}, {},
         ModelError(ErrorCode::InvalidRequest, "a tag name is required")},
        {"delete without a name", msg::TagOp::delete_, {}, {}, {},
         ModelError(ErrorCode::InvalidRequest, "a tag name is required")},
        {"signed without a message", msg::TagOp::create, "v1", {}, true,
         ModelError(ErrorCode::InvalidRequest, "a signed tag requires a message (-m)")},
        // git's own refusal passes through unchanged.
        {"an invalid name", msg::TagOp::create, "bad..name", {}, {}, ModelError(ErrorCode::GitCommandFailed, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = tag(c.op, c.tag, {}, {}, false, c.message, c.sign);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.error.code);
        if (!c.error.message.empty()) {
            EXPECT_EQ(answer.error().message, c.error.message);
        }
    }
    EXPECT_EQ(tags_of(root_), "");
}

TEST_F(Tagging, PushingMemberTagsPublishesThemUnforced) {
    qov_test::git_ok(root_ / "a", {"tag", "t1"});
    qov_test::git_ok(root_ / "a", {"tag", "t2"});
    qov_test::git_ok(root_ / "libs/b", {"tag", "t1"});
    const auto dry = tag(msg::TagOp::push, {}, members_selection({"mem_a", "mem_b"}), {}, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    // The dry run succeeds, but t1 and t2 are still only local.
    EXPECT_EQ(remote_tags(a_.remote), "");

    const auto named = tag(msg::TagOp::push, "t1", members_selection({"mem_a", "mem_b"}));
    ASSERT_TRUE(named) << named.error().debug();
    // Naming a tag limits the push to it: t2 exists in a as well and stays behind until the push
    // without a name.
    EXPECT_EQ(remote_tags(a_.remote), "t1");
    EXPECT_EQ(remote_tags(b_.remote), "t1");
    const auto every = tag(msg::TagOp::push, {}, members_selection({"mem_a"}));
    ASSERT_TRUE(every) << every.error().debug();
    EXPECT_EQ(remote_tags(a_.remote), "t1\nt2");
    // The answer reports the transport attempts of the run.
    ASSERT_TRUE(every->envelope.meta.transport);
    EXPECT_FALSE(every->envelope.meta.transport->empty());
}

TEST_F(Tagging, ARootTagPushNeedsEveryPinnedMemberCommitPublished) {
    // The root's committed lock pins a member commit that exists only locally.
    const std::string local = qov_test::commit_file(root_ / "a", "local.txt", "x\n", "local only");
    auto lock = qov_core::artifact::read_lock(root_);
    ASSERT_TRUE(lock);
    lock->members.at("mem_a").commit = local;
    ASSERT_TRUE(qov_core::artifact::write_lock(root_, *lock));
    // Staging is limited to this path so that nothing else in the workspace, such as the member
    // checkouts, enters the commit.
    qov_test::git_ok(root_, {"add", "-A", "qov.conf"});
    qov_test::git_ok(root_, {"commit", "-q", "-m", "pin"});
    // The tag must come after the commit, so that r1 names a root commit whose lock pins the
    // unpublished member commit.
    qov_test::git_ok(root_, {"tag", "r1"});

    const auto refused = tag(msg::TagOp::push, "r1", members_selection({"@root"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot prove member mem_a commit " + local +
                                           " is available at its committed fetch remote origin"),
              std::string::npos)
        << refused.error().debug();
    EXPECT_EQ(remote_tags(root_remote_), "");

    // Publishing the member's branch is the only change between the two requests; the same push of
    // r1 now passes.
    qov_test::git_ok(root_ / "a", {"push", "-q", "origin", "main"});
    const auto pushed = tag(msg::TagOp::push, "r1", members_selection({"@root"}));
    ASSERT_TRUE(pushed) << pushed.error().debug();
    EXPECT_EQ(remote_tags(root_remote_), "r1");
}

TEST_F(Tagging, FetchBringsRemoteTagsAndDeleteActsLocallyOrOnTheRemoteOnly) {
    // Created directly in the bare remote, so a can only get it by fetching.
    qov_test::git_ok(a_.remote, {"tag", "from-remote", "main"});
    ASSERT_TRUE(tag(msg::TagOp::fetch, {}, members_selection({"mem_a"})));
    EXPECT_EQ(tags_of(root_ / "a"), "from-remote");

    qov_test::git_ok(root_ / "libs/b", {"tag", "gone"});
    qov_test::git_ok(root_ / "libs/b", {"push", "-q", "origin", "gone"});
    qov_test::git_ok(root_ / "a", {"tag", "gone"});
    // The tag is on b's remote but was never pushed from a, and its absence there does not fail
    // the command. Giving a remote leaves the local tags alone.
    const auto remote = tag(msg::TagOp::delete_, "gone", members_selection({"mem_a", "mem_b"}), "origin");
    ASSERT_TRUE(remote) << remote.error().debug();
    EXPECT_EQ(remote_tags(b_.remote), "");
    EXPECT_EQ(tags_of(root_ / "libs/b"), "gone");

    const auto local = tag(msg::TagOp::delete_, "gone", members_selection({"mem_a", "mem_b"}));
    ASSERT_TRUE(local) << local.error().debug();
    EXPECT_EQ(tags_of(root_ / "libs/b"), "");
    // Only the named tag is removed; the one fetched earlier survives.
    EXPECT_EQ(tags_of(root_ / "a"), "from-remote");
}

// Everything after "refs/tags/" is the name, slashes included, so "refs/tags/rel/2" gives "rel/2".
// A peeled entry yields no name, which keeps an annotated tag from appearing twice.
TEST(RemoteTagName, OnlyUnpeeledTagReferencesName) {
    EXPECT_EQ(remote_tag_name("refs/tags/v1"), "v1");
    EXPECT_EQ(remote_tag_name("refs/tags/rel/2"), "rel/2");
    EXPECT_EQ(remote_tag_name("refs/tags/v1^{}"), std::nullopt);
    EXPECT_EQ(remote_tag_name("refs/heads/main"), std::nullopt);
    EXPECT_EQ(remote_tag_name("HEAD"), std::nullopt);
}

}  // namespace

namespace {

// The targets' checks are read before the first tag, yet a check that fails still comes in its
// turn: a target whose tags cannot be listed (a name that is not UTF-8) ends the command after
// the targets before it are tagged, with the error of listing its tags and the targets after it
// untagged, lightweight and annotated alike.
TEST_F(Tagging, CreateFailsAtATargetWhoseTagsCannotBeListedAfterTheTargetsBeforeIt) {
    // The byte 0xff never occurs in valid UTF-8, so git can store this name but listing the tags
    // as text fails.
    qov_test::git_ok(root_ / "libs/b", {"tag", "v\xff"});
    // The expected text is taken from the listing itself, so the test does not depend on its
    // wording.
    const std::string listing_error = qov_core::git::Git2Repository::make().tag_list(root_ / "libs/b").error().message;
    for (const std::optional<std::string>& message : {std::optional<std::string>(), std::optional<std::string>("notes")}) {
        // Each round needs its own name: a keeps the tag from the first round and would be skipped
        // if the second reused it.
        const std::string name = message ? "annotated" : "light";
        SCOPED_TRACE(name);
        const auto refused =
            tag(msg::TagOp::create, name, members_selection({"mem_a", "mem_b", "@root"}), {}, false, message);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(refused.error().message, listing_error);
        // The "^{commit}" suffix peels an annotated tag to its commit; without it, rev-parse would
        // return the id of the tag object. For the lightweight tag it changes nothing.
        EXPECT_EQ(qov_test::rev_parse(root_ / "a", name + "^{commit}"), qov_test::rev_parse(root_ / "a", "HEAD"));
        EXPECT_EQ(tags_of(root_), "");
    }
}

}  // namespace
