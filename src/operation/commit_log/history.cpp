/*
 * Reads the commits of one repository as a stream of events, with failures turned into degradation
 * events. Opening a reader picks its state: a stored degradation becomes a single event, a history
 * with pathspecs uses a `git rev-list` child, and any other uses a libgit2 revision walk. The
 * reader steps that state, skips commits the filters refuse, and enters a final state at the end
 * or after a failure. Both walks supply only object ids; the commits are then looked up through
 * libgit2 and copied into entries.
 */
#include "operation/commit_log/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "git/libgit2_init.hpp"
#include "model/text.hpp"

namespace qov_core::operation::commit_log {

namespace {

std::string error_text() { return git::libgit2_error_text(""); }

bool is_object_id(std::string_view text) {
    // Only a full-length id passes, not an abbreviated one. The characters are taken as unsigned
    // because isxdigit is undefined for negative values.
    return text.size() == GIT_OID_SHA1_HEXSIZE &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

CommitLogEvent degradation(const CommitLogTarget& target, std::string message) {
    return CommitLogDegradation{target, std::move(message), std::nullopt, DegradationReason::GitFailure};
}

CommitLogIdentity identity(const git_signature& signature) {
    // A null name or e-mail becomes an empty string, since a std::string must not be built from a
    // null pointer.
    return CommitLogIdentity{signature.name ? signature.name : "", signature.email ? signature.email : "",
                             static_cast<std::int64_t>(signature.when.time), signature.when.offset};
}

// Everything is copied out of the commit, so the caller may free it as soon as this returns, as
// both walks do.
CommitLogEntry entry(const CommitLogTarget& target, const git_commit& commit) {
    CommitLogEntry out;
    out.target = target;
    out.commit_id = git::oid_hex(*git_commit_id(&commit));
    const unsigned count = git_commit_parentcount(&commit);
    out.parents.reserve(count);
    // Only the parents' ids are read, so a parent whose object is absent does not matter here.
    for (unsigned i = 0; i < count; ++i) out.parents.push_back(git::oid_hex(*git_commit_parent_id(&commit, i)));
    out.author = identity(*git_commit_author(&commit));
    out.committer = identity(*git_commit_committer(&commit));
    // The raw form keeps leading line feeds, which git_commit_message would strip.
    const char* raw = git_commit_message_raw(&commit);
    out.message = raw ? raw : "";
    return out;
}

RepositoryMessages RepositoryHistory::messages() const {
    if (const auto* degraded = std::get_if<CommitLogDegradation>(&source)) {
        return RepositoryMessages(*this, RepositoryMessages::single(*degraded));
    }
    const Open& open = std::get<Open>(source);
    // The start and hidden ids are not used yet; path_walk_arguments takes them from the history
    // when the child starts.
    if (!pathspecs.empty()) return RepositoryMessages(*this, RepositoryMessages::PathWalk{});

    auto fail_with = [&](std::string message) {
        return RepositoryMessages(*this, RepositoryMessages::single(degradation(target, std::move(message))));
    };
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, open.repository.get()) < 0) {
        return fail_with(fmt::format("could not create history cursor: {}", error_text()));
    }
    // The walker is owned from here on, so the early returns below free it; `raw` stays usable as
    // an alias.
    RepositoryMessages::RevisionWalk walk{decltype(RepositoryMessages::RevisionWalk::walker)(raw)};
    for (const git_oid& id : open.start) {
        if (git_revwalk_push(raw, &id) < 0) {
            return fail_with(fmt::format("could not push {} onto history cursor: {}", git::oid_hex(id), error_text()));
        }
    }
    // Hiding a commit also hides its ancestors: for A <- B <- C, starting at C and hiding A yields
    // C and B.
    for (const git_oid& id : open.hidden) {
        if (git_revwalk_hide(raw, &id) < 0) {
            return fail_with(fmt::format("could not hide {} from history cursor: {}", git::oid_hex(id), error_text()));
        }
    }
    if (filters.first_parent && git_revwalk_simplify_first_parent(raw) < 0) {
        return fail_with(fmt::format("could not simplify history to first parents: {}", error_text()));
    }
    return RepositoryMessages(*this, std::move(walk));
}

// Replacing the state destroys the walk that the calling step holds by reference. Callers
// therefore build the message first and return at once without touching the walk again.
CommitLogEvent RepositoryMessages::fail(std::string message) {
    state_ = Done{};
    return degradation(history_->target, std::move(message));
}

std::optional<CommitLogEvent> RepositoryMessages::next() {
    for (;;) {
        std::optional<CommitLogEvent> event;
        if (auto* walk = std::get_if<RevisionWalk>(&state_)) {
            event = step(*walk);
        } else if (auto* path_walk = std::get_if<PathWalk>(&state_)) {
            event = step(*path_walk);
        } else if (auto* single = std::get_if<Single>(&state_)) {
            // The event is moved out before the state is replaced, which destroys its holder.
            event = std::move(single->event);
            state_ = Done{};
            return event;
        }
        // An empty result means the walk ended normally; a failed step returns a degradation
        // instead and has already set the final state.
        if (!event) {
            state_ = Done{};
            return std::nullopt;
        }
        const auto* found = std::get_if<CommitLogEntry>(&*event);
        // A refused commit sends the loop to the next step, so one call may read many commits.
        if (!found || history_->filters.allows(*found)) return event;
    }
}

std::optional<CommitLogEvent> RepositoryMessages::step(RevisionWalk& walk) {
    git_oid id;
    const int rc = git_revwalk_next(&id, walk.walker.get());
    // GIT_ITEROVER is itself negative, so it has to be tested before the general error check.
    if (rc == GIT_ITEROVER) return std::nullopt;
    if (rc < 0) return fail(fmt::format("history walk failed: {}", error_text()));
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, git_revwalk_repository(walk.walker.get()), &id) < 0) {
        return fail(fmt::format("could not read commit {}: {}", git::oid_hex(id), error_text()));
    }
    const git::CommitPtr commit(raw);
    return entry(history_->target, *commit);
}

