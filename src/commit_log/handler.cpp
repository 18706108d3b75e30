#include "commit_log/handler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "cbor/cbor.hpp"
#include "git/spare_threads.hpp"
#include "model/text.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::commit_log::handler {

namespace msg = protocol::messages;
using operation::commit_log::CommitLogDegradation;
using operation::commit_log::CommitLogEntry;
using operation::commit_log::CommitLogIdentity;
using operation::commit_log::DegradationReason;
using operation::commit_log::CommitLogTarget;
using operation::commit_log::coalesce::CommitLogGroup;
using operation::commit_log::handler::CommitLogOutputRegistry;

namespace {

std::optional<std::int64_t> milliseconds(std::int64_t seconds) {
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return std::nullopt;
    return ms;
}

msg::SourceKind wire_source_kind(const CommitLogTarget& target) {
    return static_cast<msg::SourceKind>(static_cast<std::uint8_t>(target.source_kind));
}

// Wire value 1 is never written: an unavailable repository and a failed read share value 0.
msg::LogDegradationReason wire_reason(DegradationReason reason) {
    switch (reason) {
        case DegradationReason::NotGitMember: return msg::LogDegradationReason::unsupported_source;
        case DegradationReason::RepositoryUnavailable: return msg::LogDegradationReason::repository_unreadable;
        case DegradationReason::UnbornHead: return msg::LogDegradationReason::head_unborn;
        case DegradationReason::RevisionUnresolved: return msg::LogDegradationReason::revision_unresolved;
        case DegradationReason::SnapshotUnresolved: return msg::LogDegradationReason::snapshot_unresolved;
        case DegradationReason::LockUnresolved: return msg::LogDegradationReason::lock_unresolved;
        case DegradationReason::GitFailure: break;
    }
    return msg::LogDegradationReason::repository_unreadable;
}

msg::LogOutputRecord project_degradation(const CommitLogDegradation& d) {
    msg::LogOutputRecord record;
    record.kind = msg::LogOutputRecordKind::degradation;
    record.degradation = msg::LogDegradation{d.target.id,        d.target.path, wire_source_kind(d.target),
                                             wire_reason(d.reason), d.revision,   d.message};
    return record;
}

msg::LogMergeProvenance provenance(const CommitLogGroup& group) {
    switch (group.kind) {
        case CommitLogGroup::Kind::Single: return {msg::LogMergeKind::single, std::nullopt};
        case CommitLogGroup::Kind::Heuristic: return {msg::LogMergeKind::heuristic, std::nullopt};
        case CommitLogGroup::Kind::Marker: return {msg::LogMergeKind::marker, group.marker_id};
        case CommitLogGroup::Kind::MarkerInvalid: break;
    }
    return {msg::LogMergeKind::single, std::string("marker-invalid")};
}

// The group's entries by target id, then commit id; the first is the one the record shows.
std::vector<const CommitLogEntry*> sorted_entries(const CommitLogGroup& group) {
    std::vector<const CommitLogEntry*> sorted;
    sorted.reserve(group.entries.size());
    for (const CommitLogEntry& e : group.entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const CommitLogEntry* a, const CommitLogEntry* b) {
        return std::tie(a->target.id, a->commit_id) < std::tie(b->target.id, b->commit_id);
    });
    return sorted;
}

// The first entry's message as subject and the rest after its first line feed.
std::pair<std::string_view, std::string_view> split_message(std::string_view message) {
    const std::size_t line_end = message.find('\n');
    return {message.substr(0, line_end),
            line_end == std::string_view::npos ? std::string_view{} : message.substr(line_end + 1)};
}

Result<msg::LogOutputRecord> project_group(const CommitLogGroup& group, bool include_bodies) {
    if (group.entries.empty()) return fail(ErrorCode::InternalError, "commit-log group is empty");
    const std::vector<const CommitLogEntry*> sorted = sorted_entries(group);
    const CommitLogEntry& first = *sorted.front();

    const auto [subject, rest] = split_message(first.message);
    const bool with_body = include_bodies && !rest.empty();

    msg::LogEntry entry;
    entry.members.reserve(sorted.size());
    for (const CommitLogEntry* e : sorted) {
        entry.members.push_back(
            msg::LogEntryMember{e->target.id, e->target.path, wire_source_kind(e->target), e->commit_id, e->parents});
    }
    entry.merge = provenance(group);
    entry.author = project_identity(first.author);
    entry.committer = project_identity(first.committer);
    entry.subject = model::lossy_utf8(subject);
    if (with_body) entry.body = model::lossy_utf8(rest);
    entry.time_ms = milliseconds(group.time);
    entry.author_time = first.author.time;
    entry.commit_time = first.committer.time;
    entry.time = group.time;
    const std::string_view texts[] = {subject, first.author.name, first.author.email, first.committer.name,
                                      first.committer.email};
    entry.lossy = std::any_of(std::begin(texts), std::end(texts), [](std::string_view t) { return !model::is_valid_utf8(t); }) ||
                  (with_body && !model::is_valid_utf8(rest));

    msg::LogOutputRecord record;
    record.kind = msg::LogOutputRecordKind::entry;
    record.entry = std::move(entry);
    return record;
}

