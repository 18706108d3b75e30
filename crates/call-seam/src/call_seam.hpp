#pragma once

// The system calls that components below the core make themselves (not through the core's
// FileSystem) pass through this seam when they change what is on disk: a creation, a write, a
// flush, a rename, a removal. In production no seam is installed and each call costs one load
// of a pointer. A test installs one to number those calls and, at a chosen one, fail it with an
// error number instead of making it, or stop the process right before or right after it, so the
// crash driver enumerates these durable steps as it does the FileSystem's.

#include <cerrno>
#include <optional>
#include <string_view>

namespace qov_call_seam {

// One call as the seam sees it: its name ("rename") and the paths it names, in order.
struct Call {
    std::string_view name;
    std::string_view path;
    std::string_view second_path;  // a rename's destination; empty otherwise
};

class Seam {
  public:
    virtual ~Seam() = default;
    // Before the call: an error number makes the call fail with it, unmade.
    virtual std::optional<int> before_call(const Call& call) = 0;
    // After every call that `before_call` let through, whatever its result.
    virtual void after_call(const Call& call) = 0;
    // Between a look at a place and the call that acts on what the look saw (`call`, not made
    // yet), where another process could change the place: nothing is numbered or failed here, so
    // a test can act as that process would.
    virtual void between_calls(const Call& call) { (void)call; }
};

// The seam of the process, or none. Installing replaces the previous one, which is returned; the
// caller keeps the seam alive while it is installed.
Seam* installed();
Seam* install(Seam* seam);

// Tells the installed seam, if any, that `call` comes next and acts on what was just looked at.
inline void before_acting(const Call& call) {
    if (Seam* seam = installed()) seam->between_calls(call);
}

// Makes `call` through the installed seam: `make` is a system call's body returning -1 with errno
// set on failure (or any other value on success), and errno is as `make` left it afterwards.
template <class Make>
auto through(const Call& call, Make&& make) -> decltype(make()) {
    Seam* seam = installed();
    if (seam == nullptr) return make();
    if (const auto error = seam->before_call(call)) {
        errno = *error;
        return -1;
    }
    const auto result = make();
    const int saved = errno;
    seam->after_call(call);
    errno = saved;
    return result;
}

}  // namespace qov_call_seam
