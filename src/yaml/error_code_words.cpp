/*
 * Pairs each error code's number with its YAML name in a table built once and shared by later
 * calls.
 */
#include "yaml/error_code_words.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace qov_core::model {

namespace {

struct ErrorCodeWords {
    std::vector<std::string> texts;
    std::vector<yaml::EnumWord> words;

    ErrorCodeWords() {
        texts.reserve(std::size(error_codes));
        for (const ErrorCode code : error_codes) texts.push_back(error_code_yaml_name(code));
        // The texts are complete before the first word is built, so an entry that refers to its
        // text is not left dangling by a growing vector.
        words.reserve(std::size(error_codes));
        for (std::size_t i = 0; i < std::size(error_codes); ++i) {
            words.push_back({static_cast<std::int64_t>(error_codes[i]), texts[i]});
        }
    }
};

}  // namespace

yaml::EnumWords yaml_enum_words(ErrorCode) {
    static const ErrorCodeWords table;
    return {"ErrorCode", table.words};
}

}  // namespace qov_core::model
