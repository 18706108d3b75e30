#pragma once

// One read of a repository's status serves every question of one read-only check. A check of a
// participant asks for its status several times with nothing written in between (the observation
// reads it, then the planner's own clean-worktree check asks again; the check before the merge
// reads it, then the re-validation of the frozen plan asks again), and each answer is a full scan
// of the worktree. Inside a `StatusReuse` scope of this thread the first answer for a repository
// is kept and given again, as long as the index file is the same file with the same stat data and
// checksum and HEAD names the same commit; anything else reads afresh.
//
// Like a `RepositoryReuse` scope, a scope spans reads only: nothing may write to a repository
// while a scope of any thread has read its status, until the scope ends or is stopped. A check
// that must see the worktree as it is after a write (the check after a merge) runs outside any
// scope, or after `stop`. The outermost scope of a thread holds; an inner one changes nothing. Other threads
// never see this thread's answers.

#include <cstddef>

namespace qov_core::git {

class StatusReuse {
  public:
    StatusReuse();
    ~StatusReuse();
    StatusReuse(const StatusReuse&) = delete;
    StatusReuse& operator=(const StatusReuse&) = delete;

    // Ends what this thread's scope spans: its kept answers are dropped, and later reads in it
    // scan afresh and are not kept, as outside any scope. A step that re-validates inside the
    // caller's scope calls it right before it writes the repository; without a scope it does
    // nothing.
    static void stop();

    // How many status reads of this thread's scope were answered from an earlier read: for
    // tests that show a second read is spared, or is not.
    static std::size_t reused();

  private:
    bool active_ = false;
};

}  // namespace qov_core::git
