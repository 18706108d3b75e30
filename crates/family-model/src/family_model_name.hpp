#pragma once

// Clone names: the name of a member in its family and in the local commands. A name is kept
// exactly as given; names order as byte strings, which is the order of member rows in the
// view, on disk and in listings.

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qov_family_model::name {

struct NameError {
    // In the order the checks run.
    enum class Kind { Empty, Blank, SurroundingWhitespace, ControlCharacter, ForbiddenCharacter, Reserved };

    Kind kind = Kind::Empty;
    char32_t character = 0;  // ControlCharacter, ForbiddenCharacter
    std::string name;        // Reserved

    std::string display() const;
    friend bool operator==(const NameError&, const NameError&) = default;
};

class MemberName {
  public:
    static std::expected<MemberName, NameError> parse(std::string_view text);

    const std::string& text() const { return text_; }
    std::string display() const { return text_; }

    friend bool operator==(const MemberName&, const MemberName&) = default;
    friend std::strong_ordering operator<=>(const MemberName& a, const MemberName& b) {
        // std::string compares its bytes as unsigned char: byte order of the UTF-8.
        const int c = a.text_.compare(b.text_);
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }

  private:
    explicit MemberName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// What a `dispose` token names: the family root, a member, or nothing valid.
struct DisposeTarget {
    enum class Kind { Root, Member, Invalid };

    Kind kind = Kind::Root;
    std::optional<MemberName> member;  // Member
    std::optional<NameError> error;    // Invalid
};

DisposeTarget classify_dispose_target(std::string_view token);

struct RemoteNameCollision {
    std::string name;
    std::string repository;

    std::string display() const;
    friend bool operator==(const RemoteNameCollision&, const RemoteNameCollision&) = default;
};

// The first (repository, remote name) pair whose remote bears the clone's name, visited in the
// given order; none when no remote does.
std::optional<RemoteNameCollision> check_name_free_of_remotes(
    const MemberName& name, const std::vector<std::pair<std::string, std::string>>& remotes);

}  // namespace qov_family_model::name
