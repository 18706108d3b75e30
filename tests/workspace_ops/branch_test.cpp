/*
 * Runs the branch command against real Git repositories below a temporary root, then compares its
 * answer with what Git and the lock file show. Most tests build a workspace with
 * checkout_workspace, shape some members with plain git commands, and send a request through run.
 * The test of changes made between planning and doing calls create_branch directly with a backend
 * that edits the second member midway, and the last test calls the switch preflight alone. Three
 * outcomes recur: a refusal is an error result, a failure midway is a successful result with
 * status Partial and an entry in the envelope's errors, and a dry run answers Accepted.
 */
#include <gtest/gtest.h>

#include "artifact/lock.hpp"
#include "changing_git.hpp"
#include "checkouts_fixture.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/handle_branch.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_branch;
using qov_core::ErrorCode;
using qov_core::ModelError;
using Action = msg::BranchAction;

class Branch : public CheckoutsTest {
protected:
    // The name stays absent unless a test gives one, which is how the list requests and the "no
    // name" refusal are formed.
    static msg::BranchRequest request(msg::BranchOp op, std::optional<std::string> name = std::nullopt) {
        msg::BranchRequest r;
        r.meta = request_meta();
        r.op = op;
        r.name = std::move(name);
        return r;
    }
    // switch_ is assigned only when a switch is wanted; otherwise the request keeps the default of
    // the message type.
    static msg::BranchRequest create(std::string name, bool switch_to = false) {
        auto r = request(msg::BranchOp::create, std::move(name));
        if (switch_to) r.switch_ = true;
        return r;
    }
    // The request is taken by value, so a test can pass one variable, change it and pass it again.
    // The backend is built anew for each call, so state set up by plain git commands between two
    // calls is read by a new repository object.
    static qov_core::Result<msg::BranchResponse> run(const fs::path& cwd, msg::BranchRequest r) {
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Branch, handle_branch, qov_test::grounds_of(git), cwd, std::move(r), "op_" + r.meta.request_id);
    }
    // The reference points into the answer, so the answer must outlive it. repos is dereferenced
    // as it stands, which is why the tests assert success before they ask for rows.
    static const std::vector<msg::BranchRepoSummary>& rows(const msg::BranchResponse& answer) { return *answer.repos; }
};

TEST_F(Branch, ListGivesOneRowPerBranchWithHeadFactsAndTheRootWhenSelected) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    const std::string a_head = head_of(root / "a");
    // The new branch points at the current commit, so both rows of mem_a are expected to carry
    // a_head.
    qov_test::git_ok(root / "a", {"branch", "topic"});
    // Detaching HEAD leaves both branches in place but none checked out, which separates the
    // branch a row is about from the branch HEAD is on.
    qov_test::git_ok(root / "a", {"checkout", "-q", "--detach"});
    const std::string b_head = head_of(root / "b");

    auto r = request(msg::BranchOp::list);
    // "@all" covers the root as well as the members. That gives two rows for mem_a, one for mem_b
    // and one for the root, so four in total.
    r.meta.selection = select({"@all"});
    const auto answer = run(root, r);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(answer->envelope.members.empty());
    ASSERT_EQ(rows(*answer).size(), 4u);
    struct Expected {
        std::string id, path, branch;
        // Describes the repository's HEAD and not the row's own branch: both rows of mem_a lack it
        // because HEAD is detached there, even though each row names a branch.
        std::optional<std::string> head_branch;
        bool detached;
        std::string commit;
    };
    // The order is part of the expectation: members come first, the branches of one member stay
    // together with main before topic, and the root is last.
    const Expected expected[] = {
        {"mem_a", "a", "main", std::nullopt, true, a_head},
        {"mem_a", "a", "topic", std::nullopt, true, a_head},
        {"mem_b", "b", "main", "main", false, b_head},
        {"@root", ".", "main", "main", false, head_of(root)},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& row = rows(*answer)[i];
        const auto& e = expected[i];
        EXPECT_EQ(row.member_id, e.id) << i;
        EXPECT_EQ(row.member_path, e.path) << i;
        EXPECT_EQ(row.source_kind, msg::SourceKind::git) << i;
        EXPECT_EQ(row.action, Action::listed) << i;
        EXPECT_EQ(row.branch, e.branch) << i;
        EXPECT_EQ(row.head_branch, e.head_branch) << i;
        EXPECT_EQ(row.detached, e.detached) << i;
        EXPECT_FALSE(row.unborn) << i;
        EXPECT_EQ(row.commit, e.commit) << i;
        // The fixture's repositories have no remotes, so there is no upstream and nothing to count
        // ahead or behind.
        EXPECT_FALSE(row.upstream || row.ahead || row.behind || row.extra_text_1) << i;
        EXPECT_TRUE(row.extra_list.empty()) << i;
    }
}

