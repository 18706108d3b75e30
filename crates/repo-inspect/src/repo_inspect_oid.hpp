#pragma once

// Object ids between the contract's form and libgit2's.

#include <expected>
#include <string>

#include <git2.h>

#include "repo_contract_ids.hpp"

namespace qov_repo_inspect::oid {

std::expected<git_oid, std::string> to_git_oid(const qov_repo_contract::ObjectId& id);

// The libgit2 id's digest read in the given format; the ObjectIdError's text on a mismatch.
std::expected<qov_repo_contract::ObjectId, std::string> to_contract_oid(qov_repo_contract::ObjectFormat format,
                                                                        const git_oid& id);

// The object format of an open repository.
std::expected<qov_repo_contract::ObjectFormat, std::string> format_of(git_repository* repository);

}  // namespace qov_repo_inspect::oid
