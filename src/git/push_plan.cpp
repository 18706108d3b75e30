/*
 * Resolves a push refspec against the local repository and, where needed, the remote's
 * advertisement, and returns a list of strings without pushing anything. prepare settles the
 * remote and its URL, strips a leading plus sign, splits the rest at the first colon and hands it
 * to one of matching, pattern or single. matching always asks the remote what it has, single asks
 * only for a destination that does not start with refs/, and pattern works from local references
 * alone. The three build their strings from object ids read at that moment, and one source or
 * destination that cannot be settled fails the plan as a whole.
 */
#include "git/push_plan.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "git/git2_handles.hpp"
#include "git/identity_selection.hpp"
#include "git/remote_support.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git::push_plan {

namespace {

constexpr std::string_view heads_prefix = "refs/heads/";
constexpr std::string_view tags_prefix = "refs/tags/";

// Gives each check that turns a refspec down the same code and text, while failures inside libgit2
// are reported separately through libgit2_failure.
std::unexpected<ModelError> refuse() { return fail(ErrorCode::InvalidRequest, std::string(unresolvable_refspec)); }

Result<bool> is_valid_reference_name(const std::string& name) {
    // The return code only tells whether the check could run; the verdict arrives through this
    // variable. An invalid name is therefore a false result, not an error.
    int valid = 0;
    if (git_reference_name_is_valid(&valid, name.c_str()) < 0) return libgit2_failure();
    return valid != 0;
}

// "[+]{target id}:{destination}" for a direct reference; a reference without a target cannot be
// pushed as a concrete object.
Result<std::string> concrete(const std::string& force, git_reference* direct, const std::string& destination) {
    // libgit2 returns null here for a symbolic reference, which is why callers pass references
    // that were already resolved.
    const git_oid* target = git_reference_target(direct);
    if (target == nullptr) return refuse();
    return force + oid_hex(*target) + ":" + destination;
}

// Hands every reference the iterator yields, followed to the direct reference it ends at, to
// `visit`, in the library's order.
template <class Visit>
Result<void> for_each_resolved(git_reference_iterator* iterator, Visit&& visit) {
    // Ends normally only at GIT_ITEROVER. A reference that cannot be resolved, or an error from
    // visit, stops the walk at once, so callers do not get a partial list.
    for (;;) {
        git_reference* raw = nullptr;
        const int rc = git_reference_next(&raw, iterator);
        if (rc == GIT_ITEROVER) return {};
        if (rc < 0) return libgit2_failure();
        ReferencePtr reference(raw);
        git_reference* raw_direct = nullptr;
        // visit sees the name of the final reference, not of the one the iterator gave: a symbolic
        // refs/heads/a that points to refs/heads/b is handed over as refs/heads/b.
        if (git_reference_resolve(&raw_direct, reference.get()) < 0) return libgit2_failure();
        ReferencePtr direct(raw_direct);
        QOV_TRY(visit(direct.get()));
    }
}

// What the plan's remote advertises, read at the plan's URL with the plan's identity.
Result<std::vector<GitRemoteRef>> advertisement(const Git2Repository& git, const Path& repo_path,
                                                const std::string& remote, const std::string& url) {
    return git.ls_remote_url(repo_path, url, remote, repo_path);
}

// ":": every local branch the remote also has, under its own name.
Result<Strings> matching(const Git2Repository& git, git_repository* repo, const Path& repo_path,
                         const std::string& remote, const std::string& url, const std::string& force) {
    // Only the names matter for this form; the ids the remote advertises are not compared, so a
    // branch that is already up to date is still planned.
    std::set<std::string> advertised;
    for (GitRemoteRef& ref : QOV_TRY(advertisement(git, repo_path, remote, url))) {
        advertised.insert(std::move(ref.name));
    }
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo, "refs/heads/*") < 0) return libgit2_failure();
    ReferenceIteratorPtr iterator(raw);
    Strings refspecs;
    QOV_TRY(for_each_resolved(iterator.get(), [&](git_reference* direct) -> Result<void> {
        const std::string name = git_reference_name(direct);
        // A local branch the remote lacks is skipped without an error, so with no branch in common
        // the plan comes back empty.
        if (!advertised.contains(name)) return {};
        refspecs.push_back(QOV_TRY(concrete(force, direct, name)));
        return {};
    }));
    return refspecs;
}

// "refs/…*…:refs/…*…": every local reference the source pattern matches, the part the star
// stands for carried into the destination pattern.
Result<Strings> pattern(git_repository* repo, const std::string& force, const std::string& source,
                        const std::string& destination) {
    const auto one_star = [](const std::string& side) { return std::ranges::count(side, '*') == 1; };
    if (!one_star(source) || !one_star(destination) || !source.starts_with("refs/") ||
        !destination.starts_with("refs/")) {
        return refuse();
    }
    const std::string_view source_view = source;
    // For refs/heads/feat-*-x the prefix is refs/heads/feat- and the suffix is -x. These views
    // point into source and destination, which outlive the walk below.
    const std::string_view prefix = source_view.substr(0, source.find('*'));
    const std::string_view suffix = source_view.substr(source.find('*') + 1);
    const std::string_view destination_view = destination;
    const std::string_view destination_head = destination_view.substr(0, destination.find('*'));
    const std::string_view destination_tail = destination_view.substr(destination.find('*') + 1);

    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, repo) < 0) return libgit2_failure();
    ReferenceIteratorPtr iterator(raw);
    Strings refspecs;
    QOV_TRY(for_each_resolved(iterator.get(), [&](git_reference* direct) -> Result<void> {
        const std::string_view name = git_reference_name(direct);
        if (!name.starts_with(prefix)) return {};
        const std::string_view rest = name.substr(prefix.size());
        // The suffix is tested on what remains after the prefix, so the two cannot overlap. With
        // refs/heads/a*a, the name refs/heads/a leaves an empty rest and is skipped; testing the
        // full name would accept it and make the subtraction below wrap around.
        if (!rest.ends_with(suffix)) return {};
        const std::string_view middle = rest.substr(0, rest.size() - suffix.size());
        std::string mapped(destination_head);
        mapped.append(middle).append(destination_tail);
        if (!QOV_TRY(is_valid_reference_name(mapped))) return refuse();
        refspecs.push_back(QOV_TRY(concrete(force, direct, mapped)));
        return {};
    }));
    return refspecs;
}