TEST_F(Branch, ListOfAnUnbornRepositoryIsOneRowNamingTheBranchOfItsHead) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}});
    fs::remove_all(root / "a");
    // A fresh init leaves HEAD pointing at refs/heads/trunk, a reference that does not exist until
    // the first commit. The lock row of mem_a still says "main", so a head_branch of "trunk" can
    // only come from the repository itself.
    qov_test::git_ok(tmp_.path(), {"init", "-q", "-b", "trunk", (root / "a").string()});
    const auto answer = run(root, request(msg::BranchOp::list));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(rows(*answer).size(), 1u);
    const auto& row = rows(*answer)[0];
    // No branch reference exists yet, so the row has neither branch nor commit; head_branch alone
    // carries the name.
    EXPECT_EQ(row.branch, std::nullopt);
    EXPECT_EQ(row.head_branch, "trunk");
    EXPECT_TRUE(row.unborn);
    EXPECT_EQ(row.commit, std::nullopt);
}

TEST_F(Branch, CreateMakesTheBranchWhereMissingAndKeepsOneAlreadyAtTheStart) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    // Puts feature at HEAD of the first member, which is also the default start. Asking for it
    // again there is therefore satisfied already, while the second member still needs it.
    qov_test::git_ok(root / "a", {"branch", "feature"});
    const std::string lock_before = qov_test::read_file(root / "qov.conf/qov.lock.yml");

    auto dry = create("feature");
    dry.meta.dry_run = true;
    const auto planned = run(root, dry);
    ASSERT_TRUE(planned) << planned.error().debug();
    EXPECT_EQ(planned->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    ASSERT_EQ(rows(*planned).size(), 2u);
    EXPECT_EQ(rows(*planned)[0].action, Action::exists);
    EXPECT_EQ(rows(*planned)[1].action, Action::created);
    // The planned row already gives the commit the branch would start at, which is the member's
    // HEAD when no start ref is named.
    EXPECT_EQ(rows(*planned)[1].commit, head_of(root / "b"));
    // A dry run leaves head_branch empty, whereas the real run below fills it with "main" from the
    // repository.
    EXPECT_EQ(rows(*planned)[1].head_branch, std::nullopt);
    EXPECT_FALSE(has_branch(root / "b", "feature"));

    // The dry run changed nothing, so the same request must again find feature in the first member
    // and make it in the second.
    const auto answer = run(root, create("feature"));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(rows(*answer).size(), 2u);
    EXPECT_EQ(rows(*answer)[0].action, Action::exists);
    EXPECT_EQ(rows(*answer)[1].action, Action::created);
    EXPECT_EQ(rows(*answer)[1].branch, "feature");
    EXPECT_EQ(rows(*answer)[1].head_branch, "main") << "created, not switched to";
    EXPECT_TRUE(has_branch(root / "b", "feature"));
    EXPECT_EQ(branch_of(root / "b"), "main");
    EXPECT_TRUE(answer->envelope.members.empty());
    // Creating without switching moves no HEAD, so the lock has to stay the same byte for byte.
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.lock.yml"), lock_before);
}

