#pragma once

// Retains the directories around a workspace root the way an observation does, with the Git index
// file, for tests of what is built on a retained root.

#include <filesystem>
#include <memory>

#include "checked_artifact/pre_catalog/provider/observation.hpp"

namespace qov_checked_test {

namespace retained = qov_core::checked_artifact::pre_catalog::provider::retained;

inline retained::RetainedPlatformRoot retain_workspace_root(std::shared_ptr<const qov_core::filesystem::FileSystem> fs,
                                                            std::shared_ptr<const qov_core::git::GitRepository> git,
                                                            const std::filesystem::path& root) {
    namespace observation = qov_core::checked_artifact::pre_catalog::provider::observation;
    auto retained = observation::retain_workspace_root(std::move(fs), std::move(git), root).value();
    retained.index = retained::retain_index_file(retained.git_directory).value();
    return retained;
}

}  // namespace qov_checked_test
