#pragma once

#include <gtest/gtest.h>

namespace qov_test {

// A global environment for a crash binary: every record a commit took from what it wrote, in the
// binary's runs and in its children's, must be what decoding, writing and validating it the full
// way give (read_back_reuse_check.cpp says how).
::testing::Environment* read_back_reuse_check();

}  // namespace qov_test
