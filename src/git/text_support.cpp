#include "git/text_support.hpp"

#include <cstring>

#include <fmt/format.h>


namespace qov_core::git {

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU form returns the description, which may or may not live in the buffer.
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace qov_core::git
