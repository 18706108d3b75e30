/*
 * Creates and reads back test files by path under the fixture's temporary directory, reporting a
 * failed write as a test failure and a failed FIFO as an exception.
 */
#include "native_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace qov_fs_test {

void NativeFsTest::write_text(std::string_view relative, std::string_view text) const {
    std::ofstream out(at(relative), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good()) << relative;
}

std::string NativeFsTest::read_text(std::string_view relative) const {
    // A file that cannot be opened reads as an empty string, so an empty result does not prove
    // that it exists.
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void NativeFsTest::make_fifo(std::string_view relative) const {
    if (::mkfifo(at(relative).c_str(), 0644) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo");
    }
}

}  // namespace qov_fs_test
