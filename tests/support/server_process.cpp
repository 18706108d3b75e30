/*
 * Runs server programs as child processes and gets one serving on a port of 127.0.0.1.
 * start_on_free_port takes a port from free_loopback_port, hands it to the launch callback, then
 * alternates between running() and the ready callback until the server serves, ends or uses up its
 * time. A ServerProcess owns its child through pid_: -1 means that nothing is left to signal or
 * reap. Errors come back as text, with the end of the log for servers that did not become ready.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include "support/owned_fd.hpp"

extern char** environ;

namespace qov_test {

namespace {

constexpr int start_attempts = 5;
constexpr auto start_limit = std::chrono::seconds(15);
constexpr auto stop_limit = std::chrono::seconds(5);
constexpr auto poll_interval = std::chrono::milliseconds(10);

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::string tail(const std::string& text) {
    constexpr std::size_t keep = 4000;
    return text.size() <= keep ? text : text.substr(text.size() - keep);
}

}  // namespace

std::expected<std::uint16_t, std::string> free_loopback_port() {
    const OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel pick a free port; getsockname then writes the picked
    // number back into address, still in network byte order.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(fmt::format("cannot bind 127.0.0.1: {}", std::strerror(errno)));
    }
    return ntohs(address.sin_port);
}

bool loopback_port_accepts(std::uint16_t port) {
    const OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    const sockaddr_in address = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::expected<ServerProcess, std::string> ServerProcess::spawn(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               const std::filesystem::path& log) {
    // The pointers borrow the strings of program and arguments, which outlive the spawn call. The
    // list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so standard output is already the log when it
    // is duplicated onto standard error.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with no blocked signals and default dispositions, whatever the test set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = program.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
    return ServerProcess(pid, log);
}

// Leaving -1 in the source makes its destructor's stop() return at once, so one object at a time
// owns the child.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be stopped before pid_ is overwritten, or it would run on
        // with no owner to reap it.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        log_ = std::move(other.log_);
    }
    return *this;
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done < 0 && errno == EINTR) return true;
    // Either waitpid has just reaped the child or it cannot wait for it. The kernel may give a
    // reaped pid to another process, so forgetting it keeps a later stop() from signalling a
    // stranger.
    pid_ = -1;
    return false;
}

void ServerProcess::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_limit;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll_interval);
    // running() sets pid_ to -1 when it reaps the child, so a negative value here means SIGTERM
    // was enough.
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string ServerProcess::log() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<StartedServer, std::string> start_on_free_port(
    const std::function<std::expected<ServerProcess, std::string>(std::uint16_t port)>& launch,
    const std::function<bool(ServerProcess& process, std::uint16_t port)>& ready) {
    std::string failures;
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        const auto port = free_loopback_port();
        // A missing port or a failed launch ends the start at once; the retries are for servers
        // that were launched and then ended.
        if (!port) return std::unexpected(port.error());
        auto process = launch(*port);
        if (!process) return std::unexpected(process.error());
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        while (process->running() && std::chrono::steady_clock::now() < deadline) {
            if (ready(*process, *port)) return StartedServer{std::move(*process), *port};
            std::this_thread::sleep_for(poll_interval);
        }
        // Asked again because the loop also ends when the child does. This must come before
        // stop(), after which the two outcomes look the same.
        const bool timed_out = process->running();
        process->stop();
        failures += fmt::format("attempt on port {} {}:\n{}\n", *port, timed_out ? "timed out" : "ended",
                                tail(process->log()));
        // A server still alive at its deadline is not retried, so five attempts cannot add up to
        // five full waits of 15 seconds.
        if (timed_out) break;
    }
    return std::unexpected("server did not start:\n" + failures);
}

}  // namespace qov_test
