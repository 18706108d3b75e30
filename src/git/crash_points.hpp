#pragma once

// Where a test stops the process right after an effect that does not go through the FileSystem.
// The backend reports to it, and the operation's services carry it to the handlers' own effects.

#include <string_view>

namespace qov_core::git {

// Where a test stops the process right after an effect that does not go through the FileSystem
// (a commit, a ref or index write, a checkout, a native stash), to prove that every state such
// an effect leaves behind can be recovered from. Production has none.
class CrashPoints {
public:
    virtual ~CrashPoints() = default;
    // The effect `label` (a fixed text naming it) has just been done.
    virtual void reached(std::string_view label) const = 0;
};

}  // namespace qov_core::git