TEST_F(Branch, CreateRefusalsComeBeforeAnyBranchIsMade) {
    // Two commits per member, so that HEAD~1 resolves in each of them.
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}, {"mem_c", "c"}}, 2);
    // In the second member feature sits one commit behind HEAD, so a create that starts at HEAD
    // meets a branch of that name at another commit.
    qov_test::git_ok(root / "b", {"branch", "feature", "HEAD~1"});
    const std::string b_feature = qov_test::rev_parse(root / "b", "feature");
    qov_test::git_ok(root / "c", {"tag", "v1"});
    // f0 is a tracked file from the first commit, so this makes the second member dirty. That
    // matters for the switching case alone: the "diverged" case is dirty too, yet is refused for
    // the branch position because it does not switch.
    qov_test::write_file(root / "b/f0", "changed\n");
    struct Case {
        std::string name;
        msg::BranchRequest request;
        ModelError error;
    };
    auto from_tag = create("feature");
    // The tag exists only in the third member at this point. Members are reported in order, so the
    // refusal names mem_a, the first one without it.
    from_tag.start_ref = "v1";
    // Dirty with HEAD at the start commit would pass; one commit back it does not.
    auto switching = create("fresh", true);
    switching.start_ref = "HEAD~1";
    // The expected errors hold commit ids read while this table is built, so the repositories must
    // be in their final shape before it.
    const Case cases[] = {
        {"no name", request(msg::BranchOp::create), ModelError(ErrorCode::InvalidRequest, "a branch name is required")},
        {"diverged", create("feature"),
         ModelError(ErrorCode::DivergedMember,
                    fmt::format("branch 'feature' is at {}, not {}", b_feature, head_of(root / "b")))
             .with_member("mem_b", "b")},
        {"start ref missing in the third", from_tag,
         ModelError(ErrorCode::GitCommandFailed, "start ref 'v1' not found").with_member("mem_a", "a")},
        {"dirty switch", switching,
         ModelError(ErrorCode::DirtyMember, "has uncommitted changes").with_member("mem_b", "b")},
    };
    for (const Case& c : cases) {
        const auto answer = run(root, c.request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name << ": " << answer.error().debug();
        // The second member is left out because feature was put there by hand above. The other two
        // show that a member which could have been served is not touched when another one refuses.
        for (const char* path : {"a", "c"}) {
            EXPECT_FALSE(has_branch(root / path, "feature")) << c.name << " " << path;
            EXPECT_FALSE(has_branch(root / path, "fresh")) << c.name << " " << path;
        }
    }
    // Only the member without the tag refuses: the tag names a commit where it exists.
    fs::remove(root / "b/f0");
    qov_test::git_ok(root / "b", {"checkout", "-q", "f0"});
    // The start ref is resolved in each repository by itself. With these tags v1 means HEAD~1 in
    // the first member, the commit of feature in the second and HEAD in the third, and the branch
    // has to land on that commit in each.
    qov_test::git_ok(root / "a", {"tag", "v1", "HEAD~1"});
    // An annotated tag is an object with its own id. Only after following it to its commit does it
    // equal the position of feature, so a comparison of raw ids would report a divergence here.
    qov_test::git_ok(root / "b", {"tag", "-a", "-m", "annotated", "v1", "feature"});
    auto selected = from_tag;
    selected.meta = request_meta();
    const auto answer = run(root, selected);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(rows(*answer)[0].action, Action::created);
    EXPECT_EQ(qov_test::rev_parse(root / "a", "feature"), qov_test::rev_parse(root / "a", "HEAD~1"));
    EXPECT_EQ(rows(*answer)[1].action, Action::exists) << "an annotated tag's commit matches the branch";
    EXPECT_EQ(qov_test::rev_parse(root / "c", "feature"), head_of(root / "c"));
}

TEST_F(Branch, AFailedCreateDeletesTheBranchesMadeBeforeAndAnswersPartial) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    // A stale reference lock makes the second creation fail after every check passed.
    qov_test::write_file(root / "b/.git/refs/heads/feature.lock", "");
    const auto answer = run(root, create("feature"));
    // Once work has begun a failure is no longer an error result: the answer succeeds and carries
    // the error in its envelope.
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
    ASSERT_EQ(rows(*answer).size(), 1u);
    EXPECT_EQ(rows(*answer)[0].member_id, "mem_a");
    // The row reports what was done before the failure and stays "created" even though the branch
    // is gone again by the time the answer arrives.
    EXPECT_EQ(rows(*answer)[0].action, Action::created);
    ASSERT_EQ(answer->envelope.errors.size(), 1u);
    EXPECT_EQ(answer->envelope.errors[0].member_id, std::nullopt) << "the backend's error as it came";
    EXPECT_FALSE(has_branch(root / "a", "feature")) << "rolled back";
    EXPECT_FALSE(has_branch(root / "b", "feature"));
}

