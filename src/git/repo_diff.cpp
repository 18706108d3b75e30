#include "git/repo_diff.hpp"

#include <fmt/format.h>

#include <optional>

#include "git/repository_support.hpp"
#include "model/text.hpp"

namespace qov_core::diff::git_diff {

namespace {

using git::libgit2_failure;
using model::RepoDiffComparison;
using model::RepoDiffEntry;
using model::RepoDiffManifest;
using model::RepoDiffOptions;

Result<std::string> resolve_tree_oid(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, revision.c_str()) < 0) return libgit2_failure();
    git::ObjectPtr object(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_TREE) < 0) return libgit2_failure();
    git::ObjectPtr tree(peeled);
    return git::oid_hex(*git_object_id(tree.get()));
}

Result<git_oid> peel_to_commit(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, revision.c_str()) < 0) return libgit2_failure();
    git::ObjectPtr object(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) < 0) return libgit2_failure();
    git::ObjectPtr commit(peeled);
    return *git_object_id(commit.get());
}

Result<std::string> merge_base_tree(git_repository* repo, const std::string& a, const std::string& b) {
    const git_oid first = QOV_TRY(peel_to_commit(repo, a));
    const git_oid second = QOV_TRY(peel_to_commit(repo, b));
    git_oid base{};
    const int rc = git_merge_base(&base, repo, &first, &second);
    if (rc == GIT_ENOTFOUND) {
        return fail(ErrorCode::GitCommandFailed, fmt::format("no merge base between '{}' and '{}'", a, b));
    }
    if (rc < 0) return libgit2_failure();
    git::CommitPtr commit = QOV_TRY(git::lookup_commit(repo, base));
    return git::oid_hex(*git_commit_tree_id(commit.get()));
}

Result<RepoDiffComparison> resolve_old_tree_side(git_repository* repo, const ComparisonSpec& spec,
                                                 bool unborn_allowed) {
    RepoDiffComparison out;
    if (spec.old_revision) {
        const std::string tree = QOV_TRY(resolve_tree_oid(repo, *spec.old_revision));
        out.old_revision_tree = tree;
        if (spec.merge_base) {
            const std::string base = QOV_TRY(merge_base_tree(repo, *spec.old_revision, "HEAD"));
            out.old_tree = base;
            out.merge_base_tree = base;
        } else {
            out.old_tree = tree;
        }
        return out;
    }
    git_reference* raw = nullptr;
    const int rc = git_repository_head(&raw, repo);
    if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) {
        if (unborn_allowed) return out;
        return fail(ErrorCode::GitCommandFailed, "cannot diff against HEAD in a repository with no commits");
    }
    if (rc < 0) return libgit2_failure();
    git::ReferencePtr head(raw);
    git_commit* commit_raw = nullptr;
    if (git_reference_peel(reinterpret_cast<git_object**>(&commit_raw), head.get(), GIT_OBJECT_COMMIT) < 0) {
        return libgit2_failure();
    }
    git::CommitPtr commit(commit_raw);
    const std::string tree = git::oid_hex(*git_commit_tree_id(commit.get()));
    out.old_tree = tree;
    out.old_revision_tree = tree;
    return out;
}

Result<git::TreePtr> lookup_tree(git_repository* repo, const std::optional<std::string>& id) {
    if (!id) return git::TreePtr();
    git_oid oid{};
    if (git_oid_fromstrn(&oid, id->data(), id->size()) < 0) return libgit2_failure();
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &oid) < 0) return libgit2_failure();
    return git::TreePtr(raw);
}

std::optional<std::uint8_t> entry_status(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED: return 0;
        case GIT_DELTA_MODIFIED: return 1;
        case GIT_DELTA_DELETED: return 2;
        case GIT_DELTA_RENAMED: return 3;
        case GIT_DELTA_TYPECHANGE: return 4;
        case GIT_DELTA_CONFLICTED: return 5;
        default: return std::nullopt;
    }
}

Result<std::uint16_t> rename_similarity(git_patch* patch) {
    if (patch == nullptr) return 100;
    git_buf buffer = GIT_BUF_INIT;
    if (git_patch_to_buf(&buffer, patch) < 0) return libgit2_failure();
    const std::string text(buffer.ptr, buffer.size);
    git_buf_dispose(&buffer);
    return similarity_from_patch_text(text);
}

}  // namespace

