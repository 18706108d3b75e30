#pragma once

// Diff output logs: the patch records a diff leaves behind for the front end to read by cursor.
// Each log wraps one record log node behind a mutex; readers that must wait for the producer
// wait on the log's condition variable. The registry holds every log of the process.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/result.hpp"
#include "velk_log_node.hpp"

namespace qov_core::diff::log_service {

using DeliveryState = velk_shape::log::msg::DeliveryState;

struct LogRecord {
    std::vector<std::uint8_t> bytes;
    std::uint64_t seq = 0;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

struct ReadRequest {
    std::string stream;
    std::optional<std::uint64_t> cursor;  // absent: before the first record
    std::optional<std::uint32_t> max_records;
    std::optional<std::uint64_t> max_bytes;
    // Only its presence matters: a read with a time-out is a probe that never waits.
    std::optional<std::uint64_t> timeout_ms;
};

struct ReadResult {
    std::vector<LogRecord> records;
    std::optional<std::string> failure_message;
    std::uint64_t next_cursor = 0;
    DeliveryState state = DeliveryState::data;
};

// No producer stop was seen yet.
inline constexpr std::uint8_t no_stop = 255;

struct Shared {
    velk_shape::log::node::LogNode node;
    std::uint8_t stop = no_stop;
};

// A shared handle on one log; copies share it.
class DiffLog {
  public:
    DiffLog();

    // Hands one input to the node (the producer's interface: Append, Seal, Close) and wakes every
    // waiting reader.
    void feed(velk_shape::log::msg::Input input) const;
    // Whether the node asked the producer to stop.
    bool should_stop() const;
    // The reader of this stream has gone; never fails.
    void end_stream(std::string_view stream) const;
    // Blocks while the node holds this stream's read (open log, nothing past the cursor, no
    // time-out).
    ReadResult read(const ReadRequest& request) const;

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        Shared shared;
    };
    std::shared_ptr<State> state_;
};

class DiffLogRegistry {
  public:
    // A new open log "difflog_<n>", numbered from 1 in creation order.
    std::pair<std::string, DiffLog> create();
    Result<DiffLog> get(std::string_view log_id) const;
    Result<ReadResult> read(std::string_view log_id, const ReadRequest& request) const;

  private:
    // The two mutexes are never held together, nor while a log's own mutex is held.
    mutable std::mutex map_mutex_;
    std::unordered_map<std::string, DiffLog> logs_;
    std::mutex counter_mutex_;
    std::uint64_t counter_ = 0;
};

}  // namespace qov_core::diff::log_service
