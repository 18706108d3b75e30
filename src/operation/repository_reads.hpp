#pragma once

// Reads of several repositories that depend on none of one another's answers (a merge's
// participants, a command's plan of each member before any of them is changed): with the native
// backend over the native file system they run side by side on spare threads, and the answers are
// taken in order, so the first refusal is the one a read in order meets. Any other backend or file
// system (a test's, which may count or script what it is asked) is asked one repository after
// another, and nothing after the first refusal is asked at all.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "operation/par_map.hpp"

namespace qov_core::operation {

// Only the native backend over the native file system is known to answer reads from several
// threads at once.
bool reads_side_by_side(const git::GitRepository& git, const filesystem::FileSystem& fs);

// The same for reads made through the backend alone, with no file system of the caller's.
bool reads_side_by_side(const git::GitRepository& git);

// Repository reads one spare thread takes on: each reads a repository's index and stats its
// worktree, so a few of them outweigh starting the thread.
inline constexpr std::size_t repository_reads_per_thread = 4;

// `read(i)` for every i in [0, count), each a Result<T>, side by side when `side_by_side`, else one
// after another up to the first failure: the values in order, or the first failure in order.
template <class Read>
auto read_repositories_if(bool side_by_side, std::size_t count, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, std::size_t>::value_type>> {
    using Answer = std::invoke_result_t<Read&, std::size_t>;
    std::vector<typename Answer::value_type> values;
    values.reserve(count);
    if (!side_by_side) {
        for (std::size_t i = 0; i < count; ++i) values.push_back(QOV_TRY(read(i)));
        return values;
    }
    std::vector<std::optional<Answer>> answers(count);
    side_by_side_runs(count, repository_reads_per_thread, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) answers[i].emplace(read(i));
    });
    for (auto& answer : answers) values.push_back(QOV_TRY(std::move(*answer)));
    return values;
}

// read_repositories_if for reads through the backend and the file system given.
template <class Read>
auto read_repositories(const git::GitRepository& git, const filesystem::FileSystem& fs, std::size_t count,
                       Read&& read) -> Result<std::vector<typename std::invoke_result_t<Read&, std::size_t>::value_type>> {
    return read_repositories_if(reads_side_by_side(git, fs), count, std::forward<Read>(read));
}

// read_repositories for reads made through the backend alone.
template <class Read>
auto read_repositories(const git::GitRepository& git, std::size_t count, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, std::size_t>::value_type>> {
    return read_repositories_if(reads_side_by_side(git), count, std::forward<Read>(read));
}

// read_repositories for plans made before the repositories are changed one after another: each
// `read(i)` runs in a turn of the repository at `path_of(i)` and leaves its opening in
// `openings[i]` (sized `count` here), so that the repository's own turn later, on the calling
// thread, goes on with it (a `git::RepositoryTurn` given `&openings[i]`) instead of opening it again.
template <class PathOf, class Read>
auto read_repositories_keeping_openings(const git::GitRepository& git, const filesystem::FileSystem& fs,
                                        std::size_t count, std::vector<git::TurnOpening>& openings,
                                        PathOf&& path_of, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, std::size_t>::value_type>> {
    openings.clear();
    openings.resize(count);
    return read_repositories(git, fs, count, [&](std::size_t i) {
        const git::RepositoryTurn turn(path_of(i), &openings[i]);
        return read(i);
    });
}

// read_repositories for checks that give no value, each a Result<void>, over the services'
// backend and file system: nothing, or the first failure in order.
template <class Check>
Result<void> check_repositories(const operation::OperationServices& services, std::size_t count,
                                Check&& check) {
    QOV_TRY(read_repositories(*services.git, *services.fs, count, [&](std::size_t i) -> Result<bool> {
        QOV_TRY(check(i));
        return true;
    }));
    return {};
}

}  // namespace qov_core::operation
