/*
 * Ties the managed paths in commit trees, the recorded index facts and the Git index together.
 * `derive_clean_form` turns a commit's tree into the form the root should have there, and
 * `validate_spec` holds the caller's first two forms against it. `observe` compares the index on
 * disk with three facts, and `rewrite` stages them through libgit2. Both read the index in raw
 * form, so `rewrite` judges its result by the written file and not by libgit2's memory.
 */
#include "git/preservation_root_index.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "git/git2_handles.hpp"
#include "git/repository_support.hpp"
#include "model/text.hpp"

namespace qov_core::git::preservation_root_index {

namespace {

// For a commit, object id or index that is not as recorded, whereas `invalid` below is for a
// request whose own fields are malformed. Callers can tell the two by the error code.
std::unexpected<ModelError> mismatch(std::string message) {
    return fail(ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

std::unexpected<ModelError> invalid(std::string message) { return fail(ErrorCode::InvalidRequest, std::move(message)); }

// Uppercase digits are refused, because ids are compared as text and each id may have one spelling
// only.
bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr std::uint16_t assume_valid_flag = 0x8000;

// The one shape a present fact may have: stage 0, a regular non-executable file, no flag set.
// `observe_fact` relies on it when it wants the extended flags to be zero.
bool canonical_present(const GitRootManagedIndexFact::Present& fact) {
    return fact.stage == 0 && fact.mode == 0100644 && !fact.assume_valid && !fact.skip_worktree &&
           !fact.intent_to_add;
}

// A tree entry looked up by path; absent when the path is not in the tree.
Result<std::optional<TreeEntryPtr>> lookup_path(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    const int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
    // A missing path is an answer, not an error. Other negative codes are real failures and must
    // not pass for an absent file.
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    if (rc < 0) return libgit2_failure();
    return TreeEntryPtr(raw);
}

// Removes every stage of the path from the library's index.
Result<void> remove_path(git_index* index, const std::string& path) {
    // Stage 0 is the normal entry and 1 to 3 are the sides of a conflict. Most paths lack some of
    // them, so a stage that is not found is skipped.
    for (int stage = 0; stage <= 3; ++stage) {
        const int rc = git_index_remove(index, path.c_str(), stage);
        if (rc < 0 && rc != GIT_ENOTFOUND) return libgit2_failure();
    }
    return {};
}

// Changes the index in memory only; `rewrite` saves it. The path is cleared first so that no
// conflict stage survives beside the new entry, and for an absent fact that removal is the whole
// job.
Result<void> stage_fact(git_repository* repo, git_index* index, const GitRootManagedIndexFact& fact) {
    const std::string& path = fact_path(fact);
    if (!model::is_valid_utf8(path)) return mismatch("managed index path is not UTF-8");
    QOV_TRY(remove_path(index, path));
    const auto* present = std::get_if<GitRootManagedIndexFact::Present>(&fact.fact);
    if (present == nullptr) return {};
    const git_oid oid = QOV_TRY(parse_exact_oid(repo, present->object_id, "managed index object"));
    git_blob* raw = nullptr;
    // The blob must already be in the object database. Looking it up keeps the index from naming a
    // missing object and also gives the size.
    if (git_blob_lookup(&raw, repo, &oid) < 0) return libgit2_failure();
    BlobPtr blob(raw);
    const git_object_size_t size = git_blob_rawsize(blob.get());
    // The index stores the size in 32 bits, so a larger blob is refused here instead of being cut
    // short by the cast below.
    if (size > std::numeric_limits<std::uint32_t>::max()) return mismatch("managed blob is too large for the index");
    // Timestamps and other stat fields stay zero, so the entry does not claim that the file on
    // disk has been compared with the blob. The borrowed path is enough, as libgit2 copies the
    // entry when adding it.
    git_index_entry entry{};
    entry.path = path.c_str();
    entry.mode = present->mode;
    entry.id = oid;
    entry.file_size = static_cast<std::uint32_t>(size);
    if (git_index_add(index, &entry) < 0) return libgit2_failure();
    return {};
}

}  // namespace

const std::string& fact_path(const GitRootManagedIndexFact& fact) {
    // Present and absent facts both carry a path. The reference points into `fact` and is valid
    // only as long as it is.
    return std::visit([](const auto& f) -> const std::string& { return f.path; }, fact.fact);
}

// ------------------------------------------------------------------ object ids

Result<void> check_exact_oid_text(std::string_view text, std::size_t hex_length, std::string_view label) {
    // The full length is required, so an abbreviated id fails: 39 digits are refused where 40 are
    // expected. The length also picks the hash name for the message, with anything but 40 reported
    // as sha256.
    if (text.size() != hex_length || !std::all_of(text.begin(), text.end(), lower_hex_digit)) {
        return mismatch(fmt::format("{} id is not complete lowercase {}", label, hex_length == 40 ? "sha1" : "sha256"));
    }
    return {};
}

Result<git_oid> parse_exact_oid(git_repository* repo, std::string_view text, std::string_view label) {
    // The text is checked before parsing because `git_oid_fromstrn` accepts shortened ids and
    // fills the rest with zeros. Formatting the result and comparing it with the input then
    // confirms that nothing was altered.
    QOV_TRY(check_exact_oid_text(text, object_id_hex_length(repo), label));
    git_oid oid;
    if (git_oid_fromstrn(&oid, text.data(), text.size()) < 0) return mismatch(fmt::format("invalid {} id", label));
    if (oid_hex(oid) != text) return mismatch(fmt::format("{} id is not canonical", label));
    return oid;
}

// ------------------------------------------------------------------ clean forms of commits

Result<void> validate_marker_tree(git_repository*, const git_tree* tree, std::string_view marker_path) {
    const std::string prefix = std::string(markers_directory) + "/";
    if (!marker_path.starts_with(prefix)) return mismatch("managed marker path is outside its canonical directory");
    auto directory = QOV_TRY(lookup_path(tree, std::string(markers_directory)));
    // A commit made before any marker existed has no such directory, and that is a valid clean
    // state.
    if (!directory) return {};
    if (git_tree_entry_type(directory->get()) != GIT_OBJECT_TREE) return mismatch("commit marker directory is not a tree");
    // The directory also keeps the integrity marker and earlier commit markers: ordinary tracked
    // files. Only the managed marker's own entry must be a plain file.
    auto marker = QOV_TRY(lookup_path(tree, std::string(marker_path)));
    // The raw mode is compared because libgit2's other accessor normalises unusual modes, which
    // would hide a difference. Executable files and symbolic links are refused as well.
    if (marker && (git_tree_entry_type(marker->get()) != GIT_OBJECT_BLOB ||
                   git_tree_entry_filemode_raw(marker->get()) != GIT_FILEMODE_BLOB)) {
        return mismatch("commit marker directory contains an unexpected entry");
    }
    return {};
}

// Returns the file's bytes, or nothing when an optional path is missing; a missing required path
// is an error. A path that exists as a directory, link or executable is an error in both cases.
Result<std::optional<GitCandidateFile>> tree_file(git_repository* repo, const git_tree* tree, const std::string& path,
                                                  bool required) {
    auto entry = QOV_TRY(lookup_path(tree, path));
    if (!entry) {
        if (!required) return std::nullopt;
        return mismatch(fmt::format("commit tree is missing managed path '{}'", path));
    }
    if (git_tree_entry_type(entry->get()) != GIT_OBJECT_BLOB ||
        git_tree_entry_filemode_raw(entry->get()) != GIT_FILEMODE_BLOB) {
        return mismatch(fmt::format("commit tree managed path '{}' is not a regular non-executable file", path));
    }
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, git_tree_entry_id(entry->get())) < 0) return libgit2_failure();
    BlobPtr blob(raw);
    const auto* data = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob.get()));
    // The bytes are copied, because the blob's memory is released when this function returns.
    return GitCandidateFile{path, Bytes(data, data + git_blob_rawsize(blob.get()))};
}