TEST_F(Branch, ARepositoryChangedAfterThePlansAreReadIsTakenAsItIsAtItsTurn) {
    // For each case, change receives the second member's path and runs at the moment the first
    // member's branch is about to be made. By then the second member's plan is out of date, and
    // check tells what must come of it.
    struct Case {
        std::string name;
        bool switch_to;
        std::function<void(const fs::path& b)> change;
        std::function<void(const fs::path& root, const qov_core::Result<msg::BranchResponse>&)> check;
    };
    const Case cases[] = {
        {"a branch made by hand at the start commit exists", false,
         [](const fs::path& b) { qov_test::git_ok(b, {"branch", "feature"}); },
         [&](const fs::path&, const qov_core::Result<msg::BranchResponse>& answer) {
             ASSERT_TRUE(answer) << answer.error().debug();
             ASSERT_EQ(rows(*answer).size(), 2u);
             EXPECT_EQ(rows(*answer)[0].action, Action::created);
             // The plan said to create the branch, but at its turn the member already has it at
             // the wanted commit, which counts as success and not as a collision.
             EXPECT_EQ(rows(*answer)[1].action, Action::exists);
         }},
        {"a branch made by hand elsewhere is not moved", false,
         [](const fs::path& b) { qov_test::git_ok(b, {"branch", "feature", "HEAD~1"}); },
         [&](const fs::path& root, const qov_core::Result<msg::BranchResponse>& answer) {
             ASSERT_TRUE(answer) << answer.error().debug();
             EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
             ASSERT_EQ(answer->envelope.errors.size(), 1u);
             EXPECT_EQ(answer->envelope.errors[0].code, ErrorCode::DivergedMember);
             EXPECT_FALSE(has_branch(root / "a", "feature")) << "rolled back";
             // Rolling back removes what the command itself made. The branch made by hand stays at
             // HEAD~1, neither moved nor deleted.
             EXPECT_EQ(qov_test::rev_parse(root / "b", "feature"), qov_test::rev_parse(root / "b", "HEAD~1"));
         }},
        {"a file edited by hand makes the switched member's row dirty", true,
         [](const fs::path& b) { qov_test::write_file(b / "f0", "edited by hand\n"); },
         [&](const fs::path& root, const qov_core::Result<msg::BranchResponse>& answer) {
             ASSERT_TRUE(answer) << answer.error().debug();
             EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
             // The start is the commit HEAD is already at, so switching rewrites no files and the
             // edit survives it.
             EXPECT_EQ(branch_of(root / "b"), "feature");
             const auto lock = qov_core::artifact::read_lock(root);
             ASSERT_TRUE(lock) << lock.error().debug();
             EXPECT_EQ(lock->members.at("mem_a").dirty, false);
             // The member was clean when its plan was read, so a dirty value here shows that the
             // state is read again at the member's turn.
             EXPECT_EQ(lock->members.at("mem_b").dirty, true);
             ASSERT_EQ(answer->envelope.members.size(), 2u);
             ASSERT_TRUE(answer->envelope.members[1].resolved_state);
             EXPECT_EQ(answer->envelope.members[1].resolved_state->dirty, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the index of the case, giving ws_0, ws_1 and ws_2, so no case
        // sees repositories changed by an earlier one.
        const auto root = checkout_workspace("ws_" + std::to_string(&c - cases), {{"mem_a", "a"}, {"mem_b", "b"}}, 2);
        // The trigger is the first member's path, so that member has to come before the second in
        // the selection. The callback refers to c and root, which both live until the end of the
        // loop body.
        const auto git = std::make_shared<ChangingBeforeTheirTurn>(root / "a", [&] { c.change(root / "b"); });
        // Keeps the native file system and replaces Git alone, so the lock is still read and
        // written for real.
        const qov_core::operation::OperationServices services{qov_core::operation::OperationServices::native().fs, git};
        const auto manifest = qov_core::artifact::read_manifest(root);
        ASSERT_TRUE(manifest);
        const auto repos = selected_member_repos(services, root, *manifest, {"mem_a", "mem_b"});
        ASSERT_TRUE(repos) << repos.error().debug();
        qov_core::operation::OperationContext context;
        // create_branch is called without the command runner because the runner would not let the
        // test hand in its own services. An ASSERT inside check returns from that lambda only, so
        // the remaining cases still run.
        c.check(root, create_branch(services, root, create("feature", c.switch_to), context, *repos));
    }
}

TEST_F(Branch, ManyMembersPlannedSideBySideAreEachSwitchedOnTheirOwnOpening) {
    // Enough members that their plans are read on spare threads and handed to the calling thread.
    std::vector<Checkout> checkouts;
    for (int i = 0; i < 12; ++i) checkouts.push_back({"mem_" + std::to_string(i), "m" + std::to_string(i)});
    const auto root = checkout_workspace("ws", checkouts);
    // Edits a single member in the middle. HEAD is at the start commit everywhere, so the edit
    // does not stop the switch.
    qov_test::write_file(root / "m7/f0", "edited\n");
    const auto answer = run(root, create("feature", true));
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(rows(*answer).size(), checkouts.size());
    const auto lock = qov_core::artifact::read_lock(root);
    ASSERT_TRUE(lock) << lock.error().debug();
    for (std::size_t i = 0; i < checkouts.size(); ++i) {
        const Checkout& c = checkouts[i];
        // Rows must follow the order of the checkouts and not the order in which plans finish, nor
        // text order, which would put mem_10 right after mem_1.
        EXPECT_EQ(rows(*answer)[i].member_id, c.id);
        EXPECT_EQ(rows(*answer)[i].action, Action::switched);
        EXPECT_EQ(rows(*answer)[i].commit, head_of(root / c.path));
        EXPECT_EQ(branch_of(root / c.path), "feature") << c.id;
        EXPECT_EQ(lock->members.at(c.id).branch, "feature") << c.id;
        // Only mem_7 was edited, so a state attached to the wrong member would show up here as a
        // wrong dirty value.
        EXPECT_EQ(lock->members.at(c.id).dirty, c.id == "mem_7") << c.id;
    }
}

TEST_F(Branch, AFailedSwitchKeepsTheRepositoryAlreadySwitchedAndWritesNoLock) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    const std::string lock_before = qov_test::read_file(root / "qov.conf/qov.lock.yml");
    // HEAD cannot be moved in the second repository.
    qov_test::write_file(root / "b/.git/HEAD.lock", "");
    const auto answer = run(root, create("feature", true));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
    ASSERT_EQ(rows(*answer).size(), 1u);
    EXPECT_EQ(rows(*answer)[0].action, Action::switched);
    EXPECT_EQ(answer->envelope.errors.size(), 1u);
    // Resolved member states go with a written lock; here there is none, so the list stays empty
    // although one member did switch.
    EXPECT_TRUE(answer->envelope.members.empty());
    EXPECT_EQ(branch_of(root / "a"), "feature") << "the checked-out branch is not deleted";
    EXPECT_TRUE(has_branch(root / "a", "feature"));
    // The member whose switch failed must not be left with a new branch that nothing has checked
    // out.
    EXPECT_FALSE(has_branch(root / "b", "feature"));
    EXPECT_EQ(branch_of(root / "b"), "main");
    // The lock keeps saying "main" for mem_a while its repository is on feature: a partial switch
    // is not recorded.
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.lock.yml"), lock_before);
}

TEST_F(Branch, SwitchingMembersRewritesOnlyTheirLockRows) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}, {"mem_c", "c"}});
    const auto before = qov_core::artifact::read_lock(root);
    ASSERT_TRUE(before);
    auto r = create("feature", true);
    // Leaves out the third member, whose lock row serves as the control further down.
    r.meta.selection = select({"mem_a", "mem_b"});
    const auto answer = run(root, r);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    for (const auto& row : rows(*answer)) {
        EXPECT_EQ(row.action, Action::switched);
        EXPECT_EQ(row.head_branch, "feature");
    }
    ASSERT_EQ(answer->envelope.members.size(), 2u);
    EXPECT_EQ(answer->envelope.members[0].member_id, "mem_a");
    EXPECT_EQ(answer->envelope.members[1].member_id, "mem_b");
    const auto after = qov_core::artifact::read_lock(root);
    ASSERT_TRUE(after) << after.error().debug();
    EXPECT_EQ(after->members.at("mem_a").branch, "feature");
    EXPECT_EQ(after->members.at("mem_b").branch, "feature");
    EXPECT_EQ(after->members.at("mem_b").commit, head_of(root / "b"));
    // Compares the whole row, so a rewrite that refreshed any field of an unselected member would
    // fail.
    EXPECT_EQ(after->members.at("mem_c"), before->members.at("mem_c"));
    EXPECT_EQ(branch_of(root / "c"), "main");
    // The rewritten lock is staged in the root.
    EXPECT_NE(qov_test::git_ok(root, {"diff", "--cached", "--name-only"}).find("qov.conf/qov.lock.yml"),
              std::string::npos);
}

