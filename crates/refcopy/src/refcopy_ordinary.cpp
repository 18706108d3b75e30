/*
 * Copies a directory tree entry by entry and stops at the first error. copy_tree checks the
 * request, creates or opens the destination and hands both roots to CopyRun::walk, which keeps an
 * explicit stack of frames and sends each entry to a routine by its type. The current pair of
 * directory handles, the relative path and the report are members these routines share, so they
 * must match the top frame before the next entry is taken. A file is hard-linked, or cloned or
 * written into a temporary that is renamed into place.
 */
#include "refcopy_ordinary.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "debug_form.hpp"
#include "refcopy_host.hpp"

namespace qov_refcopy::ordinary {

namespace {

namespace fs = std::filesystem;
using system::Fd;
using system::NodeId;
using system::os_error_text;
using system::through_seam;

// O_NOFOLLOW and O_DIRECTORY make the open itself fail if the name has become a link or another
// kind of entry since its type was read.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Keeps the set-user-ID, set-group-ID and sticky bits along with the nine access bits, and drops
// the file type that st_mode also holds.
constexpr mode_t permission_bits = 07777;

std::string join(std::string_view parent, std::string_view name) {
    // An entry at the root has an empty parent. Without this case its name would gain a leading
    // slash and read as an absolute path.
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append("/").append(name);
    return out;
}

std::string_view parent_of(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

std::string_view type_name(mode_t mode) {
    if (S_ISBLK(mode)) return "block device";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    return "not a file, directory or symbolic link";
}

// For errors met before the walk starts. They name the path as the request gave it and carry an
// empty report, whereas entry_error names a path relative to the root and passes on the counts so
// far.
CopyError whole_request(const fs::path& path, CopyErrorCategory category, std::string message) {
    return CopyError::refused_with(path, category, message, CopyReport{});
}

std::optional<fs::path> canonical_path(const fs::path& path) {
    // With a null second argument realpath allocates the result, which must be released with free.
    // On failure errno still holds the reason, and copy_tree puts it into its message.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    ::free(resolved);
    return out;
}

// Compares whole components, so /a/bc does not count as lying under /a/b, which a comparison of
// characters would claim. A path starts with itself, so equal paths give true.
bool starts_with(const fs::path& path, const fs::path& prefix) {
    auto at = path.begin();
    for (auto part = prefix.begin(); part != prefix.end(); ++part, ++at) {
        if (part->empty()) continue;  // a trailing separator
        if (at == path.end() || *at != *part) return false;
    }
    return true;
}

// The canonical form of the deepest ancestor that has one, followed by the components set aside
// on the way up; none when no ancestor resolves.
std::optional<fs::path> resolve_destination(const fs::path& destination) {
    std::vector<fs::path> aside;
    fs::path at = destination;
    for (;;) {
        // For /a/new/x where only /a exists, x and then new are set aside, /a resolves, and the
        // parts are put back in reverse order to give /a/new/x. A relative path whose parts are
        // used up resolves through the current directory.
        if (auto resolved = canonical_path(at.empty() ? fs::path(".") : at)) {
            for (auto part = aside.rbegin(); part != aside.rend(); ++part) *resolved /= *part;
            return resolved;
        }
        if (at.empty()) return std::nullopt;
        if (!at.has_filename()) {
            if (!at.has_relative_path()) return std::nullopt;
            at = at.parent_path();  // a trailing separator names the same directory
            continue;
        }
        aside.push_back(at.filename());
        at = at.parent_path();
    }
}

// The names in an open directory, sorted by bytes; the error number of a failed listing.
std::expected<std::vector<std::string>, int> list_names(int directory, std::vector<char>& buffer) {
    auto names = host::list_names(directory, buffer);
    // The order in which a filesystem returns names is its own affair. Sorting makes the same tree
    // walk in the same order, and with it the entry that fails first or receives the rejection
    // warning.
    if (names) std::sort(names->begin(), names->end());
    return names;
}

bool all_lower_hex(std::string_view text) {
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return !text.empty() && std::all_of(text.begin(), text.end(), lower_hex);
}

bool is_object_hash(std::string_view text) { return (text.size() == 40 || text.size() == 64) && all_lower_hex(text); }

// A pack or pack index as Git names it: "pack-", the pack's hash, ".pack" or ".idx". Git's
// temporary and other files beside them (.keep, .rev, .bitmap, tmp_pack_*) are copied.
bool is_pack_name(std::string_view name) {
    constexpr std::string_view prefix = "pack-";
    for (const std::string_view suffix : {std::string_view(".pack"), std::string_view(".idx")}) {
        // The strict length test leaves at least one character between prefix and suffix, and
        // keeps the subtraction below from wrapping. "pack-.pack" has 10 characters, 5 + 5 for its
        // two ends, and is passed over.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
            continue;
        }
        if (is_object_hash(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))) return true;
    }
    return false;
}

// The part before the last "/" and the part after it, or nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair{path.substr(0, slash), path.substr(slash + 1)};
}

