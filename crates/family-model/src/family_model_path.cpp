/*
 * Normalises member paths, checks stored ones and tells how two of them lie to each other.
 * Normalising splits the text at slashes, resolves "." and ".." on a list of kept components, and
 * then accepts or refuses by how many leading ".." remain. Validation normalises and demands the
 * same text back. Comparison relies on both paths having come through this, which the private
 * constructor of the path type ensures.
 */
#include "family_model_path.hpp"

#include <vector>

#include <fmt/format.h>

#include "family_model_text.hpp"

namespace qov_family_model::path {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Empty parts are kept, so "a//b" gives three parts and an empty text gives one. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

PathError failure(PathError::Kind kind, std::string_view input, std::string normalised = {}) {
    return PathError{kind, std::string(input), std::move(normalised)};
}

}  // namespace

std::string PathError::display() const {
    switch (kind) {
        case Kind::Empty: return "a member path must not be empty";
        case Kind::Absolute: return fmt::format("member path `{}` must be root-relative, not absolute", input);
        case Kind::ControlCharacter: return fmt::format("member path `{}` contains a control character", input);
        case Kind::RootItself: return fmt::format("member path `{}` is the root itself", input);
        case Kind::InsideRoot: return fmt::format("member path `{}` (`{}`) is inside the root", input, normalised);
        case Kind::ContainsRoot: return fmt::format("member path `{}` (`{}`) contains the root", input, normalised);
        case Kind::NotNormalised: return fmt::format("member path `{}` is not normalised (`{}`)", input, normalised);
    }
    return {};
}

std::expected<MemberPath, PathError> normalize(std::string_view input) {
    using Kind = PathError::Kind;
    if (input.empty()) return std::unexpected(failure(Kind::Empty, input));
    for (std::size_t at = 0; at < input.size();) {
        const text::Decoded d = text::decode_at(input, at);
        if (text::is_control(d.character)) return std::unexpected(failure(Kind::ControlCharacter, input));
        at += d.length;
    }
    // The copy must live until the result is joined, because the kept components are views into
    // it. Errors still quote the caller's own spelling.
    std::string slashed(input);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    // Runs after the backslashes are turned, so \tmp counts as absolute too. A drive letter is
    // enough without a slash: "C:x" is refused.
    if (slashed.front() == '/' || (slashed.size() >= 2 && is_ascii_letter(slashed[0]) && slashed[1] == ':')) {
        return std::unexpected(failure(Kind::Absolute, input));
    }

    std::vector<std::string_view> kept;
    std::size_t leading_parents = 0;  // the ".." that could not be taken back stand first
    for (std::string_view part : split_slashes(slashed)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Only a normal component can be taken back, never an earlier "..". For "../a/../../b"
            // the list goes "..", then ".." and "a", back to "..", then "..", "..", and ends as
            // "../../b" with a count of 2.
            if (kept.size() > leading_parents) {
                kept.pop_back();
            } else {
                kept.push_back(part);
                ++leading_parents;
            }
            continue;
        }
        kept.push_back(part);
    }
    // Everything cancelled out, as in "." or "a/..".
    if (kept.empty()) return std::unexpected(failure(Kind::RootItself, input));

    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined += '/';
        joined += kept[i];
    }
    // With no ".." left the path stays under the root, as "a/b" does. If nothing but ".." is left,
    // as in "../..", it names a directory above the root. "../a" keeps two components with one
    // leading "..", and passes.
    if (leading_parents == 0) return std::unexpected(failure(Kind::InsideRoot, input, joined));
    if (leading_parents == kept.size()) return std::unexpected(failure(Kind::ContainsRoot, input, joined));
    return MemberPath(std::move(joined));
}

std::expected<MemberPath, PathError> validate(std::string_view input) {
    auto normal = normalize(input);
    if (!normal) return normal;
    // Any difference in spelling counts: "../a/" and "..\a" both normalise to "../a" and are
    // refused, with that form in the error.
    if (normal->text() != input) {
        return std::unexpected(failure(PathError::Kind::NotNormalised, input, normal->text()));
    }
    return normal;
}

PathRelation relate(const MemberPath& first, const MemberPath& second) {
    const std::vector<std::string_view> a = split_slashes(first.text());
    const std::vector<std::string_view> b = split_slashes(second.text());
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        // Whole components are compared, so "../a" and "../ab" are Apart although one text begins
        // with the other.
        if (a[i] != b[i]) return PathRelation::Apart;
    }
    // One path is now a prefix of the other, and the shorter one lies above: "../a" against
    // "../a/b" is Above, and the reverse is Below.
    if (a.size() == b.size()) return PathRelation::Same;
    return a.size() < b.size() ? PathRelation::Above : PathRelation::Below;
}

}  // namespace qov_family_model::path
