#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::model {

// Who performs an operation.
struct OperationActor {
    std::string actor_id;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> authority;

    Result<void> validate() const;
    friend bool operator==(const OperationActor&, const OperationActor&) = default;
};

// A Git author or committer identity.
struct GitObjectIdentity {
    std::string name;
    std::string email;
    std::optional<std::int64_t> time_ms;
    std::optional<std::int64_t> timezone_offset_minutes;

    Result<void> validate() const;
    friend bool operator==(const GitObjectIdentity&, const GitObjectIdentity&) = default;
};

struct OperationAttribution {
    std::optional<OperationActor> actor;
    std::optional<GitObjectIdentity> git_author;
    std::optional<GitObjectIdentity> git_committer;
    std::optional<std::string> credential_ref;

    Result<void> validate() const;
    friend bool operator==(const OperationAttribution&, const OperationAttribution&) = default;
};

// The characters trimmed from both ends of a Git signature value.
bool is_git_signature_edge_character(char32_t c);

// Refuses a value that Git cannot carry in a signature name or email.
Result<void> validate_git_identity_field(std::string_view label, std::string_view value);

}  // namespace qov_core::model
