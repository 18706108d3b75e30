/*
 * Prints the changed files of one repository as patch or raw text, with paths rewritten to lie
 * under the scope path. Planning builds one diff, reads a large one in runs on separate handles,
 * and keeps the printed bytes beside a witness of what was read; when that diff cannot give the
 * bytes, the plan carries the manifest alone. Later rendering builds a diff limited to the planned
 * paths, either per file or once for many files, and the shared form checks a file against its
 * planned entry before giving bytes. The routes share the same line callbacks, which append to a
 * PrintState.
 */
#include "diff/render/patch.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "model/text.hpp"

namespace qov_core::diff::render::patch {

namespace {

using model::RepoDiffComparison;
using model::RepoDiffEntry;
using model::RepoDiffOptions;
using options::PrefixPolicy;

// The library takes prefixes as C strings, which cannot hold a NUL byte.
Result<void> reject_nul_prefixes(const PrefixPolicy& policy) {
    // Under the other kinds the two custom texts are never read, so they are not checked.
    if (policy.kind != PrefixPolicy::Kind::Custom) return {};
    for (const auto& [name, text] : std::array<std::pair<const char*, const std::string*>, 2>{
             {{"src_prefix", &policy.old_prefix}, {"dst_prefix", &policy.new_prefix}}}) {
        if (text->find('\0') != std::string::npos) {
            return fail(ErrorCode::InvalidRequest,
                        std::string("invalid diff option '") + name + "': value must not contain a NUL byte");
        }
    }
    return {};
}

// The entry's paths replace the caller's pathspecs instead of adding to them. The entry must name
// at least one path, since a diff without pathspecs covers the whole repository.
Result<git::DiffPtr> entry_diff(git_repository* repo, const RepoDiffComparison& comparison,
                                const RepoDiffOptions& diff_options, const RepoDiffEntry& entry,
                                const git_diff::ConfigureDiff& configure) {
    RepoDiffOptions limited = diff_options;
    limited.pathspecs = entry_pathspecs(entry);
    return git_diff::build_repo_diff(repo, comparison, limited, [&](git_diff_options& options) {
        match_exact_paths(options);
        if (configure) configure(options);
    });
}

// The payload the library hands back to the print callbacks. The render options are borrowed and
// must outlive the print call.
struct PrintState {
    std::string out;
    const RenderOptions* render;
};

// The origin travels apart from the content, because the library leaves the leading "+", "-" or
// space out of it. The content is not NUL-terminated, so its length must be used. Returning 0 lets
// the printing go on.
int print_patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto* state = static_cast<PrintState*>(payload);
    emit_line(state->out, line->origin, std::string_view(line->content, line->content_len),
              state->render->scope.path, state->render->line_prefix);
    return 0;
}

// The library prints a rename's two paths separated by a space, which a path with a space makes
// ambiguous and which is not Git's raw form; the path fields are taken from the delta instead, one
// per side of a rename or copy and one otherwise.
int print_raw_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto* state = static_cast<PrintState*>(payload);
    const RenderOptions& render = *state->render;
    for (std::string_view piece : split_inclusive_nl(std::string_view(line->content, line->content_len))) {
        const std::size_t tab = piece.find('\t');
        // Without a tab there is no path field to replace, and without a delta there is nothing to
        // replace it with, so the printed text itself is rewritten.
        if (tab == std::string_view::npos || delta == nullptr) {
            emit_raw_line(state->out, piece, render.scope.path, render.line_prefix, render.nul_terminated);
            continue;
        }
        // Either side may lack a path, and the other side's path then stands in, so that no null
        // pointer becomes a string view.
        const char* old_path = delta->old_file.path ? delta->old_file.path : delta->new_file.path;
        const char* new_path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        std::vector<std::string_view> fields{old_path};
        // For a rename of "old name" to "b", the library's "old name b" after the tab is dropped
        // and the two fields "old name" and "b" are written in its place.
        if (delta->status == GIT_DELTA_RENAMED || delta->status == GIT_DELTA_COPIED) fields.emplace_back(new_path);
        emit_raw_fields(state->out, piece.substr(0, tab), fields, piece.ends_with('\n'), render.scope.path,
                        render.line_prefix, render.nul_terminated);
    }
    return 0;
}

