#pragma once

// Where the test sources live, for tests that read files checked in beside them (golden files).
// Compiled objects name their sources relative to the tree (so that a compiler cache can share
// them between clones), so __FILE__ cannot be used to find these files.

#include <filesystem>
#include <string_view>

namespace qov_test {

// The root of the source tree this test binary was built from.
const std::filesystem::path& source_tree();

// A file under the source tree, named by its path relative to the root ("tests/stash/golden/x").
std::filesystem::path source_file(std::string_view relative);

}  // namespace qov_test
