#pragma once

// A real local family for the disposal tests: a root workspace with members, and clones of it made
// by the clone-local command beside it.

#include <filesystem>
#include <string>
#include <vector>

#include "clone_fixture.hpp"
#include "family_model.hpp"
#include "filesystem/file_system.hpp"

namespace qov_local_clone_test {

// The native file system, as the commands under test read workspace files through it.
const qov_core::filesystem::FileSystem& native_fs();

// Clones the workspace at `from` as `name` beside the family root (at "<root>-<name>"); the
// clone's report, or the failure's message.
std::string clone_member(const fs::path& from, const std::string& name);

class FamilyTest : public LocalCloneTest {
  protected:
    // A root "proj" with the members "a" and "b/c", and the clones "feat" and "side" of it.
    void SetUp() override;

    qov_family_model::FamilyView view() const;
    fs::path clone_path(const std::string& name) const { return fs::path(root.native() + "-" + name); }

    fs::path root;
};

}  // namespace qov_local_clone_test
