/*
 * Splits a path at "/" in one pass, without touching the file system; the components are views, so
 * the caller's path text must outlive them.
 */
#include "checked_artifact/artifact/relative_path.hpp"

#include <algorithm>

namespace qov_core::checked_artifact::relative_path {

Parsed parse(std::string_view path) {
    Parsed parsed;
    parsed.absolute = path.starts_with('/');
    std::size_t start = 0;
    // "<=" admits one last empty piece, which is dropped: "./a//b/" yields ".", "a" and "b", with
    // only "." not plain.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view text = path.substr(start, end - start);
        // Only a "." that opens the path is kept; later ones name nothing new.
        if (!text.empty() && (text != "." || start == 0)) {
            parsed.components.push_back(Component{text, text != "." && text != ".."});
        }
        start = end + 1;
    }
    return parsed;
}

bool all_plain(const Parsed& parsed) {
    if (parsed.absolute) return false;
    for (const Component& c : parsed.components) {
        if (!c.plain) return false;
    }
    return true;
}

}  // namespace qov_core::checked_artifact::relative_path
