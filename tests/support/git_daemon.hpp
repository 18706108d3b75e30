#pragma once

// `git daemon` on 127.0.0.1 for one test, serving the repositories below a base directory for
// fetching and pushing (receive-pack enabled), so that server-side hooks run as on a real host.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qov_test {

class GitDaemon {
public:
    // Serves every repository below `base` (which must exist) until the object goes away.
    static std::expected<std::unique_ptr<GitDaemon>, std::string> start(const std::filesystem::path& base);

    std::uint16_t port() const { return port_; }

    // "git://127.0.0.1:{port}/{relative}", `relative` being a repository's path below the base.
    std::string url(std::string_view relative) const;

    // What the daemon has logged so far.
    std::string log() const { return server_.process.log(); }

private:
    GitDaemon(std::unique_ptr<TempDir> state, StartedServer server)
        : state_(std::move(state)), server_(std::move(server)), port_(server_.port) {}

    std::unique_ptr<TempDir> state_;  // the log; outlives the process
    StartedServer server_;
    std::uint16_t port_;
};

}  // namespace qov_test
