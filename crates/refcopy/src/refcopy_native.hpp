#pragma once

// Copy-on-write cloning of one regular file, and the test that tells whether trying it can work at
// all. On Linux a clone is ioctl(FICLONE) from the open source into the new, empty temporary file
// the copier created; on macOS it is fclonefileat into the temporary's name. Which error numbers
// mean "this filesystem cannot clone this pair" (the file is then copied ordinarily) and which stop
// the copy is one table per host, `outcome_of_failure` (refcopy_host_linux.cpp, refcopy_host_macos.cpp).

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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
    // Rejected: "{call}, cannot clone this source/destination pair: {reason}: {error}".
    // Failed: "{call} failed: {error}". The call is "FICLONE" on Linux, "clonefile" on macOS.
    std::string text;
    CopyErrorCategory category = CopyErrorCategory::Io;  // Failed

    friend bool operator==(const CloneOutcome&, const CloneOutcome&) = default;
};

// The outcome of a cloning call that failed with `error`.
CloneOutcome outcome_of_failure(int error);

// One error number of a host's cloning call with an outcome of its own: a rejection's reason, or a
// failure's category. Each host keeps its table; any number not in it is a failure with category Io.
struct FailureRow {
    int error;
    CloneOutcome::Kind kind;
    std::string_view reason;     // Rejected
    CopyErrorCategory category;  // Failed
};

// `outcome_of_failure` by a host's table, the texts naming its cloning call `operation`.
CloneOutcome outcome_by_table(std::string_view operation, std::span<const FailureRow> table, int error);

// One cloning attempt. Tests replace the call itself (on Linux) to meet every outcome.
class Attempt {
  public:
    virtual ~Attempt() = default;

    // Clones the open source file into the open, empty temporary file; `place` names the temporary
    // for the call seam. A rejected or failed clone leaves the temporary empty.
    CloneOutcome clone_regular_file(int source, int temporary, const std::function<std::string()>& place) const;

#if defined(__linux__)
  protected:
    // The cloning call: 0, or -1 with errno set.
    virtual int clone_call(int temporary, int source) const;
#endif
};

// The attempt the system uses.
const Attempt& system_attempt();

}  // namespace qov_refcopy::native