// A group's record written straight from the group: the bytes that projecting it and encoding the
// projection give, without copying every text of every member into a projection first. Each text
// is written as it is stored when it is valid UTF-8, which is when the projection keeps it as it
// is. `Out` either counts the bytes or writes them.
struct CountBytes {
    std::size_t size = 0;
    void head(std::uint8_t, std::uint64_t argument) { size += cbor::head_size(argument); }
    void raw(std::string_view bytes) { size += bytes.size(); }
    void byte(std::uint8_t) { ++size; }
};

struct WriteBytes {
    std::uint8_t* at;
    void head(std::uint8_t major, std::uint64_t argument) { at = cbor::put_head(at, major, argument); }
    void raw(std::string_view bytes) {
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
    }
    void byte(std::uint8_t b) { *at++ = b; }
};

// One text of a record: the stored bytes, or their lossy conversion when they are not UTF-8.
class RecordText {
  public:
    explicit RecordText(std::string_view stored) : valid_(model::is_valid_utf8(stored)) {
        if (valid_) {
            text_ = stored;
        } else {
            converted_ = model::lossy_utf8(stored);
            text_ = converted_;
        }
    }
    RecordText(const RecordText&) = delete;
    RecordText& operator=(const RecordText&) = delete;
    bool valid() const { return valid_; }
    std::string_view text() const { return text_; }

  private:
    bool valid_;
    std::string converted_;
    std::string_view text_;
};

struct GroupRecordParts {
    std::vector<const CommitLogEntry*> sorted;
    std::optional<RecordText> subject, body, author_name, author_email, committer_name, committer_email;
    bool lossy = false;
};

template <class Out>
void put_text(Out& out, std::string_view text) {
    out.head(3, text.size());
    out.raw(text);
}

template <class Out>
void put_int(Out& out, std::int64_t value) {
    const auto [major, argument] = cbor::int_head(value);
    out.head(major, argument);
}

template <class Out>
void put_null(Out& out) {
    out.byte(0xf6);
}

template <class Out>
void put_key(Out& out, std::uint64_t key) {
    out.head(0, key);
}

template <class Out>
void put_optional_int(Out& out, std::optional<std::int64_t> value) {
    if (value) put_int(out, *value);
    else put_null(out);
}

template <class Out>
void put_identity(Out& out, const CommitLogIdentity& identity, const RecordText& name, const RecordText& email) {
    out.head(5, 4);
    put_key(out, 1);
    put_text(out, name.text());
    put_key(out, 2);
    put_text(out, email.text());
    put_key(out, 3);
    put_optional_int(out, milliseconds(identity.time));
    put_key(out, 4);
    put_int(out, identity.offset);
}

template <class Out>
void put_group_record(Out& out, const CommitLogGroup& group, const GroupRecordParts& parts) {
    const CommitLogEntry& first = *parts.sorted.front();
    out.head(5, 3);
    put_key(out, 1);
    put_int(out, static_cast<std::int64_t>(msg::LogOutputRecordKind::entry));
    put_key(out, 2);
    out.head(5, 11);
    put_key(out, 1);
    out.head(4, parts.sorted.size());
    for (const CommitLogEntry* e : parts.sorted) {
        out.head(5, 5);
        put_key(out, 1);
        put_text(out, e->target.id);
        put_key(out, 2);
        put_text(out, e->target.path);
        put_key(out, 3);
        put_int(out, static_cast<std::int64_t>(wire_source_kind(e->target)));
        put_key(out, 4);
        put_text(out, e->commit_id);
        put_key(out, 5);
        out.head(4, e->parents.size());
        for (const std::string& parent : e->parents) put_text(out, parent);
    }
    put_key(out, 2);
    const msg::LogMergeProvenance merge = provenance(group);
    out.head(5, 2);
    put_key(out, 1);
    put_int(out, static_cast<std::int64_t>(merge.kind));
    put_key(out, 2);
    if (merge.marker) put_text(out, *merge.marker);
    else put_null(out);
    put_key(out, 3);
    put_identity(out, first.author, *parts.author_name, *parts.author_email);
    put_key(out, 4);
    put_identity(out, first.committer, *parts.committer_name, *parts.committer_email);
    put_key(out, 5);
    put_text(out, parts.subject->text());
    put_key(out, 6);
    if (parts.body) put_text(out, parts.body->text());
    else put_null(out);
    put_key(out, 7);
    put_optional_int(out, milliseconds(group.time));
    put_key(out, 8);
    put_int(out, first.author.time);
    put_key(out, 9);
    put_int(out, first.committer.time);
    put_key(out, 10);
    put_int(out, group.time);
    put_key(out, 11);
    out.byte(parts.lossy ? 0xf5 : 0xf4);
    put_key(out, 3);
    put_null(out);
}

