#pragma once

#include <ostream>

#include "model/error.hpp"

namespace qov_core::model {

// Lets gtest show a ModelError by its fields rather than its bytes. Found by argument-dependent
// lookup, so a test only has to include this header.
inline void PrintTo(const ModelError& error, std::ostream* os) { *os << error.debug(); }

}  // namespace qov_core::model
