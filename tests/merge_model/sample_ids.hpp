#pragma once

#include <string>

namespace merge_model_test {

// Object ids of one repeated hexadecimal digit, told apart at a glance in expected texts.
inline const std::string sha1_a(40, 'a');
inline const std::string sha1_b(40, 'b');

// A SHA-256 text of one repeated pair of hexadecimal digits.
inline std::string pair_digest(const char* pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
}

}  // namespace merge_model_test