// A short destination is the remote's branch or tag of that name when it has exactly one of
// them; when it has neither, the kind of the local source reference decides.
Result<std::string> full_destination(const Git2Repository& git, const Path& repo_path, const std::string& remote,
                                     const std::string& url, const std::string& destination,
                                     git_reference* source_reference) {
    // A destination v1 is looked for as refs/heads/v1 and refs/tags/v1, by exact name.
    const std::string as_branch = std::string(heads_prefix) + destination;
    const std::string as_tag = std::string(tags_prefix) + destination;
    std::vector<std::string> matches;
    for (GitRemoteRef& ref : QOV_TRY(advertisement(git, repo_path, remote, url))) {
        if (ref.name == as_branch || ref.name == as_tag) matches.push_back(std::move(ref.name));
    }
    // A single match on the remote wins even when the local source is of the other kind; the
    // source is consulted only when the remote has neither.
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1) return refuse();
    // Null for a deletion and for a source that is not a reference, such as a bare object id. With
    // no match on the remote, nothing then tells branch from tag and the plan is refused.
    if (source_reference != nullptr) {
        const std::string_view name = git_reference_name(source_reference);
        if (name.starts_with(tags_prefix)) return as_tag;
        if (name.starts_with(heads_prefix)) return as_branch;
    }
    return refuse();
}

// One source revision (none: a deletion) to one destination reference.
Result<Strings> single(const Git2Repository& git, git_repository* repo, const Path& repo_path,
                       const std::string& remote, const std::string& url, const std::string& force,
                       const std::string& source, std::string destination) {
    // Both stay null for an empty source, which gives the empty id of a deletion further down.
    ObjectPtr object;
    ReferencePtr source_reference;
    if (!source.empty()) {
        git_object* raw_object = nullptr;
        git_reference* raw_reference = nullptr;
        // A revision such as main~1 yields an object but no reference, so the second output can
        // stay null on success.
        if (git_revparse_ext(&raw_object, &raw_reference, repo, source.c_str()) < 0) return libgit2_failure();
        object.reset(raw_object);
        source_reference.reset(raw_reference);
    }
    if (!destination.starts_with("refs/")) {
        destination = QOV_TRY(full_destination(git, repo_path, remote, url, destination, source_reference.get()));
    }
    // Checked after completion, so it covers names given in full and names built from a short
    // destination alike.
    if (!QOV_TRY(is_valid_reference_name(destination))) return refuse();
    // An annotated tag is pushed as the tag object itself, not the commit it names.
    const std::string id = object ? oid_hex(*git_object_id(object.get())) : std::string();
    // For a deletion the id is empty, so the string reads :refs/heads/old, or +:refs/heads/old
    // when forced.
    return Strings{force + id + ":" + destination};
}

}  // namespace

Result<GitPreparedPush> prepare(const Git2Repository& git, const Path& repo_path, const std::string& remote,
                                const std::string& refspec) {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    RemotePtr handle = QOV_TRY(find_remote(repo.get(), remote));
    const std::string url = QOV_TRY(push_destination_url(handle.get()));
    // Only checked here: pushing the plan resolves the identity again.
    QOV_TRY(for_remote(git.identity_selection(), repo.get(), remote, url));

    // The plus sign is removed before the split so that it does not become part of the source; it
    // is put back in front of each planned string.
    std::string_view rest = refspec;
    std::string force;
    if (rest.starts_with('+')) {
        force = "+";
        rest.remove_prefix(1);
    }
    // Without a colon both sides become the full text, so main means main:main. A second colon
    // ends up in the destination, as in a:b:c, and is refused.
    const std::size_t colon = rest.find(':');
    const std::string source(rest.substr(0, colon));
    const std::string destination(colon == std::string_view::npos ? rest : rest.substr(colon + 1));
    if (destination.find(':') != std::string::npos) return refuse();

    Strings refspecs;
    // Tested on the text without its plus sign, so +: is the forced matching form. It must come
    // first, because single would read it as a deletion with an empty destination.
    if (rest == ":") {
        refspecs = QOV_TRY(matching(git, repo.get(), repo_path, remote, url, force));
    } else if (source.find('*') != std::string::npos || destination.find('*') != std::string::npos) {
        refspecs = QOV_TRY(pattern(repo.get(), force, source, destination));
    } else {
        refspecs = QOV_TRY(single(git, repo.get(), repo_path, remote, url, force, source, destination));
    }
    // Makes the result independent of the order in which the library lists references. Strings
    // compare as a whole, so the order is by object id first and destination second.
    std::ranges::sort(refspecs);
    return GitPreparedPush{remote, url, std::move(refspecs)};
}

}  // namespace qov_core::git::push_plan
