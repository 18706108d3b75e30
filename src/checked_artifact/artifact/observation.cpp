/*
 * Turns a relative path into an exact statement about one leaf in three steps: the path is split
 * into parent and leaf, the parent is walked from an open root handle, and the leaf is read
 * between two rounds of the same checks. A name is looked up, opened and then compared with the
 * opened handle, because the entry can change between those calls. Entries of the wrong kind and
 * detected changes come back as values, failed system steps as errors.
 */
#include "checked_artifact/artifact/observation.hpp"

#include <fmt/format.h>

#include "checked_artifact/artifact/bounded_read.hpp"
#include "checked_artifact/artifact/error.hpp"
#include "checked_artifact/artifact/explanations.hpp"
#include "checked_artifact/artifact/identity.hpp"
#include "checked_artifact/artifact/relative_path.hpp"

namespace qov_core::checked_artifact::observation {

using filesystem::FsDirectory;
using filesystem::FsKind;
using filesystem::FsMetadata;
using filesystem::IoErrorKind;

namespace {

LeafObservation invalid() { return {std::nullopt, CheckedArtifactFact::invalid()}; }

}  // namespace

// The leaf is judged before the parent, so "../.." is refused for its leaf. "a//b/c" gives parent
// "a/b" and leaf "c"; a lone "c" gives an empty parent, which traverse resolves to the root
// itself.
std::expected<SplitPath, std::string_view> split_relative(std::string_view path) {
    const relative_path::Parsed parsed = relative_path::parse(path);
    if (parsed.absolute) return std::unexpected("path is not workspace-relative");
    if (parsed.components.empty() || !parsed.components.back().plain) {
        return std::unexpected("leaf name is noncanonical");
    }
    SplitPath out;
    for (std::size_t k = 0; k + 1 < parsed.components.size(); ++k) {
        if (!parsed.components[k].plain) return std::unexpected("parent path is noncanonical");
        if (k > 0) out.parent += '/';
        out.parent += parsed.components[k].text;
    }
    out.leaf = std::string(parsed.components.back().text);
    return out;
}

filesystem::IoResult<Traversal> traverse(const filesystem::FileSystem& fs, const FsDirectory& root,
                                         std::string_view parent) {
    // Working on a clone leaves the caller's root handle untouched and lets the result own its
    // directory even when `parent` is empty and the loop never runs.
    FsDirectory current = QOV_TRY(fs.clone_directory(root));
    for (const relative_path::Component& component : relative_path::parse(parent).components) {
        // Names are judged as the walk reaches them: "a/../b" is Missing when "a" does not exist,
        // and Invalid only once "a" has been entered.
        if (!component.plain) return Traversal{Traversal::Outcome::Invalid, std::nullopt};
        auto metadata = fs.metadata_at(current, component.text);
        if (!metadata) {
            if (metadata.error().kind == IoErrorKind::NotFound) return Traversal{Traversal::Outcome::Missing, std::nullopt};
            return std::unexpected(std::move(metadata).error());
        }
        if (metadata->kind != FsKind::Directory) return Traversal{Traversal::Outcome::Invalid, std::nullopt};
        auto child = fs.open_directory_at(current, component.text);
        if (!child) {
            // A denial tells nothing about what the entry is, so it must not be turned into a
            // verdict on the path.
            if (child.error().kind == IoErrorKind::PermissionDenied) return std::unexpected(std::move(child).error());
            // The entry changed, or is a link, between the look-up and the open.
            return Traversal{Traversal::Outcome::Invalid, std::nullopt};
        }
        // The metadata and the open were two separate look-ups by name; this ties the handle to
        // the entry that is there now, before anything is looked up below it.
        if (!QOV_TRY(fs.directory_entry_matches(current, component.text, *child))) {
            return Traversal{Traversal::Outcome::Invalid, std::nullopt};
        }
        current = std::move(*child);
    }
    return Traversal{Traversal::Outcome::Present, std::move(current)};
}

Result<LeafObservation> observe_leaf_exact(const filesystem::FileSystem& fs, const FsDirectory& parent,
                                           std::string_view leaf, ErrorCode code, std::string_view label) {
    const auto step_error = [&](std::string_view step, const filesystem::IoError& e) {
        return std::unexpected(io_op_error(code, label, step, e));
    };

    // Kept until after the read, where it is the baseline for the second look-up.
    const auto before = fs.metadata_at(parent, leaf);
    if (!before) {
        if (before.error().kind == IoErrorKind::NotFound) return LeafObservation{std::nullopt, CheckedArtifactFact::missing()};
        return step_error("read artifact leaf metadata", before.error());
    }
    // A link, a directory or an executable file ends here and is never opened.
    if (!plain_file(*before)) return invalid();

    const auto file = fs.open_file_at(parent, leaf);
    if (!file) {
        const IoErrorKind kind = file.error().kind;
        // The look-up above found a file, so either error means the entry changed since then: a
        // race, not a failure.
        if (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) return invalid();
        return step_error("open artifact no-follow", file.error());
    }
    const auto bound = fs.file_entry_matches(parent, leaf, *file);
    if (!bound) return step_error("read opened artifact metadata", bound.error());
    if (!*bound) return invalid();
    const auto len = fs.file_len(*file);
    if (!len) return step_error("read opened artifact metadata", len.error());

    // The limit reaches past the reported length, so a file that grows during the read yields more
    // bytes than `*len` instead of a prefix that looks complete.
    const std::uint64_t limit = bounded_read::limit_for(*len);
    auto bytes = bounded_read::reserve(limit);
    if (!bytes) return std::unexpected(error::make(code, label, "read artifact bytes: allocation refused"));
    if (auto read = bounded_read::read_up_to(fs, *file, limit, *bytes); !read) {
        return step_error("read artifact bytes", read.error());
    }

    const auto after = fs.metadata_at(parent, leaf);
    if (!after) {
        if (after.error().kind == IoErrorKind::NotFound) return invalid();
        return step_error("reread artifact leaf metadata", after.error());
    }
    // Equal metadata alone does not prove that the name still leads to the file that was read, so
    // the handle is matched with the name once more below.
    if (!plain_file(*after) || *after != *before) return invalid();
    const auto rebound = fs.file_entry_matches(parent, leaf, *file);
    if (!rebound) return step_error("rebind artifact leaf", rebound.error());
    if (!*rebound) return invalid();
    const auto len_again = fs.file_len(*file);
    if (!len_again) return step_error("reread opened artifact metadata", len_again.error());
    // With a first length of 10, growth to 12 shows in the second length, and a read that ended
    // after 4 bytes shows in the buffer size even if the length is 10 again.
    if (*len_again != *len || bytes->size() != *len) return invalid();

    // Taken from the handle that was read, not from the name, so identity and bytes describe the
    // same object.
    auto identity = identity::filesystem_file_identity(fs, *file);
    if (!identity) return std::unexpected(unsupported(label, identity.error()));
    return LeafObservation{std::move(*identity), CheckedArtifactFact::bytes(std::move(*bytes))};
}

Result<filesystem::facts::FsLegacyObjectIdentity> durable_identity(const filesystem::FileSystem& fs,
                                                                   const FsDirectory& dir, std::string_view label,
                                                                   bool escape) {
    // Every failure to get the identity counts as missing support, whatever kind of error caused
    // it.
    auto identity = identity::filesystem_directory_identity(fs, dir);
    if (identity) return std::move(*identity);
    if (escape) return std::unexpected(escape_refusal(label));
    return std::unexpected(unsupported(label, identity.error()));
}

ModelError io_op_error(ErrorCode code, std::string_view label, std::string_view step, const filesystem::IoError& error) {
    return error::step_failed(code, label, step, error);
}

ModelError unsupported(std::string_view label, const filesystem::IoError& error) {
    return ModelError(ErrorCode::UnsupportedOperation,
                      fmt::format("checked {}: durable filesystem identity is unsupported: {}", label, error.text()));
}

ModelError escape_refusal(std::string_view label) {
    return error::make(ErrorCode::UnsupportedOperation, label, explanations::reverse_escape);
}

}  // namespace qov_core::checked_artifact::observation
