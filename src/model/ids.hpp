#pragma once

#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::model {

// Portable characters: ASCII letters, digits, "-", "." and "_".
bool is_portable_char(char c);

// The whole text when it is the prefix followed by one or more portable characters.
Result<std::string> parse_id(std::string_view prefix, std::string_view text);

#define QOV_DETAIL_DECLARE_ID(Type, prefix_text)                              \
    struct Type {                                                             \
        static constexpr std::string_view prefix = prefix_text;               \
        std::string text;                                                     \
        static Result<Type> parse_str(std::string_view s) {                   \
            auto parsed = parse_id(prefix, s);                                \
            if (!parsed) return std::unexpected(std::move(parsed).error());   \
            return Type{std::move(*parsed)};                                  \
        }                                                                     \
        const std::string& str() const { return text; }                       \
        friend auto operator<=>(const Type&, const Type&) = default;          \
    };

QOV_DETAIL_DECLARE_ID(WorkspaceId, "ws_")
QOV_DETAIL_DECLARE_ID(MemberId, "mem_")
QOV_DETAIL_DECLARE_ID(SourceId, "src_")

#undef QOV_DETAIL_DECLARE_ID

}  // namespace qov_core::model

namespace qov_core::runtime::ids {

// An identifier made by the merge runtime's id provider; its text form is the text itself.
struct GeneratedId {
    std::string text;
    const std::string& str() const { return text; }
    friend auto operator<=>(const GeneratedId&, const GeneratedId&) = default;
};

}  // namespace qov_core::runtime::ids
