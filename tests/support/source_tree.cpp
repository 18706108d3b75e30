#include "support/source_tree.hpp"

namespace qov_test {

// Only this unit carries the tree's absolute path, so only it differs between clones.
const std::filesystem::path& source_tree() {
    static const std::filesystem::path root{QOV_TEST_SOURCE_TREE};
    return root;
}

std::filesystem::path source_file(std::string_view relative) { return source_tree() / relative; }

}  // namespace qov_test
