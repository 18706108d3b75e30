/*
 * Runs the remote identity command against real Git repositories and compares its answer with what
 * ends up in their local configuration. SetUp builds a workspace root and two member checkouts,
 * each with a remote named origin; run sends one show, set or clear request through the handler,
 * and configured reads the result back with the git command itself. Requests within a test share
 * the same repositories, so each starts from the configuration the previous one left and the order
 * of steps matters.
 */
#include <gtest/gtest.h>

#include "materialize_fixture.hpp"
#include "workspace_ops/handle_remote_identity.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_remote_identity;
using qov_core::ErrorCode;
using qov_core::ModelError;
using Op = msg::RemoteIdentityOp;
using Status = msg::MemberStatus;
using Aggregate = msg::AggregateStatus;

// The remote name is the middle part of this key, so the default in configured fits only requests
// made for origin.
const std::string key_name = "remote.origin.qovSshIdentity";

// Members a and b with checkouts whose origin is a file remote; a key file in the test's HOME.
class RemoteIdentity : public WorkspaceTest {
protected:
    void SetUp() override {
        root_ = workspace("ws", {member("mem_a", "a"), member("mem_b", "b")});
        for (const char* path : {"a", "b"}) {
            qov_test::init_repo(root_ / path);
            qov_test::git_ok(root_ / path, {"remote", "add", "origin", "/srv/" + std::string(path) + ".git"});
        }
        qov_test::git_ok(root_, {"remote", "add", "origin", "/srv/root.git"});
        key_ = qov_test::test_home() / "id_remote_test";
        // Set succeeds with this content, so the tests depend on the path being a regular file and
        // not on a valid key.
        qov_test::write_file(key_, "not a real key\n");
    }
    // The key lives in the home directory and not under root_, so it has to be removed on its own.
    void TearDown() override { fs::remove(key_); }

    qov_core::Result<msg::RemoteIdentityResponse> run(Op op, std::optional<std::string> key = {},
                                                      std::vector<std::string> members = {}, bool dry_run = false,
                                                      std::string remote = "origin") {
        msg::RemoteIdentityRequest request{request_meta(), std::move(remote), op, std::move(key)};
        request.meta.dry_run = dry_run;
        // With no members given the selection stays unset, which the handler answers with rows for
        // both members but none for the root.
        if (!members.empty()) {
            request.meta.selection.emplace();
            request.meta.selection->members = std::move(members);
        }
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::RemoteIdentity, handle_remote_identity, qov_test::grounds_of(git), root_, std::move(request), "op_" + request.meta.request_id);
    }

    std::string configured(const std::string& path, const std::string& key = key_name) const {
        // Git prints nothing for an unset key and the exit status is not looked at, so an unset
        // key comes back as an empty string. The --local option keeps a value from the user's
        // global configuration out of the result.
        auto out = qov_test::run_git_in(root_ / path, {"config", "--local", "--get", key}).out;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static std::vector<Status> statuses(const msg::RemoteIdentityResponse& response) {
        std::vector<Status> out;
        for (const auto& row : response.envelope.members) out.push_back(row.status);
        return out;
    }

    fs::path root_;
    fs::path key_;
};

