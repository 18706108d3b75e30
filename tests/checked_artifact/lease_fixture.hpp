#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checked_artifact/catalog_lease/target.hpp"
#include "checked_artifact/catalog_lease/witness.hpp"
#include "workspace_runtime/runtime_bootstrap.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"

namespace qov_lease_test {

using namespace qov_core::filesystem;
// The race hooks live on the one fault file system of the tests.
using HookedFileSystem = qov_test::FaultyFileSystem;

namespace fsys = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::Result;
using qov_core::operation::OperationServices;
namespace runtime = qov_core::checked_artifact::bootstrap::runtime;
namespace rpaths = qov_core::checked_artifact::bootstrap::runtime::paths;
using Lease = runtime::WorkspaceRuntimeLease;

// The byte every draw of fixed_random() gives, so that the tokens a catalog draws are known.
inline constexpr std::uint8_t fixed_random_byte = 0x5a;

// A random source that fills every draw with fixed_random_byte, counting the draws in `draws`
// when given.
inline qov_core::checked_artifact::pre_catalog::provider::mutation::RandomSource fixed_random(
    int* draws = nullptr) {
    return [draws](std::span<std::uint8_t> into) -> qov_core::filesystem::IoResult<void> {
        if (draws) ++*draws;
        std::fill(into.begin(), into.end(), fixed_random_byte);
        return {};
    };
}

// The names in `directory`, sorted.
inline std::vector<std::string> listing(const fsys::path& directory) {
    std::vector<std::string> out;
    for (const auto& entry : fsys::directory_iterator(directory)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A real workspace root (a repository with one commit, "ws") and the runtime files of its lease.
class LeaseTest : public qov_test::GitTest {
protected:
    void SetUp() override { ws_ = repo_with_commit("ws"); }

    static OperationServices native_services() {
        return qov_core::operation::OperationServices::native();
    }
    static OperationServices services_with(std::shared_ptr<const FileSystem> fs) {
        OperationServices services = native_services();
        services.fs = std::move(fs);
        return services;
    }

    static Result<std::optional<Lease>> acquire(const fsys::path& root,
                                                const OperationServices& services = native_services()) {
        return runtime::try_acquire_workspace_runtime_in(services, root);
    }

    fsys::path guard_path() const { return ws_ / ".git" / "qov-runtime-bootstrap-v1.lock"; }
    fsys::path mutator_path() const { return ws_ / ".qov" / "locks" / "workspace-mutator.lock"; }

    static bool exists_no_follow(const fsys::path& path) { return fsys::exists(fsys::symlink_status(path)); }
    static ino_t inode_of(const fsys::path& path) {
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Whether a descriptor of our own could lock the file right now (the lock is dropped again).
    static bool lockable_elsewhere(const fsys::path& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    }

    fsys::path ws_;
};

// Turns a workspace's bound catalog target into its repository's Git directory, the way a
// Git-directory target is bound.
inline void rebind_to_git_directory(const qov_core::filesystem::FileSystem& fs,
                                    qov_core::checked_artifact::catalog_lease::RetainedCatalogTargetV1& target) {
    auto& binding = target.binding;
    auto git = rpaths::retain_ambient_directory_in(fs, binding.git_directory_path, "git").value();
    binding.target_path = binding.git_directory_path;
    binding.target_identity = binding.git_identity;
    binding.target_invocation = binding.git_invocation;
    binding.target_rename_domain = binding.git_rename_domain;
    binding.target_lookup_mode = binding.git_lookup_mode;
    binding.git_directory_target = true;
    target.target = std::move(git);
}

// A workspace root held under its runtime lease, over a fault file system that stands on an
// admitted volume (the catalog refuses to start anywhere else).
class HeldLeaseTest : public LeaseTest {
protected:
    void SetUp() override {
        LeaseTest::SetUp();
        held_ = acquire(ws_, services_with(fs_)).value();
        ASSERT_TRUE(held_.has_value());
    }
    qov_core::checked_artifact::catalog_lease::CatalogLeaseTargetWitnessV1 witness() const {
        return qov_core::checked_artifact::catalog_lease::CatalogLeaseTargetWitnessV1::workspace_lease(*held_);
    }
    fsys::path qov() const { return ws_ / ".qov"; }
    // Back to a fresh workspace: everything made under `.qov` goes, the lease's own `locks` stays.
    void empty_private_parent() const {
        for (const auto& entry : fsys::directory_iterator(qov())) {
            if (entry.path().filename() != "locks") fsys::remove_all(entry.path());
        }
    }

    std::shared_ptr<qov_test::FaultyFileSystem> fs_ = qov_test::FaultyFileSystem::on_admitted_volume();
    std::optional<Lease> held_;
};

}  // namespace qov_lease_test