Result<std::string> print(::git_diff* diff, git_diff_format_t format, git_diff_line_cb callback,
                          const RenderOptions& render) {
    PrintState state{{}, &render};
    // On failure the text gathered so far is dropped with the state, so a caller gets whole output
    // or an error.
    if (git_diff_print(diff, format, callback, &state) < 0) return git::libgit2_failure();
    return std::move(state.out);
}

// Raw lines of a whole diff, gathered per delta so that each file's text can be given alone.
struct RawByDelta {
    const RenderOptions* render;
    // Deltas are found by address, as the library hands the callback the diff's own delta objects.
    // The index therefore serves only the diff it was filled from, and only while that diff lives.
    std::map<const git_diff_delta*, std::size_t> index;
    std::vector<std::string>* lines;
};

int gather_raw_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
    auto* gather = static_cast<RawByDelta*>(payload);
    const auto found = gather->index.find(delta);
    if (found == gather->index.end()) return 0;
    PrintState state{{}, gather->render};
    print_raw_line(delta, hunk, line, &state);
    (*gather->lines)[found->second] += state.out;
    return 0;
}

// Each delta's raw lines, printed for the whole diff at once as a lone diff prints them; false
// when the printing failed.
bool print_raw_by_delta(::git_diff* diff, const RenderOptions* render, std::vector<std::string>& lines) {
    RawByDelta gather{render, {}, &lines};
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) gather.index.emplace(git_diff_get_delta(diff, i), i);
    // Each delta gets an empty slot before printing starts, so one that prints nothing still keeps
    // its position and the later ones do not shift.
    lines.assign(count, {});
    return git_diff_print(diff, GIT_DIFF_FORMAT_RAW, gather_raw_line, &gather) >= 0;
}

// An empty path stays empty instead of turning into a bare "libs/", while "libs" and "a.txt" give
// "libs/a.txt".
void append_scoped(std::string& out, std::string_view scope_path, std::string_view path) {
    if (!scope_path.empty() && !path.empty()) {
        out += scope_path;
        out += '/';
    }
    out += path;
}

// The library prints a prefix inside the quoted or bare path of a header line. A prefix that
// would need quoting, or that holds a line break, could stand before the "similarity index" line
// that a rename's similarity is read back from; the plan then reads it without such a prefix.
bool plain_prefix(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        // Where char is signed, a byte from 0x80 up would compare as negative and pass for a
        // control character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
    });
}

// Only pointers are stored, so both strings must stay alive and unchanged for as long as the
// options are read.
void set_prefixes(git_diff_options& options, const std::string& old_prefix, const std::string& new_prefix) {
    options.old_prefix = old_prefix.c_str();
    options.new_prefix = new_prefix.c_str();
}

// The changed files of a diff with their line totals and, when printed (`render` given) and no
// print failed, each file's bytes.
struct DiffBytes {
    model::RepoDiffManifest manifest;
    std::vector<std::string> bytes;
    // Once this is false the bytes are incomplete and must not be used, while the manifest still
    // holds. It stays true when no printing was asked for.
    bool printed = true;
};

Result<DiffBytes> entries_and_bytes(::git_diff* diff, const RenderOptions* render, bool raw,
                                    const git_diff::PlainPatches* plain) {
    DiffBytes out;
    if (!render) {
        out.manifest = QOV_TRY(git_diff::manifest_of(diff, {}, plain));
        return out;
    }
    std::vector<std::string> raw_lines;
    // Printed before any patch of the diff is made, as the second diff would print them.
    if (raw) out.printed = print_raw_by_delta(diff, render, raw_lines);
    out.manifest = QOV_TRY(git_diff::manifest_of(diff, [&](std::size_t i, const git_diff::DeltaEntry& found) {
        // After a failed print the callback still reports success, because the manifest must be
        // finished either way; only the gathering of bytes ends.
        if (!out.printed) return Result<void>{};
        if (raw) {
            out.bytes.push_back(std::move(raw_lines[i]));
            return Result<void>{};
        }
        PrintState state{{}, render};
        // A delta without a patch counts as printed and leaves an empty string, which keeps the
        // bytes in step with the manifest entries.
        out.printed = !found.patch || git_patch_print(found.patch.get(), print_patch_line, &state) >= 0;
        out.bytes.push_back(std::move(state.out));
        return Result<void>{};
    }, plain));
    return out;
}

