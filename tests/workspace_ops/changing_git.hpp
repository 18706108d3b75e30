#pragma once

// A backend that changes the workspace by hand in the middle of a command: once, when the command
// first changes the repository `first` (a branch created, a stash saved or popped there), after
// every repository's plan was read and before the turn of the repositories after it.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "operation/operation_services.hpp"
#include "support/forwarding_git.hpp"

namespace qov_workspace_ops_test {

class ChangingBeforeTheirTurn final : public qov_test::ForwardingGit {
  public:
    ChangingBeforeTheirTurn(std::filesystem::path first, std::function<void()> change)
        : ForwardingGit(qov_core::operation::OperationServices::native().git),
          first_(std::move(first)),
          change_(std::move(change)) {}

    qov_core::Result<qov_core::git::GitBranchCreation> branch_create(const qov_core::git::Path& repo,
                                                                     const std::string& name,
                                                                     const std::string& start) const override {
        reached(repo);
        return ForwardingGit::branch_create(repo, name, start);
    }
    qov_core::Result<qov_core::git::GitStashPushResult> stash_push(
        const qov_core::git::Path& repo, const std::string& message,
        const qov_core::git::GitStashPushOptions& options) const override {
        reached(repo);
        return ForwardingGit::stash_push(repo, message, options);
    }
    qov_core::Result<void> stash_pop(const qov_core::git::Path& repo, const qov_core::git::GitStashTarget& target,
                                     bool reinstate_index) const override {
        reached(repo);
        return ForwardingGit::stash_pop(repo, target, reinstate_index);
    }

  private:
    void reached(const std::filesystem::path& repo) const {
        if (change_ && std::filesystem::equivalent(repo, first_)) std::exchange(change_, {})();
    }

    std::filesystem::path first_;
    mutable std::function<void()> change_;
};

}  // namespace qov_workspace_ops_test