// Computes the id the contents would have as a blob without storing them. The object itself need
// not exist yet; `validate_fact` and `stage_fact` are where it has to.
Result<GitRootManagedIndexFact> present_fact(git_repository* repo, const GitCandidateFile& file) {
    git_oid oid;
#ifdef GIT_EXPERIMENTAL_SHA256
    if (git_odb_hash(&oid, file.contents.data(), file.contents.size(), GIT_OBJECT_BLOB, git_repository_oid_type(repo)) < 0) {
        return libgit2_failure();
    }
#else
    (void)repo;
    if (git_odb_hash(&oid, file.contents.data(), file.contents.size(), GIT_OBJECT_BLOB) < 0) return libgit2_failure();
#endif
    GitRootManagedIndexFact::Present fact;
    fact.path = file.path;
    fact.object_id = oid_hex(oid);
    fact.mode = 0100644;
    return GitRootManagedIndexFact{fact};
}

// Builds the managed form that a checkout of the commit should show. The lock must be in the tree,
// while the marker and the integrity marker may be missing and then give absent facts. No
// integrity alternative is set, since a tree holds one exact version.
Result<GitRootManagedForm> derive_clean_form(git_repository* repo, std::string_view commit,
                                             const std::string& marker_path) {
    const git_oid oid = QOV_TRY(parse_exact_oid(repo, commit, "commit"));
    TreePtr tree = QOV_TRY(commit_tree(repo, oid));
    QOV_TRY(validate_marker_tree(repo, tree.get(), marker_path));
    std::optional<GitCandidateFile> marker = QOV_TRY(tree_file(repo, tree.get(), marker_path, false));
    std::optional<GitCandidateFile> lock = QOV_TRY(tree_file(repo, tree.get(), std::string(lock_path), true));
    std::optional<GitCandidateFile> integrity =
        QOV_TRY(tree_file(repo, tree.get(), std::string(root_integrity_marker_path), false));
    const auto fact_of = [&](const std::optional<GitCandidateFile>& file,
                             std::string_view path) -> Result<GitRootManagedIndexFact> {
        // An absent fact still records its path, because the index has to be searched there to
        // prove that no entry exists.
        if (!file) return GitRootManagedIndexFact{GitRootManagedIndexFact::Absent{std::string(path)}};
        return present_fact(repo, *file);
    };
    GitRootManagedForm form;
    form.marker_index = QOV_TRY(fact_of(marker, marker_path));
    // Dereferencing is valid because the lock was read as required. The facts are made before the
    // contents are moved into the form below, as `present_fact` hashes those contents.
    form.lock_index = QOV_TRY(present_fact(repo, *lock));
    form.integrity_index = QOV_TRY(fact_of(integrity, root_integrity_marker_path));
    form.lock = std::move(*lock);
    form.marker = std::move(marker);
    form.integrity = std::move(integrity);
    return form;
}