// Projects, encodes and spools the merged events on threads of their own, so that the merging
// thread only merges. Events travel in numbered batches, a bounded number of them at once; each
// writing thread projects and encodes the batches it takes side by side with the others, and
// appends a batch's records only once every earlier batch is in the spool, so the spool reads as
// if one thread wrote each event as it came. After the first failure nothing more is written;
// `finish` gives that failure, and an exception of a writing thread, the first in event order, is
// thrown again from `finish` on the merging thread. When no thread can be started the merging
// thread writes each event itself, as it comes.
class SpoolWriter {
  public:
    SpoolWriter(operation::commit_log::handler::SpoolHandle spool, bool include_bodies)
        : spool_(std::move(spool)), include_bodies_(include_bodies) {
        // Projecting and encoding cost about what merging does; a few threads keep up with the
        // merge on a busy machine without taking the cores that read the histories.
        const std::size_t wanted = std::clamp<std::size_t>(git::usable_cores() / 4, 1, 4);
        workers_.reserve(wanted);
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                workers_.emplace_back(&SpoolWriter::work, this);
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;
    ~SpoolWriter() { stop(); }

    void push(merge::CommitLogMergedEvent&& event) {
        if (workers_.empty()) {
            if (!failure_ && !thrown_) append_encoded(encode({&event, 1}));
            return;
        }
        batch_.push_back(std::move(event));
        if (batch_.size() >= batch_size) hand_over();
    }

    // Writes what is left and ends the writing threads.
    std::optional<ModelError> finish() {
        if (!batch_.empty() && !workers_.empty()) hand_over();
        stop();
        if (thrown_) std::rethrow_exception(thrown_);
        return std::move(failure_);
    }

  private:
    using Batch = std::vector<merge::CommitLogMergedEvent>;
    static constexpr std::size_t batch_size = 256;
    static constexpr std::size_t most_batches_held = 128;

    // A batch's records encoded, up to the first that failed.
    struct Encoded {
        std::vector<cbor::Bytes> payloads;
        std::optional<ModelError> failure;
        std::exception_ptr thrown;
    };

    void hand_over() {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return held_ < most_batches_held; });
            queue_.emplace_back(handed_++, std::move(batch_));
            ++held_;
        }
        ready_.notify_one();
        batch_.clear();
        // Room for a whole batch at once, rather than growing to it again step by step.
        batch_.reserve(batch_size);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : workers_) {
            if (t.joinable()) t.join();
        }
    }

    void work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;
            auto [number, batch] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // Once something failed nothing more is written, so nothing more is worth encoding.
            Encoded encoded = stopped_.load() ? Encoded{} : encode(batch);
            // The events go here, not on the merging thread.
            Batch().swap(batch);
            lock.lock();
            turn_.wait(lock, [&] { return appended_ == number; });
            lock.unlock();
            // Only the thread whose turn it is gets here, so the failures need no lock of their own.
            if (!failure_ && !thrown_) append_encoded(std::move(encoded));
            lock.lock();
            ++appended_;
            --held_;
            lock.unlock();
            turn_.notify_all();
            room_.notify_one();
        }
    }

    Encoded encode(std::span<const merge::CommitLogMergedEvent> events) const {
        Encoded out;
        out.payloads.reserve(events.size());
        try {
            for (const merge::CommitLogMergedEvent& event : events) {
                if (const auto* group = std::get_if<CommitLogGroup>(&event)) {
                    auto bytes = encode_group_record(*group, include_bodies_);
                    if (!bytes) {
                        out.failure = std::move(bytes).error();
                        break;
                    }
                    out.payloads.push_back(std::move(*bytes));
                    continue;
                }
                auto record = project_merged_event(event, include_bodies_);
                if (!record) {
                    out.failure = std::move(record).error();
                    break;
                }
                out.payloads.push_back(protocol::write_encoded(*record));
            }
        } catch (...) {
            out.thrown = std::current_exception();
        }
        return out;
    }

    // Appends the records in order, then takes on the batch's own failure, if any.
    void append_encoded(Encoded encoded) {
        {
            std::lock_guard lock(spool_->mutex);
            for (const cbor::Bytes& payload : encoded.payloads) {
                if (auto appended = spool_->spool.append_encoded(payload); !appended) {
                    failure_ = std::move(appended).error();
                    break;
                }
            }
        }
        if (!failure_ && encoded.failure) failure_ = std::move(encoded.failure);
        if (!failure_ && encoded.thrown) thrown_ = encoded.thrown;
        if (failure_ || thrown_) stopped_.store(true);
    }

    operation::commit_log::handler::SpoolHandle spool_;
    const bool include_bodies_;
    Batch batch_;  // the merging thread's, until handed over

    std::mutex mutex_;
    std::condition_variable ready_;  // a batch was queued, or the writer closed
    std::condition_variable room_;   // a batch was appended
    std::condition_variable turn_;   // likewise, for the thread that appends the next one
    std::deque<std::pair<std::uint64_t, Batch>> queue_;  // under the mutex
    std::uint64_t handed_ = 0;    // the merging thread's count of batches handed over
    std::uint64_t appended_ = 0;  // under the mutex
    std::size_t held_ = 0;        // under the mutex: batches handed over and not yet appended
    bool closed_ = false;         // under the mutex
    std::atomic<bool> stopped_{false};
    // Written only by the thread whose turn it is to append, and read once all have been joined.
    std::optional<ModelError> failure_;
    std::exception_ptr thrown_;
    std::vector<std::thread> workers_;
};

}  // namespace

