/*
 * Drives the stage handler over a root repository with member repositories inside it, and checks
 * which index each pathspec ends up in. The fixture's helper turns pathspecs, a selection and a
 * caller directory into a request. The tests then read the staged names of the root and the
 * members separately, because each repository keeps its own index. The last test works below the
 * handler, on the scope that narrows routed targets to the selection.
 */
#include <gtest/gtest.h>

#include "materialize_fixture.hpp"
#include "workspace_ops/handle_stage.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_stage;
using qov_core::ErrorCode;
using qov_core::ModelError;

// Compares the index with HEAD, so untracked or merely edited files do not appear. An empty string
// means that nothing is staged.
std::string staged(const fs::path& repo) { return qov_test::git_ok(repo, {"diff", "--cached", "--name-only"}); }

// A committed workspace with members a and libs/b cloned from bare remotes and c declared but not
// cloned; every cloned repository and the root carry one new file.
class Staging : public MaterializeTest {
protected:
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 1);
        b_ = remote_member("mem_b", "libs/b", 1);
        c_ = remote_member("mem_c", "c", 1);
        root_ = remote_workspace("ws", {a_, b_, c_});
        for (const auto& m : {a_, b_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
            qov_test::write_file(root_ / m.path / "new.txt", m.id + "\n");
        }
        // The root's own new file. The members' files are called new.txt, so a name in a staged
        // list tells which repository it came from.
        qov_test::write_file(root_ / "top.txt", "root\n");
    }

    // An empty caller stands for the workspace root. The same directory goes into the invocation
    // context, the request's cwd and the command run, so pathspecs are taken relative to it.
    qov_core::Result<msg::StageResponse> stage(std::vector<std::string> pathspecs, bool all = false,
                                               std::optional<msg::Selection> selection = {}, bool dry_run = false,
                                               fs::path caller = {}) {
        msg::StageRequest request;
        request.meta = request_meta();
        request.meta.dry_run = dry_run;
        request.meta.selection = std::move(selection);
        if (caller.empty()) caller = root_;
        request.meta.invocation = msg::InvocationContext{caller.string()};
        request.cwd = caller.string();
        request.pathspecs = std::move(pathspecs);
        // Set only when asked for, so other requests leave the field at its default.
        if (all) request.all = true;
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Stage, handle_stage, qov_test::grounds_of(git), caller, request, "op_" + request.meta.request_id);
    }

    RemoteMember a_, b_, c_;
    fs::path root_;
};

TEST_F(Staging, DotFromTheRootStagesTheRootAndEveryMemberRepositoryButNeverAMemberInTheRoot) {
    // c has no checkout, yet "." succeeds: it is passed over here, whereas a pathspec that names c
    // is refused in the tests below.
    const auto answer = stage({"."});
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(answer->envelope.meta.action, msg::ActionKind::Stage);
    EXPECT_TRUE(answer->envelope.members.empty());
    // The exclude block was refreshed first, so neither member checkout entered the root's index.
    EXPECT_EQ(staged(root_), "top.txt");
    EXPECT_EQ(staged(root_ / "a"), "new.txt");
    EXPECT_EQ(staged(root_ / "libs/b"), "new.txt");
}

TEST_F(Staging, AllWithoutSelectionStagesEverythingAndWithOneMemberOnlyThatMember) {
    // With a selection, all is limited to the selected member; the root is not selected and its
    // index stays empty.
    ASSERT_TRUE(stage({}, true, members_selection({"mem_a"})));
    EXPECT_EQ(staged(root_ / "a"), "new.txt");
    EXPECT_EQ(staged(root_ / "libs/b"), "");
    EXPECT_EQ(staged(root_), "");

    // a is already staged from the call above, so the root and b are what this second call adds.
    // c, which is not cloned, does not stop it.
    const auto all = stage({}, true);
    ASSERT_TRUE(all) << all.error().debug();
    EXPECT_EQ(staged(root_), "top.txt");
    EXPECT_EQ(staged(root_ / "libs/b"), "new.txt");
}

TEST_F(Staging, PathspecsFromInsideAMemberGoToThatMember) {
    // a holds a new.txt as well, so the name alone does not settle the target. The caller's
    // directory does, and a's index stays empty.
    const auto answer = stage({"new.txt"}, false, {}, false, root_ / "libs/b");
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(staged(root_ / "libs/b"), "new.txt");
    EXPECT_EQ(staged(root_), "");
    EXPECT_EQ(staged(root_ / "a"), "");
}

TEST_F(Staging, ARootPathspecCoveringAMemberWithTheRootSelectedDropsTheMemberSilently) {
    // The libs directory now holds a file of the root next to the member libs/b, so the pathspec
    // "libs" covers both.
    qov_test::write_file(root_ / "libs/extra.txt", "x\n");
    // The pathspec reaches b only by covering its parent directory, so b is dropped without an
    // error. Naming a path inside an unselected member is refused instead, as the first refusal
    // case shows.
    const auto answer = stage({"libs"}, false, members_selection({"@root"}));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(staged(root_), "libs/extra.txt");
    EXPECT_EQ(staged(root_ / "libs/b"), "");
}

