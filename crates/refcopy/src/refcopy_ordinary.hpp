#pragma once

// The copy itself: the checks before the walk, then a depth-first walk of the source with an
// explicit stack of frames (no recursion, so the tree's depth bounds nothing) that recreates each
// directory, regular file and symbolic link under the destination and refuses every other entry.
//
// Every entry is reached through directory handles opened without following a link: the walk
// holds the source and destination directory of the frame it is in, opens a child relative to
// them, and returns to the parent through the child's "..", checked to be the directory it left.
// So a directory swapped for a link during the walk is never followed, no write lands outside the
// destination, and no path grows with the depth of the tree. A regular file is written to a
// temporary ".qov-refcopy.{pid}.{n}.tmp" beside it, created exclusively, and renamed into place
// once its contents and permission bits are there; a failure removes it (the error says when that
// removal failed). The first failure stops the copy; nothing is rolled back.
//
// Once the file system has refused a clone, a Git object in one of the request's object stores is
// linked instead (see `CopyRequest::object_stores`): the link names the file that was opened and
// checked, or it is removed again. A link the pair of file systems cannot make (EXDEV, EPERM,
// EMLINK) is no failure: the file is then copied as any other.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "copy_contract.hpp"
#include "refcopy_native.hpp"
#include "refcopy_system.hpp"

namespace qov_refcopy::ordinary {

using qov_copy_contract::Cancellation;
using qov_copy_contract::CopyError;
using qov_copy_contract::CopyErrorCategory;
using qov_copy_contract::CopyReport;
using qov_copy_contract::CopyRequest;
using qov_copy_contract::CopyResult;

// Whether regular files are to be cloned, and the warning that says why not.
struct NativeMode {
    std::optional<std::string_view> warning;
    bool enabled = false;
};

// The category of an operating-system failure on the destination side.
CopyErrorCategory destination_category(int error);

// The write of a chunk to a temporary file; ::write but in tests.
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t count);

// The replaceable calls of one copy.
struct Calls {
    const native::Attempt* attempt = &native::system_attempt();
    WriteCall write = ::write;
};

// One directory being walked.
struct Frame {
    // Its path relative to the source root: this many first bytes of the run's path.
    std::size_t relative_length = 0;
    std::vector<std::string> entries;  // sorted by bytes
    std::size_t next = 0;              // the first entry not yet taken
    bool restore = false;              // give the destination directory `mode` once finished
    mode_t mode = 0;
    system::NodeId source;             // the directories this frame walks, to check a return
    system::NodeId destination;
};

inline constexpr std::size_t buffer_size = 65'536;

// The state of one copy.
class CopyRun {
  public:
    CopyRun(const CopyRequest& request, const Cancellation& cancellation, NativeMode native, Calls calls);

    // Walks the tree from the opened source root into the opened destination root.
    std::expected<void, CopyError> walk(system::Fd source_root, system::Fd destination_root, bool restore,
                                        mode_t mode);

    // Lists the current source directory, whose relative path is the run's path, into a frame
    // (through the copy buffer).
    std::expected<Frame, CopyError> open_frame(bool restore, mode_t mode);

    // Copies the regular file `name` of the current directory, whose relative path is `relative`.
    std::expected<void, CopyError> copy_file(const std::string& name, std::string_view relative);

    CopyReport report;

  private:
    std::expected<void, CopyError> copy_entry(const std::string& name, std::vector<Frame>& stack);
    std::expected<void, CopyError> enter_directory(const std::string& name, std::string_view relative, mode_t mode,
                                                   std::vector<Frame>& stack);
    std::expected<void, CopyError> copy_symlink(const std::string& name, std::string_view relative);
    // Whether the regular file at `relative` is a pack, pack index or loose object of a store.
    bool is_immutable_object(std::string_view relative) const;
    // Links the current directory's `name` into the destination's under the same name; yes when
    // the new name holds the very file `opened` describes, no when the file is to be copied.
    std::expected<bool, CopyError> link_object(const std::string& name, std::string_view relative,
                                               const struct stat& opened);
    std::expected<void, CopyError> leave_frame(const Frame& done, const std::vector<Frame>& stack);
    // Copies the open source into the open temporary by read and write; the bytes written.
    std::expected<std::uint64_t, CopyError> copy_contents(int source, int temporary, std::string_view relative,
                                                          const std::string& temporary_name);
    CopyError entry_error(std::string_view relative, CopyErrorCategory category, std::string message) const;
    std::string destination_place(std::string_view relative) const;

    std::vector<char> buffer_;
    NativeMode native_;
    const CopyRequest& request_;
    const Cancellation& cancellation_;
    Calls calls_;
    std::uint64_t temporaries_ = 0;
    bool rejection_warned_ = false;
    std::unordered_set<std::string> object_stores_;  // normalized, "/" between names
    // The relative path of the entry at hand: one buffer that grows and shrinks with the walk, so
    // that no path is copied per entry, whatever the depth.
    std::string path_;
    system::Fd source_dir_;       // the directories of the frame on top of the stack
    system::Fd destination_dir_;
};

// The checks before the walk, then the walk.
CopyResult copy_tree(const CopyRequest& request, const Cancellation& cancellation, NativeMode native,
                     Calls calls = {});

}  // namespace qov_refcopy::ordinary