// ------------------------------------------------------------------ preservation request

Result<void> validate_fact(git_repository* repo, const GitRootManagedIndexFact& fact, std::string_view expected_path) {
    // The expected path is compared first, so a lock fact put in the marker's place is refused
    // even if its object is valid.
    if (fact_path(fact) != expected_path) return invalid("managed index fact uses the wrong path");
    const auto* present = std::get_if<GitRootManagedIndexFact::Present>(&fact.fact);
    if (present == nullptr) return {};
    if (!canonical_present(*present)) return invalid("managed index fact is not canonical stage zero");
    auto oid = parse_exact_oid(repo, present->object_id, "managed index object");
    // A badly written id is the caller's mistake here, so the evidence error from
    // `parse_exact_oid` is replaced with `InvalidRequest`.
    if (!oid) return invalid("managed index fact is not canonical stage zero");
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, &*oid) < 0) return libgit2_failure();
    BlobPtr blob(raw);
    return {};
}

// Checks the cheap shape of the request first, then the facts of all forms, and last reads both
// commits. The third form has no commit to be compared with, so its paths and index facts are
// checked but not its contents against a tree.
Result<void> validate_spec(git_repository* repo, const GitRootPreservationSpec& spec) {
    const std::string prefix = std::string(markers_directory) + "/";
    const std::string_view marker_path = spec.marker_path;
    if (!marker_path.starts_with(prefix)) return invalid("managed marker path is not canonical");
    const std::string_view name = marker_path.substr(prefix.size());
    // The marker must lie directly in the markers directory: "a.yaml" is accepted as the rest of
    // the path, "x/a.yaml" is not.
    if (name.find('/') != std::string_view::npos || name.size() < 5 || !name.ends_with(".yaml")) {
        return invalid("managed marker path is not canonical");
    }
    int valid = 0;
    // The return code reports whether the check could run, and `valid` holds its answer, so both
    // have to be tested.
    if (git_reference_name_is_valid(&valid, branch_reference(spec.branch).c_str()) < 0) return libgit2_failure();
    if (valid == 0) return invalid("managed marker path or attached branch is invalid");

    for (const GitRootManagedForm& form : spec.forms) {
        if ((form.marker && form.marker->path != spec.marker_path) || form.lock.path != lock_path ||
            (form.integrity && form.integrity->path != root_integrity_marker_path) ||
            (form.integrity_alternative && form.integrity_alternative->path != root_integrity_marker_path)) {
            return invalid("managed form contains a second managed path");
        }
        QOV_TRY(validate_fact(repo, form.marker_index, spec.marker_path));
        QOV_TRY(validate_fact(repo, form.lock_index, lock_path));
        QOV_TRY(validate_fact(repo, form.integrity_index, root_integrity_marker_path));
    }

    const GitRootManagedForm head = QOV_TRY(derive_clean_form(repo, spec.head_commit, spec.marker_path));
    const GitRootManagedForm restore = QOV_TRY(derive_clean_form(repo, spec.restore_commit, spec.marker_path));
    // Any difference in contents or facts means that the record and the commit disagree, which is
    // a mismatch of evidence and not a malformed request.
    if (head != spec.forms[0] || restore != spec.forms[1]) {
        return mismatch("supplied clean form does not match its exact commit tree");
    }
    return {};
}

