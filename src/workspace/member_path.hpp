#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::workspace {

// The validated relative path of a member below the workspace root: its normal components
// joined with "/", never empty, absolute, "." or "..", and never starting in ".qov" or
// "qov.conf", never holding a line feed or carriage return. Compared as text, byte for byte.
class MemberPath {
  public:
    static Result<MemberPath> parse(std::string_view text);

    const std::string& str() const { return text_; }

    friend auto operator<=>(const MemberPath&, const MemberPath&) = default;

  private:
    explicit MemberPath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Refuses a list in which two paths are equal or one lies inside the other, naming the first
// such pair in list order.
Result<void> validate_member_path_set(std::span<const MemberPath> paths);

}  // namespace qov_core::workspace
