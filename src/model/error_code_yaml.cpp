/*
 * Supplies the YAML word table for error codes, pairing each number in the protocol's enum entries
 * with its snake_case name.
 */
#include "model/error_code_yaml.hpp"

#include <string>
#include <vector>

namespace qov_core::model {

namespace {

struct ErrorCodeWords {
    std::vector<std::string> texts;
    std::vector<yaml::EnumWord> words;

    ErrorCodeWords() {
        const auto entries = protocol::enum_info<ErrorCode>().entries;
        texts.reserve(entries.size());
        for (const auto& entry : entries) texts.push_back(error_code_yaml_name(static_cast<ErrorCode>(entry.number)));
        words.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) words.push_back({entries[i].number, texts[i]});
    }
};

}  // namespace

yaml::EnumWords yaml_enum_words(ErrorCode) {
    // Built once, on the first call, and kept for the life of the program; the unnamed parameter
    // only selects the overload.
    static const ErrorCodeWords table;
    return {"ErrorCode", table.words};
}

}  // namespace qov_core::model
