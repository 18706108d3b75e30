/*
 * Serves HTTP on a loopback port from one background thread, which handles one connection at a
 * time: it reads the request's head, records it, and sends back the text the handler returns. The
 * constructor listens before it starts the thread, so clients can connect as soon as the object
 * exists. The destructor joins the thread before closing the socket that thread polls.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qov_test {

namespace {

// Bounds how long an idle server takes to notice `stop_`.
constexpr int poll_interval_ms = 50;
constexpr auto read_limit = std::chrono::seconds(5);

// Reads up to the blank line that ends the head, within the time limit.
std::string read_head(int fd) {
    std::string head;
    // One deadline covers the whole head, so a client that sends it in small pieces does not renew
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + read_limit;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a blank line, find gives npos and substr keeps all that arrived, possibly nothing.
    // Body bytes read along with the head are dropped.
    return head.substr(0, head.find("\r\n\r\n"));
}

void send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test process.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("cannot create a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, poll_interval_ms) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string head = read_head(fd);
        {
            // Recorded before the answer goes out, so a client that has its response finds its
            // request in requests(). The lock is released before the handler runs, so the handler
            // may call requests() itself.
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        send_all(fd, handler_(head));
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

// Headers come without line endings. The fixed last two match `serve`, which closes after one
// response.
std::string http_response(int status, const std::string& reason, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& header : headers) out += header + "\r\n";
    out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return out;
}

}  // namespace qov_test