TEST_F(Branch, SwitchingTheRootAloneWritesNoLock) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}});
    const std::string lock_before = qov_test::read_file(root / "qov.conf/qov.lock.yml");
    auto r = create("feature", true);
    // The lock holds rows for members. With the root alone selected there is no row to renew, so
    // the file must stay untouched.
    r.meta.selection = select({"@root"});
    const auto answer = run(root, r);
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_EQ(rows(*answer).size(), 1u);
    EXPECT_EQ(rows(*answer)[0].member_id, "@root");
    EXPECT_EQ(rows(*answer)[0].action, Action::switched);
    EXPECT_TRUE(answer->envelope.members.empty());
    EXPECT_EQ(branch_of(root), "feature");
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.lock.yml"), lock_before);
}

TEST_F(Branch, ACombinedRootAndMemberSwitchRefusesAManifestThatLacksTheMember) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}}, 2);
    // The root's previous commit knows only mem_a.
    const auto manifest = qov_core::artifact::read_manifest(root);
    ASSERT_TRUE(manifest);
    auto older = *manifest;
    // The fixture adds members in the given order, so the last one is mem_b.
    older.members.pop_back();
    // The text is kept so that the second commit brings back the manifest exactly, and the
    // members' identities at HEAD are the original ones.
    const auto current_text = qov_test::read_file(root / "qov.conf/qov.yml");
    qov_test::write_file(root / "qov.conf/qov.yml", *older.to_yaml());
    qov_test::git_ok(root, {"commit", "-qam", "only a"});
    qov_test::write_file(root / "qov.conf/qov.yml", current_text);
    // The root's history now ends with a manifest of mem_a alone at HEAD~1 and one with both
    // members at HEAD.
    qov_test::git_ok(root, {"commit", "-qam", "a and b"});

    const ModelError refusal(ErrorCode::SourceIdentityMismatch,
                             "combined root/member branch switch changes selected member identities; switch the "
                             "root separately, inspect its manifest and materialize the intended workspace");
    // The identity check belongs to planning, so a dry run has to refuse just as the real run
    // does.
    for (const bool dry_run : {true, false}) {
        auto r = create("back", true);
        // In the root this names the commit with the shorter manifest. Switching there together
        // with mem_b would leave a switched member that the checked-out manifest does not know.
        r.start_ref = "HEAD~1";
        r.meta.selection = select({"@all"});
        r.meta.dry_run = dry_run;
        const auto answer = run(root, r);
        ASSERT_FALSE(answer) << dry_run;
        EXPECT_EQ(answer.error(), refusal) << dry_run;
        for (const fs::path& repo : {root, root / "a", root / "b"}) EXPECT_FALSE(has_branch(repo, "back")) << repo;
    }
    // With the member the old manifest has, the switch goes ahead.
    auto r = create("back", true);
    r.start_ref = "HEAD~1";
    r.meta.selection = select({"@root", "mem_a"});
    const auto answer = run(root, r);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(branch_of(root), "back");
    EXPECT_EQ(branch_of(root / "a"), "back");
}

