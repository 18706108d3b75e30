/*
 * Turns arbitrary text into test names in two steps: name_from_text spells the bytes, and
 * unique_case_name then numbers repeats. The second step remembers the names taken in a set that
 * outlives each call, so its result depends on the order of calls.
 */
#include "support/case_name.hpp"

#include <set>

#include <fmt/format.h>

namespace qov_test {

namespace {

std::string_view word_for(char c) {
    switch (c) {
        case '\0': return "nul";
        case '\t': return "tab";
        case '\n': return "newline";
        case '\r': return "return";
        case ' ': return "space";
        case '!': return "bang";
        case '"': return "quote";
        case '#': return "hash";
        case '$': return "dollar";
        case '%': return "percent";
        case '&': return "amp";
        case '\'': return "apostrophe";
        case '(': return "lparen";
        case ')': return "rparen";
        case '*': return "star";
        case '+': return "plus";
        case ',': return "comma";
        case '-': return "minus";
        case '.': return "dot";
        case '/': return "slash";
        case ':': return "colon";
        case ';': return "semicolon";
        case '<': return "lt";
        case '=': return "equals";
        case '>': return "gt";
        case '?': return "question";
        case '@': return "at";
        case '[': return "lbracket";
        case '\\': return "backslash";
        case ']': return "rbracket";
        case '^': return "caret";
        case '`': return "backtick";
        case '{': return "lbrace";
        case '|': return "pipe";
        case '}': return "rbrace";
        case '~': return "tilde";
        // The empty view tells name_from_text to spell the byte in hexadecimal.
        default: return {};
    }
}

bool kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string name_from_text(std::string_view text) {
    if (text.empty()) return "empty";
    std::string name;
    bool in_word = false;  // the last thing written was a run of kept characters
    for (char c : text) {
        if (kept(c)) {
            // A run needs a separator only where it follows a spelled byte: in "a/b", '/' adds
            // "_slash" and clears in_word, so 'b' adds "_b".
            if (!in_word && !name.empty()) name += '_';
            name += c;
            in_word = true;
            continue;
        }
        if (!name.empty()) name += '_';
        const std::string_view word = word_for(c);
        // Without the cast, a negative char would be formatted with a minus sign.
        name += word.empty() ? fmt::format("x{:02X}", static_cast<unsigned char>(c)) : std::string(word);
        in_word = false;
    }
    return name;
}

std::string unique_case_name(std::string name, std::size_t index) {
    static std::set<std::string> taken;
    if (index == 0) taken.clear();
    std::string unique = name;
    // The third "a" finds "a" and "a_2" taken and becomes "a_3"; a suffixed name that another text
    // already produced is passed over too.
    for (int n = 2; taken.contains(unique); ++n) unique = fmt::format("{}_{}", name, n);
    taken.insert(unique);
    return unique;
}

}  // namespace qov_test
