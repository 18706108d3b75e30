/*
 * Checks that bracket a commit made of nothing but files below qov.conf/. Before the commit, the
 * candidate list is screened and sorted, HEAD is read for its branch name, and that name is used
 * to compare the branch with the expected commit. Afterwards the commit object, its tree and the
 * moved branch are read back from the repository and compared with what was asked for; the tree
 * check and the publication check share one blob comparison. No state is kept between calls, so
 * the caller carries the branch name, ids and candidates from step to step. A HEAD or branch that
 * is not where it was expected before the commit is reported as recovery drift, a mismatch found
 * when reading back as GitCommandFailed.
 */
#include "git/scoped_support.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "git/merge_support.hpp"
#include "git/recovery_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"
#include "model/sha256.hpp"

namespace qov_core::git::scoped_support {

namespace {

constexpr std::string_view branch_prefix = "refs/heads/";

// Two or more plain names joined by single "/", the first "qov.conf", none of them ".git".
bool scoped_candidate_path(std::string_view path) {
    // Counts the names accepted so far. "qov.conf/a/b" ends with 3 and passes; "qov.conf" alone
    // ends with 1 and is refused at the return.
    std::size_t names = 0;
    std::string_view rest = path;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        // The empty name covers a leading, doubled or trailing slash: "qov.conf/" leaves an empty
        // rest after its first name and is refused here.
        if (name.empty() || name == "." || name == ".." || name == ".git") return false;
        if (names == 0 && name != "qov.conf") return false;
        ++names;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return names >= 2;
}

ModelError inexact_file(const std::string& path) {
    return ModelError(ErrorCode::GitCommandFailed, fmt::format("candidate tree does not contain exact file '{}'", path));
}

bool same_bytes(const git_blob* blob, const Bytes& contents) {
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob));
    // Sizes are compared first, so memcmp reads within both buffers. Two empty files match without
    // calling it, since the data pointer of empty contents may be null.
    return size == contents.size() && (size == 0 || std::memcmp(git_blob_rawcontent(blob), contents.data(), size) == 0);
}

}  // namespace

Result<std::vector<GitCandidateFile>> validate_scoped_candidates(const std::vector<GitCandidateFile>& candidates,
                                                                 const std::string& message) {
    if (candidates.empty()) return fail(ErrorCode::InvalidRequest, "scoped root commit requires at least one candidate file");
    // The written message is later read back as a C string, which ends at the first NUL, so a
    // longer message could not be compared whole.
    if (message.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "scoped root commit message contains a NUL byte");
    }
    std::set<std::string> seen;
    for (const GitCandidateFile& candidate : candidates) {
        if (!scoped_candidate_path(candidate.path)) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("candidate path '{}' must be a normalized repository-relative file below qov.conf/",
                                    candidate.path));
        }
        if (!seen.insert(candidate.path).second) {
            return fail(ErrorCode::InvalidRequest, fmt::format("duplicate scoped root candidate path '{}'", candidate.path));
        }
    }
    std::vector<GitCandidateFile> ordered = candidates;
    // Strings compare byte by byte as unsigned values, so "qov.conf/a.x" comes before
    // "qov.conf/a/x" ('.' is 0x2E, '/' is 0x2F). Paths are already known to be distinct, so the
    // unstable sort has just one possible result.
    std::sort(ordered.begin(), ordered.end(),
              [](const GitCandidateFile& a, const GitCandidateFile& b) { return a.path < b.path; });
    return ordered;
}

Result<std::string> scoped_attached_head_ref(git_repository* repo) {
    git_reference* raw = nullptr;
    // The lookup does not follow a symbolic reference, so HEAD can be read even while the branch
    // it names has no commit yet.
    if (git_reference_lookup(&raw, repo, "HEAD") < 0) return libgit2_failure();
    ReferencePtr head(raw);
    // A detached HEAD is a direct reference and gives null here; that becomes an empty name, which
    // fails the prefix test below.
    const char* target =
        git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(head.get()) : nullptr;
    if (target && !is_valid_utf8(target)) return fail(ErrorCode::GitCommandFailed, "HEAD target is not UTF-8");
    const std::string_view name = target ? std::string_view(target) : std::string_view();
    // The size test refuses a target that is the bare prefix with no branch name after it.
    if (!name.starts_with(branch_prefix) || name.size() == branch_prefix.size()) {
        return fail(recovery_support::recovery_drift("scoped root commit requires an attached local branch"));
    }
    // Returns a copy because the view points into memory owned by the reference handle, which is
    // released on return.
    return std::string(name);
}

Result<void> validate_scoped_expected_head(git_repository* repo, const std::string& reference,
                                           const std::optional<git_oid>& expected) {
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, reference.c_str());
    // A missing branch is a valid state, not a libgit2 error: it is what an absent expectation
    // asks for. It has to be told apart before the general error test.
    if (rc == GIT_ENOTFOUND) {
        if (!expected) return {};
        return fail(recovery_support::recovery_drift(
            fmt::format("workspace root was expected at {}, but its attached branch is unborn", oid_hex(*expected))));
    }
    if (rc < 0) return libgit2_failure();
    ReferencePtr branch(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, branch.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr peeled(peeled_raw);
    // Refers into the peeled object, so that handle must stay alive while the id is compared and
    // formatted.
    const git_oid& observed = *git_object_id(peeled.get());
    if (!expected) {
        return fail(recovery_support::recovery_drift(
            fmt::format("workspace root was expected to be unborn, observed {}", oid_hex(observed))));
    }
    if (!git_oid_equal(&observed, &*expected)) {
        return fail(recovery_support::recovery_drift(fmt::format(
            "workspace root changed before scoped commit; expected {}, observed {}", oid_hex(*expected), oid_hex(observed))));
    }
    return {};
}

