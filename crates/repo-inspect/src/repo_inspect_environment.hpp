#pragma once

// Where the inspector reads Git's location variables from. Any of them set makes every
// repository unsupported: libgit2 inside this process ignores them, but a `git` run by the user
// in the same environment would look elsewhere.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "repo_contract.hpp"

namespace qov_repo_inspect::environment {

// The watched variables, in the order their hazards are reported.
inline constexpr std::string_view watched_variables[] = {
    "GIT_DIR", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_WORK_TREE",
};

class Environment {
  public:
    // The running process's environment, read at each call; a variable set to the empty text
    // does not count.
    static Environment process() { return Environment(false, {}); }
    // These names count as set, whatever their value; the process environment is not read.
    static Environment fixed(std::set<std::string> names) { return Environment(true, std::move(names)); }

    // One EnvironmentOverride per counting variable, in the order of watched_variables.
    std::vector<qov_repo_contract::LayoutHazard> overrides() const;

  private:
    Environment(bool fixed, std::set<std::string> names) : fixed_(fixed), names_(std::move(names)) {}
    bool fixed_;
    std::set<std::string> names_;
};

}  // namespace qov_repo_inspect::environment
