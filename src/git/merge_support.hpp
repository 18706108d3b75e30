#pragma once

// Signatures the backend's own merges, rebases, resolutions and stashes are made with.

#include <git2.h>

#include <string_view>

#include "git/git2_handles.hpp"
#include "model/result.hpp"

namespace qov_core::git::merge_support {

using SignaturePtr = Git2Ptr<git_signature, git_signature_free>;

// The identity used when the repository has none configured.
inline constexpr std::string_view fallback_name = "qov";
inline constexpr std::string_view fallback_email = "qov@localhost";

// The repository's configured identity at the current time, else the fallback identity at the
// current time and local offset.
Result<SignaturePtr> merge_signature(git_repository* repo);

}  // namespace qov_core::git::merge_support
