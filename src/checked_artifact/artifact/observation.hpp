#pragma once

// Exact observation of one artifact leaf: the file read is the very entry that is under the name
// now, read whole, unchanged while it was read, and tied to its object identity. Every step goes
// through the FileSystem by name, relative to an open directory, and no step follows a symbolic
// link. Races (an entry that disappears, is replaced, changes kind, size or metadata, or stops
// matching its handle while it is read) are not errors but the fact Invalid, which the caller
// judges; only failed operating-system steps are errors. Nothing is cached: each call reopens what
// it needs and releases it on every path.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::observation {

// The identity is present exactly when the fact is Bytes.
struct LeafObservation {
    std::optional<filesystem::facts::FsLegacyObjectIdentity> identity;
    CheckedArtifactFact fact;
};

struct SplitPath {
    std::string parent;  // the components before the last, joined with "/"
    std::string leaf;
};

// The parent and leaf of a workspace-relative path, or why it has none: "path is not
// workspace-relative", "leaf name is noncanonical" or "parent path is noncanonical" (the caller
// makes it the detail of its refusal).
std::expected<SplitPath, std::string_view> split_relative(std::string_view path);

// A regular file without the executable bit: the only leaf a checked artifact may be.
inline bool plain_file(const filesystem::FsMetadata& metadata) {
    return metadata.kind == filesystem::FsKind::File && !metadata.executable;
}

struct Traversal {
    enum class Outcome : std::uint8_t { Present, Missing, Invalid };
    Outcome outcome = Outcome::Missing;
    std::optional<filesystem::FsDirectory> directory;  // the directory reached, when Present
};

// Walks `parent` below `root` one component at a time without following links. A missing
// component is Missing; a component that is not a directory, or is replaced while it is opened,
// is Invalid; a denied opening and every other failed step are errors.
filesystem::IoResult<Traversal> traverse(const filesystem::FileSystem& fs, const filesystem::FsDirectory& root,
                                         std::string_view parent);

// The exact fact at `leaf` in `parent`. Only a regular file without any execute bit is read; a
// failed step is `code` with "checked {label}: {step}: {error}", a volume without identities
// UnsupportedOperation whatever the code.
Result<LeafObservation> observe_leaf_exact(const filesystem::FileSystem& fs, const filesystem::FsDirectory& parent,
                                           std::string_view leaf, ErrorCode code, std::string_view label);

// The directory's object identity. A volume without one is UnsupportedOperation: with `escape`
// the one way out ("checked {label}: {reverse escape}"), else the explanation of `unsupported`.
Result<filesystem::facts::FsLegacyObjectIdentity> durable_identity(const filesystem::FileSystem& fs,
                                                                   const filesystem::FsDirectory& dir,
                                                                   std::string_view label, bool escape);

// `code` with "checked {label}: {step}: {error}".
ModelError io_op_error(ErrorCode code, std::string_view label, std::string_view step, const filesystem::IoError& error);

// UnsupportedOperation with "checked {label}: durable filesystem identity is unsupported: {error}".
ModelError unsupported(std::string_view label, const filesystem::IoError& error);

// UnsupportedOperation with "checked {label}: {reverse escape}": the operating-system error is
// dropped, since the escape is all the user can do about it.
ModelError escape_refusal(std::string_view label);

}  // namespace qov_core::checked_artifact::observation