// Reads the identity from the handle and not from a path, so it describes the directory really
// being walked even if its name has since been given to another.
std::expected<NodeId, int> node_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return system::node_of(st);
}

}  // namespace

CopyErrorCategory destination_category(int) { return CopyErrorCategory::DestinationUnwritable; }

CopyRun::CopyRun(const CopyRequest& request, const Cancellation& cancellation, NativeMode native, Calls calls)
    : buffer_(buffer_size, 0), native_(native), request_(request), cancellation_(cancellation), calls_(calls) {
    for (const fs::path& store : request.object_stores) {
        // Stores are looked up by exact text, so each is brought to the form path_ takes, relative
        // to the root with no "./" and no trailing slash. "./repo//objects/" becomes
        // "repo/objects". Absolute paths, paths that climb out of the tree and the root itself are
        // left out, so objects there are copied as any other file.
        if (store.is_absolute()) continue;
        std::string text = store.lexically_normal().generic_string();
        while (!text.empty() && text.back() == '/') text.pop_back();
        if (text.empty() || text == "." || text == ".." || text.starts_with("../")) continue;
        object_stores_.insert(std::move(text));
    }
}

// Splits the path twice from the right: "repo/objects/ab/NAME" gives the store "repo/objects", the
// fan-out "ab" and the name. A loose object's hash is spread over directory and name, so 2 + 38
// digits make a hash of 40 and 2 + 62 one of 64. Both the shape and the store must match, because
// a file that only looks like an object may be changed later, and a hard link would carry that
// change into the other tree.
bool CopyRun::is_immutable_object(std::string_view relative) const {
    if (object_stores_.empty()) return false;
    const auto file = split_last(relative);
    if (!file) return false;
    const auto directory = split_last(file->first);
    if (!directory) return false;
    const auto [store, fan_out] = *directory;
    const std::string_view name = file->second;
    const bool object = fan_out == "pack" ? is_pack_name(name)
                                          : fan_out.size() == 2 && all_lower_hex(fan_out) &&
                                                (name.size() == 38 || name.size() == 62) && all_lower_hex(name);
    return object && object_stores_.contains(std::string(store));
}