Result<void> verify_scoped_commit_object(git_repository* repo, const git_oid& commit,
                                         const std::optional<git_oid>& expected_parent, const git_oid& tree,
                                         const std::string& message, const git_signature* signature) {
    CommitPtr written = QOV_TRY(lookup_commit(repo, commit));
    const unsigned parents = git_commit_parentcount(written.get());
    // Parent 0 is read only once the count is known to be 1. A merge commit is refused even if its
    // first parent is the expected one.
    const bool parent_matches = expected_parent
                                    ? parents == 1 && git_oid_equal(git_commit_parent_id(written.get(), 0), &*expected_parent)
                                    : parents == 0;
    // The raw form keeps leading newlines, which git_commit_message would strip, so the comparison
    // is exact. The null test below must precede the string comparison.
    const char* written_message = git_commit_message_raw(written.get());
    const bool matches = parent_matches && git_oid_equal(git_commit_tree_id(written.get()), &tree) && written_message &&
                         message == written_message &&
                         merge_support::same_signature(git_commit_author(written.get()), signature) &&
                         merge_support::same_signature(git_commit_committer(written.get()), signature);
    if (!matches) return fail(ErrorCode::GitCommandFailed, "scoped root commit does not match its checked specification");
    return {};
}

Result<void> verify_scoped_candidate_blobs(git_repository* repo, const git_tree* tree,
                                           const std::vector<GitCandidateFile>& candidates) {
    for (const GitCandidateFile& candidate : candidates) {
        git_tree_entry* entry_raw = nullptr;
        // A path absent from the tree ends here with libgit2's own error; the inexact-file error
        // is for an entry that exists but differs in kind, mode or bytes.
        if (git_tree_entry_bypath(&entry_raw, tree, candidate.path.c_str()) < 0) return libgit2_failure();
        TreeEntryPtr entry(entry_raw);
        // Symbolic links and executables are stored as blobs too, so the type alone would let them
        // through; the mode test refuses both.
        if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB ||
            git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_BLOB) {
            return fail(inexact_file(candidate.path));
        }
        git_blob* blob_raw = nullptr;
        if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())) < 0) return libgit2_failure();
        BlobPtr blob(blob_raw);
        if (!same_bytes(blob.get(), candidate.contents)) return fail(inexact_file(candidate.path));
    }
    return {};
}

Result<void> verify_scoped_candidate_tree(git_repository* repo, const git_tree* parent_tree, const git_tree* tree,
                                          const std::vector<GitCandidateFile>& candidates) {
    // The two halves complement each other: this one proves the candidates are present with their
    // bytes, the diff below proves nothing else moved.
    QOV_TRY(verify_scoped_candidate_blobs(repo, tree, candidates));
    git_diff* raw = nullptr;
    // A null parent tree counts as empty, so for a first commit each file shows up as an addition
    // and must be a candidate.
    if (git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(parent_tree), const_cast<git_tree*>(tree), nullptr) < 0) {
        return libgit2_failure();
    }
    DiffPtr diff(raw);
    // Zero deltas is a success: candidates identical to the parent's files produce none.
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        const bool candidate = path && is_valid_utf8(path) &&
                               std::any_of(candidates.begin(), candidates.end(),
                                           [&](const GitCandidateFile& c) { return c.path == path; });
        // Removals count as well: if the parent had a plain file "qov.conf" and the candidate is
        // "qov.conf/a", the delta for the vanished file matches no candidate and the tree is
        // refused.
        if (!candidate) {
            return fail(ErrorCode::GitCommandFailed, "scoped candidate tree changes a path outside the supplied QOV files");
        }
    }
    return {};
}

Result<void> verify_scoped_commit_publication(git_repository* repo, const std::string& reference,
                                              const git_oid& commit, const git_oid& tree,
                                              const std::vector<GitCandidateFile>& candidates) {
    const ModelError not_persisted(ErrorCode::GitCommandFailed, "scoped root commit ref publication did not persist");
    // HEAD is read again, since a switch to another branch would leave the commit on a branch that
    // is no longer checked out.
    if (QOV_TRY(scoped_attached_head_ref(repo)) != reference) return fail(not_persisted);
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, reference.c_str()) < 0) return libgit2_failure();
    ReferencePtr branch(raw);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, branch.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    ObjectPtr peeled(peeled_raw);
    if (!git_oid_equal(git_object_id(peeled.get()), &commit)) return fail(not_persisted);
    CommitPtr published = QOV_TRY(lookup_commit(repo, commit));
    if (!git_oid_equal(git_commit_tree_id(published.get()), &tree)) {
        return fail(ErrorCode::GitCommandFailed, "published scoped root commit tree changed");
    }
    TreePtr published_tree = QOV_TRY(commit_tree(repo, commit));
    // No diff against a parent is repeated here; the tree id has just been matched, and this
    // confirms that the blobs can be read back with the expected bytes.
    return verify_scoped_candidate_blobs(repo, published_tree.get(), candidates);
}

std::vector<GitCandidateHash> candidate_hashes(const std::vector<GitCandidateFile>& candidates) {
    std::vector<GitCandidateHash> hashes;
    hashes.reserve(candidates.size());
    for (const GitCandidateFile& c : candidates) {
        // Hashes the supplied bytes, not the stored blobs, and keeps the input order, so a list
        // sorted by the validation gives sorted hashes.
        hashes.push_back(GitCandidateHash{c.path, model::hex_digest(model::sha256(c.contents))});
    }
    return hashes;
}

}  // namespace qov_core::git::scoped_support
