// The repositories of a workspace tree, their snapshot and the recheck against it, on real trees.

#include <gmock/gmock.h>

#include "artifact/conf_integrity.hpp"
#include "clone_fixture.hpp"
#include "local_clone/adapters/exclusions.hpp"
#include "local_clone/adapters/inventory.hpp"
#include "repo_inspect.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_local_clone_test {
namespace {

namespace inventory = qov_core::local_clone::adapters::inventory;
namespace exclusions = qov_core::local_clone::adapters::exclusions;
namespace port_error = qov_workspace_install::port_error;
using qov_test::git_ok;

class SourceInventory : public LocalCloneTest {
  protected:
    fs::path root;
    void SetUp() override {
        LocalCloneTest::SetUp();
        root = base / "ws";
        make_workspace(root, {"a", "b/c"});
    }

    // "label relative-path [bare]" per repository found.
    std::vector<std::string> found(const std::vector<qov_copy_contract::Exclusion>& excluded =
                                       exclusions::verbatim_exclusions()) {
        const auto listed = inventory::included_repositories(*qov_core::filesystem::native::NativeFileSystem::shared(), root, excluded);
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::string> out;
        if (!listed) return out;
        for (const auto& repository : *listed) {
            EXPECT_EQ(repository.path, repository.relative_path.empty() ? root : root / repository.relative_path);
            out.push_back(repository.label() + " " + repository.relative_path.generic_string() +
                          (repository.bare ? " bare " + repository.relative_git_dir().generic_string() : ""));
        }
        return out;
    }

    qov_workspace_install::PortResult<qov_workspace_install::SourceSnapshot> snap(
        std::optional<std::string> merge = std::nullopt) {
        const auto listed = inventory::included_repositories(*qov_core::filesystem::native::NativeFileSystem::shared(), root, exclusions::verbatim_exclusions());
        return inventory::snapshot(qov_repo_inspect::LocalRepoInspector::for_process(), root, *listed, merge);
    }
};

TEST_F(SourceInventory, RootMembersAndNestedRepositoriesInTheirOrder) {
    qov_test::init_repo(root / "tools/x");
    qov_test::init_repo(root / "tools/x/deeper");         // inside a nested repository: found
    qov_test::init_repo(root / "b/c/inside");             // inside a member: never entered
    fs::create_directories(root / "gitfile");
    qov_test::write_file(root / "gitfile/.git", "gitdir: ../tools/x/.git\n");  // a gitfile marks a repository
    git_ok(base, {"init", "-q", "--bare", (root / "vault.git").native()});
    qov_test::init_repo(root / "vault.git/objects/hidden");  // inside a bare repository: never entered
    fs::create_directories(root / "linked");
    qov_test::init_repo(base / "outside");
    fs::create_directory_symlink(base / "outside", root / "linked/through");  // a link is never followed
    qov_test::init_repo(root / ".qov/merge/r");  // excluded: neither visited nor listed
    EXPECT_EQ(found(), (std::vector<std::string>{"@root ", "mem_a a", "mem_b_c b/c", "nested:gitfile gitfile",
                                                 "nested:tools/x tools/x", "nested:tools/x/deeper tools/x/deeper",
                                                 "nested:vault.git vault.git bare vault.git"}));
}

TEST_F(SourceInventory, AMemberWithoutRepositoryAndAnUnreadableManifest) {
    fs::remove_all(root / "a");
    EXPECT_EQ(found(), (std::vector<std::string>{"@root ", "mem_b_c b/c"}));
    // Without a manifest every member is nested.
    qov_test::write_file(root / "qov.conf/qov.yml", "not a manifest");
    EXPECT_EQ(found({}), (std::vector<std::string>{"@root ", "nested:b/c b/c"}));
}

TEST_F(SourceInventory, TheSnapshotDigestsTheManifestAndTheLock) {
    const auto taken = snap("merge-1");
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->repositories.size(), 3u);
    EXPECT_EQ(taken->repositories[1].key, qov_repo_contract::RepoKey::member("mem_a"));
    EXPECT_EQ(taken->repositories[1].branches, (std::vector<std::string>{"main"}));
    EXPECT_EQ(taken->repositories[1].head->to_hex(), qov_test::rev_parse(root / "a", "HEAD"));
    EXPECT_EQ(taken->open_merge, "merge-1");
    const auto digest = [](std::string bytes) {
        return "sha256:" + qov_core::artifact::sha256_hex(
                               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    const std::string manifest = qov_test::read_file(root / "qov.conf/qov.yml");
    EXPECT_EQ(taken->configuration_digest,
              digest(manifest + std::string(1, '\0') + qov_test::read_file(root / "qov.conf/qov.lock.yml")));
    fs::remove(root / "qov.conf/qov.lock.yml");
    EXPECT_EQ(snap()->configuration_digest, digest(manifest + std::string(1, '\0')));
}

TEST_F(SourceInventory, HazardsOfEveryRepositoryInOneError) {
    git_ok(root / "a", {"config", "core.hooksPath", "/etc/hooks"});
    qov_test::write_file(root / "b/c/.git/objects/info/alternates", "/elsewhere/objects\n");
    const auto refused = snap();
    ASSERT_FALSE(refused);
    const auto* layout = std::get_if<port_error::Layout>(&refused.error());
    ASSERT_NE(layout, nullptr);
    const auto* unsupported = std::get_if<qov_repo_contract::layout_error::Unsupported>(&layout->error);
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->path, root);
    ASSERT_EQ(unsupported->hazards.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<qov_repo_contract::hazard::EscapingConfig>(unsupported->hazards[0]));
    EXPECT_TRUE(std::holds_alternative<qov_repo_contract::hazard::Alternates>(unsupported->hazards[1]));
}

TEST_F(SourceInventory, TheRecheckNamesTheFirstDifference) {
    const auto before = *snap();
    EXPECT_TRUE(inventory::recheck(before, *snap()));
    const auto drift = [&](const qov_workspace_install::SourceSnapshot& now) {
        const auto checked = inventory::recheck(before, now);
        if (checked) return std::string("equal");
        return qov_workspace_install::display(checked.error());
    };
    // The lock and a repository both changed: the configuration is named first.
    auto changed = before;
    changed.configuration_digest = "sha256:other";
    changed.repositories[1].branches.push_back("topic");
    EXPECT_EQ(drift(changed), "source drift: the source manifest or lock changed");

    git_ok(root / "b/c", {"branch", "topic"});
    EXPECT_EQ(drift(*snap()), "source drift: repository mem_b_c changed");
    EXPECT_EQ(drift(*snap("m")), "source drift: the source's open qov merge state changed");

    auto fewer = before;
    fewer.repositories.pop_back();
    EXPECT_EQ(drift(fewer), "source drift: repository mem_b_c is gone");
    auto more = before;
    more.repositories.push_back(more.repositories.back());
    more.repositories.back().key = qov_repo_contract::RepoKey::member("nested:x");
    EXPECT_EQ(drift(more), "source drift: repository nested:x appeared");
    auto reordered = before;
    std::swap(reordered.repositories[1], reordered.repositories[2]);
    EXPECT_EQ(drift(reordered), "source drift: the source changed");
}

}  // namespace
}  // namespace qov_local_clone_test