// Whether a diff of any run of the deltas' own exact paths shows exactly that run's deltas: so it
// is while no delta can pair with another as a rename (files modified in place, never a
// submodule, whose content is read from its own repository).
bool splits_into_runs(::git_diff* diff) {
    for (std::size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff, i);
        // One added, deleted or renamed file refuses the split for the whole diff: a deletion in
        // one run and an addition in another could not be paired there.
        if (d->status != GIT_DELTA_MODIFIED || d->old_file.mode == GIT_FILEMODE_COMMIT ||
            d->new_file.mode == GIT_FILEMODE_COMMIT || d->old_file.path == nullptr || d->new_file.path == nullptr ||
            std::string_view(d->old_file.path) != d->new_file.path) {
            return false;
        }
    }
    return true;
}

// Ids count only when both are marked valid, since one diff may have hashed a worktree file that
// the other did not; path, mode, size and existence then decide. Both paths must be non-null,
// because string views are made from them.
bool same_side(const git_diff_file& a, const git_diff_file& b) {
    const bool ids = (a.flags & GIT_DIFF_FLAG_VALID_ID) == 0 || (b.flags & GIT_DIFF_FLAG_VALID_ID) == 0 ||
                     git_oid_equal(&a.id, &b.id);
    return std::string_view(a.path) == b.path && a.mode == b.mode && a.size == b.size &&
           (a.flags & GIT_DIFF_FLAG_EXISTS) == (b.flags & GIT_DIFF_FLAG_EXISTS) && ids;
}

// Deltas [begin, end) of the planning diff, diffed again on a handle of their own over their exact
// paths; none when that fails or does not show exactly those deltas (the files changed since).
std::optional<DiffBytes> run_of(const std::string& where, ::git_diff* planned, std::size_t begin, std::size_t end,
                                const RepoDiffComparison& comparison, const RepoDiffOptions& diff_options,
                                const git_diff::ConfigureDiff& configure, const git_diff::PlainPatches* plain,
                                const RenderOptions* render, bool raw) {
    // The run may be on another thread, and a libgit2 repository handle must not be used by
    // several threads at once, so the run opens its own.
    Result<git::RepoPtr> repo = git::open_repo(where);
    if (!repo) return std::nullopt;
    RepoDiffOptions limited = diff_options;
    limited.pathspecs.clear();
    // The old path alone is enough, because splits_into_runs has made sure that both sides name
    // the same path.
    for (std::size_t i = begin; i < end; ++i) limited.pathspecs.emplace_back(git_diff_get_delta(planned, i)->old_file.path);
    Result<git::DiffPtr> diff = git_diff::build_repo_diff(repo->get(), comparison, limited, [&](git_diff_options& options) {
        match_exact_paths(options);
        if (configure) configure(options);
    });
    // The count is checked first so that the index below stays in range. For a run from 32 to 64
    // the new diff must show 32 deltas, and planned delta 40 is then compared with its delta 8.
    if (!diff || git_diff_num_deltas(diff->get()) != end - begin) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) {
        const git_diff_delta* theirs = git_diff_get_delta(diff->get(), i - begin);
        const git_diff_delta* ours = git_diff_get_delta(planned, i);
        if (theirs->status != ours->status || !same_side(theirs->old_file, ours->old_file) ||
            !same_side(theirs->new_file, ours->new_file)) {
            return std::nullopt;
        }
    }
    // The planning diff's value is turned into one for this run's own handle. It is held here
    // because entries_and_bytes takes a pointer to it.
    const std::optional<git_diff::PlainPatches> own = plain ? std::optional(plain->on(repo->get())) : std::nullopt;
    Result<DiffBytes> made = entries_and_bytes(diff->get(), render, raw, own ? &*own : nullptr);
    // A manifest with fewer entries than deltas would no longer line up with the planned run, so
    // such a run is refused as well.
    if (!made || made->manifest.entries.size() != end - begin) return std::nullopt;
    return std::move(*made);
}

