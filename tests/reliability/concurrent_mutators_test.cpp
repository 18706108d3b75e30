// Many processes start a mutating command on one workspace at the same moment: one holds the
// lease, every other one is refused at once, and the workspace stays whole.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/manifest.hpp"
#include "git/backend.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/handle_create_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_test::FaultyFileSystem;

// Children are numbered 1 to 100, so the expected tally is one holder and 99 refusals.
constexpr int processes = 100;
// Compared with the whole error message, so a refusal worded in any other way counts as
// OtherFailure.
constexpr std::string_view held = "workspace mutator lock is already held";

// Exit codes, the one thing a child hands back to the parent. A child ended by a signal is tallied
// under -1, outside these values.
enum ChildOutcome : int { Done = 0, RefusedAsHeld = 1, OtherFailure = 2 };

msg::RequestMeta race_meta_at(const fs::path& caller, int k) {
    msg::RequestMeta meta;
    meta.request_id = "race-" + std::to_string(k);
    meta.schema_version = "qov.protocol/v0";
    meta.invocation = msg::InvocationContext{caller.native()};
    return meta;
}

class ConcurrentMutators : public qov_test::GitTest {};

TEST_F(ConcurrentMutators, OneOfAHundredHoldsTheLeaseAndEveryOtherIsRefusedAtOnce) {
    const fs::path root = dir("ws");
    {
        msg::CreateWorkspaceRequest request;
        request.meta = race_meta_at(tmp_.path(), 0);
        request.path = root.native();
        request.workspace_id = "ws_race";
        auto created = qov_test::run_command(msg::ActionKind::CreateWorkspace,
                                             qov_core::workspace_ops::handle_create_repo::handle_create_workspace,
                                             qov_test::Grounds::native(true), tmp_.path(), request, "op-create");
        ASSERT_TRUE(created) << created.error().message;
    }
    // Whoever wins keeps the lease until every other process has tried: the holder waits once it
    // holds a lock until the parent says all the others are done.
    int release[2];
    // No byte is ever written to either pipe. Closing the write end is the signal, because end of
    // file wakes all blocked readers.
    int start[2];
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(start), 0);

    std::vector<pid_t> children;
    for (int k = 1; k <= processes; ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child inherits both write ends and has to close its copies: a pipe reaches end of
        // file only when no process holds its write end, so one copy left open would keep the
        // readers blocked after the parent closes its own.
        if (pid == 0) {
            ::close(start[1]);
            ::close(release[1]);
            char byte = 0;
            while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
            }  // end of file: everyone starts together
            const auto faulty = FaultyFileSystem::make();
            const int release_fd = release[0];
            // The winner blocks here in the middle of its command. End of file persists, so once
            // the parent closes `release`, further calls of this hook return at once.
            faulty->after_lock = [release_fd](const qov_core::filesystem::FsFile&) {
                char b = 0;
                while (::read(release_fd, &b, 1) < 0 && errno == EINTR) {
                }
            };
            msg::CreateRepoRequest request;
            request.meta = race_meta_at(root, k);
            // Paths m1 to m100 differ, so a clash of member paths cannot be the cause of a
            // refusal.
            request.member_path = "m" + std::to_string(k);
            // The child leaves through `_exit`, so neither the fixture's destructors nor the
            // remaining tests run in the forked copy.
            auto done = qov_test::run_command(msg::ActionKind::CreateRepo,
                                              qov_core::workspace_ops::handle_create_repo::handle_create_repo,
                                              qov_test::Grounds::over(faulty, nullptr), root, request);
            ::_exit(done ? Done : done.error().message == held ? RefusedAsHeld : OtherFailure);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(release[0]);
    const auto started = std::chrono::steady_clock::now();
    ::close(start[1]);  // go

    std::map<int, int> outcomes;
    std::vector<pid_t> waiting = children;
    // Every refusal comes back while the holder still waits; then the holder is released.
    while (static_cast<int>(waiting.size()) > 1) {
        int status = 0;
        // -1 takes whichever child ends first. With 100 children the loop reaps 99 and leaves one
        // pid, the holder's. If refused processes waited for the lease, this would block for good,
        // since the holder is released after the loop.
        const pid_t pid = ::waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0);
        std::erase(waiting, pid);
        ++outcomes[WIFEXITED(status) ? WEXITSTATUS(status) : -1];
    }
    const auto refused_within = std::chrono::steady_clock::now() - started;
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(waiting.front(), &status, 0), waiting.front());
    ++outcomes[WIFEXITED(status) ? WEXITSTATUS(status) : -1];

    EXPECT_EQ(outcomes[Done], 1);
    EXPECT_EQ(outcomes[RefusedAsHeld], processes - 1);
    // Indexing the map with an outcome that never occurred inserts a zero, so this passes when no
    // child reported it.
    EXPECT_EQ(outcomes[OtherFailure], 0);
    std::cout << "[ figure   ] " << processes << " processes: " << outcomes[Done] << " held the lease, "
              << outcomes[RefusedAsHeld] << " refused (all within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(refused_within).count() << " ms)\n";

    auto manifest = qov_core::artifact::read_manifest(root);
    ASSERT_TRUE(manifest) << manifest.error().message;
    // The winner's member is the single entry, whichever child won; a refused process must not
    // have added its own.
    EXPECT_EQ(manifest->members.size(), 1u);
    EXPECT_EQ(qov_core::artifact::inspect_conf_integrity(root),
              qov_core::artifact::ConfIntegrityVerdict{qov_core::artifact::ConfIntegrityVerdict::Matches{}});
}

}  // namespace
