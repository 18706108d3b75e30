#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "artifact/durable_write.hpp"
#include "model/result.hpp"
#include "stash/bundle.hpp"

namespace qov_core::stash {

// Each workspace stash lives in ".qov/stash/bundles/<stash id>.yaml" below the workspace root.

// The ModelError of an I/O failure: IoError with the failure's own text.
using artifact::io_error;

// "<root>/.qov/stash/bundles/<id>.yaml"; the id is used as given, so callers check it first.
std::filesystem::path bundle_path(const std::filesystem::path& root, std::string_view stash_id);

// The bundle stored under the id. The id is checked before anything is touched; the bundle in
// the file must carry the requested id. A missing file is IoError.
Result<StashBundle> read_bundle(const std::filesystem::path& root, std::string_view stash_id);
Result<StashBundle> read_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   std::string_view stash_id);

// Validates and writes the bundle durably under its own id, creating the directories and
// replacing an earlier file of that id. An invalid bundle writes nothing. A command that writes
// one bundle again and again hands the same `rendering` to every write, which then renders only
// what changed (the bytes are the same).
Result<void> write_bundle(const std::filesystem::path& root, const StashBundle& bundle);
Result<void> write_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             const StashBundle& bundle, BundleRendering* rendering = nullptr);

// write_bundle_in for each bundle in turn, for states that follow one another with nothing done
// between them: the file shows each state in order, each one's bytes flushed before it replaces
// the one before, the last one durable when the call returns, and the first failure ends the
// writes with the earlier ones made. On the native file system the temporary files are written
// and flushed side by side before the first is renamed, and the directory is flushed once, after
// the last rename: a crash before it leaves one of the states written or the one before them,
// each a state the file held, and nothing is done meanwhile that a later state records.
Result<void> write_bundles_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::span<const StashBundle> bundles, BundleRendering* rendering = nullptr);

// Removes a finished bundle, with the temporary files that killed writers left beside it.
Result<void> remove_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::string_view stash_id);

// Every bundle of the workspace, newest first: created_at descending, then stash_id descending,
// both compared as bytes (not as times); bundles equal in both stay in file-name order. A
// workspace without the directory has none; one bad file fails the whole listing.
Result<std::vector<StashBundle>> list_bundles(const std::filesystem::path& root);
Result<std::vector<StashBundle>> list_bundles_in(const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qov_core::stash
