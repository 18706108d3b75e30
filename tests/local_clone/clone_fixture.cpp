/*
 * Builds what the clone tests start from: request metadata, a real workspace on disk with
 * committed member repositories, and a canonical temporary base. make_workspace goes through the
 * same create and add commands as a caller would, each with metadata from meta_at, and then
 * commits the workspace root. The rest are small readers of file modes and collected events.
 */
#include "clone_fixture.hpp"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include "git/libgit2_init.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/handle_create_repo.hpp"

namespace qov_local_clone_test {

msg::RequestMeta meta_at(const fs::path& caller) {
    static std::atomic<int> counter{0};
    msg::RequestMeta meta;
    // The process id keeps ids apart between test programs running side by side, and the atomic
    // counter keeps them apart within one.
    meta.request_id = "lc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    meta.schema_version = "qov.protocol/v0";
    meta.invocation = msg::InvocationContext{caller.native()};
    return meta;
}

qov_family_model::MemberName member_name(std::string_view text) { return *qov_family_model::MemberName::parse(text); }

unsigned mode_of(const fs::path& path) {
    struct stat metadata {};
    // A path that can't be read gives 0, the same as a file with no permission bits. Symbolic
    // links are followed.
    if (::stat(path.c_str(), &metadata) != 0) return 0;
    // Drops the file type but keeps the setuid, setgid and sticky bits.
    return metadata.st_mode & 07777;
}

std::vector<std::int64_t> CollectingSink::kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (const auto& event : events_) out.push_back(event.kind);
    return out;
}

void make_workspace(const fs::path& root, const std::vector<std::string>& members) {
    namespace create_repo = qov_core::workspace_ops::handle_create_repo;
    using qov_test::Grounds;
    msg::CreateWorkspaceRequest create;
    create.meta = meta_at(root.parent_path());
    create.path = root.native();
    create.workspace_id = "ws_" + root.filename().native();
    auto created = qov_test::run_command(msg::ActionKind::CreateWorkspace, create_repo::handle_create_workspace,
                                         Grounds::native(true), root.parent_path(), create);
    // A failed ASSERT leaves only this function, so a caller that must not go on has to check for
    // a fatal failure itself.
    ASSERT_TRUE(created) << created.error().message;
    for (const std::string& path : members) {
        const fs::path repository = root / path;
        fs::create_directories(repository);
        qov_test::init_repo(repository);
        qov_test::commit_file(repository, "README", "member " + path + "\n", "first");
        msg::AddExistingRepoRequest add;
        add.meta = meta_at(root);
        add.repository_path = repository.native();
        std::string id = "mem_" + path;
        // Only the id loses its slashes: "b/c" becomes mem_b_c, while the repository stays at b/c.
        std::replace(id.begin(), id.end(), '/', '_');
        add.member_id = id;
        auto added = qov_test::run_command(msg::ActionKind::AddExistingRepo, create_repo::handle_add_existing_repo,
                                           Grounds::native(true), root, add);
        ASSERT_TRUE(added) << added.error().message;
    }
    // Comes after the last member, so that the commit takes in what the add commands changed at
    // the root.
    qov_test::git_ok(root, {"add", "-A"});
    qov_test::git_ok(root, {"commit", "-q", "-m", "workspace"});
}

void LocalCloneTest::SetUp() {
    // The machine's own Git configuration (an identity, a default branch) must not decide a test.
    qov_test::isolate_git_environment();
    // libgit2 works out its configuration search paths from the environment when it initialises,
    // so the isolation has to come first.
    ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized());
    base = fs::canonical(temp.path());
}

}  // namespace qov_local_clone_test
