#pragma once

// A Git backend that counts the openings that find a repository's paths.

#include <atomic>
#include <memory>

#include "support/forwarding_git.hpp"

namespace qov_checked_test {

class CountingOpenings final : public qov_test::ForwardingGit {
public:
    explicit CountingOpenings(std::shared_ptr<const qov_core::git::GitRepository> inner)
        : ForwardingGit(std::move(inner)) {}
    qov_core::Result<qov_core::git::GitRepositoryPaths> repository_paths(
        const qov_core::git::Path& repo) const override {
        ++openings;
        return ForwardingGit::repository_paths(repo);
    }
    mutable std::atomic<int> openings{0};
};

}  // namespace qov_checked_test