// True means the destination name now shares the source's file and nothing is left to do; false
// asks copy_file to go on with a copy; an error stops the run. `opened` is the stat of the handle
// copy_file holds, which the new link is compared with.
std::expected<bool, CopyError> CopyRun::link_object(const std::string& name, std::string_view relative,
                                                    const struct stat& opened) {
    const int from = source_dir_.get();
    const int to = destination_dir_.get();
    const auto source_place = [&] { return join(request_.source.native(), relative); };
    const auto place = [&] { return destination_place(relative); };
    // The name is linked, not the open file (which would need a privilege): the entry may have
    // been swapped since it was opened, so the link must name the same file or it goes.
    if (through_seam("link_file", source_place, place,
                     [&] { return ::linkat(from, name.c_str(), to, name.c_str(), 0); }) != 0) {
        const int error = errno;
        // The pair cannot share the file (another file system, a refused or exhausted link
        // count): copied instead. Any other failure is the destination's, as a creation's is.
        if (error == EXDEV || error == EPERM || error == EMLINK) return false;
        return std::unexpected(entry_error(relative, destination_category(error), os_error_text(error)));
    }
    struct stat linked {};
    // The new name is examined without following links, so a symbolic link swapped in at the
    // source does not pass by pointing at the right file. A stat that fails is treated like a
    // mismatch.
    if (::fstatat(to, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        system::node_of(linked) == system::node_of(opened)) {
        return true;
    }
    // A name left behind is replaced by the copy's rename.
    (void)through_seam("remove_file", place, [&] { return ::unlinkat(to, name.c_str(), 0); });
    return false;
}

// Takes the report as it stands, so a caller learns how much had been copied before the error. An
// entry that fails before its counter is raised is not in it.
CopyError CopyRun::entry_error(std::string_view relative, CopyErrorCategory category, std::string message) const {
    return CopyError::refused_with(fs::path(relative), category, message, report);
}

std::string CopyRun::destination_place(std::string_view relative) const {
    return relative.empty() ? request_.destination.native() : join(request_.destination.native(), relative);
}

// Describes the directory that source_dir_, destination_dir_ and path_ refer to, so all three must
// be set first. The names are read in full here, so an entry added to the source later is not
// seen. The two identities are kept because the handles are closed while a child is walked, and
// leave_frame needs something to check the reopened directories against.
std::expected<Frame, CopyError> CopyRun::open_frame(bool restore, mode_t mode) {
    const std::string_view relative = path_;
    auto names = list_names(source_dir_.get(), buffer_);
    if (!names) return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(names.error())));
    const auto source = node_of_fd(source_dir_.get());
    if (!source) return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(source.error())));
    const auto destination = node_of_fd(destination_dir_.get());
    if (!destination) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::DestinationUnwritable,
                                           os_error_text(destination.error())));
    }
    return Frame{path_.size(), std::move(*names), 0, restore, mode, *source, *destination};
}

// `restore` says whether the root gets `mode` at the end; copy_tree passes it as true only for a
// root it created. Depth costs a frame on the heap and not a level of the call stack, and only the
// current directory pair stays open, so a deep tree does not use up file descriptors.
std::expected<void, CopyError> CopyRun::walk(Fd source_root, Fd destination_root, bool restore, mode_t mode) {
    source_dir_ = std::move(source_root);
    destination_dir_ = std::move(destination_root);
    std::vector<Frame> stack;
    path_.clear();
    auto root = open_frame(restore, mode);
    if (!root) return std::unexpected(std::move(root.error()));
    stack.push_back(std::move(*root));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            // The frame is moved out before the pop, since `top` refers into the stack and is
            // invalid afterwards. leave_frame then finds the parent, if there is one, at the back.
            const Frame done = std::move(top);
            stack.pop_back();
            if (auto left = leave_frame(done, stack); !left) return left;
            continue;
        }
        // The name is taken out of the frame because entering a directory pushes onto the stack,
        // which may move the frames and leave `top` dangling.
        const std::string name = std::move(top.entries[top.next++]);
        const std::size_t parent_length = top.relative_length;
        // One string serves the whole walk: each frame knows how long its directory's path is, and
        // the rest is cut off and replaced. With path_ "a/b/x" and a length of 3, the next entry y
        // gives "a/b/y". At the root the length is 0, so no slash is added.
        path_.resize(parent_length);
        if (!path_.empty()) path_ += '/';
        path_ += name;
        if (cancellation_.is_cancelled()) {
            return std::unexpected(entry_error(path_, CopyErrorCategory::Cancelled, "cancelled before entry"));
        }
        // Skipping happens before the entry is looked at, so an excluded directory is never
        // entered and an excluded entry of an unsupported type causes no error.
        if (request_.is_excluded(std::string_view(path_))) continue;
        if (auto copied = copy_entry(name, stack); !copied) return copied;
    }
    return {};
}

