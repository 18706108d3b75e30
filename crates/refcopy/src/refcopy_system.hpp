#pragma once

// The copier's own system calls: an owned descriptor, the text of an operating-system error, and
// the call seam around every call that changes the destination (a creation, a write, a clone, a
// mode change, a rename, a removal), so that the tests' crash driver can fail such a call or stop
// the process around it. The paths the seam sees are built only when a seam is installed.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "call_seam.hpp"

namespace qov_refcopy::system {

// A descriptor closed once, when its owner goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// "{description} (os error {n})".
std::string os_error_text(int error);

// A directory or file as the kernel names it, to tell whether a reopened handle is the same one.
struct NodeId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const NodeId&, const NodeId&) = default;
};
inline NodeId node_of(const struct stat& st) { return NodeId{st.st_dev, st.st_ino}; }

// Makes a call that changes the destination through the seam: `path_of` gives the place it names
// (`second_of` a rename's target), and is asked only when a seam is installed.
template <class PathOf, class Make>
auto through_seam(std::string_view name, PathOf&& path_of, Make&& make) -> decltype(make()) {
    if (qov_call_seam::installed() == nullptr) return make();
    const std::string path = path_of();
    return qov_call_seam::through(qov_call_seam::Call{name, path, {}}, make);
}

template <class PathOf, class SecondOf, class Make>
auto through_seam(std::string_view name, PathOf&& path_of, SecondOf&& second_of, Make&& make) -> decltype(make()) {
    if (qov_call_seam::installed() == nullptr) return make();
    const std::string path = path_of();
    const std::string second = second_of();
    return qov_call_seam::through(qov_call_seam::Call{name, path, second}, make);
}

}  // namespace qov_refcopy::system