TEST_F(RemoteIdentity, SetWritesTheAbsoluteKeyOnceAndShowAndClearFollowIt) {
    const auto shown = run(Op::show);
    ASSERT_TRUE(shown) << shown.error().debug();
    EXPECT_EQ(shown->envelope.meta.aggregate_status, Aggregate::Ok);
    EXPECT_EQ(statuses(*shown), (std::vector<Status>{Status::noop, Status::noop}));
    ASSERT_EQ(shown->entries.size(), 2u);
    EXPECT_EQ(shown->entries[0], (msg::RemoteIdentityEntry{"mem_a", "a", "origin", std::nullopt}));

    const auto cleared_nothing = run(Op::clear);
    ASSERT_TRUE(cleared_nothing) << cleared_nothing.error().debug();
    EXPECT_EQ(statuses(*cleared_nothing), (std::vector<Status>{Status::noop, Status::noop}));

    // A dry run reports what would change and writes nothing.
    const auto dry = run(Op::set, "~/id_remote_test", {}, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    EXPECT_EQ(dry->envelope.meta.aggregate_status, Aggregate::Ok);
    EXPECT_EQ(statuses(*dry), (std::vector<Status>{Status::planned, Status::planned}));
    EXPECT_EQ(configured("a"), "");

    const auto set = run(Op::set, "~/id_remote_test");
    ASSERT_TRUE(set) << set.error().debug();
    EXPECT_EQ(statuses(*set), (std::vector<Status>{Status::ok, Status::ok}));
    // The request said ~/id_remote_test, yet the entry and both configurations hold the absolute
    // path under the test's HOME.
    EXPECT_EQ(set->entries[1].ssh_identity, key_.string());
    EXPECT_EQ(configured("a"), key_.string());
    EXPECT_EQ(configured("b"), key_.string());

    // The stored value came from the ~/ form; the absolute form of the same file compares equal to
    // it after expansion, so nothing is left to write.
    const auto again = run(Op::set, key_.string());
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(statuses(*again), (std::vector<Status>{Status::noop, Status::noop}));

    // The root is a row of its own when named.
    const auto with_root = run(Op::show, {}, {"@root", "mem_b"});
    ASSERT_TRUE(with_root) << with_root.error().debug();
    ASSERT_EQ(with_root->entries.size(), 2u);
    // The set above named no members and so left the root alone, which is why it has no identity
    // here.
    EXPECT_EQ(with_root->entries[0], (msg::RemoteIdentityEntry{"@root", ".", "origin", std::nullopt}));
    EXPECT_EQ(with_root->entries[1].ssh_identity, key_.string());
    EXPECT_EQ(with_root->envelope.members[0].target_kind, msg::TargetKind::Root);

    const auto cleared = run(Op::clear, {}, {"mem_a"});
    ASSERT_TRUE(cleared) << cleared.error().debug();
    EXPECT_EQ(statuses(*cleared), (std::vector<Status>{Status::ok}));
    EXPECT_EQ(cleared->entries[0].ssh_identity, std::nullopt);
    EXPECT_EQ(configured("a"), "");
    EXPECT_EQ(configured("b"), key_.string());
}

TEST_F(RemoteIdentity, ARefusedRequestChangesNothing) {
    // Two spaces count as a blank remote name. A key is required for set and refused for clear,
    // with one message for both. A bare ~ passes the check on user names but leads to the home
    // directory, which is not a regular file, hence PermissionDenied and not InvalidRequest.
    const struct {
        const char* name;
        Op op;
        std::optional<std::string> key;
        std::string remote;
        ModelError expected;
    } cases[] = {
        {"blank_remote", Op::show, {}, "  ", {ErrorCode::InvalidRequest, "identity configuration requires a remote name"}},
        {"set_without_key", Op::set, {}, "origin", {ErrorCode::InvalidRequest, "only identity set accepts and requires a key path"}},
        {"clear_with_key", Op::clear, "~/id_remote_test", "origin", {ErrorCode::InvalidRequest, "only identity set accepts and requires a key path"}},
        {"other_user", Op::set, "~bob/key", "origin", {ErrorCode::InvalidRequest, "SSH identity supports ~/ paths, not ~user paths"}},
        {"not_a_file", Op::set, "~", "origin", {ErrorCode::PermissionDenied, "selected SSH identity is unavailable or not a regular file; no agent fallback was attempted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = run(c.op, c.key, {}, false, c.remote);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.expected.code);
        EXPECT_EQ(refused.error().message, c.expected.message);
    }
    EXPECT_EQ(configured("a"), "");

    // Spaces around a name that is not blank are kept, and Git has no remote of that name.
    const auto spaced = run(Op::set, key_.string(), {"mem_a"}, false, " origin ");
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().member_id, "mem_a");
    EXPECT_NE(spaced.error().message.find("' origin '"), std::string::npos) << spaced.error().message;

    // A selected member that is not a Git member refuses the whole request before any write.
    ManifestMember archive = member("mem_c", "c");
    archive.type = ArtifactSourceKind::Archive;
    root_ = workspace("ws2", {member("mem_a", "a"), archive});
    qov_test::init_repo(root_ / "a");
    qov_test::git_ok(root_ / "a", {"remote", "add", "origin", "/srv/a.git"});
    const auto not_git = run(Op::set, key_.string());
    ASSERT_FALSE(not_git);
    EXPECT_EQ(not_git.error().code, ErrorCode::UnsupportedSourceKind);
    EXPECT_EQ(not_git.error().member_id, "mem_c");
    // mem_a comes first and is a valid Git member, so an empty value shows that the kinds of all
    // members are checked before the first write.
    EXPECT_EQ(configured("a"), "");
}

TEST_F(RemoteIdentity, OneUnwritableRepositoryFailsItsRowOnly) {
    // Git's own lock on the configuration makes the write fail; the read still works.
    qov_test::write_file(root_ / "b/.git/config.lock", "");
    const auto answer = run(Op::set, key_.string());
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->envelope.meta.aggregate_status, Aggregate::Partial);
    EXPECT_EQ(statuses(*answer), (std::vector<Status>{Status::ok, Status::failed}));
    // A failed row gets no entry, so entries and envelope.members can differ in length and cannot
    // be paired by index.
    ASSERT_EQ(answer->entries.size(), 1u);
    EXPECT_EQ(answer->entries[0].member_id, "mem_a");
    const auto& failed = answer->envelope.members[1];
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->member_id, "mem_b");
    EXPECT_EQ(configured("a"), key_.string());

    // Only failures: Failed.
    const auto only_b = run(Op::set, key_.string(), {"mem_b"});
    // A result is returned even when every row failed; the aggregate status and the rows carry the
    // failure.
    ASSERT_TRUE(only_b) << only_b.error().debug();
    EXPECT_EQ(only_b->envelope.meta.aggregate_status, Aggregate::Failed);
}

TEST_F(RemoteIdentity, RunsWhileAMergeIsOpen) {
    qov_test::write_file(root_ / ".qov/merge/m-1.yaml", "schema: qov.merge-operation/v1\nrecord_schema_version: 1\n");
    const auto set = run(Op::set, key_.string());
    ASSERT_TRUE(set) << set.error().debug();
    // b is the last member, so a run stopped halfway by the open merge would show here.
    EXPECT_EQ(configured("b"), key_.string());
}

}  // namespace