// The order is fixed by git: `--git-dir <dir> rev-list [--first-parent] <start>... ^<hidden>... --
// <pathspecs>`. An open source is required, which holds because messages() creates a path walk
// only for one.
std::vector<std::string> RepositoryMessages::path_walk_arguments() const {
    const auto& open = std::get<RepositoryHistory::Open>(history_->source);
    std::vector<std::string> args{"--git-dir", git_repository_path(open.repository.get()), "rev-list"};
    if (history_->filters.first_parent) args.emplace_back("--first-parent");
    for (const git_oid& id : open.start) args.push_back(git::oid_hex(id));
    for (const git_oid& id : open.hidden) args.push_back("^" + git::oid_hex(id));
    // After this separator git reads the rest as paths, even one that looks like an option or a
    // revision.
    args.emplace_back("--");
    args.insert(args.end(), history_->pathspecs.begin(), history_->pathspecs.end());
    return args;
}

std::optional<CommitLogEvent> RepositoryMessages::step(PathWalk& walk) {
    if (!walk.child) {
        // The two variables keep git from taking optional locks and from fetching missing objects
        // from a remote.
        auto started = git::ChildLines::start("git", path_walk_arguments(),
                                              {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_NO_LAZY_FETCH", "1"}});
        if (!started) return fail(fmt::format("could not run local path history cursor: {}", started.error()));
        walk.child.emplace(std::move(*started));
    }
    auto line = walk.child->next_line();
    if (!line) return fail(fmt::format("could not run local path history cursor: {}", line.error()));
    if (!*line) {
        // The end of the output alone does not prove success: a child that died midway would look
        // like a shorter history, so its exit status decides.
        auto exit = walk.child->finish();
        walk.child.reset();
        if (!exit) return fail(fmt::format("could not run local path history cursor: {}", exit.error()));
        if (!exit->succeeded()) {
            const std::string status =
                exit->signal != 0 ? fmt::format("signal {}", exit->signal) : fmt::format("{}", exit->exit_code);
            return fail(fmt::format("local path history cursor exited with {}", status));
        }
        // The child is gone by now, and another step would start the walk afresh; next() prevents
        // that by entering the final state.
        return std::nullopt;
    }
    const std::string_view text = model::trim_white_space(**line);
    git_oid id;
    // The length is checked before the conversion because git_oid_fromstrn also accepts shorter
    // prefixes.
    if (!model::is_valid_utf8(**line) || !is_object_id(text) || git_oid_fromstrn(&id, text.data(), text.size()) < 0) {
        return fail("local path history cursor returned an invalid object id");
    }
    const auto& open = std::get<RepositoryHistory::Open>(history_->source);
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, open.repository.get(), &id) < 0) {
        return fail(fmt::format("could not read path history commit {}: {}", git::oid_hex(id), error_text()));
    }
    const git::CommitPtr commit(raw);
    return entry(history_->target, *commit);
}

}  // namespace qov_core::operation::commit_log
