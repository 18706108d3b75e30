#pragma once

#include <filesystem>
#include <span>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::artifact {

// A configuration file staged (stage_durably) and not yet published.
struct StagedConfFile {
    std::filesystem::path staged;
    std::filesystem::path target;
};

// Removes staged files that will not be published; the failure that stopped the write is what
// the caller reports.
void discard_staged(const filesystem::FileSystem& fs, std::span<const StagedConfFile> files);

// Publishes the staged configuration files in order, then the configuration-integrity marker of
// the root that records them. The marker is staged first, so that a process killed between two
// renames leaves the proof that the files on disk are its own (inspect_conf_integrity_in). A
// failed rename stops the publication there (later staged files are removed) and brings the
// marker up to date with whatever was already published. A failed directory flush does not stop
// it: the file is already in place, so the remaining files and the marker are published before
// the flush failure is reported.
Result<void> publish_conf_files(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                std::span<const StagedConfFile> files);

// As publish_conf_files, but the marker is published before the last file, for a last file whose
// presence says that the whole write is done (the manifest of a new workspace): once it is in
// place nothing is left to publish. A failure before it leaves the last file unpublished.
Result<void> publish_conf_files_marker_before_last(const filesystem::FileSystem& fs,
                                                   const std::filesystem::path& root,
                                                   std::span<const StagedConfFile> files);

// Clears what writers killed in the middle of a write left in the configuration directory, where
// the root repository would show it as the user's untracked work: the temporary files of ended
// writers in qov.conf/.tmp (and in qov.conf, its markers and its snapshots, where older versions
// staged them), and the marker a publication had staged but not published, which is completed by
// writing the marker of the files on disk when those files are the system's own (the published
// marker or a staged one records them). A staged marker that explains nothing is left, and so is
// everything when the files were edited by hand. Only for a caller that holds the workspace's
// mutation guard, so that no other writer is under way; best effort: what cannot be cleared now
// stays for the next writer.
void settle_interrupted_conf_writes_in(const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qov_core::artifact
