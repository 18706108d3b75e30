#pragma once

// The calls of the tree copier in which the operating systems differ: listing a directory, and
// the copy-on-write cloning of one file with the table that tells a filesystem that cannot clone a
// pair (the file is then copied ordinarily) from a failure that stops the copy. Each host has its
// own realisation (refcopy_host_linux.cpp, refcopy_host_macos.cpp); the rest of the copier is POSIX.

#include <expected>
#include <string>
#include <vector>

namespace qov_refcopy::host {

// The names in an open directory, "." and ".." left out, in the order the directory gives them;
// the error number of a failed listing. The entries are read into `buffer` where the host can.
std::expected<std::vector<std::string>, int> list_names(int directory, std::vector<char>& buffer);

}  // namespace qov_refcopy::host
