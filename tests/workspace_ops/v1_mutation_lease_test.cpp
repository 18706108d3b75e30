// The lease a merge command holds: the workspace runtime lease of a canonical root, taken at once
// or refused, with the checked catalog or the merge-start parents established on top and the
// lease released again when they are refused; and which stored records it covers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/scratch_mount.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace v1_mutation_lease_test {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::operation::OperationServices;
using qov_core::workspace_ops::merge::v1_lifecycle::store::V1MutationLease;

// Every path below `root` but the Git directory, with a trailing "/" on directories.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = fs::relative(it->path(), root).string();
        if (name == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        out.push_back(name + (it->is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class V1MutationLeaseTest : public qov_test::GitTest {
protected:
    void SetUp() override { ws_ = repo_with_commit("ws"); }

    static OperationServices services_with(std::shared_ptr<const qov_core::filesystem::FileSystem> fs = nullptr) {
        auto services = qov_core::operation::OperationServices::native();
        if (fs) services.fs = std::move(fs);
        return services;
    }

    fs::path ws_;
};

TEST_F(V1MutationLeaseTest, OneHolderAtATime) {
    const auto services = services_with();
    {
        // Taken through a path that is not canonical: the lease remembers the canonical root.
        auto first = V1MutationLease::acquire_in(services, ws_ / "." / ".");
        ASSERT_TRUE(first.has_value()) << first.error().debug();
        EXPECT_EQ(first->root(), fs::canonical(ws_));
        auto second = V1MutationLease::acquire_in(services, ws_);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().code, ErrorCode::UnsupportedOperation);
        EXPECT_EQ(second.error().message, "workspace mutator lock is already held");
    }
    EXPECT_TRUE(V1MutationLease::acquire_in(services, ws_).has_value());

    const auto missing = V1MutationLease::acquire_in(services, ws_ / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(V1MutationLeaseTest, CoversRecordsBelowItsOwnRoot) {
    const auto lease = V1MutationLease::acquire_in(services_with(), ws_).value();
    const fs::path root = fs::canonical(ws_);
    const fs::path record = root / ".qov/merge/m.yaml";
    EXPECT_TRUE(lease.covers(root, record));
    EXPECT_FALSE(lease.covers(dir("other"), dir("other") / ".qov/merge/m.yaml"));  // another workspace's record
    EXPECT_FALSE(lease.covers(root, dir("other") / ".qov/merge/m.yaml"));          // a record outside the root
    EXPECT_FALSE(lease.covers(root, root.native() + "2/.qov/merge/m.yaml"));        // a prefix only by its bytes
    EXPECT_FALSE(lease.covers(root, root / "../other/m.yaml"));
    EXPECT_FALSE(lease.covers(root, root));
}

TEST_F(V1MutationLeaseTest, UncataloguedStartMakesTheTwoParentsAndNothingElse) {
    const auto before = tree_of(ws_);
    {
        auto lease = V1MutationLease::acquire_for_merge_start_uncatalogued_in(services_with(), ws_);
        ASSERT_TRUE(lease.has_value()) << lease.error().debug();
        auto expected = before;
        for (const auto* made : {".qov/", ".qov/locks/", ".qov/locks/workspace-mutator.lock", ".qov/merge/",
                                 ".qov/stash/", ".qov/stash/bundles/"}) {
            expected.push_back(made);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree_of(ws_), expected);
        EXPECT_FALSE(V1MutationLease::acquire_in(services_with(), ws_).has_value());
    }

    // A parent that cannot be made releases the lease.
    const fs::path blocked = repo_with_commit("blocked");
    qov_test::write_file(blocked / ".qov/stash", "a file in the way");
    const auto refused = V1MutationLease::acquire_for_merge_start_uncatalogued_in(services_with(), blocked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message.rfind("checked preservation bundle parent: ", 0), 0u) << refused.error().message;
    EXPECT_TRUE(fs::is_directory(blocked / ".qov/merge"));
    EXPECT_TRUE(V1MutationLease::acquire_in(services_with(), blocked).has_value());
}

TEST_F(V1MutationLeaseTest, CatalogConstructorsOnAnAdmittedVolume) {
    const auto services = services_with(qov_test::FaultyFileSystem::on_admitted_volume());
    {
        auto activated = V1MutationLease::acquire_activated_in(services, ws_);
        ASSERT_TRUE(activated.has_value()) << activated.error().debug();
        EXPECT_EQ(names_in(ws_ / ".qov"), (std::vector<std::string>{"catalog-final", "locks"}));
    }
    {
        auto start = V1MutationLease::acquire_for_merge_start_in(services, ws_, "ws_test");
        ASSERT_TRUE(start.has_value()) << start.error().debug();
        EXPECT_EQ(names_in(ws_ / ".qov"), (std::vector<std::string>{"catalog-final", "locks", "merge", "stash"}));
        EXPECT_EQ(names_in(ws_ / ".qov/stash"), std::vector<std::string>{"bundles"});
        EXPECT_FALSE(V1MutationLease::acquire_in(services, ws_).has_value());
    }
    EXPECT_TRUE(V1MutationLease::acquire_in(services, ws_).has_value());
}

// The tests' temporary directory, seen as it is, is no volume the catalog starts on: the refusal
// is rendered for the merge artifact catalog, and the lease is free again.
TEST_F(V1MutationLeaseTest, ARefusedCatalogReleasesTheLease) {
    const auto services = services_with();
    const auto refused = V1MutationLease::acquire_activated_in(services, ws_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("merge artifact catalog"), std::string::npos) << refused.error().debug();
    EXPECT_TRUE(V1MutationLease::acquire_in(services, ws_).has_value());

    const auto start = V1MutationLease::acquire_for_merge_start_in(services, ws_, "ws_test");
    ASSERT_FALSE(start.has_value());
    EXPECT_TRUE(V1MutationLease::acquire_in(services, ws_).has_value());
}

// On a fresh ext4 volume, where the native file system itself is admitted.
std::vector<std::string> start_on(const fs::path& mount) {
    const fs::path ws = mount / "ws";
    fs::create_directories(ws);
    if (qov_test::run_git_in(ws, {"init", "-q", "-b", "main"}).exit_code != 0) return {"git init failed"};
    const auto services = qov_core::operation::OperationServices::native();
    {
        auto activated = V1MutationLease::acquire_activated_in(services, ws);
        if (!activated) return {activated.error().debug()};
    }
    auto start = V1MutationLease::acquire_for_merge_start_in(services, ws, "ws_test");
    if (!start) return {start.error().debug()};
    auto out = names_in(ws / ".qov");
    out.push_back(V1MutationLease::acquire_in(services, ws) ? "second lease taken" : "second lease refused");
    return out;
}

TEST(V1MutationLeaseOnVolume, CatalogConstructorsOnAFreshExt4Volume) {
    qov_test::isolate_git_environment();
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), start_on);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{"catalog-final", "locks", "merge", "stash", "second lease refused"}));
}

}  // namespace v1_mutation_lease_test
