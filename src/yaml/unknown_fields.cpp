/*
 * Walks two key-ordered maps in step; the size check first lets a single end test stop both
 * iterators safely.
 */
#include "yaml/unknown_fields.hpp"

namespace qov_core::yaml {

bool operator==(const UnknownFields& a, const UnknownFields& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || !same_content(x->second, y->second)) return false;
    }
    return true;
}

}  // namespace qov_core::yaml
