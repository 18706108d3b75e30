#pragma once

// The failures of the disposal ports that the tree remover reports: a port error and the paths
// that still stand after a removal stopped.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qov_local_disposal {

namespace port_error {
struct Evidence {
    std::string text;
    friend bool operator==(const Evidence&, const Evidence&) = default;
};
struct AtPath {
    std::filesystem::path path;
    std::string message;
    friend bool operator==(const AtPath&, const AtPath&) = default;
};
struct NotImplemented {
    std::string_view what;
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
}  // namespace port_error

// A port operation's failure: "evidence: {}", "{path}: {message}", "{what} is not implemented".
using PortError = std::variant<port_error::Evidence, port_error::AtPath, port_error::NotImplemented>;

// The paths that still stand after a removal stopped, and why it stopped.
struct RemovalFailure {
    std::vector<std::filesystem::path> remaining;
    PortError error;
    friend bool operator==(const RemovalFailure&, const RemovalFailure&) = default;
};

}  // namespace qov_local_disposal