// Returns to the parent's directories through the finished child's "..", each checked to be the
// directory the parent's frame walks, then gives the child its own permission bits.
std::expected<void, CopyError> CopyRun::leave_frame(const Frame& done, const std::vector<Frame>& stack) {
    // Both handles move into locals so that they stay open for the ".." lookups and the final
    // permission change, while the members are free to take the parent's. They close on return.
    Fd child_source = std::move(source_dir_);
    Fd child_destination = std::move(destination_dir_);
    // path_ may still hold the last entry handled inside the finished directory or deeper, but it
    // begins with that directory's path, so the frame's length cuts out the right part.
    const std::string_view relative = std::string_view(path_).substr(0, done.relative_length);
    if (!stack.empty()) {
        const Frame& parent = stack.back();
        const std::string_view parent_relative = relative.substr(0, parent.relative_length);
        const auto reopen = [&](const Fd& child, NodeId expected, CopyErrorCategory category,
                                std::string_view side) -> std::expected<Fd, CopyError> {
            Fd opened(::openat(child.get(), "..", directory_flags));
            if (!opened.valid()) return std::unexpected(entry_error(parent_relative, category, os_error_text(errno)));
            const auto node = node_of_fd(opened.get());
            if (!node) return std::unexpected(entry_error(parent_relative, category, os_error_text(node.error())));
            // If the child was moved meanwhile, its ".." leads to another directory. Going on
            // would read from, or write into, a place outside the walk, so the copy stops.
            if (*node != expected) {
                return std::unexpected(entry_error(
                    parent_relative, category, fmt::format("{} directory was moved during the copy", side)));
            }
            return opened;
        };
        auto source = reopen(child_source, parent.source, CopyErrorCategory::SourceUnreadable, "source");
        if (!source) return std::unexpected(std::move(source.error()));
        auto destination =
            reopen(child_destination, parent.destination, CopyErrorCategory::DestinationUnwritable, "destination");
        if (!destination) return std::unexpected(std::move(destination.error()));
        source_dir_ = std::move(*source);
        destination_dir_ = std::move(*destination);
    }
    // The real mode comes last because it may take away write or search permission, which creating
    // entries and looking up ".." both need. The handle opened for the child is used, so the
    // change cannot land on another directory that took its name.
    if (done.restore) {
        const int fd = child_destination.get();
        const mode_t mode = done.mode & permission_bits;
        if (through_seam("set_permissions", [&] { return destination_place(relative); },
                         [&] { return ::fchmod(fd, mode); }) != 0) {
            return std::unexpected(entry_error(relative, CopyErrorCategory::MetadataFailed,
                                               fmt::format("directory permissions could not be applied: {}",
                                                           os_error_text(errno))));
        }
    }
    return {};
}

