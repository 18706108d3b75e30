/*
 * Lays down files, directories and links on disk and turns a tree back into a sorted map that
 * tests compare as one value. Reading works on open directory descriptors: names_in lists one
 * directory, read_below sorts each name by type and recurses with the child's descriptor, and
 * read_tree starts that walk. write_file and make_dir go by path and set the mode afterwards, so
 * the umask has no say in it. The deep-chain functions move one name at a time and hold at most
 * two directories open, which keeps both path length and descriptor count independent of depth.
 */
#include "tree_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace qov_refcopy_test {

namespace {

// Returns -1 for a missing name, for anything but a directory and for a link in the last place;
// read_deep_chain takes that as the end of its chain.
int open_directory(int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Read with getdents64 into one buffer: a directory stream per level of a deep tree makes the
// heap grow and shrink at every level, which costs seconds.
std::vector<std::string> names_in(int fd) {
    // Shared by the nested calls of read_below. That works because the names are copied out before
    // the function returns, so nothing points into the buffer when a child directory overwrites
    // it.
    static thread_local std::vector<char> buffer(65536);
    std::vector<std::string> names;
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
        // Zero is the end of the directory and a negative value an error; both return the names
        // gathered so far.
        if (got <= 0) return names;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            const std::string name = entry->d_name;
            // Keeping "." would send read_below into the same directory without end.
            if (name != "." && name != "..") names.push_back(name);
            // Records vary in length and are packed one after another, so the step is the record's
            // own length and not the size of the struct.
            at += entry->d_reclen;
        }
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The caller keeps ownership of fd. The prefix only forms the map's keys: "a/b" and "c" give
// "a/b/c", and the empty prefix at the top gives "c" without a leading slash.
void read_below(int fd, const std::string& prefix, Tree& tree) {
    for (const std::string& name : names_in(fd)) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A fifo, socket or device matches no branch below and is recorded with the default type
        // '?'.
        Entry entry;
        if (S_ISDIR(st.st_mode)) {
            entry = Entry{'d', static_cast<mode_t>(st.st_mode & 07777), {}};
            const int child = open_directory(fd, name.c_str());
            // Each level keeps its descriptor open until its children are done, so the depth this
            // can read is bounded by the process's descriptor limit; deeper chains are for
            // read_deep_chain.
            read_below(child, relative, tree);
            ::close(child);
        } else if (S_ISREG(st.st_mode)) {
            const int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            entry = Entry{'f', static_cast<mode_t>(st.st_mode & 07777), read_all(file)};
            ::close(file);
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlinkat(fd, name.c_str(), target.data(), target.size());
            // readlinkat adds no terminating zero and returns the length, so the string is cut to
            // it; an error leaves it empty.
            target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
            entry = Entry{'l', 0, target};
        }
        tree[relative] = entry;
    }
}

}  // namespace

Tree read_tree(const fs::path& root) {
    Tree tree;
    const int fd = open_directory(AT_FDCWD, root.c_str());
    // A root that is missing, a file or a link gives the same empty map as an empty directory.
    if (fd < 0) return tree;
    read_below(fd, "", tree);
    ::close(fd);
    return tree;
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    {
        // The inner block ends the stream's life, so the bytes are written out and the file closed
        // before its mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_dir(const fs::path& path, mode_t mode) {
    // Parents made on the way get the default bits; only the last directory gets `mode`.
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void make_link(const fs::path& path, std::string_view target) { fs::create_symlink(fs::path(target), path); }

std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    // Steps of 7 modulo 26 repeat every 26 bytes; i / 251 shifts the sequence now and then, so
    // distant blocks differ. With seed 'a', position 0 is 'a' and position 65,536 is 'j', and a
    // block written at the wrong offset shows.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return out;
}

std::vector<std::string> temporaries_below(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& [relative, entry] : read_tree(root)) {
        const std::string name = fs::path(relative).filename().string();
        if (name.starts_with(".qov-refcopy.")) found.push_back(relative);
    }
    return found;
}

void make_deep_chain(const fs::path& root, std::size_t depth, std::string_view name, std::string_view bytes) {
    const std::string component(name);
    int fd = open_directory(AT_FDCWD, root.c_str());
    for (std::size_t level = 0; level < depth; ++level) {
        ::mkdirat(fd, component.c_str(), 0755);
        const int child = open_directory(fd, component.c_str());
        ::close(fd);
        fd = child;
    }
    const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(file, bytes.data(), bytes.size());
    ::close(file);
    ::close(fd);
}

std::pair<std::size_t, std::string> read_deep_chain(const fs::path& root, std::string_view name) {
    const std::string component(name);
    int fd = open_directory(AT_FDCWD, root.c_str());
    std::size_t depth = 0;
    for (;;) {
        const int child = open_directory(fd, component.c_str());
        if (child < 0) break;
        ::close(fd);
        fd = child;
        ++depth;
    }
    const int file = ::openat(fd, "leaf", O_RDONLY | O_CLOEXEC);
    std::string bytes = file < 0 ? std::string("(no leaf)") : read_all(file);
    if (file >= 0) ::close(file);
    ::close(fd);
    return {depth, bytes};
}

// Holds one directory open at a time: down to a directory without subdirectories, its other
// entries removed, then up through ".." removing it, and down again into the next.
void remove_deep(const fs::path& path) {
    int fd = open_directory(AT_FDCWD, path.c_str());
    if (fd < 0) return;
    std::vector<std::string> names;  // the directories entered below `path`
    for (;;) {
        std::optional<std::string> subdirectory;
        for (const std::string& name : names_in(fd)) {
            struct stat st {};
            // Links are not followed, so a link to a directory is unlinked like a file and its
            // target left alone.
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                // With several subdirectories the last one listed is entered; the others are found
                // when this directory is listed again on the way back up.
                subdirectory = name;
            } else {
                ::unlinkat(fd, name.c_str(), 0);
            }
        }
        // The bits are opened up first, since a directory such as one with 0555 could not be
        // emptied by an ordinary user.
        if (subdirectory) {
            ::fchmodat(fd, subdirectory->c_str(), 0700, 0);
            const int child = open_directory(fd, subdirectory->c_str());
            ::close(fd);
            fd = child;
            names.push_back(*subdirectory);
            continue;
        }
        // No names left means that fd is `path` itself, now empty; it is removed by its path after
        // the loop.
        if (names.empty()) break;
        // A directory is removed by name from its parent, so the parent has to be opened while fd
        // still leads to it.
        const int parent = open_directory(fd, "..");
        ::close(fd);
        fd = parent;
        ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
        names.pop_back();
    }
    ::close(fd);
    ::rmdir(path.c_str());
}

}  // namespace qov_refcopy_test
