#pragma once

// How one planned target's patch or raw bytes are printed: the path prefixes of the headers, the
// member path that makes repository paths read as workspace paths, and the per-line options.

#include <optional>
#include <string>
#include <string_view>

namespace qov_core::diff::render::options {

// The old and new path prefixes of printed headers.
struct PrefixPolicy {
    enum class Kind { Default, Custom, NoPrefix };
    Kind kind = Kind::Default;
    std::string old_prefix;  // Custom only, used without its leading and trailing "/"
    std::string new_prefix;

    friend bool operator==(const PrefixPolicy&, const PrefixPolicy&) = default;
};

struct ScopeRender {
    std::string path;  // the member path without leading and trailing "/"; empty for the workspace root
    PrefixPolicy prefix;

    // The prefix texts handed to the library, which adds "/" after a non-empty one.
    std::string old_prefix() const;
    std::string new_prefix() const;

    friend bool operator==(const ScopeRender&, const ScopeRender&) = default;
};

struct RenderOptions {
    ScopeRender scope;
    std::optional<std::string> line_prefix;
    bool nul_terminated = false;
    bool show_binary = false;

    friend bool operator==(const RenderOptions&, const RenderOptions&) = default;
};

// The text without all of its leading and trailing "/".
std::string trim_slashes(std::string_view text);

// "first/second" when both are non-empty, else the non-empty one, else "".
std::string join_nonempty(std::string_view first, std::string_view second);

}  // namespace qov_core::diff::render::options