// A large diff's patches made side by side: runs of its deltas, each diffed on a handle and a
// thread of its own, put together in delta order. None when the diff does not split, no spare
// thread was free, or a run did not show its deltas; the planning diff is then read alone, which
// gives the same files and bytes, or the failure a lone reading gives.
std::optional<DiffBytes> in_runs(git_repository* repo, ::git_diff* planned, const RepoDiffComparison& comparison,
                                 const RepoDiffOptions& diff_options, const git_diff::ConfigureDiff& configure,
                                 const git_diff::PlainPatches* plain, const RenderOptions* render, bool raw) {
    constexpr std::size_t deltas_per_thread = 32;
    const std::size_t count = git_diff_num_deltas(planned);
    // With 32 deltas per thread, a diff of 63 deltas is read alone and one of 64 may be split. The
    // cheap count comes before the walk over the deltas.
    if (count < 2 * deltas_per_thread || !splits_into_runs(planned)) return std::nullopt;
    // A bare repository has no working directory, so its Git directory is what the runs open
    // instead.
    const char* workdir = git_repository_workdir(repo);
    const std::string where = workdir ? workdir : git_repository_path(repo);
    // There is a slot for every possible first delta, and the vector is never resized, so runs
    // that finish in any order write to different elements without a lock. Splitting 100 deltas at
    // 50 fills slots 0 and 50 only.
    std::vector<std::pair<std::size_t, std::optional<DiffBytes>>> runs(count);  // by first delta
    bool alone = false;
    git::read_in_runs(count, deltas_per_thread, [&](std::size_t begin, std::size_t end) {
        // A single run over everything would only repeat the planning diff, so it is noted and
        // left to the caller.
        if (begin == 0 && end == count) {
            alone = true;
            return;
        }
        if (begin < end) runs[begin] = {end, run_of(where, planned, begin, end, comparison, diff_options, configure, plain, render, raw)};
    });
    if (alone) return std::nullopt;
    DiffBytes out;
    for (std::size_t begin = 0; begin < count;) {
        auto& [end, run] = runs[begin];
        // Each slot's end is the next run's first delta. A slot that was never filled has end 0,
        // so this test finds a gap, even at delta 0, and also keeps the loop from standing still.
        if (end <= begin || !run) return std::nullopt;
        // One run with a failed print marks the whole result as unprinted, while its files and
        // line totals still count.
        out.printed = out.printed && run->printed;
        out.manifest.total_additions += run->manifest.total_additions;
        out.manifest.total_deletions += run->manifest.total_deletions;
        std::ranges::move(run->manifest.entries, std::back_inserter(out.manifest.entries));
        std::ranges::move(run->bytes, std::back_inserter(out.bytes));
        begin = end;
    }
    return out;
}

}  // namespace

