/*
 * Scans a repository's config files for settings that lead to local paths outside the root, or
 * whose target cannot be determined, and reports them as layout hazards. hazards takes the common
 * config and then the worktree config. scan_file reads a file's entries, matches each key with
 * row_of and picks the base directories a relative path could start from; check then resolves the
 * path from those bases. Read failures join the same list as UnresolvableConfig hazards instead of
 * becoming a separate error.
 */
#include "repo_inspect_config_scan.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "repo_inspect_layout.hpp"
#include "repo_inspect_paths.hpp"
#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::config_scan {

namespace fs = std::filesystem;
namespace hazard = qov_repo_contract::hazard;

namespace {

// The name passes through utf8_lossy, while the value keeps its raw bytes so that scan_file can
// test them. An absent value means a key written without one, which differs from an empty value.
struct Entry {
    std::string name;
    std::optional<std::string> value;
    unsigned include_depth = 0;
};

// Every entry of the file, or the libgit2 message of why they could not all be read.
std::expected<std::vector<Entry>, std::string> read_entries(const fs::path& file) {
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, file.c_str()) != 0) return std::unexpected(support::libgit2_message());
    const support::Config config(raw);
    git_config_iterator* raw_iterator = nullptr;
    if (git_config_iterator_new(&raw_iterator, config.get()) != 0) {
        return std::unexpected(support::libgit2_message());
    }
    const support::ConfigIterator iterator(raw_iterator);
    std::vector<Entry> entries;
    while (true) {
        git_config_entry* entry = nullptr;
        const int rc = git_config_next(&entry, iterator.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) return std::unexpected(support::libgit2_message());
        // The libgit2 entry is valid only until the iterator moves on, so its strings are copied
        // out.
        Entry e;
        e.name = support::utf8_lossy(entry->name != nullptr ? entry->name : "");
        if (entry->value != nullptr) e.value = entry->value;
        e.include_depth = entry->include_depth;
        entries.push_back(std::move(e));
    }
    return entries;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// What a key-table row asks of its entry.
enum class Bases { Hook, GitDir, FileDir };
// For a url row the path sits in the key, so url_subsection is checked instead of the entry's
// value, and bases is not consulted.
struct Row {
    std::string label;
    Bases bases = Bases::Hook;
    bool url = false;
    bool include = false;
    std::string url_subsection = {};
    bool url_unreadable = false;
};

// Matching uses the lower-cased name, but subsections are cut from the original, because their
// case is significant and a path in them must survive unchanged.
std::optional<Row> row_of(const std::string& name) {
    const std::string lower = support::ascii_lower(name);
    if (lower == "core.hookspath") return Row{"core.hooksPath", Bases::Hook};
    if (lower == "core.worktree") return Row{"core.worktree", Bases::GitDir};
    if (lower == "include.path") return Row{"include.path", Bases::FileDir, false, true};
    if (starts_with(lower, "includeif.") && ends_with(lower, ".path")) {
        // The 15 is "includeif." (10) plus ".path" (5): the 25-character includeif.gitdir:/x/.path
        // gives substr(10, 10), "gitdir:/x/". The 14-character "includeif.path" passes both tests
        // by sharing one dot, and the size check keeps the subtraction from wrapping around.
        const std::string between = name.size() < 15 ? std::string() : name.substr(10, name.size() - 15);
        return Row{fmt::format("includeIf.{}.path", between), Bases::FileDir, false, true};
    }
    for (const auto& [suffix, written] : {std::pair<std::string_view, std::string_view>{".insteadof", "insteadOf"},
                                          {".pushinsteadof", "pushInsteadOf"}}) {
        if (!starts_with(lower, "url.") || !ends_with(lower, suffix)) continue;
        Row row{"", Bases::Hook, true};
        // "url." and the suffix overlap when fewer than four characters stand before the suffix.
        if (name.size() - suffix.size() < 4) {
            row.url_unreadable = true;
        } else {
            // For url./srv/git/.insteadof this takes 23 - 10 - 4 = 9 characters, "/srv/git/".
            row.url_subsection = name.substr(4, name.size() - suffix.size() - 4);
        }
        row.label = fmt::format("url.{}.{}", row.url_subsection, written);
        return row;
    }
    return std::nullopt;
}

// The local path a URL rewrite names, or nothing for a remote URL or host.
std::optional<std::string> local_url_path(std::string_view subsection) {
    if (subsection.starts_with("file://")) return std::string(subsection.substr(7));
    for (const std::string_view prefix : {"/", "~", "./", "../"}) {
        if (subsection.starts_with(prefix)) return std::string(subsection);
    }
    return std::nullopt;
}

