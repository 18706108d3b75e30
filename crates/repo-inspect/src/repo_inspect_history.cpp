/*
 * Gathers the objects that keep history alive and turns them into a sorted list of protected
 * roots. Collected::gather lists the reference names, compares them with the loose files on disk,
 * resolves them, then reads HEAD, the stash log and the other reflogs. These steps share the
 * roots, unknown and seen members, and their order matters, because a plain reflog entry becomes a
 * root only when no earlier step pushed its object. inventory_history adds the coordination roots
 * and answers Unknown once a problem is recorded; retained_roots skips the merge preservation refs
 * and fails with the first problem.
 */
#include "repo_inspect_history.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "repo_inspect.hpp"
#include "repo_inspect_oid.hpp"
#include "repo_inspect_support.hpp"
#include "repo_inspect_work.hpp"

namespace qov_repo_inspect {

namespace source = qov_repo_contract::source;
using qov_repo_contract::ProtectedRoot;
using qov_repo_contract::RootSource;

// The rank alone separates the kinds of source; text and index order roots within one kind, and a
// field that a kind does not use stays empty or 0. The stash entry with index 2 becomes {3, "",
// 2}, which sorts after every annotated tag and before every reflog entry.
SourceKey source_key(const RootSource& root_source) {
    return std::visit(
        [](const auto& s) -> SourceKey {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, source::Head>) {
                return {0, "", 0};
            } else if constexpr (std::is_same_v<S, source::Ref>) {
                return {1, s.name, 0};
            } else if constexpr (std::is_same_v<S, source::AnnotatedTag>) {
                return {2, s.name, 0};
            } else if constexpr (std::is_same_v<S, source::Stash>) {
                return {3, "", s.index};
            } else if constexpr (std::is_same_v<S, source::Reflog>) {
                return {4, s.reference, s.index};
            } else if constexpr (std::is_same_v<S, source::CoordinationRecord>) {
                // The zero byte keeps the two parts apart: without it, record "ab" with object "c"
                // and record "a" with object "bc" would both give "abc". It is built as a
                // one-character string because appending the literal "\0" would add nothing.
                return {5, s.record + std::string(1, '\0') + s.object, 0};
            } else {
                return {6, s.detail, 0};
            }
        },
        root_source);
}

void normalise_roots(std::vector<ProtectedRoot>& roots) {
    // The object id is the last part of the key, so roots that share a source still get a fixed
    // order, whatever order they were found in.
    const auto key = [](const ProtectedRoot& root) {
        SourceKey k = source_key(root.source);
        return std::make_tuple(k.rank, std::move(k.text), k.index, root.object);
    };
    std::stable_sort(roots.begin(), roots.end(),
                     [&](const ProtectedRoot& a, const ProtectedRoot& b) { return key(a) < key(b); });
    // Equal roots have equal keys, so the sort has brought them together. Whole roots are
    // compared: HEAD and a branch that name the same commit stay as two roots, because their
    // sources differ.
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
}

}  // namespace qov_repo_inspect

namespace qov_repo_inspect::history {

namespace fs = std::filesystem;
namespace source = qov_repo_contract::source;
using qov_repo_contract::ObjectFormat;
using qov_repo_contract::ObjectId;
using qov_repo_contract::Observation;
using qov_repo_contract::ProtectedRoot;
using qov_repo_contract::ProtectedRoots;
using qov_repo_contract::UnknownKind;
using qov_repo_contract::UnknownReason;

namespace {

bool is_merge_preservation_ref(std::string_view name) { return name.starts_with(merge_preservation_prefix); }

}  // namespace

void Collected::push(qov_repo_contract::RootSource root_source, ObjectId id) {
    // The id must be copied into seen before the next line moves it away. add_reflog relies on
    // seen holding the object of every root pushed so far.
    seen.insert(id);
    roots.push_back(ProtectedRoot{std::move(id), std::move(root_source)});
}

void Collected::unreadable(std::string_view message, std::string_view error) {
    unknown.push_back(UnknownReason{UnknownKind::Unreadable, std::nullopt, fmt::format("{}: {}", message, error)});
}

// An empty result means either that the reference holds nothing or that a problem was recorded in
// unknown; the caller skips the reference in both cases. The id is not peeled, so for an annotated
// tag it is the id of the tag object, which gather relies on to recognise such tags.
std::optional<ObjectId> Collected::target_of(git_reference* reference, ObjectFormat format) {
    git_reference* raw = nullptr;
    const int rc = git_reference_resolve(&raw, reference);
    if (rc == GIT_ENOTFOUND) {
        // A symbolic reference to a missing one (a remote's HEAD after its branch went) holds nothing.
        git_error_clear();
        return std::nullopt;
    }
    if (rc != 0) {
        unreadable("a symbolic reference could not be resolved", support::libgit2_message());
        return std::nullopt;
    }
    const support::Reference resolved(raw);
    const git_oid* target = git_reference_target(resolved.get());
    if (target == nullptr) return std::nullopt;
    auto id = oid::to_contract_oid(format, *target);
    if (!id) {
        unreadable("a reference target could not be read", id.error());
        return std::nullopt;
    }
    return std::move(*id);
}

namespace loose_reference_names {

void walk(const fs::path& refs_dir, const fs::path& dir, std::vector<std::string>& out) {
    std::error_code error;
    fs::directory_iterator listing(dir, error);
    if (error) return;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) return;
        const fs::path& path = listing->path();
        const std::string name = path.filename().native();
        // A name that starts with a dot or is not valid UTF-8 is passed over, whether it belongs
        // to a file or a directory.
        if (!support::is_utf8(name) || name.starts_with(".")) continue;
        std::error_code type_error;
        // The type is that of the entry itself, not of a link's target, so symbolic links are
        // neither listed nor entered and a link cycle cannot make the recursion endless.
        const fs::file_status status = listing->symlink_status(type_error);
        if (type_error) continue;
        if (fs::is_directory(status)) {
            walk(refs_dir, path, out);
        } else if (fs::is_regular_file(status)) {
            // With refs_dir "/r/refs", the file "/r/refs/heads/main" becomes "refs/heads/main",
            // the form in which the reference store lists names, so that gather can compare the
            // two.
            out.push_back("refs/" + path.lexically_relative(refs_dir).generic_string());
        }
    }
}

}  // namespace loose_reference_names

