#pragma once

// What the files a repository diff reads looked like while it read them: the stat data of each
// working-tree path of its changed files, of the attribute files above them, and of the
// repository's index, configuration and attribute files. Compared again later, it tells whether
// a second diff would read the same bytes, so that one diff can serve both the plan and the
// rendering of a file without diffing it twice.
//
// Stat data only vouches for content that was already older than the clock when the diff began:
// a file written within the file system's timestamp granularity of that moment could be written
// again without its stat data changing. Such a file makes the witness refuse to vouch, as does
// any path it could not stat for a reason other than its absence.

#include <git2.h>

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qov_core::diff::git_diff {

class ReadWitness {
  public:
    // Notes the clock: call it before the diff reads anything.
    static ReadWitness begin(git_repository* repo);
    // Notes the clock alone, for reads of files other than a diff's: call it before they begin,
    // then note each file they read.
    static ReadWitness begin_reads();

    // Notes the file at `full_path` (its absence too), or gives up vouching when it is racy or
    // cannot be looked at.
    void note(const std::string& full_path);

    // Notes the attribute files of the directories above a changed file's path (relative to the
    // working directory) and, when the diff reads the file from the working tree, the file itself.
    // A repository without a working directory has no such files.
    void note_changed_path(std::string_view path, bool read_from_worktree);

    // Whether every noted file is as it was noted and was older than the clock at `begin`.
    bool still_holds() const;

  private:
    // The stat data a change of the file would change; none when the path does not exist.
    struct Seen {
        std::optional<struct stat> data;
    };
    static std::optional<Seen> look(const std::string& full_path);

    timespec began_{};
    std::string workdir_;
    bool vouches_ = true;
    std::map<std::string, Seen> seen_;  // by full path
};

}  // namespace qov_core::diff::git_diff
