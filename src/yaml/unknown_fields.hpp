#pragma once

#include <functional>
#include <map>
#include <string>

#include "yaml/value.hpp"

namespace qov_core::yaml {

// The keys of a record's mapping that the record does not declare, each with its value as read,
// ordered by key in ascending byte order. A record that keeps them writes them back after its
// declared keys, so that a rewrite by a version that does not know them loses nothing.
class UnknownFields : public std::map<std::string, Value, std::less<>> {
  public:
    using std::map<std::string, Value, std::less<>>::map;

    // The same keys, with values equal by content (mappings inside in any order).
    friend bool operator==(const UnknownFields& a, const UnknownFields& b);
};

}  // namespace qov_core::yaml