std::expected<void, CopyError> CopyRun::copy_entry(const std::string& name, std::vector<Frame>& stack) {
    const std::string_view relative = path_;
    struct stat st {};
    // The link itself is examined, not its target. The type only picks the routine: the entry can
    // still change before it is opened, so the file and directory routines open it with flags that
    // refuse a link.
    if (::fstatat(source_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) return enter_directory(name, relative, st.st_mode, stack);
    if (S_ISREG(st.st_mode)) return copy_file(name, relative);
    if (S_ISLNK(st.st_mode)) return copy_symlink(name, relative);
    // A device, fifo or socket ends the whole copy instead of being left out silently. Only an
    // exclusion in the request lets the walk pass one.
    return std::unexpected(entry_error(relative, CopyErrorCategory::UnsupportedEntry,
                                       fmt::format("unsupported entry type ({})", type_name(st.st_mode))));
}

std::expected<void, CopyError> CopyRun::enter_directory(const std::string& name, std::string_view relative,
                                                        mode_t mode, std::vector<Frame>& stack) {
    const auto place = [&] { return destination_place(relative); };
    const int parent = destination_dir_.get();
    // mkdirat also fails when the name already exists. The destination started out new or empty,
    // so such a name came from elsewhere, and the copy stops instead of merging into it.
    if (through_seam("create_directory", place, [&] { return ::mkdirat(parent, name.c_str(), 0777); }) != 0) {
        const int error = errno;
        return std::unexpected(entry_error(relative, destination_category(error), os_error_text(error)));
    }
    ++report.directories;
    Fd destination(::openat(parent, name.c_str(), directory_flags));
    if (!destination.valid()) {
        const int error = errno;
        return std::unexpected(entry_error(relative, destination_category(error), os_error_text(error)));
    }
    // The owner needs full access while the directory is filled. A source mode of 0555 becomes
    // 0755 for now, and leave_frame sets 0555 once the contents are in. Using fchmod also undoes
    // what the umask took from the mode given to mkdirat.
    const mode_t writable = (mode & permission_bits) | 0700;
    if (through_seam("set_permissions", place, [&] { return ::fchmod(destination.get(), writable); }) != 0) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::MetadataFailed,
                                           fmt::format("directory permissions could not be applied: {}",
                                                       os_error_text(errno))));
    }
    Fd source(::openat(source_dir_.get(), name.c_str(), directory_flags));
    if (!source.valid()) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(errno)));
    }
    // The parent's handles are closed while the child is walked; its frame keeps their identities.
    Fd parent_source = std::exchange(source_dir_, std::move(source));
    Fd parent_destination = std::exchange(destination_dir_, std::move(destination));
    // open_frame reads the members, so it must follow both exchanges. It is given true for
    // `restore` because a directory below the root was created by this run and still has its
    // temporary mode.
    auto frame = open_frame(true, mode);
    if (!frame) return std::unexpected(std::move(frame.error()));
    stack.push_back(std::move(*frame));
    return {};
}

std::expected<void, CopyError> CopyRun::copy_symlink(const std::string& name, std::string_view relative) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(source_dir_.get(), name.c_str(), target.data(), target.size());
        if (n < 0) {
            return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(errno)));
        }
        // readlinkat neither adds a terminator nor reports that it cut the target short, so only a
        // result smaller than the buffer is known to be complete. A target of 300 bytes fills the
        // first 256, the buffer doubles to 512, and the second call returns 300. A target of
        // exactly 256 also takes a second call.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const int parent = destination_dir_.get();
    // The target text is stored unchanged and need not exist. A relative link therefore resolves
    // from its new place in the copy, while an absolute one still points where it did.
    if (through_seam("create_symlink", [&] { return destination_place(relative); },
                     [&] { return ::symlinkat(target.c_str(), parent, name.c_str()); }) != 0) {
        const int error = errno;
        const auto category = error == EACCES || error == EPERM ? CopyErrorCategory::DestinationUnwritable
                                                                : CopyErrorCategory::MetadataFailed;
        return std::unexpected(entry_error(relative, category, os_error_text(error)));
    }
    ++report.symlinks;
    return {};
}