namespace {

// Reads one reflog and adds a root for each entry whose object no earlier step added.
// `stash` switches to stash entries, which are added whatever was seen.
void add_reflog(Collected& collected, git_repository* repository, ObjectFormat format, const std::string& name,
                bool stash) {
    git_reflog* raw = nullptr;
    const int rc = git_reflog_read(&raw, repository, name.c_str());
    // A reference without a reflog is normal and is not recorded as a problem.
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return;
    }
    if (rc != 0) {
        if (stash) {
            collected.unreadable("the stash reflog could not be read", support::libgit2_message());
        } else {
            collected.unreadable(fmt::format("the reflog of {} could not be read", name), support::libgit2_message());
        }
        return;
    }
    const support::Reflog reflog(raw);
    const std::size_t count = git_reflog_entrycount(reflog.get());
    // Index 0 is the newest entry, so for the stash log the index is the number in stash@{index}.
    for (std::size_t index = 0; index < count; ++index) {
        const git_reflog_entry* entry = git_reflog_entry_byindex(reflog.get(), index);
        if (entry == nullptr) continue;
        const git_oid* new_id = git_reflog_entry_id_new(entry);
        // An all-zero id names no object, as in the entry for a deletion, and gives no root.
        if (new_id == nullptr || git_oid_is_zero(new_id)) continue;
        auto id = oid::to_contract_oid(format, *new_id);
        if (!id) {
            collected.unreadable(stash ? "a stash entry id could not be read" : "a reflog entry id could not be read",
                                 id.error());
            continue;
        }
        if (stash) {
            collected.push(source::Stash{index}, std::move(*id));
        } else if (!collected.seen.contains(*id)) {
            collected.push(source::Reflog{name, index}, std::move(*id));
        }
    }
}

// Whether the reference has a reflog; a failure to ask counts as no.
bool has_log(git_repository* repository, const std::string& name) {
    const int rc = git_reference_has_log(repository, name.c_str());
    if (rc < 0) git_error_clear();
    return rc == 1;
}

}  // namespace

