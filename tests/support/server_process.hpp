#pragma once

// Server programs (git daemon, sshd) run by a test as its own children on 127.0.0.1: started on
// a free port, waited for within a time limit, and stopped by their pid.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qov_test {

// A port on 127.0.0.1 that was free when asked (the system's choice for port 0). Another
// process may take it before it is used; `start_on_free_port` retries for that.
std::expected<std::uint16_t, std::string> free_loopback_port();

// Whether something accepts connections on 127.0.0.1 at the port.
bool loopback_port_accepts(std::uint16_t port);

// A child process whose standard input is /dev/null and whose standard output and error go to a
// log file. It is stopped (SIGTERM, then SIGKILL after a bounded wait) and reaped when the object
// goes away.
class ServerProcess {
public:
    // `program` is looked up through the search path unless it contains a slash.
    static std::expected<ServerProcess, std::string> spawn(const std::string& program,
                                                           const std::vector<std::string>& arguments,
                                                           const std::filesystem::path& log);

    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    pid_t pid() const { return pid_; }

    // False once the child has ended (it is reaped then).
    bool running();

    void stop();

    // What the child has written so far.
    std::string log() const;

private:
    ServerProcess(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}

    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Starts a server on a free loopback port: `launch` starts it on the given port, `ready` tells
// whether that very process now serves the port. A server that ends before it is ready (another
// process took the port first) is started again on another port; both the number of attempts
// and the wait for each are bounded.
struct StartedServer {
    ServerProcess process;
    std::uint16_t port;
};
std::expected<StartedServer, std::string> start_on_free_port(
    const std::function<std::expected<ServerProcess, std::string>(std::uint16_t port)>& launch,
    const std::function<bool(ServerProcess& process, std::uint16_t port)>& ready);

}  // namespace qov_test