std::expected<void, CopyError> CopyRun::copy_file(const std::string& name, std::string_view relative) {
    // O_NONBLOCK: an entry swapped for a fifo since its type was read must not hang the open.
    Fd source(::openat(source_dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid()) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(errno)));
    }
    // Type, mode and size are read from the open handle, so they belong to the file whose bytes
    // are copied, whatever its name refers to by now.
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable,
                                           "entry changed type while it was being copied"));
    }
    const mode_t mode = st.st_mode & permission_bits;

    // Linking waits until a clone has been rejected in this run, so the objects met before that
    // have gone through a clone attempt. It needs no temporary and no permission step, because
    // both names share one file with its contents and mode. It counts as an ordinary file at its
    // full size.
    if (native_.enabled && rejection_warned_ && is_immutable_object(relative)) {
        const auto linked = link_object(name, relative, st);
        if (!linked) return std::unexpected(std::move(linked.error()));
        if (*linked) {
            ++report.ordinary_files;
            report.logical_bytes += static_cast<std::uint64_t>(st.st_size);
            return {};
        }
    }

    // The process id and a counter keep names apart, as in ".qov-refcopy.4242.7.tmp" for the
    // seventh. O_EXCL turns a name that is already taken into an error, so a foreign file is never
    // overwritten. The temporary lies in the final directory because a rename works only within
    // one filesystem.
    const std::string temporary_name =
        fmt::format(".qov-refcopy.{}.{}.tmp", static_cast<long>(::getpid()), ++temporaries_);
    const std::string_view parent_relative = parent_of(relative);
    const auto temporary_place = [&] { return join(destination_place(parent_relative), temporary_name); };
    const int directory = destination_dir_.get();
    Fd temporary(through_seam("create_file", temporary_place, [&] {
        return ::openat(directory, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    }));
    if (!temporary.valid()) {
        const int error = errno;
        return std::unexpected(entry_error(relative, destination_category(error), os_error_text(error)));
    }
    // Removes the temporary; the removal's error number, or 0.
    const auto remove_temporary = [&]() -> int {
        temporary.reset();
        if (through_seam("remove_file", temporary_place,
                         [&] { return ::unlinkat(directory, temporary_name.c_str(), 0); }) != 0) {
            return errno;
        }
        return 0;
    };
    // Called once the contents and mode are complete, so the final name never shows a half-written
    // file. The rename's errno is saved before the cleanup, which may overwrite it, and `count`
    // runs only after success, so a file that was not placed is not counted.
    const auto place_it = [&](auto count) -> std::expected<void, CopyError> {
        if (through_seam("rename", temporary_place, [&] { return destination_place(relative); }, [&] {
                return ::renameat(directory, temporary_name.c_str(), directory, name.c_str());
            }) != 0) {
            const int error = errno;
            (void)remove_temporary();
            return std::unexpected(entry_error(relative, destination_category(error), os_error_text(error)));
        }
        count();
        return {};
    };

    bool cloned = false;
    if (native_.enabled) {
        // A rejected clone leaves the temporary empty and the code falls through to the ordinary
        // copy. Cloning is tried again for each later file that is not linked, since one rejection
        // need not hold for the whole tree.
        native::CloneOutcome outcome = calls_.attempt->clone_regular_file(source.get(), temporary.get(), temporary_place);
        switch (outcome.kind) {
            case native::CloneOutcome::Kind::Cloned: cloned = true; break;
            case native::CloneOutcome::Kind::Rejected:
                // The flag has two uses: it limits the warning to the first rejected file, and it
                // opens the hard-link path above for the files after it.
                if (!rejection_warned_) {
                    rejection_warned_ = true;
                    report.warnings.push_back(qov_copy_contract::CopyWarning{
                        fs::path(relative), qov_copy_contract::native_rejected_warning(outcome.text),
                        qov_copy_contract::CopyWarningKind::NativeRejected});
                }
                break;
            case native::CloneOutcome::Kind::Failed:
                (void)remove_temporary();
                return std::unexpected(entry_error(relative, outcome.category, std::move(outcome.text)));
        }
    }

    std::uint64_t written = 0;
    std::optional<CopyError> failure;
    if (!cloned) {
        auto copied = copy_contents(source.get(), temporary.get(), relative, temporary_name);
        if (copied) {
            written = *copied;
        } else {
            failure = std::move(copied.error());
        }
    }
    // The mode is set after the contents because writing can clear the set-user-ID and
    // set-group-ID bits. Working on the handle before the rename means the final name appears with
    // its mode already right. After a failed copy the step is skipped, so the first error is the
    // one reported.
    if (!failure && through_seam("set_permissions", temporary_place,
                                 [&] { return ::fchmod(temporary.get(), mode); }) != 0) {
        failure = entry_error(relative, CopyErrorCategory::MetadataFailed,
                              fmt::format("permissions could not be applied: {}", os_error_text(errno)));
    }
    if (failure) {
        // The message was built before the temporary is removed, so a failing removal cannot
        // replace the original reason; it only adds the name of the file left behind.
        if (const int error = remove_temporary(); error != 0 && !cloned) {
            failure->message = fmt::format("{} (incomplete {} remains: {})", failure->message,
                                           qov_debug_form::quote(temporary_place()), os_error_text(error));
        }
        return std::unexpected(std::move(*failure));
    }
    temporary.reset();
    if (cloned) {
        return place_it([&] {
            ++report.native_files;
            report.logical_bytes += static_cast<std::uint64_t>(st.st_size);
        });
    }
    // Counts the bytes that were written and not st_size, so a file that grew or shrank while it
    // was read is reported at the size the copy has.
    return place_it([&] {
        ++report.ordinary_files;
        report.logical_bytes += written;
    });
}