Result<PlannedDiff> plan_and_render(git_repository* repo, const RepoDiffComparison& comparison,
                                    const RepoDiffOptions& diff_options, const RenderOptions& render, bool raw) {
    PlannedDiff out;
    const std::string old_prefix = render.scope.old_prefix();
    const std::string new_prefix = render.scope.new_prefix();
    // A binary patch is made only when the diff asks for it, and such a diff is not the one the
    // plan reads: those targets, and prefixes the plan cannot be printed with, keep the second diff.
    const bool one_diff = raw || (!render.show_binary && plain_prefix(old_prefix) && plain_prefix(new_prefix));
    if (!one_diff) {
        out.manifest = QOV_TRY(git_diff::diff_repo(repo, comparison, diff_options));
        return out;
    }
    // Raw lines carry no header prefixes, so a raw diff keeps its options as they are. The runs
    // call this too, possibly at the same time, so it must write to nothing but the options it is
    // given.
    const git_diff::ConfigureDiff configure = [&](git_diff_options& options) {
        if (!raw) set_prefixes(options, old_prefix, new_prefix);
    };
    // The witness begins before the diff is built, so that its starting point is no later than
    // anything the diff reads. Begun afterwards, it could miss a change made in between.
    PlannedBytes planned{{}, git_diff::ReadWitness::begin(repo)};
    git::DiffPtr diff = QOV_TRY(git_diff::build_repo_diff(repo, comparison, diff_options, configure));
    const std::optional<git_diff::PlainPatches> plain =
        git_diff::PlainPatches::prove(repo, diff.get(), comparison, diff_options, configure);
    const git_diff::PlainPatches* plain_patches = plain ? &*plain : nullptr;
    std::optional<DiffBytes> made =
        in_runs(repo, diff.get(), comparison, diff_options, configure, plain_patches, &render, raw);
    if (!made) made = QOV_TRY(entries_and_bytes(diff.get(), &render, raw, plain_patches));
    const bool reads_worktree = comparison.mode == 0 || comparison.mode == 2;
    // The paths come from the planning diff, whether or not the runs were used. Both sides are
    // noted, so a rename gives both its names and a file modified in place gives the same path
    // twice.
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        for (const char* path : {delta->old_file.path, delta->new_file.path}) {
            if (path) planned.witness.note_changed_path(path, reads_worktree);
        }
    }
    out.manifest = std::move(made->manifest);
    // A failed print is the second diff's to report, as it always was.
    if (made->printed) {
        planned.bytes = std::move(made->bytes);
        out.rendered = std::move(planned);
    }
    return out;
}

// Nothing is printed here, so no prefixes are set and no witness is kept; the null render makes
// each run gather its manifest only.
Result<model::RepoDiffManifest> plan_without_bytes(git_repository* repo, const RepoDiffComparison& comparison,
                                                   const RepoDiffOptions& diff_options) {
    git::DiffPtr diff = QOV_TRY(git_diff::build_repo_diff(repo, comparison, diff_options));
    const std::optional<git_diff::PlainPatches> plain =
        git_diff::PlainPatches::prove(repo, diff.get(), comparison, diff_options, {});
    const git_diff::PlainPatches* plain_patches = plain ? &*plain : nullptr;
    std::optional<DiffBytes> made = in_runs(repo, diff.get(), comparison, diff_options, {}, plain_patches, nullptr, false);
    if (!made) return git_diff::manifest_of(diff.get(), {}, plain_patches);
    return std::move(made->manifest);
}

void match_exact_paths(git_diff_options& options) { options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH; }

// A rename from "a" to "b" gives both paths, without which the limited diff could not pair the two
// sides again. A file modified in place gives its path once, and an entry with no paths gives an
// empty list.
std::vector<std::string> entry_pathspecs(const RepoDiffEntry& entry) {
    std::vector<std::string> out;
    if (entry.old_path) out.push_back(*entry.old_path);
    if (entry.new_path && entry.new_path != entry.old_path) out.push_back(*entry.new_path);
    return out;
}

Result<std::string> render_entry(git_repository* repo, const RepoDiffComparison& comparison,
                                 const RepoDiffOptions& diff_options, const RepoDiffEntry& entry,
                                 const RenderOptions& render) {
    // This must come before the prefixes are used as C strings, where a NUL byte would silently
    // cut the text short.
    QOV_TRY(reject_nul_prefixes(render.scope.prefix));
    const std::string old_prefix = render.scope.old_prefix();
    const std::string new_prefix = render.scope.new_prefix();
    git::DiffPtr diff = QOV_TRY(entry_diff(repo, comparison, diff_options, entry, [&](git_diff_options& options) {
        options.old_prefix = old_prefix.c_str();
        options.new_prefix = new_prefix.c_str();
        if (render.show_binary) {
            options.flags |= GIT_DIFF_SHOW_BINARY;
        } else {
            // The flag is cleared as well as set, so the render options decide about binary
            // content whatever the diff options brought along.
            options.flags &= ~static_cast<std::uint32_t>(GIT_DIFF_SHOW_BINARY);
        }
    }));
    return print(diff.get(), GIT_DIFF_FORMAT_PATCH, print_patch_line, render);
}

