// The signature rules of merge, resolution and rebase commits, and their frozen form.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "git/merge_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git::merge_support {

namespace {

// Gives the current time in whole seconds, or an error when the clock cannot be read or the value
// does not fit Git's signed 64-bit range.
Result<std::int64_t> now_seconds() {
    // A failing time call may leave errno untouched, so it is cleared first and the error text
    // cannot come from an earlier call.
    errno = 0;
    const std::time_t now = std::time(nullptr);
    // The failure value -1 is also negative, so it is tested before the epoch check, which would
    // otherwise report the wrong cause.
    if (now == static_cast<std::time_t>(-1)) return fail(ErrorCode::InternalError, os_error_text(errno));
    if (now < 0) return fail(ErrorCode::InternalError, "system clock is before the Unix epoch");
    // Both operands are known to be non-negative here, so the unsigned casts keep their values
    // whatever type time_t is.
    if (static_cast<std::uintmax_t>(now) > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(ErrorCode::InternalError, "system time is out of Git range");
    }
    return static_cast<std::int64_t>(now);
}

// Floor division: -1 ms is second -1, not second 0.
std::int64_t floor_seconds(std::int64_t milliseconds) {
    // Division truncates toward zero: -1500 gives -1 with remainder -500 and is lowered to -2,
    // while -2000 has no remainder and stays -2.
    std::int64_t seconds = milliseconds / 1000;
    if (milliseconds % 1000 < 0) --seconds;
    return seconds;
}

}  // namespace

Result<SignaturePtr> merge_signature(git_repository* repo) {
    git_signature* raw = nullptr;
    if (git_signature_default(&raw, repo) == 0) return SignaturePtr(raw);
    // Whatever kept the configured identity from being read, the fallback stands in for it.
    const std::string name(fallback_name);
    const std::string email(fallback_email);
    if (git_signature_now(&raw, name.c_str(), email.c_str()) < 0) return libgit2_failure();
    return SignaturePtr(raw);
}

// Author and committer are resolved independently: an attribution naming just an author still gets
// its committer from `merge_signature`.
Result<std::pair<SignaturePtr, SignaturePtr>> merge_signatures(
    git_repository* repo, const std::optional<model::OperationAttribution>& attribution) {
    // The whole attribution is checked before either signature is built.
    if (attribution) QOV_TRY(attribution->validate());
    const auto side = [&](const std::optional<model::GitObjectIdentity>& identity) -> Result<SignaturePtr> {
        if (identity) return signature_from_identity(*identity);
        return merge_signature(repo);
    };
    // An empty identity for the conditionals below to pick when there is no attribution at all.
    const std::optional<model::GitObjectIdentity> none;
    SignaturePtr author = QOV_TRY(side(attribution ? attribution->git_author : none));
    SignaturePtr committer = QOV_TRY(side(attribution ? attribution->git_committer : none));
    return std::pair<SignaturePtr, SignaturePtr>{std::move(author), std::move(committer)};
}

// A given time without an offset is taken as UTC; a given offset without a time is paired with the
// current second.
Result<SignaturePtr> signature_from_identity(const model::GitObjectIdentity& identity) {
    QOV_TRY(identity.validate());
    git_signature* raw = nullptr;
    // With neither value given, libgit2 supplies the current time together with the local zone's
    // offset, which the path below would set to 0.
    if (!identity.time_ms && !identity.timezone_offset_minutes) {
        if (git_signature_now(&raw, identity.name.c_str(), identity.email.c_str()) < 0) return libgit2_failure();
        return SignaturePtr(raw);
    }
    // Milliseconds are dropped downwards: 1999 becomes second 1.
    const std::int64_t seconds = identity.time_ms ? floor_seconds(*identity.time_ms) : QOV_TRY(now_seconds());
    // Validation bounds the offset to a day either way.
    const int offset = static_cast<int>(identity.timezone_offset_minutes.value_or(0));
    if (git_signature_new(&raw, identity.name.c_str(), identity.email.c_str(), seconds, offset) < 0) {
        return libgit2_failure();
    }
    return SignaturePtr(raw);
}

// Copies the signature into strings of its own, so the frozen form does not depend on the lifetime
// of the libgit2 object. A null name or email is frozen as an empty string.
Result<GitPreparedSignature> prepared_signature(const git_signature* signature) {
    const std::string_view name = signature->name ? signature->name : "";
    const std::string_view email = signature->email ? signature->email : "";
    if (!is_valid_utf8(name)) return fail(ErrorCode::GitCommandFailed, "git signature name is not valid UTF-8");
    if (!is_valid_utf8(email)) return fail(ErrorCode::GitCommandFailed, "git signature email is not valid UTF-8");
    return GitPreparedSignature{std::string(name), std::string(email), signature->when.time, signature->when.offset};
}

Result<SignaturePtr> signature_from_prepared(const GitPreparedSignature& prepared) {
    // This identity serves validation alone. Its time stays unset because that field counts
    // milliseconds, while the frozen time is in seconds and goes to libgit2 unconverted below.
    const model::GitObjectIdentity identity{prepared.name, prepared.email, std::nullopt,
                                            prepared.timezone_offset_minutes};
    if (auto valid = identity.validate(); !valid) {
        return fail(prepared_merge_mismatch(fmt::format("frozen Git signature is invalid: {}", valid.error().message)));
    }
    git_signature* raw = nullptr;
    if (git_signature_new(&raw, prepared.name.c_str(), prepared.email.c_str(), prepared.time_seconds,
                          prepared.timezone_offset_minutes) < 0) {
        return fail(prepared_merge_mismatch(
            fmt::format("frozen Git signature is not representable: {}", libgit2_error().message)));
    }
    return SignaturePtr(raw);
}

// Builds both signatures just to learn whether they can be built, then drops them. The tree id is
// not examined here; that is left to the caller.
Result<void> validate_prepared_commit(const GitPreparedCommit& prepared) {
    QOV_TRY(signature_from_prepared(prepared.author));
    QOV_TRY(signature_from_prepared(prepared.committer));
    return {};
}

// The same instant written with another offset counts as different, because the offset is part of
// the commit's bytes.
bool same_signature(const git_signature* a, const git_signature* b) {
    return std::strcmp(a->name, b->name) == 0 && std::strcmp(a->email, b->email) == 0 && a->when.time == b->when.time &&
           a->when.offset == b->when.offset;
}

bool signature_matches_prepared(const git_signature* signature, const GitPreparedSignature& prepared) {
    return signature->name == prepared.name && signature->email == prepared.email &&
           signature->when.time == prepared.time_seconds && signature->when.offset == prepared.timezone_offset_minutes;
}

}  // namespace qov_core::git::merge_support
