#pragma once

#include <string>

namespace qov_test {

// A refusal's own text without the way out it names after it ("; keep its work ..." or "; keep
// any commit made in it ..."), for the suites that judge the refusal rather than its advice.
inline std::string without_way_out(const std::string& message) {
    const auto at = message.find("; keep ");
    return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace qov_test
