#pragma once

// What copying one directory tree promises: the request (a source directory, a destination that
// must not exist or be empty, the entries to leave out, whether to try copy-on-write cloning),
// the report of a finished copy, and the error of a stopped one, which names a category, a path
// and a reason and carries the report as it stood. A copy is never rolled back: after an error
// the destination holds every entry copied before it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qov_copy_contract {

// Asked between steps of a long copy; a copy that finds it set stops there.
class Cancellation {
  public:
    virtual ~Cancellation() = default;
    virtual bool is_cancelled() const = 0;
};

// What the system passes everywhere.
class NeverCancelled final : public Cancellation {
  public:
    bool is_cancelled() const override { return false; }
};

// An entry of the source left out, with everything below it: a path relative to the source root.
struct Exclusion {
    std::filesystem::path path;

    // Whether `relative` starts with this path component by component: a/b matches a/b and a/b/c,
    // never a/bc. "." and empty components count for nothing.
    bool matches(const std::filesystem::path& relative) const;
    bool matches(std::string_view relative) const;  // "/" between components
    friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

struct CopyRequest {
    std::filesystem::path source;       // as given, never made canonical
    std::filesystem::path destination;  // must not exist, or be an empty directory
    std::vector<Exclusion> exclusions;
    // 1: copy every regular file by read and write, without cloning or the cross-device test;
    // any other value: clone where the filesystem allows.
    std::uint8_t copy_strategy = 0;
    // Git object directories, relative to the source root. Once the file system has refused a
    // copy-on-write clone, a pack, pack index or loose object directly in one of them is
    // hard-linked when source and destination share a file system: Git never changes such a file
    // once it is written (`git clone --local` relies on the same). A linked file counts as an
    // ordinary copy of its size, so the report reads as if it had been copied.
    std::vector<std::filesystem::path> object_stores{};

    bool is_excluded(const std::filesystem::path& relative) const;
    bool is_excluded(std::string_view relative) const;  // "/" between components
};

enum class CopyWarningKind : std::uint8_t { NativeRejected = 0, CrossDevice = 1, AncillaryMetadata = 2 };

struct CopyWarning {
    std::filesystem::path path;  // relative to the source root; empty for the whole copy
    std::string message;
    CopyWarningKind kind = CopyWarningKind::AncillaryMetadata;
    friend bool operator==(const CopyWarning&, const CopyWarning&) = default;
};

// The fixed texts of the warnings about the whole copy.
extern const std::string_view cross_device_warning;
extern const std::string_view ancillary_metadata_warning;
// The NativeRejected message for a rejection's text.
std::string native_rejected_warning(std::string_view rejection);

struct CopyReport {
    std::vector<CopyWarning> warnings;  // in the order they arose
    std::uint64_t native_files = 0;     // regular files cloned copy-on-write
    std::uint64_t ordinary_files = 0;   // regular files copied by read and write
    std::uint64_t directories = 0;      // created below the destination
    std::uint64_t symlinks = 0;
    std::uint64_t logical_bytes = 0;    // source size of each clone plus bytes written for each copy
    friend bool operator==(const CopyReport&, const CopyReport&) = default;
};

enum class CopyErrorCategory : std::uint8_t {
    Cancelled = 0,
    SourceMissing = 1,
    SourceUnreadable = 2,
    DestinationNotEmpty = 3,
    DestinationUnwritable = 4,
    UnsupportedEntry = 5,
    ShortWrite = 6,
    MetadataFailed = 7,
    Io = 8,
    Unimplemented = 9,  // reserved: nothing produces it
};
std::string_view name_of(CopyErrorCategory category);

struct CopyError {
    // The source or destination as given for a refusal of the whole request; otherwise the failing
    // entry relative to the source root (empty for the root itself).
    std::filesystem::path path;
    std::string message;
    CopyReport report;  // as it stood at the failure; empty before the walk
    CopyErrorCategory category = CopyErrorCategory::Io;

    static CopyError refused_with(const std::filesystem::path& path, CopyErrorCategory category,
                                  std::string_view message, CopyReport report);
    // "copy failed at {path}: {category}: {message}", each ill-formed UTF-8 byte of the path
    // shown as U+FFFD.
    std::string display() const;
    friend bool operator==(const CopyError&, const CopyError&) = default;
};

using CopyResult = std::expected<CopyReport, CopyError>;

class TreeCopier {
  public:
    virtual ~TreeCopier() = default;
    virtual CopyResult copy_tree(const CopyRequest& request, const Cancellation& cancellation) const = 0;
};

}  // namespace qov_copy_contract
