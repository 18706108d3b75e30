#pragma once

// A published workspace for the pull tests: members a and libs/b checked out from their bare
// remotes, the lock observed from those checkouts, and the root pushed to a bare remote of its
// own. Upstream work is made in scratch clones of the remotes, and `clone_workspace` makes a
// second checkout of the whole workspace, as another user would have it.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "materialize_fixture.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/pull_head_member_preflight.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_workspace_ops_test {

class PullTest : public MaterializeTest {
protected:
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 2);
        b_ = remote_member("mem_b", "libs/b", 2);
        root_ = remote_workspace("ws", {a_, b_});
        for (const auto& m : {a_, b_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
        }
        relock(root_);
        qov_test::git_ok(root_, {"commit", "-q", "-m", "observed lock"});
        root_remote_ = dir("remotes/ws.git");
        qov_test::git_ok(tmp_.path(), {"init", "-q", "--bare", "-b", "main", root_remote_.string()});
        qov_test::git_ok(root_, {"remote", "add", "origin", root_remote_.string()});
        qov_test::git_ok(root_, {"push", "-q", "origin", "main"});
        qov_test::git_ok(root_, {"fetch", "-q", "origin"});
    }

    static ManifestArtifact read_manifest_ok(const std::filesystem::path& root) {
        auto read = qov_core::artifact::read_manifest(root);
        EXPECT_TRUE(read) << read.error().debug();
        return read ? *read : ManifestArtifact{};
    }
    static LockArtifact read_lock_ok(const std::filesystem::path& root) {
        auto read = qov_core::artifact::read_lock(root);
        EXPECT_TRUE(read) << read.error().debug();
        return read ? *read : LockArtifact{};
    }

    // Rewrites the lock from the members' checkouts as the system does, refreshes the exclude
    // block and stages qov.conf.
    static void relock(const std::filesystem::path& root) {
        const auto git = qov_core::git::Git2Repository::make();
        const auto manifest = read_manifest_ok(root);
        const auto lock = read_lock_ok(root);
        std::vector<std::string> ids;
        for (const auto& m : manifest.members) ids.push_back(m.id);
        auto observed =
            qov_core::workspace_ops::handle_materialize::observed_member_map(native_file_system(), git, root, manifest,
                                                                             lock, ids);
        ASSERT_TRUE(observed) << observed.error().debug();
        LockArtifact rebuilt = lock;
        rebuilt.members = std::move(*observed);
        ASSERT_TRUE(qov_core::artifact::write_lock(root, rebuilt));
        const auto synced =
            qov_core::workspace_ops::sync_workspace_boundary::sync_workspace_boundary(git, root, manifest, rebuilt);
        ASSERT_TRUE(synced) << synced.error().debug();
    }

    // A scratch clone of a bare remote where upstream commits are made and pushed.
    std::filesystem::path upstream_clone(const std::filesystem::path& remote) {
        const auto scratch = dir("upstream/" + remote.stem().string());
        if (!std::filesystem::exists(scratch)) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", remote.string(), scratch.string()});
        }
        qov_test::git_ok(scratch, {"fetch", "-q", "origin"});
        qov_test::git_ok(scratch, {"reset", "-q", "--hard", "origin/main"});
        return scratch;
    }

    // One commit of the file pushed to the remote's main; gives its id.
    std::string push_upstream(const std::filesystem::path& remote, const std::string& file,
                              const std::string& content = "upstream\n") {
        const auto scratch = upstream_clone(remote);
        const auto head = qov_test::commit_file(scratch, file, content, "upstream " + file);
        qov_test::git_ok(scratch, {"push", "-q", "origin", "main"});
        return head;
    }

    // A second checkout of the workspace: the root cloned from its remote, every member cloned
    // from its own remote at the path the lock records and checked out at the lock's commit.
    std::filesystem::path clone_workspace(const std::string& name) {
        const auto other = dir(name);
        qov_test::git_ok(tmp_.path(), {"clone", "-q", root_remote_.string(), other.string()});
        const auto manifest = read_manifest_ok(other);
        const auto lock = read_lock_ok(other);
        for (const auto& m : manifest.members) {
            const auto& row = lock.members.at(m.id);
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remotes.front().url, (other / row.path).string()});
            qov_test::git_ok(other / row.path, {"reset", "-q", "--hard", *row.commit});
        }
        const auto git = qov_core::git::Git2Repository::make();
        const auto synced =
            qov_core::workspace_ops::sync_workspace_boundary::sync_workspace_boundary(git, other, manifest, lock);
        EXPECT_TRUE(synced) << synced.error().debug();
        return other;
    }

    static msg::OperationPolicy sync_policy(msg::SyncBehavior sync) {
        msg::OperationPolicy policy;
        policy.sync = sync;
        return policy;
    }

    qov_core::Result<msg::PullHeadResponse> pull(const std::filesystem::path& root,
                                                 std::optional<msg::OperationPolicy> policy = {},
                                                 std::optional<msg::Selection> selection = {}, bool dry_run = false) {
        msg::PullHeadRequest request;
        request.meta = request_meta();
        request.meta.policy = std::move(policy);
        request.meta.selection = std::move(selection);
        request.meta.dry_run = dry_run;
        const std::string operation_id = "op_" + request.meta.request_id;
        return qov_test::run_command(msg::ActionKind::PullHead,
                                     qov_core::workspace_ops::pull_head_member_preflight::handle_pull_head,
                                     qov_test::with_events(qov_test::Grounds::native(true), sink_), root,
                                     std::move(request), operation_id);
    }

    static std::string head_of(const std::filesystem::path& repo) { return qov_test::rev_parse(repo, "HEAD"); }

    static bool clean(const std::filesystem::path& repo) {
        return qov_test::git_ok(repo, {"status", "--porcelain"}).empty();
    }

    CollectingSink sink_;
    RemoteMember a_, b_;
    std::filesystem::path root_, root_remote_;
};

}  // namespace qov_workspace_ops_test
