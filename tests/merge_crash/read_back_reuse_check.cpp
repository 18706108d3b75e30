/*
 * Registers the read-back reuse check as a global GoogleTest environment before main.
 */
#include "support/read_back_reuse_check.hpp"

namespace {

[[maybe_unused]] const auto* const installed = ::testing::AddGlobalTestEnvironment(qov_test::read_back_reuse_check());

}  // namespace
