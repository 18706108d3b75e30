/*
 * Gives tests a throwaway workspace and a table of changes to run in it. A test makes an
 * ArtifactWorkspace, lets a Change write its starting file there, acquires the artifact, then runs
 * or classifies the change and looks at the target and the family directory. Run and classify
 * derive their arguments from the same source and goal, so a classification speaks of the very
 * change that was run. Acquired artifacts work through the workspace's fs, while the helpers here
 * read and write the disk directly.
 */
#pragma once

// A workspace in a temporary directory with one checked artifact at "a/record.yaml", seen
// through a FaultyFileSystem, and the three kinds of change a checked artifact makes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "checked_artifact/artifact/checked_artifact.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace qov_artifact_test {

namespace stdfs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::Result;
using qov_core::checked_artifact::ArtifactRootKind;
using qov_core::checked_artifact::CheckedArtifact;
using qov_core::checked_artifact::CheckedArtifactFact;

inline qov_core::filesystem::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline void write_file(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
    // later read sees the whole text. An existing file is truncated.
    std::ofstream(p, std::ios::binary) << text;
}

inline std::optional<std::string> read_file(const stdfs::path& p) {
    // symlink_status does not follow links, so a dangling link counts as present and reads as an
    // empty string; nullopt means that no entry exists at all.
    if (!stdfs::exists(stdfs::symlink_status(p))) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

struct ArtifactWorkspace {
    qov_test::TempDir tmp;
    std::shared_ptr<qov_test::FaultyFileSystem> fs = qov_test::FaultyFileSystem::make();
    std::string relative = "a/record.yaml";
    std::string label = "merge record 'a/record.yaml'";

    // Only the target's parent is made here. The family directory does not exist yet, which is why
    // family_files() answers an absent directory with an empty list.
    ArtifactWorkspace() { stdfs::create_directories(tmp / "a"); }

    stdfs::path root() const { return tmp.path(); }
    stdfs::path target() const { return tmp / relative; }
    stdfs::path family_dir() const { return tmp / ".qov/checked-artifacts"; }

    Result<CheckedArtifact> acquire() const {
        return CheckedArtifact::acquire_with_escape_in(*fs, root(), ArtifactRootKind::WorkspaceRoot, relative,
                                                       ErrorCode::MergeRecoveryRequired, label, false);
    }

    // The family's own files (scratch files begin with "." and are not among them).
    std::vector<std::string> family_files() const {
        std::vector<std::string> out;
        if (!stdfs::exists(family_dir())) return out;
        for (const auto& entry : stdfs::directory_iterator(family_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("ca1-")) out.push_back(name);
        }
        // directory_iterator gives entries in no fixed order; sorting lets tests compare the list
        // directly.
        std::ranges::sort(out);
        return out;
    }
};

// One kind of change: its starting file (none to create) and goal (none to remove).
struct Change {
    const char* name;
    std::optional<std::string> source;
    std::optional<std::string> goal;

    CheckedArtifactFact source_fact() const {
        return source ? CheckedArtifactFact::bytes(bytes_of(*source)) : CheckedArtifactFact::missing();
    }
    // A creation writes nothing and does not clear an existing target, so it needs a workspace
    // where the target is still absent.
    void set_up(const ArtifactWorkspace& w) const {
        if (source) write_file(w.target(), *source);
    }
    Result<void> run(const CheckedArtifact& artifact) const {
        // The goal alone picks the call: without one it is a removal, otherwise a replacement, and
        // creating is a replacement whose source fact is missing.
        if (!goal) return artifact.remove_exact(source_fact());
        const auto g = bytes_of(*goal);
        return artifact.replace_exact(source_fact(), g);
    }
    Result<qov_core::checked_artifact::CheckedArtifactProgress> classify(const CheckedArtifact& artifact) const {
        if (!goal) return artifact.classify_remove(source_fact());
        const auto g = bytes_of(*goal);
        return artifact.classify_replace(source_fact(), g);
    }
};

inline const Change changes[] = {
    {"replace", "old record", "new record"},
    {"create", std::nullopt, "new record"},
    {"remove", "old record", std::nullopt},
};

}  // namespace qov_artifact_test
