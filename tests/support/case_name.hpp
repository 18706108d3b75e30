#pragma once

// Names for the cases of a parameterised suite whose cases are texts (a scalar, a path, a
// version string): the name says which text the case is, in the characters a test name allows.

#include <cstddef>
#include <string>
#include <string_view>

namespace qov_test {

// `text` as a test name: letters, digits and '_' stay, every other byte is spelled as a word, words
// joined by '_' ("++5" -> "plus_plus_5", "a/b" -> "a_slash_b", "" -> "empty", a byte outside
// ASCII -> "xC3").
std::string name_from_text(std::string_view text);

// `name`, or `name` with the suffix "_2", "_3", ... when an earlier case of the same suite already
// took it. gtest names the cases of an instantiation in order, from index 0 again for each test of
// the suite, so index 0 starts a fresh set.
std::string unique_case_name(std::string name, std::size_t index);

// A name generator for INSTANTIATE_TEST_SUITE_P: each case is named by the text `text_of` reads
// from it.
template <class TextOf>
auto names_from_text(TextOf text_of) {
    return [text_of](const auto& info) { return unique_case_name(name_from_text(text_of(info.param)), info.index); };
}

}  // namespace qov_test