Result<PlannedRendering> PlannedRendering::open(git_repository* repo, const RepoDiffComparison& comparison,
                                                const RepoDiffOptions& diff_options,
                                                const std::vector<RepoDiffEntry>& entries, const RenderOptions& render,
                                                bool raw) {
    PlannedRendering out;
    out.render_ = render;
    out.raw_ = raw;
    RepoDiffOptions limited = diff_options;
    limited.pathspecs.clear();
    for (const RepoDiffEntry& entry : entries) {
        for (std::string& path : entry_pathspecs(entry)) limited.pathspecs.push_back(std::move(path));
    }
    std::string old_prefix;
    std::string new_prefix;
    // Raw output prints no prefixes, so they are neither checked nor built for it, and a NUL byte
    // in one is no error there.
    if (!raw) {
        QOV_TRY(reject_nul_prefixes(render.scope.prefix));
        old_prefix = render.scope.old_prefix();
        new_prefix = render.scope.new_prefix();
    }
    // Without a path a diff would cover the whole repository.
    if (limited.pathspecs.empty()) return out;
    out.diff_ = QOV_TRY(git_diff::build_repo_diff(repo, comparison, limited, [&](git_diff_options& options) {
        match_exact_paths(options);
        if (raw) return;
        set_prefixes(options, old_prefix, new_prefix);
        if (render.show_binary) {
            options.flags |= GIT_DIFF_SHOW_BINARY;
        } else {
            options.flags &= ~static_cast<std::uint32_t>(GIT_DIFF_SHOW_BINARY);
        }
    }));
    const std::size_t count = git_diff_num_deltas(out.diff_.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(out.diff_.get(), i);
        // The keys hold the converted text, so a planned entry is found only if its paths have the
        // same form. If two deltas convert to the same pair of paths, the first one keeps the key.
        auto path = [](const char* text) {
            return text ? std::optional(qov_core::model::lossy_utf8(text)) : std::optional<std::string>();
        };
        out.deltas_.try_emplace({path(delta->old_file.path), path(delta->new_file.path)}, i);
    }
    // The library prints raw lines for a whole diff at once, so they are all made here and render
    // only looks them up. The stored options must already be set at this point.
    if (raw && !print_raw_by_delta(out.diff_.get(), &out.render_, out.raw_lines_)) return git::libgit2_failure();
    return out;
}

Result<PlannedRendering::Outcome> PlannedRendering::render(const RepoDiffEntry& planned) const {
    // When no paths were given to open, the map is empty, so the lookup ends here before the unset
    // diff could be touched.
    const auto found = deltas_.find({planned.old_path, planned.new_path});
    if (found == deltas_.end()) return Outcome{{}, "no longer differs"};
    std::optional<git_diff::DeltaEntry> now = QOV_TRY(git_diff::delta_entry(diff_.get(), found->second));
    if (!now) return Outcome{{}, "no longer differs"};
    const RepoDiffEntry& entry = now->entry;
    // Only status, modes and the binary mark are compared. Line counts are not, so a file edited
    // since planning that still agrees in these is printed as this diff shows it.
    if (entry.status != planned.status || entry.old_mode != planned.old_mode || entry.new_mode != planned.new_mode ||
        entry.binary != planned.binary) {
        return Outcome{{}, "no longer matches the planned diff"};
    }
    // The text is copied, not moved out, so the same file can be rendered again.
    if (raw_) return Outcome{raw_lines_[found->second], std::nullopt};
    PrintState state{{}, &render_};
    if (now->patch && git_patch_print(now->patch.get(), print_patch_line, &state) < 0) return git::libgit2_failure();
    return Outcome{std::move(state.out), std::nullopt};
}

