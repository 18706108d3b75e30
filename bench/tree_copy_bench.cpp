// Side by side: the system tree copier against `cp -a` copying the same tree on the same disk:
// QOV_BENCH_TREE_COPY_FILES files (default 50,000) of 1 to 16 KiB in a tenth as many directories,
// plus three files of QOV_BENCH_TREE_COPY_BIG_MIB MiB (default 256), in QOV_BENCH_TREE_COPY_DIR
// (default the temporary directory). The page cache is warmed alike: one untimed copy first, and
// every run followed by a flush and the removal of its copy. Each copy runs in a child process, so
// its peak resident size is its own. Prints the median of three runs of each: time(copier) /
// time(cp -a), files/s, MB/s and peak RSS, and the same copier's peak RSS for a tree a tenth the
// size, with the core count and the load.

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "refcopy.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text == nullptr ? fallback : std::stoul(text);
}

void write_bytes(const fs::path& path, std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

struct TreeSize {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// `files` small files, ten to a directory, a hundred directories to a parent; then the big ones.
TreeSize make_tree(const fs::path& root, std::size_t files, std::size_t big_mib) {
    TreeSize size;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path dir = root / fmt::format("p{:03}", i / 1000) / fmt::format("d{:04}", i / 10);
        if (i % 10 == 0) fs::create_directories(dir);
        const std::size_t bytes = 1024 + (i * 2654435761u) % (15 * 1024 + 1);
        write_bytes(dir / fmt::format("f{}.txt", i), bytes, i);
        ++size.files;
        size.bytes += bytes;
    }
    const std::string chunk(1 << 20, 'x');
    for (int b = 0; b < 3 && big_mib > 0; ++b) {
        std::ofstream out(root / fmt::format("big{}.bin", b), std::ios::binary);
        for (std::size_t m = 0; m < big_mib; ++m) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        ++size.files;
        size.bytes += static_cast<std::uint64_t>(big_mib) << 20;
    }
    return size;
}

struct Timed {
    double seconds = 0;
    long peak_kib = 0;
};

Timed wait_timed(pid_t pid, std::chrono::steady_clock::time_point started, const char* what) {
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(fmt::format("{} failed", what));
    return Timed{seconds, usage.ru_maxrss};
}

Timed run_cp(const fs::path& source, const fs::path& destination) {
    std::vector<std::string> args{"cp", "-a", source.string(), destination.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no cp");
    return wait_timed(pid, started, "cp -a");
}

Timed run_copier(const fs::path& source, const fs::path& destination) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        qov_copy_contract::NeverCancelled never;
        const auto copied = qov_refcopy::SystemTreeCopier().copy_tree({source, destination, {}, 0}, never);
        if (!copied) std::fprintf(stderr, "%s\n", copied.error().display().c_str());
        ::_exit(copied ? 0 : 1);
    }
    return wait_timed(pid, started, "tree copier");
}

void clear(const fs::path& destination) {
    fs::remove_all(destination);
    ::sync();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const std::size_t files = env_number("QOV_BENCH_TREE_COPY_FILES", 50'000);
    const std::size_t big_mib = env_number("QOV_BENCH_TREE_COPY_BIG_MIB", 256);
    const char* base_text = std::getenv("QOV_BENCH_TREE_COPY_DIR");
    const fs::path base = fs::path(base_text ? base_text : fs::temp_directory_path().string()) /
                          fmt::format("qov-tree-copy-bench-{}", ::getpid());
    fs::create_directories(base);
    try {
        const fs::path source = base / "src";
        const fs::path destination = base / "dst";
        const TreeSize size = make_tree(source, files, big_mib);
        ::sync();
        (void)run_cp(source, destination);  // warms the cache for both sides
        clear(destination);
        std::vector<double> cp_times, copier_times;
        long cp_peak = 0, copier_peak = 0;
        for (int round = 0; round < 3; ++round) {
            const Timed cp = run_cp(source, destination);
            clear(destination);
            const Timed copier = run_copier(source, destination);
            clear(destination);
            cp_times.push_back(cp.seconds);
            copier_times.push_back(copier.seconds);
            cp_peak = std::max(cp_peak, cp.peak_kib);
            copier_peak = std::max(copier_peak, copier.peak_kib);
        }
        // The same copier over a tree a tenth the size: its peak must not follow the tree.
        const fs::path small = base / "small";
        make_tree(small, files / 10, 0);
        const Timed small_run = run_copier(small, base / "small-copy");

        const double copier = median(copier_times);
        const double cp = median(cp_times);
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        std::printf("tree copy: %zu files (%zu of 1-16 KiB in %zu directories, 3 of %zu MiB), %.0f MB\n", size.files,
                    files, files / 10 + (files + 999) / 1000, big_mib, size.bytes / 1e6);
        std::printf("  copier %.2f s, cp -a %.2f s: ratio %.2f\n", copier, cp, copier / cp);
        std::printf("  copier %.0f files/s, %.0f MB/s; cp -a %.0f files/s, %.0f MB/s\n", size.files / copier,
                    size.bytes / 1e6 / copier, size.files / cp, size.bytes / 1e6 / cp);
        std::printf("  peak RSS: copier %ld KiB (%ld KiB for a tree a tenth the size), cp -a %ld KiB\n", copier_peak,
                    small_run.peak_kib, cp_peak);
        std::printf("  %u cores, load %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0], load[1],
                    load[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tree copy bench: %s\n", e.what());
        fs::remove_all(base);
        return 1;
    }
    fs::remove_all(base);
    return 0;
}
