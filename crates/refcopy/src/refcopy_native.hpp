#pragma once

// Copy-on-write cloning of one regular file, and the test that tells whether trying it can work at
// all. On Linux a clone is ioctl(FICLONE) from the open source into the new, empty temporary file
// the copier created; which error numbers mean "this filesystem cannot clone this pair" (the file is
// then copied ordinarily) and which stop the copy is one table, `outcome_of_failure`.

#include <filesystem>
#include <functional>
#include <string>

#include "copy_contract.hpp"

namespace qov_refcopy::native {

using qov_copy_contract::CopyErrorCategory;

// Whether the source and the destination lie on different devices. The source's device is read
// following links; for the destination the first of itself and its ancestors that can be read.
// No when either is unknown.
bool probe(const std::filesystem::path& source, const std::filesystem::path& destination);

struct CloneOutcome {
    enum class Kind { Cloned, Rejected, Failed };

    Kind kind = Kind::Cloned;
    // Rejected: "FICLONE, cannot clone this source/destination pair: {reason}: {error}".
    // Failed: "FICLONE failed: {error}".
    std::string text;
    CopyErrorCategory category = CopyErrorCategory::Io;  // Failed

    friend bool operator==(const CloneOutcome&, const CloneOutcome&) = default;
};

// The outcome of a cloning call that failed with `error`.
CloneOutcome outcome_of_failure(int error);

// One cloning attempt. Tests replace the call itself to meet every outcome.
class Attempt {
  public:
    virtual ~Attempt() = default;

    // Clones the open source file into the open, empty temporary file; `place` names the temporary
    // for the call seam. A rejected or failed clone leaves the temporary empty.
    CloneOutcome clone_regular_file(int source, int temporary, const std::function<std::string()>& place) const;

  protected:
    // The cloning call: 0, or -1 with errno set.
    virtual int clone_call(int temporary, int source) const;
};

// The attempt the system uses.
const Attempt& system_attempt();

}  // namespace qov_refcopy::native