TEST_F(Branch, DeleteChecksEveryRepositoryFirstAndKeepsEarlierDeletionsOnFailure) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}, {"mem_c", "c"}});
    for (const char* path : {"a", "b", "c"}) qov_test::git_ok(root / path, {"branch", "old"});
    // Checks the branch out in the second member, so the refusal comes from a repository that is
    // not the first. The first would have been deleted already if each were checked only at its
    // turn.
    qov_test::git_ok(root / "b", {"checkout", "-q", "old"});

    const auto current = run(root, request(msg::BranchOp::delete_, "old"));
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error(),
              ModelError(ErrorCode::InvalidRequest, "cannot delete current branch 'old' for member 'mem_b'"));
    EXPECT_TRUE(has_branch(root / "a", "old")) << "nothing is deleted anywhere";
    qov_test::git_ok(root / "b", {"checkout", "-q", "main"});

    const auto missing = run(root, request(msg::BranchOp::delete_, "nope"));
    ASSERT_FALSE(missing);
    // The branch is missing everywhere, and the error names the first member. For these refusals
    // the member is part of the message text.
    EXPECT_EQ(missing.error(), ModelError(ErrorCode::GitCommandFailed, "branch 'nope' not found for member 'mem_a'"));

    auto dry = request(msg::BranchOp::delete_, "old");
    dry.meta.dry_run = true;
    const auto planned = run(root, dry);
    ASSERT_TRUE(planned) << planned.error().debug();
    EXPECT_EQ(planned->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    ASSERT_EQ(rows(*planned).size(), 3u);
    EXPECT_EQ(rows(*planned)[0].action, Action::deleted);
    // A deleted row carries no commit, in a dry run as well.
    EXPECT_EQ(rows(*planned)[0].commit, std::nullopt);
    EXPECT_TRUE(has_branch(root / "a", "old"));

    // The second deletion fails on a stale reference lock: the first stays deleted, the third
    // is not touched.
    qov_test::write_file(root / "b/.git/refs/heads/old.lock", "");
    const auto answer = run(root, request(msg::BranchOp::delete_, "old"));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
    ASSERT_EQ(rows(*answer).size(), 1u);
    EXPECT_EQ(rows(*answer)[0].member_id, "mem_a");
    // head_branch is the branch the member remains on, not the one that was deleted.
    EXPECT_EQ(rows(*answer)[0].head_branch, "main");
    EXPECT_EQ(answer->envelope.errors.size(), 1u);
    // Unlike a failed create, a failed delete is not undone: the first member's branch stays gone.
    EXPECT_FALSE(has_branch(root / "a", "old"));
    EXPECT_TRUE(has_branch(root / "b", "old"));
    EXPECT_TRUE(has_branch(root / "c", "old"));
}

