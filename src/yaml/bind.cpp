/*
 * Builds a node's path text recursively, parents first.
 */
#include "yaml/bind.hpp"

#include <fmt/format.h>

namespace qov_core::yaml {

std::string Path::text() const {
    if (step_ == Step::Root) return {};
    std::string head = parent_ != nullptr ? parent_->text() : std::string();
    if (step_ == Step::Index) return fmt::format("{}[{}]", head, index_);
    // A first key takes no leading dot: `members`, then `members[0]`, then `members[0].name`.
    if (head.empty()) return std::string(key_);
    return fmt::format("{}.{}", head, key_);
}

}  // namespace qov_core::yaml
