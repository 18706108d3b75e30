/*
 * Numbers appended records from 1, keeps them until they are trimmed, and answers cursor reads at
 * once or parks them until something changes. Inputs enter through LogNode::handle. A read is
 * tried with answer, and on_read parks it in the session table when there is nothing to say yet.
 * Append, Seal and Close change the log first and then call release_held, which applies the same
 * rule to the parked reads. The table's three maps (sessions by stream, held reads by serial,
 * timers by token) must change together, and a mismatch found between them aborts the process.
 */
#include "velk_log_node.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <limits>

namespace velk_shape {

namespace {

// A broken internal invariant stops the process: the maps and the entries change together, so
// no input can reach this.
[[noreturn]] void invariant_broken(const char* what) {
    std::fprintf(stderr, "velk log node: %s\n", what);
    std::abort();
}

// Clamps at the maximum instead of wrapping, since a wrapped total would look small and slip under
// the byte limit in scan.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

namespace log::window {

void Window::trim(std::uint64_t upto) {
    while (!records_.empty() && records_.front().seq <= upto) records_.pop_front();
}

Window::Scan Window::scan(std::uint64_t cursor, std::optional<std::uint64_t> max_bytes,
                          std::optional<std::uint32_t> max_records) const {
    Scan out{{}, cursor};
    if (records_.empty()) return out;
    const std::uint64_t front = records_.front().seq;
    // Works as an index only because sequence numbers in the window are consecutive. With front 6
    // and cursor 7 the skip is 2, and index 2 holds record 8. A cursor before the front starts at
    // index 0.
    const std::uint64_t skip = cursor < front ? 0 : cursor - front + 1;
    if (skip >= records_.size()) return out;
    if (max_records && *max_records == 0) return out;

    std::uint64_t total = 0;
    for (std::size_t i = static_cast<std::size_t>(skip); i < records_.size(); ++i) {
        const types::Record& record = records_[i];
        // The limits apply only from the second record on, so a reader with a small byte limit
        // still advances. With a limit of 10 and sizes 8 and 4, the first is taken and 12 stops
        // the second; a first record of 20 is returned alone.
        if (!out.records.empty()) {
            if (max_records && out.records.size() >= *max_records) break;
            if (max_bytes && saturating_add(total, record.bytes.size()) > *max_bytes) break;
        }
        total = saturating_add(total, record.bytes.size());
        out.records.push_back(generated_stream::StreamRecord{record.bytes, record.seq});
        out.next_cursor = record.seq;
    }
    return out;
}

}  // namespace log::window

namespace log::session {

// The serial fixes the stream's place in the release order. A stream that is removed and comes
// back gets a new serial and so moves behind the existing ones.
Entry& Table::get_or_create(const types::StreamId& stream) {
    auto found = sessions_.find(stream);
    if (found != sessions_.end()) return found->second;
    return sessions_.emplace(stream, Entry{std::nullopt, next_serial_++}).first->second;
}

// Any earlier held read must be cleared first, as both callers do; otherwise its timer token would
// stay in the timer map and still lead to this stream.
void Table::set_held(const types::StreamId& stream, HeldRead read) {
    auto found = sessions_.find(stream);
    if (found == sessions_.end()) invariant_broken("entry must exist");
    held_.insert_or_assign(found->second.serial, stream);
    if (read.timer) timers_.insert_or_assign(*read.timer, stream);
    found->second.held = std::move(read);
}

std::optional<HeldRead> Table::clear_held(const types::StreamId& stream) {
    auto found = sessions_.find(stream);
    if (found == sessions_.end() || !found->second.held) return std::nullopt;
    std::optional<HeldRead> read = std::move(found->second.held);
    // Moving out of an optional leaves it engaged, so without the reset the entry would still seem
    // to hold a read.
    found->second.held.reset();
    held_.erase(found->second.serial);
    if (read->timer) timers_.erase(*read->timer);
    return read;
}

std::optional<Entry> Table::remove(const types::StreamId& stream) {
    auto found = sessions_.find(stream);
    if (found == sessions_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    sessions_.erase(found);
    held_.erase(entry.serial);
    if (entry.held && entry.held->timer) timers_.erase(*entry.held->timer);
    return entry;
}

// Returns copies, which lets release_held clear and set held reads while it walks the list.
std::vector<types::StreamId> Table::held_streams() const {
    std::vector<types::StreamId> out;
    out.reserve(held_.size());
    for (const auto& [serial, stream] : held_) out.push_back(stream);
    return out;
}

std::optional<types::StreamId> Table::timer_stream(types::TimerToken token) const {
    auto found = timers_.find(token);
    if (found == timers_.end()) return std::nullopt;
    return found->second;
}

}  // namespace log::session

namespace log::node {

using msg::DeliveryState;

// Nothing is returned in just one case: the cursor equals last_seq_ and the log is open. An
// expired answer carries the nearest cursor that is valid again.
std::optional<msg::Response> LogNode::answer(const types::StreamId& stream, std::uint64_t cursor,
                                             std::optional<std::uint64_t> max_bytes,
                                             std::optional<std::uint32_t> max_records) const {
    msg::Response response{{}, std::nullopt, 0, stream, cursor, DeliveryState::data};
    if (cursor > last_seq_) {
        response.state = DeliveryState::expired;
        response.next_cursor = last_seq_;
        return response;
    }
    // The reader has missed trimmed records. With floor_ 6, cursor 5 is still good because record
    // 6 comes next, while cursor 4 expires and is pointed to 5.
    if (cursor + 1 < floor_) {
        response.state = DeliveryState::expired;
        response.next_cursor = floor_ - 1;
        return response;
    }
    // Tested before the terminal state, so a reader receives all remaining records of a sealed,
    // closed or failed log before it learns of the end.
    if (cursor < last_seq_) {
        auto scan = window_.scan(cursor, max_bytes, max_records);
        response.records = std::move(scan.records);
        response.next_cursor = scan.next_cursor;
        return response;
    }
    if (std::holds_alternative<Open>(terminal_)) return std::nullopt;
    if (std::holds_alternative<Sealed>(terminal_)) {
        response.state = DeliveryState::eof;
    } else if (std::holds_alternative<Closed>(terminal_)) {
        response.state = DeliveryState::closed;
    } else {
        const msg::Failure& failure = std::get<Failed>(terminal_).failure;
        response.state = DeliveryState::failed;
        response.failure_message = failure.message;
        response.failure_flag = failure.flag;
    }
    return response;
}

std::vector<msg::Output> LogNode::release_held() {
    std::vector<msg::Output> out;
    for (const types::StreamId& stream : sessions_.held_streams()) {
        std::optional<session::HeldRead> held = sessions_.clear_held(stream);
        if (!held) invariant_broken("a held stream has no held read");
        auto response = answer(stream, held->cursor, held->max_bytes, held->max_records);
        if (!response) {
            // The read goes back with its token unchanged, so its timer keeps running and no
            // output is needed.
            sessions_.set_held(stream, std::move(*held));
            continue;
        }
        if (held->timer) out.emplace_back(msg::CancelTimer{*held->timer});
        out.emplace_back(std::move(*response));
    }
    return out;
}

std::vector<msg::Output> LogNode::on_read(msg::Read read) {
    std::vector<msg::Output> out;
    sessions_.get_or_create(read.stream);
    // A stream holds at most one read. A new one displaces the old, whose timer is cancelled and
    // which gets no response of its own.
    if (auto replaced = sessions_.clear_held(read.stream); replaced && replaced->timer) {
        out.emplace_back(msg::CancelTimer{*replaced->timer});
    }
    const std::uint64_t cursor = read.cursor.value_or(0);
    if (auto response = answer(read.stream, cursor, read.max_bytes, read.max_records)) {
        out.emplace_back(std::move(*response));
        return out;
    }
    // No timeout means wait without a timer, zero means answer would_block now, and any other
    // value holds the read and arms a timer under a fresh token.
    if (!read.timeout) {
        sessions_.set_held(read.stream, session::HeldRead{read.max_bytes, read.max_records, std::nullopt, cursor});
    } else if (*read.timeout == 0) {
        out.emplace_back(msg::Response{{}, std::nullopt, 0, read.stream, cursor, DeliveryState::would_block});
    } else {
        const types::TimerToken token = ++next_timer_token_;
        sessions_.set_held(read.stream, session::HeldRead{read.max_bytes, read.max_records, token, cursor});
        out.emplace_back(msg::ArmTimer{token, *read.timeout});
    }
    return out;
}

std::vector<msg::Output> LogNode::on_end_stream(const types::StreamId& stream) {
    std::vector<msg::Output> out;
    const std::size_t before = sessions_.size();
    std::optional<session::Entry> removed = sessions_.remove(stream);
    // Ending an unknown stream does nothing, so it cannot trigger a second producer stop.
    if (!removed) return out;
    if (removed->held && removed->held->timer) out.emplace_back(msg::CancelTimer{*removed->held->timer});
    if (stop_when_ == StopWhen::last_reader && before > 0 && sessions_.size() == 0) {
        out.emplace_back(msg::ProducerStop{msg::StopReason::last_reader});
    }
    return out;
}

std::vector<msg::Output> LogNode::on_timer_fired(types::TimerToken token) {
    std::vector<msg::Output> out;
    std::optional<types::StreamId> stream = sessions_.timer_stream(token);
    // A timer may fire after its read was answered or replaced. Its token is then gone from the
    // table and the event is ignored.
    if (!stream) return out;
    std::optional<session::HeldRead> held = sessions_.clear_held(*stream);
    if (!held) invariant_broken("a timer's stream has no held read");
    out.emplace_back(msg::Response{{}, std::nullopt, 0, *stream, held->cursor, DeliveryState::would_block});
    return out;
}

std::vector<msg::Output> LogNode::handle(msg::Input input) {
    struct Visitor {
        LogNode& node;

        std::vector<msg::Output> operator()(msg::Append& append) {
            if (!node.is_open()) return {msg::Rejected{0}};
            // Incremented before use, so the first record is 1 and cursor 0 means that nothing has
            // been read.
            ++node.last_seq_;
            node.window_.push(types::Record{std::move(append.bytes), node.last_seq_});
            return node.release_held();
        }
        std::vector<msg::Output> operator()(msg::Seal&) {
            if (node.is_open()) node.terminal_ = Sealed{};
            return node.release_held();
        }
        std::vector<msg::Output> operator()(msg::Close& close) {
            // The first close or failure stands and later ones are ignored, so the producer is
            // told to stop once for it. A sealed log can still be closed.
            if (std::holds_alternative<Closed>(node.terminal_) || std::holds_alternative<Failed>(node.terminal_)) {
                return {};
            }
            const bool failed = close.failure.has_value();
            if (failed) {
                node.terminal_ = Failed{std::move(*close.failure)};
            } else {
                node.terminal_ = Closed{};
            }
            std::vector<msg::Output> out = node.release_held();
            out.emplace_back(msg::ProducerStop{failed ? msg::StopReason::failed : msg::StopReason::closed});
            return out;
        }
        std::vector<msg::Output> operator()(msg::Read& read) { return node.on_read(std::move(read)); }
        std::vector<msg::Output> operator()(msg::EndStream& end) { return node.on_end_stream(end.stream); }
        std::vector<msg::Output> operator()(msg::TimerFired& fired) { return node.on_timer_fired(fired.token); }
        std::vector<msg::Output> operator()(msg::Trim& trim) {
            // Without this exit a trim up to 0 would raise floor_ from 0 to 1 though nothing was
            // dropped.
            if (trim.upto == 0) return {};
            node.window_.trim(trim.upto);
            // Capped at last_seq_ + 1 and never lowered. Trimming up to 50 with last_seq_ 10 gives
            // 11, so a reader at 10 can still wait for record 11. Held reads sit at last_seq_, so
            // no trim can expire them and none need releasing.
            node.floor_ = std::max(node.floor_, std::min(node.last_seq_, trim.upto) + 1);
            return {};
        }
    };
    return std::visit(Visitor{*this}, input);
}

}  // namespace log::node

}  // namespace velk_shape
