#pragma once

// A relative path split the way a path parser reads it, so that the spellings a user or a record
// may carry ("a//b/", "a/./b") name the same components: repeated and trailing separators and "."
// components after the first are dropped, while a leading "." stays a current-directory component.
// Checked artifacts accept only paths whose kept components are all plain names.

#include <string_view>
#include <vector>

namespace qov_core::checked_artifact::relative_path {

struct Component {
    std::string_view text;
    // Not ".", not "..": a name an entry can have.
    bool plain = false;
};

struct Parsed {
    bool absolute = false;
    std::vector<Component> components;
};

Parsed parse(std::string_view path);

// Every component a plain name, and the path relative (the empty path included).
bool all_plain(const Parsed& parsed);

}  // namespace qov_core::checked_artifact::relative_path
