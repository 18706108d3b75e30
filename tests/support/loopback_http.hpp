#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qov_test {

// A tiny HTTP server on 127.0.0.1 (a port of the system's choosing) that answers every request
// with what the handler makes of the request head, then closes the connection. It runs on its
// own thread until the object goes away; reads are bounded in time, so a silent client cannot
// hold it.
class LoopbackHttpServer {
public:
    using Handler = std::function<std::string(const std::string& request_head)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    // The heads of the requests served so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve();

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// "HTTP/1.1 {status} {reason}" with the extra header lines, an empty body and "Connection: close".
std::string http_response(int status, const std::string& reason, const std::vector<std::string>& headers = {});

}  // namespace qov_test
