// Side by side: the first recover_or_create of a workspace (the whole catalog is built, about a
// dozen observations of the workspace) and the second (one observation, nothing written), against
// `git status --porcelain` on the same repository, for 1k, 10k and 100k tracked files. Every
// observation reads the Git index and looks at each tracked path once, as git status does.
//
// The workspaces stand on a fresh loop ext4 image when the mount helper can make one (as root),
// with the native file system; otherwise on the work disk under the fault file system's
// filesystem-UUID override, whose call log makes every file-system call dearer (the line says
// which). Prints time(first)/time(git) and time(second)/time(git), and beside them the floor
// that the first call's durable writes set: as many file and directory flushes as a first call
// makes (counted on a small workspace of the same volume: the catalog's writes do not grow with
// the files), each of a small file written, flushed and renamed into a flushed directory, done
// alone on the same volume.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "workspace_runtime/runtime_bootstrap.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "support/forwarding_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/scratch_mount.hpp"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A repository with `files` tracked files in directories of 100, committed.
void make_repository(const fsys::path& ws, int files) {
    fsys::create_directories(ws);
    qov_test::run_git_in(ws, {"init", "-q", "-b", "main"});
    for (int i = 0; i < files; ++i) {
        const auto dir = ws / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fsys::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i))) << "file " << i << '\n';
    }
    qov_test::run_git_in(ws, {"add", "-A"});
    // Without the automatic gc that a commit of this many loose objects starts in the background,
    // which would otherwise run through the timed calls.
    qov_test::run_git_in(ws, {"-c", "gc.auto=0", "commit", "-q", "-m", "files"});
}

// Counts the flushes of files and directories that reach the file system below.
class FlushCounter final : public qov_test::ForwardingFileSystem {
  public:
    using ForwardingFileSystem::ForwardingFileSystem;
    mutable std::atomic<int> files{0};
    mutable std::atomic<int> directories{0};

  protected:
    void after(const qov_test::FileSystemCall& call) const override {
        using Op = qov_test::FileSystemOperation;
        if (call.operation == Op::sync_file) ++files;
        if (call.operation == Op::sync_directory || call.operation == Op::sync_directory_at) ++directories;
    }
    bool names_places(qov_test::FileSystemOperation) const override { return false; }
};

struct Flushes {
    int files = 0;
    int directories = 0;
};

// The flushes of a first call on a fresh workspace of ten files under `root`; none when it fails.
std::optional<Flushes> count_flushes(const fsys::path& root, bool override) {
    const fsys::path ws = root / "ws-flushes";
    make_repository(ws, 10);
    auto services = qov_core::operation::OperationServices::native();
    const std::shared_ptr<const qov_core::filesystem::FileSystem> below =
        override ? std::shared_ptr<const qov_core::filesystem::FileSystem>(qov_test::FaultyFileSystem::on_admitted_volume())
                 : qov_core::filesystem::native::NativeFileSystem::shared();
    const auto counter = qov_test::ForwardingFileSystem::make<FlushCounter>(below);
    services.fs = counter;
    auto held = qov_core::checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, ws);
    if (!held || !*held) return std::nullopt;
    const auto witness = qov_core::checked_artifact::catalog_lease::CatalogLeaseTargetWitnessV1::workspace_lease(**held);
    if (!qov_core::checked_artifact::catalog::bootstrap::recover_or_create(witness)) return std::nullopt;
    return Flushes{counter->files.load(), counter->directories.load()};
}

// Seconds for the flushes alone under `dir`: a file flush is one of a file of 512 bytes just
// written, and every directory flush follows a file renamed into it, as each durable write's does.
double time_flushes(const fsys::path& dir, Flushes flushes) {
    fsys::create_directories(dir);
    const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string bytes(512, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < std::max(flushes.files, flushes.directories); ++i) {
        const fsys::path temporary = dir / ("f" + std::to_string(i) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            (i < flushes.files && ::fsync(fd) != 0)) {
            std::perror("flush floor");
        }
        ::close(fd);
        fsys::rename(temporary, dir / ("f" + std::to_string(i)));
        if (i < flushes.directories && ::fsync(directory) != 0) std::perror("flush floor");
    }
    const double taken = seconds_since(start);
    ::close(directory);
    return taken;
}

// One size: a workspace under `root`, two recover_or_create calls, then git status. `override`
// puts the fault file system's filesystem-UUID override under the workspace.
std::string measure(const fsys::path& root, int files, bool override) {
    const fsys::path ws = root / ("ws" + std::to_string(files));
    make_repository(ws, files);
    // What git wrote for the fixture is written back now, not by the first flush of the timed call
    // (a file system commits everything pending when one file is flushed, and a loop volume's flush
    // writes its backing file back), which git status never pays for and which a workspace made
    // before its first call does not leave.
    if (const int fd = ::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        if (::syncfs(fd) != 0) std::perror("syncfs");
        ::close(fd);
    }
    ::sync();
    auto services = qov_core::operation::OperationServices::native();
    if (override) services.fs = qov_test::FaultyFileSystem::on_admitted_volume();
    auto held = qov_core::checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, ws);
    if (!held || !*held) return std::to_string(files) + " files: lease not taken";
    const auto witness =
        qov_core::checked_artifact::catalog_lease::CatalogLeaseTargetWitnessV1::workspace_lease(
            **held);
    auto start = Clock::now();
    const auto first = qov_core::checked_artifact::catalog::bootstrap::recover_or_create(witness);
    const double first_time = seconds_since(start);
    start = Clock::now();
    const auto second = qov_core::checked_artifact::catalog::bootstrap::recover_or_create(witness);
    const double second_time = seconds_since(start);
    if (!first || !second) return std::to_string(files) + " files: " + (!first ? first.error() : second.error()).debug();
    start = Clock::now();
    qov_test::run_git_in(ws, {"status", "--porcelain"});
    const double git_time = seconds_since(start);
    std::string floor = "flush floor not counted";
    if (const auto flushes = count_flushes(root, override)) {
        const double alone = time_flushes(root / "flush-floor", *flushes);
        char text[160];
        std::snprintf(text, sizeof text, "floor of its %d file and %d directory flushes alone/git %.1f (%.3f s)",
                      flushes->files, flushes->directories, alone / git_time, alone);
        floor = text;
    }
    char line[400];
    std::snprintf(line, sizeof line,
                  "%6d files: first/git %.1f, second/git %.1f (first %.4f s, second %.4f s, git %.4f s); %s", files,
                  first_time / git_time, second_time / git_time, first_time, second_time, git_time, floor.c_str());
    return line;
}

}  // namespace

// Sizes may be named on the command line (to profile one of them); by default all three. Options
// (bench/run hands every in-process benchmark its table option) are not sizes.
int main(int argc, char** argv) {
    qov_test::isolate_git_environment();
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    for (const int files : sizes) {
        qov_test::TempDir tmp;
        // Room for 100k small files and their loose objects, inodes included.
        const auto run = qov_test::run_on_scratch_mount(
            qov_test::ScratchMountKind::LoopExt4, tmp.path(),
            [&](const fsys::path& mount) { return std::vector<std::string>{measure(mount, files, false)}; },
            std::uint64_t{4} << 30);
        if (!run.skipped) {
            std::printf("loop ext4, native file system: %s\n", run.lines.empty() ? "no result" : run.lines[0].c_str());
        } else {
            std::printf("filesystem-UUID override (%s): %s\n", run.skipped->c_str(),
                        measure(tmp.path(), files, true).c_str());
        }
    }
    return 0;
}
