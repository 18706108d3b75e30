/*
 * Checks clone names, sorts out what a dispose token refers to, and finds clashes between a clone
 * name and existing git remotes. Parsing is the one way to obtain a member name, so code holding
 * one can rely on the rules checked here. Dispose tokens go through the same parser, and its error
 * is passed on unchanged.
 */
#include "family_model_name.hpp"

#include <array>

#include <fmt/format.h>

#include "family_model_text.hpp"

namespace qov_family_model::name {

namespace {

// Names that would be mistaken for the root, for Git's own refs and remotes, or for a path.
constexpr std::array<std::string_view, 6> reserved_names = {".", "..", "root", "HEAD", "origin", "FETCH_HEAD"};

}  // namespace

std::string NameError::display() const {
    switch (kind) {
        case Kind::Empty: return "a clone name must not be empty";
        case Kind::Blank: return "a clone name must not be only whitespace";
        case Kind::SurroundingWhitespace: return "a clone name must not start or end with whitespace";
        case Kind::ControlCharacter:
            return "a clone name must not contain " + text::escape_control(character);
        case Kind::ForbiddenCharacter:
            // Narrowing to char loses nothing, because the parser reports only ':' and '/' under
            // this kind.
            return fmt::format("a clone name must not contain `{}`", static_cast<char>(character));
        case Kind::Reserved: return fmt::format("`{}` is a reserved name", name);
    }
    return {};
}

std::expected<MemberName, NameError> MemberName::parse(std::string_view input) {
    using Kind = NameError::Kind;
    if (input.empty()) return std::unexpected(NameError{Kind::Empty, 0, {}});
    if (text::only_whitespace(input)) return std::unexpected(NameError{Kind::Blank, 0, {}});

    // One pass gathers the facts and the verdicts follow after it, so the kind of fault decides
    // what is reported, not its position. A name with a colon followed later by a control
    // character is refused for the control character.
    char32_t first = 0;
    char32_t last = 0;
    std::optional<char32_t> control;
    std::optional<char32_t> forbidden;
    for (std::size_t at = 0; at < input.size();) {
        const text::Decoded d = text::decode_at(input, at);
        if (at == 0) first = d.character;
        last = d.character;
        // Keeps the first offender, which is the one the message shows.
        if (!control && text::is_control(d.character)) control = d.character;
        if (!forbidden && (d.character == U':' || d.character == U'/')) forbidden = d.character;
        at += d.length;
    }
    // The input is not empty here, so the loop has set both ends; for a single character they are
    // the same.
    if (text::is_whitespace(first) || text::is_whitespace(last)) {
        return std::unexpected(NameError{Kind::SurroundingWhitespace, 0, {}});
    }
    if (control) return std::unexpected(NameError{Kind::ControlCharacter, *control, {}});
    if (forbidden) return std::unexpected(NameError{Kind::ForbiddenCharacter, *forbidden, {}});
    for (std::string_view reserved : reserved_names) {
        // The match is exact and covers the whole name: "HEAD" is refused, while "head" and
        // "origin2" pass.
        if (input == reserved) return std::unexpected(NameError{Kind::Reserved, 0, std::string(input)});
    }
    return MemberName(std::string(input));
}

DisposeTarget classify_dispose_target(std::string_view token) {
    // Must come before parsing, which refuses "root" as reserved and would turn the token into
    // Invalid. That refusal also means no member can ever be hidden behind the root's token.
    if (token == "root") return DisposeTarget{DisposeTarget::Kind::Root, std::nullopt, std::nullopt};
    auto parsed = MemberName::parse(token);
    if (!parsed) return DisposeTarget{DisposeTarget::Kind::Invalid, std::nullopt, parsed.error()};
    return DisposeTarget{DisposeTarget::Kind::Member, std::move(*parsed), std::nullopt};
}

std::string RemoteNameCollision::display() const {
    return fmt::format("`{}` is already a git remote in {}", name, repository);
}

std::optional<RemoteNameCollision> check_name_free_of_remotes(
    const MemberName& name, const std::vector<std::pair<std::string, std::string>>& remotes) {
    for (const auto& [repository, remote] : remotes) {
        // Compares exactly, case included, and stops at the first hit, so later repositories with
        // the same remote name go unreported.
        if (remote == name.text()) return RemoteNameCollision{name.text(), repository};
    }
    return std::nullopt;
}

}  // namespace qov_family_model::name
