#pragma once

// Real repositories made by `git` for the inspector's tests. The Git location variables are
// cleared by the shared environment; a case that needs one set uses a fixed Environment.

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "git/libgit2_init.hpp"
#include "repo_contract_diagnostic.hpp"
#include "repo_inspect.hpp"
#include "support/git_fixture.hpp"

// Failures show hazards, roots and reasons in their diagnostic form.
namespace qov_repo_contract::hazard {
template <class T>
    requires requires(const T& h) { qov_repo_contract::diagnostic(qov_repo_contract::LayoutHazard(h)); }
void PrintTo(const T& h, std::ostream* os) {
    *os << qov_repo_contract::diagnostic(qov_repo_contract::LayoutHazard(h));
}
}  // namespace qov_repo_contract::hazard

namespace qov_repo_contract {
inline void PrintTo(const ProtectedRoot& root, std::ostream* os) { *os << diagnostic(root); }
inline void PrintTo(const UnknownReason& reason, std::ostream* os) { *os << diagnostic(reason); }
inline void PrintTo(const Observation<ProtectedRoots>& observed, std::ostream* os) {
    if (!observed.is_known()) {
        *os << "Unknown(" << diagnostic(observed.reasons()) << ")";
        return;
    }
    *os << "Known([";
    for (const ProtectedRoot& root : observed.value().roots) *os << diagnostic(root) << ", ";
    *os << "], " << diagnostic(observed.value().unknown) << ")";
}
}  // namespace qov_repo_contract

namespace qov_repo_inspect_test {

namespace fs = std::filesystem;

class InspectTest : public qov_test::GitTest {
  protected:
    static void SetUpTestSuite() {
        qov_test::GitTest::SetUpTestSuite();
        // The components never initialise libgit2 themselves; their callers do.
        ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized().has_value());
    }

    // A directory of the test, made and canonical, so that expected paths compare with the
    // inspector's canonical ones.
    fs::path made(const std::string& name) const {
        fs::create_directories(dir(name));
        return fs::canonical(dir(name));
    }

    static qov_repo_inspect::LocalRepoInspector inspector() {
        return qov_repo_inspect::LocalRepoInspector(qov_repo_inspect::environment::Environment::fixed({}), {});
    }
};

}  // namespace qov_repo_inspect_test
