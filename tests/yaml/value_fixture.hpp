#pragma once

#include <string>

#include <gtest/gtest.h>

#include "yaml/strict.hpp"

namespace qov_yaml_test {

// The value of key `v` in a small record text.
inline qov_core::yaml::Value value_of(const std::string& text) {
    auto root = qov_core::yaml::parse_strict_yaml(text);
    EXPECT_TRUE(root.has_value()) << root.error().detail;
    if (!root) return qov_core::yaml::Value();
    const qov_core::yaml::Mapping* map = root->get_if<qov_core::yaml::Mapping>();
    return *map->find("v");
}

}  // namespace qov_yaml_test
