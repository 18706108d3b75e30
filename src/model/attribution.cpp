/*
 * Checks the actor and Git identities attached to an operation, returning the first failure as
 * InvalidRequest. OperationAttribution::validate walks the parts that are present and delegates to
 * theirs; Git names and emails meet stricter rules than the actor's fields, which only must not be
 * blank. Nothing is trimmed or changed.
 */
#include "model/attribution.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "model/text.hpp"

namespace qov_core::model {

namespace {

Result<void> require_not_blank(std::string_view label, std::string_view value) {
    if (is_blank(value)) return fail(ErrorCode::InvalidRequest, fmt::format("{} must not be empty", label));
    return {};
}

// An unset field passes; one that is set but blank is refused.
Result<void> require_not_blank_if_present(std::string_view label, const std::optional<std::string>& value) {
    if (value) return require_not_blank(label, std::string_view(*value));
    return {};
}

}  // namespace

bool is_git_signature_edge_character(char32_t c) {
    // Covers the space and every control character below it.
    if (c <= 0x20) return true;
    switch (c) {
        case '"':
        case '\'':
        case ',':
        case ':':
        case ';':
        case '<':
        case '>':
        case '\\': return true;
        default: return false;
    }
}

Result<void> validate_git_identity_field(std::string_view label, std::string_view value) {
    if (is_blank(value)) return fail(ErrorCode::InvalidRequest, fmt::format("{} must not be empty", label));
    const auto cps = code_points(value);
    // Code points are tested, not bytes: `É` is C3 89 in UTF-8, and its second byte would fall in
    // the refused range 0x7f to 0x9f.
    const bool unrepresentable = std::any_of(cps.begin(), cps.end(), [](char32_t c) {
        return c == '<' || c == '>' || c < 0x20 || (c >= 0x7f && c <= 0x9f);
    });
    if (unrepresentable) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("{} contains characters Git signatures cannot represent", label));
    }
    // Trimming would leave nothing of a value such as `;,:`, so it is refused; one other character
    // anywhere is enough to pass.
    if (std::all_of(cps.begin(), cps.end(), is_git_signature_edge_character)) {
        return fail(ErrorCode::InvalidRequest, fmt::format("{} does not contain a Git signature value", label));
    }
    return {};
}

Result<void> OperationActor::validate() const {
    if (auto r = require_not_blank("actor.actor_id", actor_id); !r) return r;
    if (auto r = require_not_blank_if_present("actor.display_name", display_name); !r) return r;
    if (auto r = require_not_blank_if_present("actor.email", email); !r) return r;
    return require_not_blank_if_present("actor.authority", authority);
}

Result<void> GitObjectIdentity::validate() const {
    if (auto r = validate_git_identity_field("git_identity.name", name); !r) return r;
    if (auto r = validate_git_identity_field("git_identity.email", email); !r) return r;
    // Both ends are allowed: 1440 minutes is 24 hours, so 1440 passes and 1441 fails.
    if (timezone_offset_minutes && (*timezone_offset_minutes < -1440 || *timezone_offset_minutes > 1440)) {
        return fail(ErrorCode::InvalidRequest, "git identity timezone offset is out of range");
    }
    return {};
}

Result<void> OperationAttribution::validate() const {
    if (actor) {
        if (auto r = actor->validate(); !r) return r;
    }
    if (git_author) {
        if (auto r = git_author->validate(); !r) return r;
    }
    if (git_committer) {
        if (auto r = git_committer->validate(); !r) return r;
    }
    return require_not_blank_if_present("credential_ref", credential_ref);
}

}  // namespace qov_core::model