TEST_F(Staging, RefusalsStageNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> pathspecs;
        bool all;
        std::optional<msg::Selection> selection;
        ModelError error;
    };
    const std::vector<Case> cases = {
        {"outside the selection", {"libs/b/new.txt"}, false, members_selection({"mem_a"}),
         ModelError(ErrorCode::InvalidRequest,
                    "pathspec routes to member 'libs/b' which is outside the selected targets [mem_a]")},
                // Targets run in path order: "c" fails before "libs/b" is reached.
        {"not materialized", {"c/x", "libs/b/new.txt"}, false, {},
         ModelError(ErrorCode::MemberNotFound, "member 'c' is not materialized; cannot stage")},
        {"all into a member that is not materialized", {}, true, members_selection({"mem_c"}),
         ModelError(ErrorCode::MemberNotFound, "member 'c' is not materialized; cannot stage")},
        {"nothing", {}, false, {}, ModelError(ErrorCode::InvalidRequest, "nothing specified to stage; pass pathspecs or -A")},
    };
    // The cases share one workspace, so the empty indexes checked after each one also show that no
    // earlier case left anything staged.
    for (const auto& c : cases) {
        // The same error is expected with and without the dry run, so a dry run must make the same
        // checks as a real one.
        for (bool dry_run : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? " (dry run)" : ""));
            const auto answer = stage(c.pathspecs, c.all, c.selection, dry_run);
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(staged(root_ / "a"), "");
            EXPECT_EQ(staged(root_ / "libs/b"), "");
        }
    }
}

// Targets are staged in path order up to the first that cannot be: the ones before it keep what
// was staged, the ones after it get nothing.
TEST_F(Staging, ATargetThatCannotBeStagedStopsTheLaterOnesOnly) {
    const auto answer = stage({"a/new.txt", "c/x", "libs/b/new.txt"});
    // The answer is an error although a's index has already changed; nothing is rolled back.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ModelError(ErrorCode::MemberNotFound, "member 'c' is not materialized; cannot stage"));
    EXPECT_EQ(staged(root_ / "a"), "new.txt");
    EXPECT_EQ(staged(root_ / "libs/b"), "");
}

TEST_F(Staging, ADryRunChecksButStagesNothingAndARelativeCallerDirectoryIsRefused) {
    const auto dry = stage({"."}, false, {}, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    EXPECT_EQ(staged(root_), "");
    EXPECT_EQ(staged(root_ / "a"), "");

    // Built by hand because the helper always copies the caller's directory into cwd. The
    // invocation directory stays absolute, so the relative cwd is the one thing wrong with the
    // request.
    msg::StageRequest request;
    request.meta = request_meta();
    request.meta.invocation = msg::InvocationContext{root_.string()};
    request.cwd = "relative/dir";
    request.pathspecs = {"."};
    auto git = qov_core::git::Git2Repository::make();
    const auto answer = qov_test::run_command(msg::ActionKind::Stage, handle_stage, qov_test::grounds_of(git), root_, request, "op_x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ModelError(ErrorCode::InvalidRequest, "stage cwd must be an absolute path"));
}

TEST_F(Staging, AScopeKeepsSelectedTargetsAndNamesTheSelectionInItsRefusal) {
    const auto manifest = qov_core::artifact::read_manifest(root_);
    ASSERT_TRUE(manifest);
    const auto scope = SelectionScope::resolve(*manifest, members_selection({"mem_b", "@root"}));
    ASSERT_TRUE(scope) << scope.error().debug();
    // The label keeps the tokens in the order they were given; refusals quote it between brackets.
    EXPECT_EQ(scope->label, "mem_b, @root");
    EXPECT_TRUE(scope->root);
    EXPECT_EQ(scope->member_paths, (std::set<std::string>{"libs/b"}));

    // A target without a path is the root. The last field settles what happens outside the
    // selection: a, with false, is dropped silently, while the root in the refusal below, with
    // true, gives an error.
    const std::vector<StageTarget> routed = {
        {std::nullopt, {"."}, true}, {"a", {"."}, false}, {"libs/b", {"x"}, true}};
    const auto kept = scope->constrain(routed);
    ASSERT_TRUE(kept) << kept.error().debug();
    // Kept targets come back unchanged and in their routed order.
    EXPECT_EQ(*kept, (std::vector<StageTarget>{routed[0], routed[2]}));

    const auto members_only = SelectionScope::resolve(*manifest, members_selection({"mem_a"}));
    ASSERT_TRUE(members_only);
    const auto refused = members_only->constrain({{std::nullopt, {"top.txt"}, true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "pathspec routes to @root which is outside the selected targets [mem_a]");
}

}  // namespace
