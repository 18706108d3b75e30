#pragma once

// Commits and tags are made by the `git` program; these are the argument lists it gets.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qov_core::git {

std::vector<std::string> commit_arguments(const std::filesystem::path& repo, const std::string& message, bool all);

// A signed tag gets "-s" (and its message when there is one); an unsigned tag with a message
// is annotated; an unsigned tag without one is lightweight. The name always follows the
// end-of-options marker, so that it can never be taken as an option.
std::vector<std::string> tag_create_arguments(const std::filesystem::path& repo, const std::string& name,
                                              const std::optional<std::string>& message, bool sign);

std::vector<std::string> tag_delete_arguments(const std::filesystem::path& repo, const std::string& name);

}  // namespace qov_core::git