// The empty configure leaves the prefixes at their defaults, which raw output does not print, so
// no NUL check is needed either.
Result<std::string> render_raw_entry(git_repository* repo, const RepoDiffComparison& comparison,
                                     const RepoDiffOptions& diff_options, const RepoDiffEntry& entry,
                                     const RenderOptions& render) {
    git::DiffPtr diff = QOV_TRY(entry_diff(repo, comparison, diff_options, entry, {}));
    return print(diff.get(), GIT_DIFF_FORMAT_RAW, print_raw_line, render);
}

void emit_line(std::string& out, char origin, std::string_view content, std::string_view scope_path,
               const std::optional<std::string>& line_prefix) {
    switch (origin) {
        case GIT_DIFF_LINE_FILE_HDR:
            // A file header arrives as one text of several lines, so it is split to give each line
            // the caller's prefix.
            for (std::string_view line : split_inclusive_nl(content)) {
                if (line_prefix) out += *line_prefix;
                bool rewritten = false;
                if (!scope_path.empty()) {
                    // The library's path prefixes do not reach these lines, so the scope path is
                    // put in by hand: under "libs", "rename from a.txt" becomes "rename from
                    // libs/a.txt". The other header lines already have it through the prefixes.
                    for (std::string_view keyword : {"rename from ", "rename to ", "copy from ", "copy to "}) {
                        if (!line.starts_with(keyword)) continue;
                        out += keyword;
                        out += scope_path;
                        out += '/';
                        out += line.substr(keyword.size());
                        rewritten = true;
                        break;
                    }
                }
                if (!rewritten) out += line;
            }
            return;
        case GIT_DIFF_LINE_CONTEXT:
        case GIT_DIFF_LINE_ADDITION:
        case GIT_DIFF_LINE_DELETION:
            if (line_prefix) out += *line_prefix;
            // The content lacks this marker, so without it added and deleted lines would look
            // alike.
            out += origin;
            out += content;
            return;
        // Here the origin is only a code, such as "H" for a hunk header, and not part of the text,
        // so it is left out.
        default:
            if (line_prefix) out += *line_prefix;
            out += content;
            return;
    }
}

// NUL termination changes the field separators as well as the line end: "M", tab, "f", newline
// becomes "M", NUL, "f", NUL. The last NUL is written even when the line had no newline.
void emit_raw_fields(std::string& out, std::string_view status, const std::vector<std::string_view>& fields,
                     bool had_newline, std::string_view scope_path, const std::optional<std::string>& line_prefix,
                     bool nul_terminated) {
    if (line_prefix) out += *line_prefix;
    out += status;
    for (std::string_view field : fields) {
        out += nul_terminated ? '\0' : '\t';
        append_scoped(out, scope_path, field);
    }
    if (nul_terminated) {
        out += '\0';
    } else if (had_newline) {
        out += '\n';
    }
}

void emit_raw_line(std::string& out, std::string_view line, std::string_view scope_path,
                   const std::optional<std::string>& line_prefix, bool nul_terminated) {
    const bool had_newline = line.ends_with('\n');
    // The newline is taken off first, or it would end up inside the last path field.
    if (had_newline) line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    // A line without a tab has no paths, so the scope path is not applied and only the line prefix
    // and the ending are.
    if (tab == std::string_view::npos) {
        if (line_prefix) out += *line_prefix;
        out += line;
        if (nul_terminated) {
            out += '\0';
        } else if (had_newline) {
            out += '\n';
        }
        return;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(tab + 1);
    // The last field is added before the loop ends, so "x", tab, "y" gives two fields, and a
    // trailing tab gives an empty last field that gets no scope path.
    while (true) {
        const std::size_t next = rest.find('\t');
        fields.push_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    emit_raw_fields(out, line.substr(0, tab), fields, had_newline, scope_path, line_prefix, nul_terminated);
}

// The pieces are views into the given text, which must outlive them. A blank line is kept as a
// piece holding only its newline, and an empty text gives no pieces at all.
std::vector<std::string_view> split_inclusive_nl(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace qov_core::diff::render::patch
