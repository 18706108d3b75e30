#pragma once

// Retains the directories around a workspace root the way an observation does, for tests of what
// is built on a retained root.

#include <filesystem>
#include <memory>

#include "checked_artifact/capability/pre_catalog/provider/retained.hpp"

namespace qov_checked_test {

namespace retained = qov_core::checked_artifact::capability::pre_catalog::provider::retained;

inline retained::RetainedPlatformRoot retain_workspace_root(std::shared_ptr<const qov_core::filesystem::FileSystem> fs,
                                                            std::shared_ptr<const qov_core::git::GitRepository> git,
                                                            const std::filesystem::path& root) {
    const auto canonical = fs->canonical_path(root).value();
    const auto paths = git->repository_paths(canonical).value();
    const auto git_dir = retained::canonical_directory(*fs, paths.git_dir, "Git directory").value();
    const auto common = retained::canonical_directory(*fs, paths.common_dir, "common Git directory").value();
    auto target = retained::retain_ambient(*fs, canonical, "workspace root").value();
    auto git_directory = retained::retain_ambient(*fs, git_dir, "Git directory").value();
    auto common_directory = retained::retain_ambient(*fs, common, "common Git directory").value();
    auto child = retained::retain_required_child(target).value();
    auto index = retained::retain_index_file(git_directory).value();
    return retained::RetainedPlatformRoot{canonical,
                                          git_dir,
                                          common,
                                          std::move(target),
                                          std::move(git_directory),
                                          std::move(common_directory),
                                          std::move(child.directory),
                                          std::move(index),
                                          std::move(fs),
                                          std::move(git),
                                          child.alias_scan};
}

}  // namespace qov_checked_test
