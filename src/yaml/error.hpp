#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace qov_core::yaml {

// A position in the text as the event parser counts it: line and column from 0, the column in
// characters.
struct Mark {
    std::size_t index = 0;
    std::size_t line = 0;
    std::size_t column = 0;

    friend bool operator==(const Mark&, const Mark&) = default;
};

// Why a text could not be read, or a value not written. The record layers wrap its display text
// into their own messages ("failed to parse artifact YAML: {}").
struct Error {
    std::string message;           // the fault itself: "missing field `id`", a parser problem, ...
    std::string path;              // keys and indexes leading to the node: "members[0].remotes"; empty at the root
    std::optional<Mark> mark;      // where the fault lies, when known
    std::string context;           // the parser's context with its own position, when it gives one

    Error() = default;
    explicit Error(std::string m) : message(std::move(m)) {}
    Error(std::string m, Mark at) : message(std::move(m)), mark(at) {}

    // "{path}: {message} at line {L} column {C}, {context}", lines and columns counted from 1;
    // the parts that are unknown are left out.
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using YamlResult = std::expected<T, Error>;

inline std::unexpected<Error> yaml_fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> yaml_fail(std::string message, Mark at) {
    return std::unexpected(Error(std::move(message), at));
}
inline std::unexpected<Error> yaml_fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace qov_core::yaml
