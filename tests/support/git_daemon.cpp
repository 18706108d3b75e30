#include "support/git_daemon.hpp"

#include <fmt/format.h>

#include "git/git_command.hpp"
#include "model/text.hpp"

namespace qov_test {

namespace {

// The daemon program itself: started through the `git` wrapper it would run as a grandchild,
// and its pid would not be the one the test holds.
std::expected<std::string, std::string> daemon_program() {
    auto run = qov_core::git::run_git({"--exec-path"});
    if (!run) return std::unexpected("cannot run git: " + run.error());
    if (!run->succeeded()) return std::unexpected("git --exec-path failed: " + run->standard_error);
    return std::string(qov_core::model::trim_white_space(run->standard_output)) + "/git-daemon";
}

}  // namespace

std::expected<std::unique_ptr<GitDaemon>, std::string> GitDaemon::start(const std::filesystem::path& base) {
    const auto program = daemon_program();
    if (!program) return std::unexpected(program.error());
    auto state = std::make_unique<TempDir>();
    const std::filesystem::path log = *state / "daemon.log";
    auto launch = [&](std::uint16_t port) {
        // The base directory is also the only one served, so nothing outside it can be reached.
        return ServerProcess::spawn(*program,
                                    {"--reuseaddr", "--listen=127.0.0.1", fmt::format("--port={}", port),
                                     "--base-path=" + base.string(), "--export-all", "--enable=receive-pack",
                                     "--informative-errors", "--verbose", "--log-destination=stderr",
                                     base.string()},
                                    log);
    };
    // The daemon says so once it is listening, which tells our daemon from another process
    // that might have taken the port.
    auto ready = [](ServerProcess& process, std::uint16_t port) {
        return process.log().find(fmt::format("[{}] Ready to rumble", process.pid())) != std::string::npos &&
               loopback_port_accepts(port);
    };
    auto server = start_on_free_port(launch, ready);
    if (!server) return std::unexpected("git daemon: " + server.error());
    return std::unique_ptr<GitDaemon>(new GitDaemon(std::move(state), std::move(*server)));
}

std::string GitDaemon::url(std::string_view relative) const {
    return fmt::format("git://127.0.0.1:{}/{}", port_, relative);
}

}  // namespace qov_test
