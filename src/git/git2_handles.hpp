#pragma once

// Owning handles for libgit2 objects, and the small conversions every operation needs.

#include <git2.h>

#include <memory>
#include <string>
#include <vector>

namespace qov_core::git {

template <class T, void (*Free)(T*)>
struct Git2Free {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Git2Ptr = std::unique_ptr<T, Git2Free<T, Free>>;

// A repository handle. One lent by a `RepositoryReuse` scope stays open for the scope's other
// borrowers when a borrower lets go of it.
struct RepoRelease {
    bool lent = false;
    void operator()(git_repository* p) const {
        if (!lent) git_repository_free(p);
    }
};
using RepoPtr = std::unique_ptr<git_repository, RepoRelease>;
using ReferencePtr = Git2Ptr<git_reference, git_reference_free>;
using ReferenceIteratorPtr = Git2Ptr<git_reference_iterator, git_reference_iterator_free>;
using ObjectPtr = Git2Ptr<git_object, git_object_free>;
using CommitPtr = Git2Ptr<git_commit, git_commit_free>;
using TreePtr = Git2Ptr<git_tree, git_tree_free>;
using TreeEntryPtr = Git2Ptr<git_tree_entry, git_tree_entry_free>;
using BlobPtr = Git2Ptr<git_blob, git_blob_free>;
using IndexPtr = Git2Ptr<git_index, git_index_free>;
using OdbPtr = Git2Ptr<git_odb, git_odb_free>;
using StatusListPtr = Git2Ptr<git_status_list, git_status_list_free>;
using BranchIteratorPtr = Git2Ptr<git_branch_iterator, git_branch_iterator_free>;
using AnnotatedCommitPtr = Git2Ptr<git_annotated_commit, git_annotated_commit_free>;
using ConfigPtr = Git2Ptr<git_config, git_config_free>;
using RemotePtr = Git2Ptr<git_remote, git_remote_free>;
using DiffPtr = Git2Ptr<git_diff, git_diff_free>;
using PatchPtr = Git2Ptr<git_patch, git_patch_free>;
using SignaturePtr = Git2Ptr<git_signature, git_signature_free>;
using TransactionPtr = Git2Ptr<git_transaction, git_transaction_free>;
using RebasePtr = Git2Ptr<git_rebase, git_rebase_free>;
using ConflictIteratorPtr = Git2Ptr<git_index_conflict_iterator, git_index_conflict_iterator_free>;
using PathspecPtr = Git2Ptr<git_pathspec, git_pathspec_free>;

// A git_strarray that borrows the texts of a list for one library call.
class StrArray {
public:
    explicit StrArray(const std::vector<std::string>& texts) {
        pointers_.reserve(texts.size());
        for (const std::string& t : texts) pointers_.push_back(const_cast<char*>(t.c_str()));
        array_.strings = pointers_.data();
        array_.count = pointers_.size();
    }
    StrArray(const StrArray&) = delete;
    StrArray& operator=(const StrArray&) = delete;
    const git_strarray* get() const { return &array_; }

private:
    std::vector<char*> pointers_;
    git_strarray array_{};
};

// Frees a git_strarray that the library filled.
class OwnedStrArray {
public:
    OwnedStrArray() = default;
    OwnedStrArray(const OwnedStrArray&) = delete;
    OwnedStrArray& operator=(const OwnedStrArray&) = delete;
    ~OwnedStrArray() { git_strarray_dispose(&array_); }
    git_strarray* out() { return &array_; }
    const git_strarray& get() const { return array_; }

private:
    git_strarray array_{};
};

// An object id in lower-case hexadecimal.
inline std::string oid_hex(const git_oid& oid) {
    char buffer[GIT_OID_MAX_HEXSIZE + 1];
    git_oid_tostr(buffer, sizeof buffer, &oid);
    return buffer;
}

}  // namespace qov_core::git
