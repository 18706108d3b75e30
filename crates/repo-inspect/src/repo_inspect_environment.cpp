/*
 * Reports which watched Git location variables count as set, either from a fixed set of names or
 * from the live process environment.
 */
#include "repo_inspect_environment.hpp"

#include <cstdlib>

namespace qov_repo_inspect::environment {

std::vector<qov_repo_contract::LayoutHazard> Environment::overrides() const {
    std::vector<qov_repo_contract::LayoutHazard> out;
    // Only watched names are looked up, so a fixed name outside that list gives no hazard.
    for (const std::string_view variable : watched_variables) {
        const std::string name(variable);
        bool counts = false;
        if (fixed_) {
            counts = names_.contains(name);
        } else {
            const char* value = std::getenv(name.c_str());
            counts = value != nullptr && value[0] != '\0';
        }
        if (counts) out.push_back(qov_repo_contract::hazard::EnvironmentOverride{name});
    }
    return out;
}

}  // namespace qov_repo_inspect::environment