TEST_F(Branch, MergeIsDeprecatedEvenWithoutAWorkspace) {
    const auto nowhere = dir("nowhere");
    fs::create_directories(nowhere);
    const auto answer = run(nowhere, request(msg::BranchOp::merge, "x"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ModelError(ErrorCode::DeprecatedOperation,
                                         "BranchOp.merge is deprecated; use the first-class merge service method"));
    // The same directory with another operation fails for a different reason, which shows that
    // merge is refused before a workspace is looked for.
    const auto listed = run(nowhere, request(msg::BranchOp::list));
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().code, ErrorCode::DeprecatedOperation);
}

TEST_F(Branch, AMemberWhoseCheckoutIsGoneIsNotMaterialized) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    fs::remove_all(root / "b");
    // Both operations carry the name "x", and both must stop at the missing checkout. The manifest
    // and lock still list mem_b, so it is the absent directory that counts.
    for (const auto op : {msg::BranchOp::list, msg::BranchOp::create}) {
        const auto answer = run(root, request(op, "x"));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), qov_core::model::member_not_found("mem_b", "member 'mem_b' is not materialized"));
    }
    EXPECT_FALSE(has_branch(root / "a", "x"));
}

TEST_F(Branch, SwitchPreflight) {
    const auto repo = repo_with_commit();
    // Holds the first commit; after the next commit it is the older one and tip is where HEAD
    // stands.
    const std::string head = head_of(repo);
    qov_test::commit_file(repo, "second", "2\n", "second");
    const std::string tip = head_of(repo);
    auto git = qov_core::git::Git2Repository::make();
    // Reads the status anew at each call, so every check below sees the edits made just before it.
    const auto check = [&](const std::string& target) {
        const auto status = git.status(repo);
        EXPECT_TRUE(status);
        return qov_core::workspace_ops::branch_switch::preflight_branch_switch(git, repo, "mem_x", "x", target,
                                                                               *status);
    };
    EXPECT_TRUE(check(head)) << "clean";
    qov_test::write_file(repo / "README", "edited\n");
    EXPECT_TRUE(check(tip)) << "dirty, HEAD at the target";
    // The same edit that passed with HEAD at the target is refused now, because reaching the older
    // commit would mean changing files under it.
    const auto elsewhere = check(head);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), ModelError(ErrorCode::DirtyMember, "has uncommitted changes").with_member("mem_x", "x"));
    qov_test::git_ok(repo, {"checkout", "-q", "--", "README"});

    qov_test::make_conflict(repo);
    // An unfinished merge also leaves changed files behind, yet it has to be reported as an
    // operation in progress and not as uncommitted changes.
    qov_test::start_conflicted_merge(repo);
    const auto merging = check(tip);
    ASSERT_FALSE(merging);
    EXPECT_EQ(merging.error(),
              ModelError(ErrorCode::GitCommandFailed, "has an in-progress Git operation").with_member("mem_x", "x"));
}

}  // namespace
