#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::filesystem {
class FileSystem;
}

namespace qov_core::workspace {

// The validated relative path of a member below the workspace root: its normal components
// joined with "/", never empty, absolute, "." or "..", and never starting in ".qov" or
// "qov.conf", never holding a line feed or carriage return. Compared as text, byte for byte.
class MemberPath {
  public:
    static Result<MemberPath> parse(std::string_view text);
    // parse for the path of a member about to be recorded, which must be written in its
    // normalised form: an empty component (a doubled or trailing "/") is refused.
    static Result<MemberPath> parse_new(std::string_view text);

    const std::string& str() const { return text_; }

    friend auto operator<=>(const MemberPath&, const MemberPath&) = default;

  private:
    explicit MemberPath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Refuses a list in which two paths are equal or one lies inside the other, naming the first
// such pair in list order.
Result<void> validate_member_path_set(std::span<const MemberPath> paths);

// Whether Git takes a path component for its own directory: ".git" in any case, and the forms
// that open it on NTFS (trailing dots and spaces, the short name "git~1"), which Git refuses on
// every platform.
bool is_git_directory_name(std::string_view component);

// The first existing prefix of a relative path below `top` (components joined with "/") that is
// a symbolic link, looked at without following it; the whole path counts only when
// `including_last`. The walk ends at the first prefix that is missing or not a directory.
Result<std::optional<std::string>> link_on_the_way(const filesystem::FileSystem& fs, const std::filesystem::path& top,
                                                   std::string_view relative, bool including_last);

// The directory of a member (new or recorded) below the root, when reaching it follows no
// symbolic link and enters no Git directory. Each existing prefix is looked at without following
// it, so a link anywhere on the way, the member's own directory included, is refused with
// PathEscape naming the path, as is a ".git" component anywhere; the walk ends at the first
// missing prefix, since what does not exist is created as a directory.
Result<std::filesystem::path> member_directory(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view member_path);

}  // namespace qov_core::workspace