Git2DiffOptions::Git2DiffOptions(const RepoDiffOptions& options) : pathspecs_(options.pathspecs) {
    git_diff_options_init(&options_, GIT_DIFF_OPTIONS_VERSION);
    const auto set = [&](std::uint32_t flag, bool on) {
        if (on) {
            options_.flags |= flag;
        } else {
            options_.flags &= ~flag;
        }
    };
    set(GIT_DIFF_REVERSE, options.reverse);
    set(GIT_DIFF_INCLUDE_TYPECHANGE, options.include_typechange);
    set(GIT_DIFF_FORCE_TEXT, options.force_text);
    if (options.context_lines) options_.context_lines = *options.context_lines;
    if (options.interhunk_lines) options_.interhunk_lines = *options.interhunk_lines;
    if (options.algorithm == 2) options_.flags |= GIT_DIFF_MINIMAL;
    if (options.algorithm == 3) options_.flags |= GIT_DIFF_PATIENCE;
    switch (options.whitespace) {
        case 1: options_.flags |= GIT_DIFF_IGNORE_WHITESPACE; break;
        case 2: options_.flags |= GIT_DIFF_IGNORE_WHITESPACE_CHANGE; break;
        case 3: options_.flags |= GIT_DIFF_IGNORE_WHITESPACE_EOL; break;
        case 4: options_.flags |= GIT_DIFF_IGNORE_BLANK_LINES; break;
        default: break;
    }
    pointers_.reserve(pathspecs_.size());
    for (std::string& text : pathspecs_) pointers_.push_back(text.data());
    options_.pathspec.strings = pointers_.data();
    options_.pathspec.count = pointers_.size();
}

Result<RepoDiffComparison> resolve_comparison(git_repository* repo, const ComparisonSpec& spec) {
    RepoDiffComparison out;
    switch (spec.mode) {
        case 0: break;
        case 1: out = QOV_TRY(resolve_old_tree_side(repo, spec, true)); break;
        case 2: out = QOV_TRY(resolve_old_tree_side(repo, spec, false)); break;
        default: {
            const std::string a = spec.old_revision.value_or("HEAD");
            const std::string b = spec.new_revision.value_or("HEAD");
            const std::string old_tree = QOV_TRY(resolve_tree_oid(repo, a));
            const std::string new_tree = QOV_TRY(resolve_tree_oid(repo, b));
            out.old_revision_tree = old_tree;
            out.new_tree = new_tree;
            out.new_revision_tree = new_tree;
            if (spec.merge_base) {
                const std::string base = QOV_TRY(merge_base_tree(repo, a, b));
                out.old_tree = base;
                out.merge_base_tree = base;
            } else {
                out.old_tree = old_tree;
            }
            break;
        }
    }
    out.mode = spec.mode;
    return out;
}

Result<git::DiffPtr> build_repo_diff(git_repository* repo, const RepoDiffComparison& comparison,
                                     const RepoDiffOptions& options, const ConfigureDiff& configure) {
    Git2DiffOptions git2_options(options);
    if (configure) configure(git2_options.get());
    git::TreePtr old_tree = QOV_TRY(lookup_tree(repo, comparison.old_tree));
    ::git_diff* raw = nullptr;
    int rc = 0;
    // The repository's index is read again when the file changed since the handle loaded it, so a
    // handle kept from planning to rendering sees the index as it is now.
    git::IndexPtr index;
    if (comparison.mode <= 2) {
        index = QOV_TRY(git::open_index(repo));
        if (git_index_read(index.get(), 0) < 0) return libgit2_failure();
    }
    switch (comparison.mode) {
        case 0:
        case 1: {
            rc = comparison.mode == 0
                     ? git_diff_index_to_workdir(&raw, repo, index.get(), &git2_options.get())
                     : git_diff_tree_to_index(&raw, repo, old_tree.get(), index.get(), &git2_options.get());
            break;
        }
        case 2: rc = git_diff_tree_to_workdir_with_index(&raw, repo, old_tree.get(), &git2_options.get()); break;
        default: {
            git::TreePtr new_tree = QOV_TRY(lookup_tree(repo, comparison.new_tree));
            rc = git_diff_tree_to_tree(&raw, repo, old_tree.get(), new_tree.get(), &git2_options.get());
            break;
        }
    }
    if (rc < 0) return libgit2_failure();
    git::DiffPtr diff(raw);
    if (options.find_renames) {
        git_diff_find_options find{};
        git_diff_find_options_init(&find, GIT_DIFF_FIND_OPTIONS_VERSION);
        find.flags = GIT_DIFF_FIND_RENAMES;
        if (options.rename_threshold) find.rename_threshold = *options.rename_threshold;
        if (options.rename_limit) find.rename_limit = static_cast<std::size_t>(*options.rename_limit);
        if (git_diff_find_similar(diff.get(), &find) < 0) return libgit2_failure();
    }
    return diff;
}