void append(std::vector<LayoutHazard>& out, std::vector<LayoutHazard> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

LayoutHazard unresolvable(std::string_view label, std::string_view text) {
    return hazard::UnresolvableConfig{std::string(label), std::string(text)};
}

// Lists the directories a relative hook path may start from: the worktree, then the Git directory,
// leaving out those outside the root. The root stands in when none is left, because check would
// report nothing for a relative path without a base.
std::vector<fs::path> hook_bases(const fs::path& root, const fs::path& git_dir,
                                 const std::optional<fs::path>& worktree) {
    std::vector<fs::path> bases;
    const auto consider = [&](const fs::path& candidate) {
        if (!paths::contains(root, candidate)) return;
        for (const fs::path& base : bases) {
            // Containment both ways means the same directory. A Git directory inside the worktree
            // is contained only one way and stays a separate base.
            if (paths::contains(base, candidate) && paths::contains(candidate, base)) return;
        }
        bases.push_back(candidate);
    };
    if (worktree) consider(*worktree);
    consider(git_dir);
    if (bases.empty()) bases.push_back(root);
    return bases;
}

std::vector<LayoutHazard> check(std::string_view label, std::string_view text, const fs::path& root,
                                const std::vector<fs::path>& bases) {
    // A home-relative path always counts as outside; it is never resolved.
    if (text.starts_with("~")) return {hazard::EscapingConfig{std::string(label), std::string(text)}};
    std::vector<LayoutHazard> out;
    // One value can stay inside from one base and leave from another: with root and worktree /w,
    // "../hooks" means /hooks from /w but /w/hooks from /w/.git.
    for (const fs::path& base : bases) {
        const paths::Resolution resolution = paths::resolve_within(root, base, text);
        if (auto found = layout::hazard_for(label, text, resolution)) out.push_back(std::move(*found));
        if (std::holds_alternative<paths::resolution::Unresolvable>(resolution)) break;
    }
    qov_repo_contract::drop_consecutive_duplicates(out);
    return out;
}

void scan_file(std::vector<LayoutHazard>& out, const fs::path& root, const fs::path& git_dir,
               const std::optional<fs::path>& worktree, const fs::path& file) {
    const auto entries = read_entries(file);
    if (!entries) {
        out.push_back(unresolvable("config", fmt::format("{}: {}", file.native(), entries.error())));
        return;
    }
    // A relative include starts from the directory of the file that holds it. That file is known
    // only for entries at include depth 0; an Entry from deeper down does not carry the path of
    // its own file.
    const fs::path include_base = file.has_parent_path() ? file.parent_path() : git_dir;
    for (const Entry& entry : *entries) {
        const std::optional<Row> row = row_of(entry.name);
        if (!row) continue;
        if (row->url) {
            if (row->url_unreadable) {
                out.push_back(unresolvable(row->label, "the url subsection could not be read"));
                continue;
            }
            if (row->url_subsection.empty()) continue;
            const std::optional<std::string> path = local_url_path(row->url_subsection);
            if (!path) continue;
            append(out, check(row->label, *path, root, hook_bases(root, git_dir, worktree)));
            continue;
        }
        // The order matters: the value is dereferenced only once it is known to be present, and
        // check receives only non-empty UTF-8 text. A failed test adds a hazard instead of
        // skipping the key.
        if (!entry.value) {
            out.push_back(unresolvable(row->label, "the key has no value"));
        } else if (!support::is_utf8(*entry.value)) {
            out.push_back(unresolvable(row->label, "the value is not valid UTF-8"));
        } else if (entry.value->empty()) {
            out.push_back(unresolvable(row->label, "the value is empty"));
        } else if (row->include && entry.include_depth > 0) {
            out.push_back(unresolvable(row->label, "a relative include inside an included file has no knowable base"));
        } else {
            std::vector<fs::path> bases;
            switch (row->bases) {
                case Bases::Hook: bases = hook_bases(root, git_dir, worktree); break;
                case Bases::GitDir: bases = {git_dir}; break;
                case Bases::FileDir: bases = {include_base}; break;
            }
            append(out, check(row->label, *entry.value, root, bases));
        }
    }
}

std::vector<LayoutHazard> hazards(const fs::path& root, const fs::path& git_dir, const fs::path& common_dir,
                                  const std::optional<fs::path>& worktree) {
    std::vector<LayoutHazard> out;
    const fs::path common_config = common_dir / "config";
    struct stat metadata {};
    // A common config that cannot be found is itself a hazard, whereas a missing config.worktree
    // below adds nothing, since Git does not require that file.
    if (::stat(common_config.c_str(), &metadata) != 0) {
        out.push_back(unresolvable(
            "config", fmt::format("{}: {}", common_config.native(), support::os_error_text(errno))));
    } else {
        scan_file(out, root, git_dir, worktree, common_config);
    }
    const fs::path worktree_config = git_dir / "config.worktree";
    if (::stat(worktree_config.c_str(), &metadata) == 0) scan_file(out, root, git_dir, worktree, worktree_config);
    // Also catches a repeat across the two files, where the last hazard of one equals the first of
    // the other. Equal hazards with different ones between them stay.
    qov_repo_contract::drop_consecutive_duplicates(out);
    return out;
}

}  // namespace qov_repo_inspect::config_scan
