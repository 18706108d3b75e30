#pragma once

// An OpenSSH server on 127.0.0.1 for one test. It runs with its own configuration, host key,
// authorized keys and pid file in a private directory, accepts public keys only, for the user
// running the tests, and is stopped by its pid. Clients trust it only once `trust_host_key`
// has written it into the known_hosts of the test's own HOME.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qov_test {

class TestSshd {
public:
    // Needs root (the server checks keys of a real account and separates privileges).
    static std::expected<std::unique_ptr<TestSshd>, std::string> start();

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }

    // "ssh://{user}@127.0.0.1:{port}{path}" for an absolute repository path.
    std::string url(const std::filesystem::path& repository) const;

    // A new ed25519 key pair without passphrase at `private_key` (and ".pub" beside it). The
    // server accepts it when `authorized`.
    std::expected<void, std::string> make_key(const std::filesystem::path& private_key, bool authorized) const;

    // Appends "[127.0.0.1]:{port} {host key}" to "~/.ssh/known_hosts" under the test's HOME.
    void trust_host_key() const;

    std::string log() const { return server_.process.log(); }

private:
    TestSshd(std::unique_ptr<TempDir> directory, StartedServer server, std::string user, std::string host_key)
        : directory_(std::move(directory)),
          server_(std::move(server)),
          port_(server_.port),
          user_(std::move(user)),
          host_key_(std::move(host_key)) {}

    std::unique_ptr<TempDir> directory_;  // outlives the process
    StartedServer server_;
    std::uint16_t port_;
    std::string user_;
    std::string host_key_;  // "{type} {base64}"
};

}  // namespace qov_test