Result<std::optional<DeltaEntry>> delta_entry(::git_diff* diff, std::size_t index) {
    const git_diff_delta* delta = git_diff_get_delta(diff, index);
    const std::optional<std::uint8_t> status = entry_status(delta->status);
    if (!status) return std::nullopt;
    RepoDiffEntry entry;
    entry.status = *status;
    if (delta->old_file.path) entry.old_path = qov_core::model::lossy_utf8(delta->old_file.path);
    if (delta->new_file.path) entry.new_path = qov_core::model::lossy_utf8(delta->new_file.path);
    if (delta->old_file.flags & GIT_DIFF_FLAG_EXISTS) entry.old_mode = delta->old_file.mode;
    if (delta->new_file.flags & GIT_DIFF_FLAG_EXISTS) entry.new_mode = delta->new_file.mode;

    git_patch* patch_raw = nullptr;
    if (git_patch_from_diff(&patch_raw, diff, index) < 0) return libgit2_failure();
    git::PatchPtr patch(patch_raw);
    const git_diff_delta* patch_delta = patch ? git_patch_get_delta(patch.get()) : delta;
    entry.binary = (patch_delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
    if (!entry.binary) {
        std::size_t additions = 0;
        std::size_t deletions = 0;
        if (patch && git_patch_line_stats(nullptr, &additions, &deletions, patch.get()) < 0) {
            return libgit2_failure();
        }
        entry.additions = additions;
        entry.deletions = deletions;
    }
    if (entry.status == 3) entry.similarity = QOV_TRY(rename_similarity(patch.get()));
    return DeltaEntry{std::move(entry), std::move(patch)};
}

Result<RepoDiffManifest> manifest_of(::git_diff* diff, const EachEntry& each) {
    RepoDiffManifest manifest;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<DeltaEntry> found = QOV_TRY(delta_entry(diff, i));
        if (!found) continue;
        if (each) QOV_TRY(each(i, *found));
        if (!found->entry.binary) {
            manifest.total_additions += found->entry.additions.value_or(0);
            manifest.total_deletions += found->entry.deletions.value_or(0);
        }
        manifest.entries.push_back(std::move(found->entry));
    }
    return manifest;
}

Result<RepoDiffManifest> diff_repo(git_repository* repo, const RepoDiffComparison& comparison,
                                   const RepoDiffOptions& options, const ConfigureDiff& configure) {
    git::DiffPtr diff = QOV_TRY(build_repo_diff(repo, comparison, options, configure));
    return manifest_of(diff.get());
}

std::uint16_t similarity_from_patch_text(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        constexpr std::string_view keyword = "similarity index ";
        if (!line.starts_with(keyword)) continue;
        line.remove_prefix(keyword.size());
        std::uint32_t value = 0;
        std::size_t digits = 0;
        bool fits = true;
        for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
            value = value * 10 + static_cast<std::uint32_t>(line[digits] - '0');
            if (value > 65535) {
                fits = false;
                break;
            }
        }
        if (digits == 0 || !fits) continue;
        return static_cast<std::uint16_t>(value > 100 ? 100 : value);
    }
    return 100;
}

}  // namespace qov_core::diff::git_diff
