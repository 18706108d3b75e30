#pragma once

// Small shared pieces of the inspector: owned libgit2 handles, error texts and UTF-8 checks.
// libgit2 must already be initialised by the caller's process (the inspector never initialises
// or shuts it down).

#include <memory>
#include <string>
#include <string_view>

#include <git2.h>
#include <git2/sys/errors.h>

namespace qov_repo_inspect::support {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using Repository = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using ReferenceIterator =
    std::unique_ptr<git_reference_iterator, Deleter<git_reference_iterator, git_reference_iterator_free>>;
using Reflog = std::unique_ptr<git_reflog, Deleter<git_reflog, git_reflog_free>>;
using Config = std::unique_ptr<git_config, Deleter<git_config, git_config_free>>;
using ConfigIterator = std::unique_ptr<git_config_iterator, Deleter<git_config_iterator, git_config_iterator_free>>;
using Odb = std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Tag = std::unique_ptr<git_tag, Deleter<git_tag, git_tag_free>>;

// The message of the last libgit2 error on this thread.
std::string libgit2_message();

// "{description} (os error {n})".
std::string os_error_text(int error_number);

bool is_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace qov_repo_inspect::support
