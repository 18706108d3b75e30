#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qov_test {

// Runs `body` in a forked child process and returns the lines it reported, so that a test of
// process-wide state starts from a fresh process whatever ran before it. The body must not use
// gtest assertions (they would be lost with the child); it reports what it observed and the
// parent asserts. A child that throws, crashes or exits abnormally adds a last line saying so.
std::vector<std::string> run_in_child(const std::function<std::vector<std::string>()>& body);

}  // namespace qov_test
