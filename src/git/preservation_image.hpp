#pragma once

// The pre-image of a repository's uncommitted work: an ordered map from every relevant path to
// its index stages and its worktree state, encoded canonically and hashed with SHA-256. The
// merge journal records this digest before work moves into a native stash and proves afterwards
// that the stash holds exactly that work, by decoding the stash into the same image.
//
// The image is built from the live index and worktree, from a native preservation stash, and
// from a commit's tree; a live checkout is compared with a commit through the same image. The
// worktree is examined without following a final symbolic link. The encoding carries only each
// content's length and SHA-256, so contents are hashed as they are read and never kept: memory
// stays bounded by the largest single blob the library loads. Nothing here writes to a
// repository.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "git/types.hpp"
#include "git/worktree_scan.hpp"
#include "model/result.hpp"
#include "model/sha256.hpp"

namespace qov_core::git::preservation_image {

// The 34 characters of the encoding's header; a zero byte follows them.
inline constexpr std::string_view encoding_header = "qov.merge-preservation-preimage/v1";

// Paths every image leaves out: the checked catalog's private files.
inline constexpr std::string_view private_paths[] = {".qov/checked-artifacts", ".qov/catalog-final"};

struct IndexImage {
    Bytes id;  // raw, 20 or 32 bytes
    std::uint32_t mode = 0;
    std::uint32_t flags = 0;  // 0 unless substituted from a managed index fact
    std::uint8_t stage = 0;

    friend bool operator==(const IndexImage&, const IndexImage&) = default;
};

// A regular file or symbolic link is held by its length and SHA-256 (of the content, or of the
// link's target bytes); a gitlink by its object id.
struct WorktreeImage {
    enum class Kind : std::uint8_t { File = 0, Symlink = 1, Gitlink = 2 };
    Kind kind = Kind::File;
    bool executable = false;
    std::uint64_t length = 0;
    model::Sha256Digest digest{};
    Bytes id;

    static WorktreeImage file(std::span<const std::uint8_t> content, bool executable);
    static WorktreeImage symlink(std::span<const std::uint8_t> target);
    static WorktreeImage gitlink(Bytes id);

    friend bool operator==(const WorktreeImage&, const WorktreeImage&) = default;
};

struct ImageEntry {
    std::vector<IndexImage> stages;  // ascending by stage
    std::optional<WorktreeImage> worktree;

    friend bool operator==(const ImageEntry&, const ImageEntry&) = default;
};

// Ordered by the path's bytes.
using ImageMap = std::map<std::string, ImageEntry>;

struct ImageFlags {
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
};

// The canonical encoding of the image; `PreservationEvidenceMismatch` for an entry with neither
// stages nor worktree state, or an object id of another length than 20 or 32 bytes.
Result<Bytes> encode_bytes(const ImageMap& image);

// The digest record of the encoding with the flags beside it.
Result<GitPreimageDigest> encode(const ImageMap& image, const ImageFlags& flags);

// Whether a path equals one of the listed paths or lies below one.
bool covered(std::string_view path, const std::vector<std::string>& paths);

// The image of the live index and worktree. With a managed form, its managed paths are taken
// from the form instead of the repository.
struct LiveImage {
    ImageMap image;
    ImageFlags flags;
};
Result<LiveImage> live_entries(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                               bool include_untracked, const GitRootManagedForm* managed,
                               const std::vector<std::string>& excluded);

Result<GitPreimageDigest> capture(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                  bool include_untracked);

// Untracked files always included; the managed form stands in for the repository's own managed
// paths.
Result<GitPreimageDigest> capture_normalized(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                             const GitRootManagedForm& form,
                                             const std::vector<std::string>& extra_excluded);

// Replaces the image's entries of the form's marker, lock and integrity marker paths by the
// form's facts and contents (the marker first: its content may be lacking).
Result<void> substitute_managed(ImageMap& image, const GitRootManagedForm& form);

// One non-tree entry of a flattened commit tree.
struct TreeImage {
    Bytes id;
    std::uint32_t mode = 0;
    std::optional<WorktreeImage> content;  // the blob as a regular file; absent for a gitlink

    WorktreeImage worktree() const;
};

Result<std::map<std::string, TreeImage>> flatten_tree(git_repository* repo, const git_tree* tree);

// The images of blobs already read, by object id: a blob's bytes never change under its id.
struct OidLess {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};
using BlobImages = std::map<git_oid, WorktreeImage, OidLess>;

// The same, reading each blob `blobs` does not hold yet and adding it there.
Result<std::map<std::string, TreeImage>> flatten_tree(git_repository* repo, const git_tree* tree, BlobImages& blobs);

// Equal to the expected message, or "On ", any text up to its first ": ", then exactly it.
bool canonical_stash_message(std::string_view message, std::string_view expected);

// Stashes decoded before, by repository, stash commit and expected message. A stash commit's id
// names its whole content (its parents, their trees and blobs), so its decoding never goes stale;
// which stashes a repository lists is still read afresh every time. Shared by the threads of one
// backend.
class DecodedStashes {
  public:
    DecodedStashes() = default;
    // The copies of one backend share these and its checkout witnesses, which are held beside it:
    // when the last copy goes, so do the witnesses of every backend already gone, with their
    // watches and open repositories.
    ~DecodedStashes();
    DecodedStashes(const DecodedStashes&) = delete;
    DecodedStashes& operator=(const DecodedStashes&) = delete;

    std::optional<GitPreservationStashEvidence> find(const std::string& git_dir, const std::string& stash_oid,
                                                     const std::string& expected) const;
    void keep(std::string git_dir, const GitPreservationStashEvidence& decoded);

    // The stash list a repository's stash log parsed into the last time it held exactly `log`:
    // the list is a function of those bytes alone, which are read afresh every time.
    std::optional<std::vector<GitStashEntry>> listed(const std::string& git_dir, const std::string& log) const;
    void keep_listing(std::string git_dir, std::string log, std::vector<GitStashEntry> entries);

  private:
    using Key = std::tuple<std::string, std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, GitPreservationStashEvidence> decoded_;
    // By Git directory, its stash log's bytes and their list: the last one read.
    std::map<std::string, std::pair<std::string, std::vector<GitStashEntry>>> listings_;
};

// The preservation stashes of the id, newest first, each decoded into its pre-image; with
// `decoded`, a stash decoded there before is taken from it and a new one kept in it.
Result<std::vector<GitPreservationStashEvidence>> decode_stashes(const std::filesystem::path& path,
                                                                 const std::string& preservation_id,
                                                                 DecodedStashes* decoded = nullptr);

Result<bool> checkout_matches_commit_with_overlay(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view commit, const GitCheckoutOverlay& overlay);

// The same comparison, saying what a match rests on when the tree scan proved it (then the
// overlay was not needed): `before_scan` as the scan's.
struct CheckoutComparison {
    bool matches = false;
    std::optional<worktree_scan::TreeCheckoutBasis> proof;
};
Result<CheckoutComparison> compare_checkout(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                            std::string_view commit, const GitCheckoutOverlay& overlay,
                                            const std::function<void(const worktree_scan::TreeCheckoutBasis&)>& before_scan);

Result<bool> checkout_matches_commit_except(const filesystem::FileSystem& fs, const std::filesystem::path& path,
                                            std::string_view commit, const std::vector<std::string>& paths);

}  // namespace qov_core::git::preservation_image