std::expected<std::uint64_t, CopyError> CopyRun::copy_contents(int source, int temporary, std::string_view relative,
                                                               const std::string& temporary_name) {
    const auto place = [&] { return join(destination_place(parent_of(relative)), temporary_name); };
    std::uint64_t written = 0;
    // The walk has just checked for cancellation, so the first chunk skips the test. It also comes
    // after the end-of-file return, so a file whose bytes all arrived in one read is finished and
    // not thrown away.
    for (bool first = true;; first = false) {
        ssize_t got;
        do {
            got = ::read(source, buffer_.data(), buffer_.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(entry_error(relative, CopyErrorCategory::SourceUnreadable, os_error_text(errno)));
        if (got == 0) return written;
        if (!first && cancellation_.is_cancelled()) {
            return std::unexpected(entry_error(relative, CopyErrorCategory::Cancelled,
                                               fmt::format("cancelled after {} bytes of this entry", written)));
        }
        const auto chunk = static_cast<std::size_t>(got);
        std::size_t done = 0;
        // A write may take less than it was offered. With a chunk of 100 bytes and a write of 60,
        // the next call offers the 40 from offset 60. An interrupted call leaves `done` alone and
        // offers the same range again.
        while (done < chunk) {
            const ssize_t n = through_seam("write", place, [&] {
                return calls_.write(temporary, buffer_.data() + done, chunk - done);
            });
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                return std::unexpected(entry_error(relative, destination_category(error), os_error_text(error)));
            }
            // Without this case a writer that keeps returning 0 would hold the loop for ever.
            if (n == 0) {
                return std::unexpected(
                    entry_error(relative, CopyErrorCategory::ShortWrite,
                                fmt::format("write made no progress with {} of {} bytes remaining", chunk - done, chunk)));
            }
            done += static_cast<std::size_t>(n);
        }
        written += chunk;
    }
}

// The order of the steps matters: the source is examined and opened and the overlap checks are
// made before anything is created, so a request refused by them leaves the disk as it was.
CopyResult copy_tree(const CopyRequest& request, const Cancellation& cancellation, NativeMode native, Calls calls) {
    using Category = CopyErrorCategory;
    const fs::path& source = request.source;
    const fs::path& destination = request.destination;

    struct stat source_st {};
    if (::lstat(source.c_str(), &source_st) != 0) {
        const int error = errno;
        return std::unexpected(whole_request(source, error == ENOENT ? Category::SourceMissing : Category::SourceUnreadable,
                                             os_error_text(error)));
    }
    // lstat is used so that a link is seen here as a link. The later open refuses one too, should
    // the source be replaced in between.
    if (S_ISLNK(source_st.st_mode)) {
        return std::unexpected(
            whole_request(source, Category::SourceUnreadable, "source is a symbolic link; the copier does not follow it"));
    }
    if (!S_ISDIR(source_st.st_mode)) {
        return std::unexpected(whole_request(source, Category::SourceUnreadable, "source is not a directory"));
    }
    const auto canonical_source = canonical_path(source);
    if (!canonical_source) {
        return std::unexpected(whole_request(
            source, Category::SourceUnreadable,
            fmt::format("source path could not be resolved: {}", os_error_text(errno))));
    }
    Fd source_root(::open(source.c_str(), directory_flags));
    if (!source_root.valid()) {
        return std::unexpected(whole_request(source, Category::SourceUnreadable, os_error_text(errno)));
    }

    if (const auto resolved = resolve_destination(destination)) {
        // Copying into the source would make the walk meet its own output. Equal paths are caught
        // here as well, because a path starts with itself.
        if (starts_with(*resolved, *canonical_source)) {
            return std::unexpected(whole_request(destination, Category::DestinationUnwritable,
                                                 "destination is inside the source tree"));
        }
        struct stat followed {};
        // A destination that does not exist yet cannot contain the source, so only an existing one
        // is compared.
        if (::stat(resolved->c_str(), &followed) == 0 && starts_with(*canonical_source, *resolved)) {
            return std::unexpected(whole_request(destination, Category::DestinationUnwritable,
                                                 "source is inside the destination tree"));
        }
    }

    bool created = false;
    struct stat destination_st {};
    if (::lstat(destination.c_str(), &destination_st) != 0) {
        if (errno != ENOENT) {
            return std::unexpected(whole_request(
                destination, Category::DestinationUnwritable,
                fmt::format("destination could not be examined: {}", os_error_text(errno))));
        }
        // mkdir creates one level only, so the destination's parent must already exist. A missing
        // one is reported as an unwritable destination.
        if (through_seam("create_directory", [&] { return destination.native(); },
                         [&] { return ::mkdir(destination.c_str(), 0777); }) != 0) {
            return std::unexpected(whole_request(destination, Category::DestinationUnwritable, os_error_text(errno)));
        }
        created = true;
    } else if (S_ISLNK(destination_st.st_mode)) {
        return std::unexpected(whole_request(destination, Category::DestinationNotEmpty,
                                             "destination is a symbolic link; the copier does not follow it"));
    } else if (!S_ISDIR(destination_st.st_mode)) {
        return std::unexpected(
            whole_request(destination, Category::DestinationNotEmpty, "destination exists and is not a directory"));
    }
    Fd destination_root(::open(destination.c_str(), directory_flags));
    if (!destination_root.valid()) {
        return std::unexpected(whole_request(destination, Category::DestinationUnwritable, os_error_text(errno)));
    }
    if (!created) {
        // The run and its buffer do not exist yet, so this one listing brings its own.
        std::vector<char> listing(buffer_size);
        const auto names = list_names(destination_root.get(), listing);
        if (!names) {
            return std::unexpected(whole_request(
                destination, Category::DestinationUnwritable,
                fmt::format("destination directory could not be enumerated: {}", os_error_text(names.error()))));
        }
        if (!names->empty()) {
            return std::unexpected(
                whole_request(destination, Category::DestinationNotEmpty, "destination exists and is not empty"));
        }
    }

    CopyRun run(request, cancellation, native, calls);
    // The warnings that concern the whole request go in before the walk and carry an empty path. A
    // rejection warning, which names a file, can only follow them.
    if (native.warning) {
        run.report.warnings.push_back(qov_copy_contract::CopyWarning{
            {}, std::string(*native.warning), qov_copy_contract::CopyWarningKind::CrossDevice});
    }
    run.report.warnings.push_back(qov_copy_contract::CopyWarning{
        {}, std::string(qov_copy_contract::ancillary_metadata_warning),
        qov_copy_contract::CopyWarningKind::AncillaryMetadata});

    const mode_t source_mode = source_st.st_mode;
    if (created) {
        // Only a root created here takes on the source's mode, with full owner access until the
        // walk ends. A directory that already existed keeps its own permissions, and `created`
        // passes the same choice on to the walk.
        const mode_t writable = (source_mode & permission_bits) | 0700;
        const int fd = destination_root.get();
        if (through_seam("set_permissions", [&] { return destination.native(); },
                         [&] { return ::fchmod(fd, writable); }) != 0) {
            return std::unexpected(whole_request(
                destination, Category::MetadataFailed,
                fmt::format("destination permissions could not be applied: {}", os_error_text(errno))));
        }
    }
    if (auto walked = run.walk(std::move(source_root), std::move(destination_root), created, source_mode); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    // A member is not moved implicitly on return, so without std::move the report and its warnings
    // would be copied.
    return std::move(run.report);
}

}  // namespace qov_refcopy::ordinary
