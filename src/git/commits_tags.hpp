#pragma once

// Commits and tags are made by the `git` program; these are the argument lists it gets. A
// message never travels as an argument, where the kernel's limit on one argument (128 KiB) would
// refuse a long one: "-F -" makes `git` read it from its standard input.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"

namespace qov_core::git {

std::vector<std::string> commit_arguments(const std::filesystem::path& repo, bool all);

// A signed tag gets "-s" (and reads its message when there is one); an unsigned tag with a
// message is annotated; an unsigned tag without one is lightweight. The name always follows the
// end-of-options marker, so that it can never be taken as an option.
std::vector<std::string> tag_create_arguments(const std::filesystem::path& repo, const std::string& name,
                                              bool message, bool sign);

// The raw message of the commit HEAD points at; none when HEAD is unborn.
Result<std::optional<std::string>> head_commit_message(const std::filesystem::path& repo);

std::vector<std::string> tag_delete_arguments(const std::filesystem::path& repo, const std::string& name);

}  // namespace qov_core::git
