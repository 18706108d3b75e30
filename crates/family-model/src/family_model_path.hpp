#pragma once

// Where a member workspace lies relative to the family root. Members always lie outside the
// root, so a path is one or more ".." components followed by at least one normal component
// (../ws-feat, ../../clones/feat). The rules are lexical: the root's own name and the file
// system are never consulted.
//
// This is not the path of a member repository inside one workspace; the two are separate types
// with separate rules and are never converted into each other.

#include <expected>
#include <string>
#include <string_view>

namespace qov_family_model::path {

struct PathError {
    enum class Kind { Empty, Absolute, ControlCharacter, RootItself, InsideRoot, ContainsRoot, NotNormalised };

    Kind kind = Kind::Empty;
    std::string input;       // the caller's text, unchanged
    std::string normalised;  // InsideRoot, ContainsRoot, NotNormalised

    std::string display() const;
    friend bool operator==(const PathError&, const PathError&) = default;
};

class MemberPath {
  public:
    const std::string& text() const { return text_; }
    std::string display() const { return text_; }

    friend bool operator==(const MemberPath&, const MemberPath&) = default;

  private:
    friend std::expected<MemberPath, PathError> normalize(std::string_view text);
    explicit MemberPath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The normalised form of a path written with "/" or "\", with "." and empty components dropped
// and each ".." taking back the normal component before it.
std::expected<MemberPath, PathError> normalize(std::string_view text);

// A path that is already exactly in its normalised form; what stored paths must be.
std::expected<MemberPath, PathError> validate(std::string_view text);

// Below: the first lies under the second. Above: the second lies under the first.
enum class PathRelation { Same, Below, Above, Apart };

PathRelation relate(const MemberPath& first, const MemberPath& second);

}  // namespace qov_family_model::path