// ------------------------------------------------------------------ the index

Result<void> validate_marker_namespace(const std::vector<index_format::RawEntry>& entries,
                                       std::string_view marker_path) {
    const std::string below_marker = std::string(marker_path) + "/";
    for (const index_format::RawEntry& entry : entries) {
        // An entry at the directory's own path would make it a file, and an entry below the
        // marker's path would make the marker a directory. Either conflicts with a plain marker
        // file there. Other files in the directory are allowed.
        if (entry.path == markers_directory || entry.path.starts_with(below_marker)) {
            return mismatch("Git index contains an unowned marker-directory entry");
        }
    }
    return {};
}

// Takes all entries of one path. An absent fact needs none at any stage, and a present one needs
// exactly one, so a conflict with entries at stages 1, 2 and 3 matches neither.
bool observe_fact(const std::vector<index_format::RawEntry>& entries_of_path, const GitRootManagedIndexFact& fact) {
    const auto* present = std::get_if<GitRootManagedIndexFact::Present>(&fact.fact);
    if (present == nullptr) return entries_of_path.empty();
    if (entries_of_path.size() != 1) return false;
    const index_format::RawEntry& entry = entries_of_path.front();
    // A skip-worktree or intent-to-add entry never holds a fact: the facts have no extended flags.
    return entry.oid_hex == present->object_id && entry.mode == present->mode && entry.stage == present->stage &&
           ((entry.flags & assume_valid_flag) != 0) == present->assume_valid && entry.extended_flags == 0;
}

namespace {

bool holds_facts(const index_format::RawIndex& index, ManagedIndexFacts facts) {
    return observe_fact(index_format::entries_at(index, fact_path(facts.marker)), facts.marker) &&
           observe_fact(index_format::entries_at(index, fact_path(facts.lock)), facts.lock) &&
           observe_fact(index_format::entries_at(index, fact_path(facts.integrity)), facts.integrity);
}

}  // namespace

// Returns false when the index merely differs from the facts. An entry that conflicts with the
// marker's place is an error instead, since no form can match such an index.
Result<bool> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root, ManagedIndexFacts facts) {
    RepoPtr repo = QOV_TRY(open_repo(root));
    const index_format::RawIndex index = QOV_TRY(index_format::read(fs, repo.get()));
    QOV_TRY(validate_marker_namespace(index.entries, fact_path(facts.marker)));
    return holds_facts(index, facts);
}

Result<void> rewrite(const filesystem::FileSystem& fs, const std::filesystem::path& root, ManagedIndexFacts facts,
                     const std::function<void()>& written) {
    RepoPtr repo = QOV_TRY(open_repo(root));
    const index_format::RawIndex before = QOV_TRY(index_format::read(fs, repo.get()));
    QOV_TRY(validate_marker_namespace(before.entries, fact_path(facts.marker)));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    const std::vector<std::string> managed = {fact_path(facts.marker), fact_path(facts.lock),
                                              fact_path(facts.integrity)};
    // Remembers the rows outside the three managed paths, so that the check after the write can
    // show the user's own staged entries were kept.
    const std::vector<index_format::CanonicalEntry> unrelated = index_format::unrelated_rows(before, managed);

    // The three facts are staged in memory and saved by one write, so a failure while staging
    // leaves the index file as it was.
    QOV_TRY(stage_fact(repo.get(), index.get(), facts.marker));
    QOV_TRY(stage_fact(repo.get(), index.get(), facts.lock));
    QOV_TRY(stage_fact(repo.get(), index.get(), facts.integrity));
    if (git_index_write(index.get()) < 0) return libgit2_failure();
    // Runs after the index is saved and before it is verified, so a caller can be told of a write
    // that later fails the checks.
    if (written) written();

    // Reads the file again, so the comparison covers what was really saved. An error from this
    // point on comes after the index has changed, and nothing here puts the old one back.
    const index_format::RawIndex after = QOV_TRY(index_format::read(fs, repo.get()));
    QOV_TRY(validate_marker_namespace(after.entries, fact_path(facts.marker)));
    QOV_TRY(index_format::require_managed_tree_invalidation(after, managed));
    if (index_format::unrelated_rows(after, managed) != unrelated || !holds_facts(after, facts)) {
        return mismatch("managed index rewrite failed semantic post-verification");
    }
    return {};
}

}  // namespace qov_core::git::preservation_root_index
