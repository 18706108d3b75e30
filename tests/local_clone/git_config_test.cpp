// The destination's Git configuration: which remote addresses a copied repository keeps, the
// stripping of the others, and the managed exclude block of the destination's root.

#include <gmock/gmock.h>

#include "artifact/manifest.hpp"
#include "clone_fixture.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "local_clone/adapters/git_config.hpp"
#include "repo_factory.hpp"

namespace qov_local_clone_test {
namespace {

namespace git_config = qov_core::local_clone::adapters::git_config;
using qov_test::git_ok;

class DestinationGitConfigTest : public LocalCloneTest {
  protected:
    fs::path repository(const std::string& name) {
        const fs::path path = base / "dest" / name;
        fs::create_directories(path);
        qov_test::init_repo(path);
        return path;
    }
    static std::string config(const fs::path& repository) {
        return git_ok(repository, {"config", "--local", "--get-regexp", "^remote\\."});
    }
};
using DestinationGitConfig = DestinationGitConfigTest;

TEST_F(DestinationGitConfig, OriginIsKeptByTheFirstRuleThatApplies) {
    struct Case {
        std::string_view address;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{
             // 1: file URLs in any letter case.
             {"file:///srv/repo.git", false},
             {"FILE:///srv/repo.git", false},
             {"File:repo", false},
             // 2: absolute, backslash and home paths.
             {"/srv/repo.git", false},
             {"\\\\server\\share", false},
             {"~/repo.git", false},
             // 3: relative paths that say so.
             {"./repo", false},
             {"../repo", false},
             // 4: drive paths.
             {"C:/repo", false},
             {"c:\\repo", false},
             // 5: no "://": the scp-like form is kept, anything else is a relative path.
             {"git@github.com:org/repo.git", true},
             {"host:repo", true},
             {"repo", false},
             {"", false},
             {"1:/x", true},  // a digit is no drive letter
             // 6: a URL: a password in the user information goes.
             {"https://github.com/org/repo.git", true},
             {"https://user@github.com/org/repo.git", true},
             {"https://user:secret@github.com/org/repo.git", false},
             {"ssh://git@host:2222/repo", true},
             {"https://a:b@c@host/repo", false},
             {"https://user@host/path:with@colon", true},  // the authority ends at the first "/"
             {"https://host?x=a:b@c", true},               // ... or "?"
             {"https://host#a:b@c", true},                 // ... or "#"
             {"weird/path://user:pw@host/x", false},      // the authority follows the first "://"
             {"x?y://user@host", true},
         }) {
        EXPECT_EQ(qov_repo_factory::origin_is_kept(c.address), c.kept) << c.address;
    }
}


TEST_F(DestinationGitConfig, StripsRejectedAddressesAndReportsEachRemoteOnce) {
    const fs::path root = repository("");
    const fs::path member = repository("m");
    git_ok(root, {"remote", "add", "zeta", "../zeta.git"});
    git_ok(root, {"remote", "add", "origin", "git@host:org/root.git"});
    git_ok(root, {"config", "remote.origin.pushurl", "/srv/push.git"});
    git_ok(root, {"remote", "add", "Alpha", "file:///srv/alpha.git"});
    git_ok(root, {"config", "remote.Alpha.pushurl", "/srv/alpha-push.git"});
    git_ok(member, {"remote", "add", "upstream", "https://u:p@host/m.git"});
    git_ok(member, {"config", "--add", "remote.upstream.url", "https://host/m2.git"});
    git_ok(member, {"remote", "add", "mirror", "https://host/m.git"});

    const auto removed = git_config::install_destination_git(base / "dest", {{"@root", ""}, {"mem_m", "m"}});
    ASSERT_TRUE(removed) << qov_workspace_install::display(removed.error());
    EXPECT_EQ(*removed, (std::vector<std::string>{"@root: Alpha", "@root: origin", "@root: zeta", "mem_m: upstream"}));
    // Only the address entries went: fetch rules stay, as do kept addresses and untouched remotes.
    EXPECT_EQ(config(root),
              "remote.zeta.fetch +refs/heads/*:refs/remotes/zeta/*\n"
              "remote.origin.url git@host:org/root.git\n"
              "remote.origin.fetch +refs/heads/*:refs/remotes/origin/*\n"
              "remote.Alpha.fetch +refs/heads/*:refs/remotes/Alpha/*");
    EXPECT_EQ(config(member),
              "remote.upstream.fetch +refs/heads/*:refs/remotes/upstream/*\n"
              "remote.mirror.url https://host/m.git\n"
              "remote.mirror.fetch +refs/heads/*:refs/remotes/mirror/*");
    // A second pass finds nothing to strip.
    EXPECT_EQ(git_config::install_destination_git(base / "dest", {{"@root", ""}, {"mem_m", "m"}}),
              std::vector<std::string>{});
}

TEST_F(DestinationGitConfig, AMissingRepositoryStopsWithItsDirectoryAfterTheOnesBefore) {
    const fs::path root = repository("");
    git_ok(root, {"remote", "add", "origin", "/srv/root.git"});
    const auto failed = git_config::install_destination_git(base / "dest", {{"@root", ""}, {"mem_x", "x"}});
    ASSERT_FALSE(failed);
    const auto* configuration = std::get_if<qov_workspace_install::port_error::Configuration>(&failed.error());
    ASSERT_NE(configuration, nullptr);
    EXPECT_THAT(configuration->detail, testing::StartsWith((base / "dest" / "x").native() + ": "));
    EXPECT_EQ(git_ok(root, {"config", "--local", "--get-regexp", "^remote\\."}),
              "remote.origin.fetch +refs/heads/*:refs/remotes/origin/*");
}

TEST_F(DestinationGitConfig, TheManagedExcludeBlockNeedsARootRepository) {
    const fs::path root = base / "ws";
    make_workspace(root, {"a"});
    const auto manifest = *qov_core::artifact::read_manifest(root);
    const auto backend = qov_core::git::Git2Repository::make();
    qov_test::write_file(root / ".git/info/exclude", "# mine\n");
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    ASSERT_TRUE(git_config::ensure_managed_exclude(native, backend, root, manifest));
    const std::string exclude = qov_test::read_file(root / ".git/info/exclude");
    EXPECT_THAT(exclude, testing::HasSubstr("# mine\n"));
    EXPECT_THAT(exclude, testing::HasSubstr("/a/\n# END QOV managed member repositories\n"));

    const fs::path bare = base / "no-root";
    fs::create_directory(bare);
    EXPECT_EQ(git_config::ensure_managed_exclude(native, backend, bare, manifest),
              std::unexpected(qov_workspace_install::InstallPortError(qov_workspace_install::port_error::Configuration{
                  bare.native() + ": no root repository to hold the managed exclude block"})));
}

}  // namespace
}  // namespace qov_local_clone_test
