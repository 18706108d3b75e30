#pragma once

#include <string_view>

#include "family_model.hpp"

namespace qov_family_model_test {

// A member name the test knows to be valid.
inline qov_family_model::MemberName nm(std::string_view text) { return *qov_family_model::MemberName::parse(text); }

}  // namespace qov_family_model_test
