/*
 * Turns short YAML texts into value trees, and trees back into key lists or text, so that tests
 * can compare them. Input that cannot be used fails the running test through ADD_FAILURE, which
 * does not stop it, so each helper still returns an empty result. block_of reads through
 * strict_tree and shares its failure report.
 */
#include "tree.hpp"

#include <gtest/gtest.h>

#include "yaml/emit.hpp"
#include "yaml/messages.hpp"
#include "yaml/node.hpp"
#include "yaml/strict.hpp"

namespace merge_model_test {

namespace yaml = qov_core::yaml;

yaml::Value tree(std::string_view text) {
    auto node = yaml::compose_document(text);
    if (!node) {
        ADD_FAILURE() << "unreadable test text: " << node.error().display() << "\n" << text;
        return {};
    }
    auto value = yaml::to_value(*node);
    if (!value) {
        ADD_FAILURE() << "untyped test text: " << value.error().display() << "\n" << text;
        return {};
    }
    return std::move(*value);
}

std::vector<std::string> keys_of(const yaml::Value& node) {
    std::vector<std::string> keys;
    const yaml::Mapping* map = node.get_if<yaml::Mapping>();
    if (map == nullptr) {
        ADD_FAILURE() << "not a mapping: " << yaml::describe(node);
        return keys;
    }
    for (const auto& [k, v] : *map) {
        // A key that is not a string still takes a slot, so the list stays in step with the
        // mapping's pairs.
        const std::string* text = k.get_if<std::string>();
        keys.push_back(text != nullptr ? *text : "?");
    }
    return keys;
}

std::string text_of(const yaml::Value& node) {
    auto text = yaml::emit(node);
    if (!text) {
        ADD_FAILURE() << "unwritable tree: " << text.error().display();
        return {};
    }
    return *text;
}

yaml::Value strict_tree(const std::string& text) {
    auto root = yaml::parse_strict_yaml(text);
    if (!root) {
        ADD_FAILURE() << "refused test text: " << root.error().detail << "\n" << text;
        return {};
    }
    return std::move(*root);
}

yaml::Value block_of(const std::string& text) {
    const yaml::Value root = strict_tree("v: " + text + "\n");
    const yaml::Mapping* map = root.get_if<yaml::Mapping>();
    // find points into the local root, so the value is copied out before root is destroyed.
    return map != nullptr && map->find("v") != nullptr ? *map->find("v") : yaml::Value();
}

}  // namespace merge_model_test