void Collected::gather(git_repository* repository, ObjectFormat format, bool skip_merge_refs) {
    git_reference_iterator* raw_iterator = nullptr;
    if (git_reference_iterator_new(&raw_iterator, repository) != 0) {
        // Nothing else is read after this failure. The flag is set together with an entry in
        // unknown, so a caller that tests only unknown notices it too.
        store_unreadable = true;
        unreadable("the reference store could not be read", support::libgit2_message());
        return;
    }
    std::vector<std::string> names;
    {
        const support::ReferenceIterator iterator(raw_iterator);
        while (true) {
            const char* name = nullptr;
            const int rc = git_reference_next_name(&name, iterator.get());
            if (rc == GIT_ITEROVER) break;
            if (rc != 0) {
                unreadable("a reference could not be read", support::libgit2_message());
                continue;
            }
            if (!support::is_utf8(name)) {
                unreadable("a reference name is not valid UTF-8", support::utf8_lossy(name));
                continue;
            }
            // The name belongs to the iterator, which is released at the end of this block, so it
            // is copied for the later steps.
            names.emplace_back(name);
        }
    }

    // A loose file that the store did not list (a stale lock file, a name it cannot read) may
    // still hold history; it is reported rather than trusted or ignored.
    const fs::path refs_dir = fs::path(git_repository_commondir(repository)) / "refs";
    std::vector<std::string> loose;
    loose_reference_names::walk(refs_dir, refs_dir, loose);
    // These views point into names, which must not change while listed is in use.
    const std::set<std::string_view> listed(names.begin(), names.end());
    for (const std::string& name : loose) {
        // Only this direction is checked: a listed name without a loose file is normal, since the
        // reference may be packed.
        if (!listed.contains(name)) {
            unreadable("a reference file could not be read",
                       fmt::format("{} is present but was not reported by the reference store", name));
        }
    }

    for (const std::string& name : names) {
        // The reflog loop below repeats this test, so in strict mode neither these refs nor their
        // own logs give roots. The comparison with the loose files above still covers them.
        if (skip_merge_refs && is_merge_preservation_ref(name)) continue;
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, repository, name.c_str()) != 0) {
            unreadable(fmt::format("{} could not be resolved", name), support::libgit2_message());
            continue;
        }
        const support::Reference reference(raw);
        auto target = target_of(reference.get(), format);
        if (!target) continue;
        bool annotated = false;
        if (name.starts_with("refs/tags/")) {
            // A tag reference is annotated when its unpeeled target is a tag object. A lightweight
            // tag points straight at another object, so the lookup fails and the root is pushed as
            // a plain Ref. The failure is not recorded because it changes only the kind of source,
            // not the object kept.
            const auto git_id = oid::to_git_oid(*target);
            git_tag* tag = nullptr;
            if (git_id && git_tag_lookup(&tag, repository, &*git_id) == 0) {
                annotated = true;
                git_tag_free(tag);
            } else {
                git_error_clear();
            }
        }
        if (annotated) {
            push(source::AnnotatedTag{name}, std::move(*target));
        } else {
            push(source::Ref{name}, std::move(*target));
        }
    }

    git_reference* raw_head = nullptr;
    const int head_rc = git_repository_head(&raw_head, repository);
    // A repository without a first commit has no object behind HEAD, which is neither a root nor a
    // problem.
    if (head_rc == GIT_ENOTFOUND || head_rc == GIT_EUNBORNBRANCH) {
        git_error_clear();
    } else if (head_rc != 0) {
        unreadable("HEAD could not be read", support::libgit2_message());
    } else {
        const support::Reference head(raw_head);
        // On a checked-out branch this repeats the object the branch already gave; both roots
        // stay, since each has its own source.
        if (auto target = target_of(head.get(), format)) push(source::Head{}, std::move(*target));
    }

    // This must run before the loop below, which can meet refs/stash again among names. By then
    // its objects are in seen, so they are not added a second time as plain reflog entries.
    if (has_log(repository, "refs/stash")) add_reflog(*this, repository, format, "refs/stash", true);

    // HEAD goes first, so an object found in both its log and a branch's log is attributed to
    // HEAD.
    std::vector<std::string> logged{"HEAD"};
    logged.insert(logged.end(), names.begin(), names.end());
    for (const std::string& name : logged) {
        if (skip_merge_refs && is_merge_preservation_ref(name)) continue;
        if (!has_log(repository, name)) continue;
        add_reflog(*this, repository, format, name, false);
    }
}

Observation<ProtectedRoots> inventory_history(const qov_repo_contract::RepositoryInfo& info,
                                              const std::vector<CoordinationRoot>& coordination_roots) {
    auto repository = work::open(info.git_dir);
    if (!repository) {
        return Observation<ProtectedRoots>::unknown({UnknownReason{
            UnknownKind::Unreadable, std::nullopt, fmt::format("{}: {}", info.git_dir.native(), repository.error())}});
    }
    Collected collected;
    collected.gather(repository->get(), info.object_format, false);
    for (const CoordinationRoot& root : coordination_roots) {
        // Pushed without asking seen, so a coordination root is kept even when a reference already
        // names its object.
        collected.push(source::CoordinationRecord{root.record, root.object}, root.id);
    }
    // A single recorded problem discards all the roots found; the caller gets the full list of
    // reasons instead.
    if (collected.store_unreadable || !collected.unknown.empty()) {
        return Observation<ProtectedRoots>::unknown(std::move(collected.unknown));
    }
    normalise_roots(collected.roots);
    return Observation<ProtectedRoots>::known(ProtectedRoots{std::move(collected.roots), {}});
}

std::expected<std::vector<ProtectedRoot>, std::string> retained_roots(git_repository* repository,
                                                                       ObjectFormat format) {
    Collected collected;
    collected.gather(repository, format, true);
    // store_unreadable needs no test of its own, because gather never sets it without adding an
    // entry here. The front entry is the first problem met.
    if (!collected.unknown.empty()) return std::unexpected(collected.unknown.front().detail);
    normalise_roots(collected.roots);
    return std::move(collected.roots);
}

}  // namespace qov_repo_inspect::history
