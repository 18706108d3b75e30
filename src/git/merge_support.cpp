#include "git/merge_support.hpp"

#include <string>

#include "git/repository_support.hpp"

namespace qov_core::git::merge_support {

Result<SignaturePtr> merge_signature(git_repository* repo) {
    git_signature* raw = nullptr;
    if (git_signature_default(&raw, repo) == 0) return SignaturePtr(raw);
    // Whatever kept the configured identity from being read, the fallback stands in for it.
    const std::string name(fallback_name);
    const std::string email(fallback_email);
    if (git_signature_now(&raw, name.c_str(), email.c_str()) < 0) return libgit2_failure();
    return SignaturePtr(raw);
}

}  // namespace qov_core::git::merge_support
