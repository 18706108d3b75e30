/*
 * Builds the old and new path prefixes of printed headers by joining a fixed or custom text with
 * the scope's member path, leaving out whichever part is empty.
 */
#include "diff/render/options.hpp"

namespace qov_core::diff::render::options {

namespace {

// With the scope path "libs/x", Default gives "a/libs/x" for the old side, Custom "/old/" gives
// "old/libs/x" and NoPrefix gives "libs/x". A Custom text made of slashes alone trims to nothing
// and so reads like NoPrefix.
std::string prefix_with(const ScopeRender& scope, std::string_view fixed, const std::string& custom) {
    switch (scope.prefix.kind) {
        case PrefixPolicy::Kind::Default: return join_nonempty(fixed, scope.path);
        case PrefixPolicy::Kind::Custom: return join_nonempty(trim_slashes(custom), scope.path);
        case PrefixPolicy::Kind::NoPrefix: break;
    }
    return join_nonempty("", scope.path);
}

}  // namespace

std::string ScopeRender::old_prefix() const { return prefix_with(*this, "a", prefix.old_prefix); }

std::string ScopeRender::new_prefix() const { return prefix_with(*this, "b", prefix.new_prefix); }

std::string trim_slashes(std::string_view text) {
    const std::size_t first = text.find_first_not_of('/');
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of('/');
    return std::string(text.substr(first, last - first + 1));
}

std::string join_nonempty(std::string_view first, std::string_view second) {
    if (!first.empty() && !second.empty()) return std::string(first) + "/" + std::string(second);
    return std::string(first.empty() ? second : first);
}

}  // namespace qov_core::diff::render::options
