#pragma once

// An in-memory, append-only log of opaque records that serves cursor reads to named reader
// streams. The node is a pure state machine: each input gives an ordered list of outputs for its
// owner to act on (answer readers, arm or cancel timers, stop the producer). It performs no I/O,
// takes no lock and keeps no clock; the owner serialises the calls.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk_shape {

namespace log::types {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    Bytes bytes;
    std::uint64_t seq = 0;
};

// A shared, immutable reader name, ordered and compared by its bytes.
class StreamId {
  public:
    explicit StreamId(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    const std::string& text() const { return *text_; }
    bool same_handle(const StreamId& other) const { return text_ == other.text_; }
    friend bool operator==(const StreamId& a, const StreamId& b) { return a.text() == b.text(); }
    friend auto operator<=>(const StreamId& a, const StreamId& b) { return a.text() <=> b.text(); }

  private:
    std::shared_ptr<const std::string> text_;
};

using TimerToken = std::uint64_t;

}  // namespace log::types

namespace generated_stream {

struct StreamRecord {
    log::types::Bytes bytes;
    std::uint64_t seq = 0;
    friend bool operator==(const StreamRecord&, const StreamRecord&) = default;
};

}  // namespace generated_stream

namespace log::msg {

using types::Bytes;
using types::StreamId;
using types::TimerToken;

struct Failure {
    std::optional<std::string> message;
    std::uint8_t flag = 0;
};

enum class DeliveryState : std::uint8_t { data = 0, would_block = 1, eof = 2, closed = 3, failed = 4, expired = 5 };

enum class StopReason : std::uint8_t { last_reader = 0, closed = 1, failed = 2 };

struct Append {
    Bytes bytes;
};
struct Seal {};
struct Close {
    std::optional<Failure> failure;
};
struct Read {
    std::optional<std::uint64_t> cursor;  // the sequence number of the last record the reader has
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint32_t> max_records;
    std::optional<std::uint64_t> timeout;  // in the owner's unit
    StreamId stream;
};
struct EndStream {
    StreamId stream;
};
struct TimerFired {
    TimerToken token = 0;
};
struct Trim {
    std::uint64_t upto = 0;
};

using Input = std::variant<Append, Seal, Close, Read, EndStream, TimerFired, Trim>;

struct Response {
    std::vector<generated_stream::StreamRecord> records;
    std::optional<std::string> failure_message;
    std::uint8_t failure_flag = 0;
    StreamId stream;
    std::uint64_t next_cursor = 0;
    DeliveryState state = DeliveryState::data;
};
struct ArmTimer {
    TimerToken token = 0;
    std::uint64_t duration = 0;
};
struct CancelTimer {
    TimerToken token = 0;
};
struct ProducerStop {
    StopReason reason = StopReason::last_reader;
};
struct Rejected {
    std::uint8_t kind = 0;
};

using Output = std::variant<Response, ArmTimer, CancelTimer, ProducerStop, Rejected>;

}  // namespace log::msg

namespace log::window {

// The retained records, oldest first.
class Window {
  public:
    struct Scan {
        std::vector<generated_stream::StreamRecord> records;
        std::uint64_t next_cursor = 0;
    };

    void push(types::Record record) { records_.push_back(std::move(record)); }
    // Drops records from the front while their sequence number is at most `upto`.
    void trim(std::uint64_t upto);
    std::size_t size() const { return records_.size(); }
    // Copies the records after `cursor` within the limits; the first one is taken even when it
    // alone exceeds `max_bytes`.
    Scan scan(std::uint64_t cursor, std::optional<std::uint64_t> max_bytes,
              std::optional<std::uint32_t> max_records) const;

  private:
    std::deque<types::Record> records_;
};

}  // namespace log::window

namespace log::session {

struct HeldRead {
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint32_t> max_records;
    std::optional<types::TimerToken> timer;
    std::uint64_t cursor = 0;
};

struct Entry {
    std::optional<HeldRead> held;
    std::uint64_t serial = 0;
};

class Table {
  public:
    Entry& get_or_create(const types::StreamId& stream);
    // The stream's entry must exist.
    void set_held(const types::StreamId& stream, HeldRead read);
    std::optional<HeldRead> clear_held(const types::StreamId& stream);
    std::optional<Entry> remove(const types::StreamId& stream);

    std::size_t size() const { return sessions_.size(); }
    // The streams holding a read, in order of session creation.
    std::vector<types::StreamId> held_streams() const;
    std::optional<types::StreamId> timer_stream(types::TimerToken token) const;

  private:
    std::map<types::StreamId, Entry> sessions_;
    std::uint64_t next_serial_ = 0;
    std::map<std::uint64_t, types::StreamId> held_;
    std::map<types::TimerToken, types::StreamId> timers_;
};

}  // namespace log::session

namespace log::node {

struct Open {};
struct Sealed {};
struct Closed {};
struct Failed {
    msg::Failure failure;
};
using Terminal = std::variant<Open, Sealed, Closed, Failed>;

enum class StopWhen : std::uint8_t { last_reader = 0 };

class LogNode {
  public:
    std::vector<msg::Output> handle(msg::Input input);
    // Re-evaluates every held read, in order of session creation.
    std::vector<msg::Output> release_held();

    std::uint64_t last_seq() const { return last_seq_; }
    std::uint64_t floor() const { return floor_; }
    const Terminal& terminal() const { return terminal_; }
    const session::Table& sessions() const { return sessions_; }

  private:
    bool is_open() const { return std::holds_alternative<Open>(terminal_); }
    // The answer of the read rule, or nothing while the read must be held.
    std::optional<msg::Response> answer(const types::StreamId& stream, std::uint64_t cursor,
                                        std::optional<std::uint64_t> max_bytes,
                                        std::optional<std::uint32_t> max_records) const;
    std::vector<msg::Output> on_read(msg::Read read);
    std::vector<msg::Output> on_end_stream(const types::StreamId& stream);
    std::vector<msg::Output> on_timer_fired(types::TimerToken token);

    window::Window window_;
    Terminal terminal_ = Open{};
    std::uint64_t last_seq_ = 0;
    std::uint64_t floor_ = 0;
    session::Table sessions_;
    std::uint64_t next_timer_token_ = 0;
    StopWhen stop_when_ = StopWhen::last_reader;
};

}  // namespace log::node

}  // namespace velk_shape