msg::GitObjectIdentity project_identity(const CommitLogIdentity& identity) {
    return msg::GitObjectIdentity{model::lossy_utf8(identity.name), model::lossy_utf8(identity.email),
                                  milliseconds(identity.time), identity.offset};
}

Result<msg::LogOutputRecord> project_merged_event(const merge::CommitLogMergedEvent& event, bool include_bodies) {
    if (const auto* degradation = std::get_if<CommitLogDegradation>(&event)) return project_degradation(*degradation);
    return project_group(std::get<CommitLogGroup>(event), include_bodies);
}

Result<cbor::Bytes> encode_group_record(const CommitLogGroup& group, bool include_bodies) {
    if (group.entries.empty()) return fail(ErrorCode::InternalError, "commit-log group is empty");
    GroupRecordParts parts;
    parts.sorted = sorted_entries(group);
    const CommitLogEntry& first = *parts.sorted.front();
    const auto [subject, rest] = split_message(first.message);
    parts.subject.emplace(subject);
    if (include_bodies && !rest.empty()) parts.body.emplace(rest);
    parts.author_name.emplace(first.author.name);
    parts.author_email.emplace(first.author.email);
    parts.committer_name.emplace(first.committer.name);
    parts.committer_email.emplace(first.committer.email);
    const std::optional<RecordText>* texts[] = {&parts.subject,      &parts.body,           &parts.author_name,
                                                &parts.author_email, &parts.committer_name, &parts.committer_email};
    parts.lossy = std::any_of(std::begin(texts), std::end(texts),
                              [](const std::optional<RecordText>* t) { return *t && !(*t)->valid(); });
    CountBytes count;
    put_group_record(count, group, parts);
    cbor::Bytes out(count.size);
    WriteBytes write{out.data()};
    put_group_record(write, group, parts);
    return out;
}

Result<msg::LogResponse> handle_log(const operation::Operation& operation, msg::LogRequest request) {
    CommitLogOutputRegistry& outputs = *operation.log_outputs;
    request::CommitLogHistories histories =
        QOV_TRY(request::open_request_histories(operation.fs(), operation.start, request));
    auto [output_id, spool] = QOV_TRY(outputs.create());
    const bool include_bodies = request.options && request.options->body.value_or(false);

    // After the first failure nothing more is written; the merge still runs to its end.
    SpoolWriter writer(spool, include_bodies);
    auto sink = [&](merge::CommitLogMergedEvent&& event) { writer.push(std::move(event)); };
    merge::CommitLogStreamResult streamed = merge::stream_request_histories(std::move(histories), request, sink);
    std::optional<ModelError> failure = writer.finish();
    if (failure) {
        outputs.release(output_id);
        return std::unexpected(std::move(*failure));
    }
    {
        std::lock_guard lock(spool->mutex);
        spool->spool.seal();
    }
    return msg::LogResponse{
        workspace_ops::preamble_records::response_envelope(operation.context, streamed.aggregate.status, {}),
        msg::LogOutputLogRef{std::move(output_id)}};
}

}  // namespace qov_core::commit_log::handler
