/*
 * Keeps log outputs as length-prefixed records in spool files and reads them back in batches by
 * byte cursor. Appended records gather in a memory tail that is written out in chunks, while the
 * start offset and digest of each record stay in memory, so a cursor can be checked and a batch
 * located without scanning the file. The registry maps output ids to shared spools; one mutex
 * guards the map and each spool has its own for reading. A spool must be sealed before it is read,
 * and takes no records afterwards. Reading raw payloads uses the digests to decode only records
 * that changed.
 */
#include "operation/commit_log/output_registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "filesystem/io_error.hpp"

namespace qov_core::operation::commit_log::handler {

namespace {

// Each record starts with its payload size as eight bytes, most significant first, so a payload of
// 5 bytes takes up 13.
constexpr std::uint64_t length_bytes = 8;
// The records kept in memory before they are written out together.
constexpr std::size_t write_chunk = 64 * 1024;
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// Call this right after the failing system call, before another call can replace the error.
std::unexpected<ModelError> io_failure() {
    return fail(ErrorCode::IoError, filesystem::IoError::last_os_error().text());
}

// std::hash values are comparable only within one run of the program, which is enough because they
// are never written to the spool.
std::uint64_t digest(std::span<const std::uint8_t> payload) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::unexpected<ModelError> corrupt() { return fail(ErrorCode::InternalError, "commit-log output spool is corrupt"); }

// Serves both a cursor past the end and one that falls inside a record.
std::unexpected<ModelError> invalid_cursor(std::uint64_t cursor) {
    return fail(ErrorCode::InvalidRequest, fmt::format("invalid commit-log output cursor {}", cursor));
}

// Writes all of `bytes` at `offset`, retrying short and interrupted writes.
Result<void> write_all_at(int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            // An interrupted call has written nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            return io_failure();
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// A size of zero succeeds without touching the file; read_at relies on this when all the bytes are
// still in the tail.
Result<void> read_exact_at(int fd, std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure();
        }
        // The file ends before `len` says it does.
        if (n == 0) return corrupt();
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// An unlinked file in the temporary directory, readable and writable by this process only.
Result<int> anonymous_file() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // Without a usable temporary directory from the environment, the usual one is tried rather
    // than failing here.
    if (ec) dir = "/tmp";
    // O_TMPFILE takes a directory and creates a file without a name in it, so nothing has to be
    // removed later.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Filesystems without unnamed files: make a named one and unlink it at once.
    std::string name = (dir / "qov-commitlog-XXXXXX").string();
    // mkostemp replaces the X characters in place, which is why the name is a writable string.
    // Once the name is unlinked, the file lives only as long as its descriptor.
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) return io_failure();
    ::unlink(name.c_str());
    return named;
}

// A stored record decoded; a payload that does not decode is a corrupt spool.
Result<msg::LogOutputRecord> decode_record(std::span<const std::uint8_t> payload) {
    // Decoding has two stages that can each fail: the bytes must be valid CBOR, and the CBOR value
    // must have the shape of a record.
    auto value = cbor::try_decode(payload);
    if (!value) {
        return fail(ErrorCode::InternalError,
                    fmt::format("commit-log output spool is corrupt: {}", value.error().display()));
    }
    auto record = msg::LogOutputRecord::from_cbor(*value);
    if (!record) {
        return fail(ErrorCode::InternalError,
                    fmt::format("commit-log output spool is corrupt: {}", record.error().display()));
    }
    return std::move(*record);
}

}  // namespace

// ------------------------------------------------------------------ spool

Result<OutputSpool> OutputSpool::create() {
    const int fd = QOV_TRY(anonymous_file());
    return OutputSpool(fd);
}

// The source is left with descriptor -1, so its destructor does not close the file that now
// belongs here.
OutputSpool::OutputSpool(OutputSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      len_(other.len_),
      offsets_(std::move(other.offsets_)),
      digests_(std::move(other.digests_)),
      tail_(std::move(other.tail_)),
      written_(other.written_),
      sealed_(other.sealed_) {}

OutputSpool& OutputSpool::operator=(OutputSpool&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        len_ = other.len_;
        offsets_ = std::move(other.offsets_);
        digests_ = std::move(other.digests_);
        tail_ = std::move(other.tail_);
        written_ = other.written_;
        sealed_ = other.sealed_;
    }
    return *this;
}

OutputSpool::~OutputSpool() {
    // The file has no name, so closing the descriptor also gives back its disk space.
    if (fd_ >= 0) ::close(fd_);
}

Result<void> OutputSpool::append(const msg::LogOutputRecord& record) {
    if (sealed_) return fail(ErrorCode::InternalError, "commit-log output spool is already sealed");
    return append_encoded(protocol::write_encoded(record));
}

Result<void> OutputSpool::append_encoded(std::span<const std::uint8_t> payload) {
    if (sealed_) return fail(ErrorCode::InternalError, "commit-log output spool is already sealed");
    const std::uint64_t n = payload.size();
    // The first test makes sure that len_ + 8 fits, so the second can use that sum; neither
    // comparison wraps.
    if (len_ > u64_max - length_bytes || len_ + length_bytes > u64_max - n) {
        return fail(ErrorCode::InternalError, "commit-log spool length overflow");
    }
    // The old tail size is the point to return to if the write below fails.
    const std::size_t kept = tail_.size();
    tail_.resize(kept + length_bytes + payload.size());
    // Most significant byte first: n = 258 is stored as 0 0 0 0 0 0 1 2.
    for (std::size_t i = 0; i < length_bytes; ++i) tail_[kept + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
    std::copy(payload.begin(), payload.end(), tail_.begin() + static_cast<std::ptrdiff_t>(kept + length_bytes));
    // The first record goes out at once, so that a file that takes no writes fails the first append.
    if (tail_.size() >= write_chunk || written_ == 0) {
        if (auto written = write_all_at(fd_, tail_.data(), tail_.size(), written_); !written) {
            // Only the new record is dropped. The offsets, the digests and both lengths have not
            // changed yet, so the spool still describes exactly the records accepted before.
            tail_.resize(kept);
            return written;
        }
        // After each successful append, written_ plus the size of the tail equals len_; read_at
        // depends on this to find bytes in the tail.
        written_ += tail_.size();
        tail_.clear();
    }
    // Payloads of 5 and 10 bytes give the offsets 0 and 13 and a total length of 31.
    offsets_.push_back(len_);
    digests_.push_back(digest(payload));
    len_ += length_bytes + n;
    return {};
}

bool OutputSpool::is_boundary(std::uint64_t cursor) const {
    // Appending keeps the offsets ascending, as the binary search needs. With offsets 0 and 13 and
    // length 31, the cursors 0, 13 and 31 are accepted and 5 is not.
    return cursor == len_ || std::binary_search(offsets_.begin(), offsets_.end(), cursor);
}

std::uint64_t OutputSpool::batch_end(std::uint64_t cursor, std::size_t count) const {
    const auto first = std::lower_bound(offsets_.begin(), offsets_.end(), cursor);
    const auto left = static_cast<std::size_t>(offsets_.end() - first);
    // The count is compared before the iterator moves, so it never passes the end. With offsets 0
    // and 13 and length 31, one record from cursor 0 ends at 13, and two or more end at 31.
    return count < left ? *(first + static_cast<std::ptrdiff_t>(count)) : len_;
}

// Gives the index of the record that starts at the cursor, which must be a record boundary.
std::size_t OutputSpool::record_at(std::uint64_t cursor) const {
    return static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), cursor) - offsets_.begin());
}

bool OutputSpool::as_written(std::size_t index, std::span<const std::uint8_t> payload) const {
    return index < digests_.size() && digests_[index] == digest(payload);
}

Result<void> OutputSpool::read_at(std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset) const {
    // A range may straddle the file and the tail: with 100 bytes written, 30 bytes from offset 90
    // are 10 from the file and 20 from the tail. The caller must have checked that the range ends
    // within len_.
    const std::uint64_t from_file = offset < written_ ? std::min(count, written_ - offset) : 0;
    QOV_TRY(read_exact_at(fd_, bytes, static_cast<std::size_t>(from_file), offset));
    if (from_file < count) {
        const auto kept = tail_.begin() + static_cast<std::ptrdiff_t>(offset + from_file - written_);
        std::copy(kept, kept + static_cast<std::ptrdiff_t>(count - from_file), bytes + from_file);
    }
    return {};
}

Result<std::uint64_t> OutputSpool::read_length(std::uint64_t offset) const {
    // The first test keeps the sum in the second from wrapping.
    if (offset > u64_max - length_bytes || offset + length_bytes > len_) return corrupt();
    std::uint8_t prefix[length_bytes];
    QOV_TRY(read_at(prefix, length_bytes, offset));
    std::uint64_t n = 0;
    for (std::uint8_t byte : prefix) n = (n << 8) | byte;
    return n;
}

Result<std::vector<std::uint8_t>> OutputSpool::read_bytes(std::uint64_t offset, std::uint64_t count) const {
    // Comparing with what is left avoids a sum that could wrap, and it bounds the allocation below
    // by the spool's length.
    if (offset > len_ || count > len_ - offset) return corrupt();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    QOV_TRY(read_at(bytes.data(), count, offset));
    return bytes;
}

// ------------------------------------------------------------------ registry

Result<std::pair<std::string, SpoolHandle>> CommitLogOutputRegistry::create() {
    // The file is created before the map is locked, so slow file work does not hold up other
    // outputs.
    OutputSpool spool = QOV_TRY(OutputSpool::create());
    // fetch_add returns the previous value, so concurrent callers still get different numbers.
    std::string id = fmt::format("commitlog_{}", counter_.fetch_add(1) + 1);
    auto handle = std::make_shared<SharedSpool>(std::move(spool));
    {
        std::lock_guard lock(map_mutex_);
        outputs_.insert_or_assign(id, handle);
    }
    return std::pair{std::move(id), std::move(handle)};
}

Result<CommitLogOutputRegistry::StoredBatch> CommitLogOutputRegistry::read_stored(
    std::string_view output_id, std::optional<std::uint64_t> cursor, std::optional<std::uint32_t> max_records) const {
    SpoolHandle handle;
    {
        // The map is locked only for the lookup; a long read then blocks users of the same spool,
        // not those of other outputs.
        std::lock_guard lock(map_mutex_);
        auto found = outputs_.find(std::string(output_id));
        if (found == outputs_.end()) {
            return fail(ErrorCode::InvalidRequest, fmt::format("unknown commit-log output log '{}'", output_id));
        }
        handle = found->second;
    }
    // The handle keeps a spool that is released meanwhile alive until this read returns.
    std::lock_guard lock(handle->mutex);
    const OutputSpool& spool = handle->spool;
    // Only a sealed spool has a final length, so only there does a cursor at the length mean the
    // end.
    if (!spool.sealed()) return fail(ErrorCode::InternalError, "commit-log output spool is not sealed");

    const std::uint32_t limit = max_records.value_or(default_batch_records);
    if (limit == 0) return fail(ErrorCode::InvalidRequest, "commit-log read max_records must be positive");
    if (limit > max_batch_records) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("commit-log read max_records cannot exceed {}", max_batch_records));
    }

    const std::uint64_t len = spool.len();
    std::uint64_t p = cursor.value_or(0);
    // Nothing before the cursor is read: a batch far into a long output costs what the first does.
    if (p > len || !spool.is_boundary(p)) return invalid_cursor(p);

    StoredBatch stored;
    CommitLogPayloadBatch& batch = stored.batch;
    batch.next_cursor = p;
    if (p == len) {
        // The end is reported only for a cursor that already stands there. A batch that takes the
        // last record returns the length as its next cursor, and the read after it reports the
        // end. An empty spool does so on the first read.
        batch.at_end = true;
        return stored;
    }
    // The cap keeps a large limit from reserving much memory for a short output.
    batch.payloads.reserve(std::min<std::uint32_t>(limit, 16));
    // The whole batch in one read: the spool knows where its records end.
    const std::uint64_t end = spool.batch_end(p, limit);
    const std::vector<std::uint8_t> bytes = QOV_TRY(spool.read_bytes(p, end - p));
    // `p` is the position in the spool and `at` the same position in `bytes`; both advance by
    // whole records, and `index` follows them to pick the matching digest.
    for (std::size_t at = 0, index = spool.record_at(p); batch.payloads.size() < limit && p < end; ++index) {
        if (end - p < length_bytes) return corrupt();
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) n = (n << 8) | bytes[at + i];
        // The length was read back from the spool, so it must fit in the bytes at hand before it
        // is used. The test above guarantees that the subtraction does not wrap.
        if (n > end - p - length_bytes) return corrupt();
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at + length_bytes);
        batch.payloads.emplace_back(first, first + static_cast<std::ptrdiff_t>(n));
        // A mismatch is only noted here, by position in the batch; the callers decide what it
        // means.
        if (!spool.as_written(index, batch.payloads.back())) stored.changed.push_back(batch.payloads.size() - 1);
        p += length_bytes + n;
        at += static_cast<std::size_t>(length_bytes + n);
    }
    batch.next_cursor = p;
    return stored;
}

Result<CommitLogBatch> CommitLogOutputRegistry::read(std::string_view output_id, std::optional<std::uint64_t> cursor,
                                                     std::optional<std::uint32_t> max_records) const {
    // Every payload is decoded below, so the list of changed records is not needed.
    CommitLogPayloadBatch stored = QOV_TRY(read_stored(output_id, cursor, max_records)).batch;
    CommitLogBatch batch;
    batch.next_cursor = stored.next_cursor;
    batch.at_end = stored.at_end;
    batch.records.reserve(stored.payloads.size());
    for (const cbor::Bytes& payload : stored.payloads) {
        // One record that does not decode fails the whole batch; no partial result is returned.
        batch.records.push_back(QOV_TRY(decode_record(payload)));
    }
    return batch;
}

Result<CommitLogPayloadBatch> CommitLogOutputRegistry::read_payloads(std::string_view output_id,
                                                                     std::optional<std::uint64_t> cursor,
                                                                     std::optional<std::uint32_t> max_records) const {
    StoredBatch stored = QOV_TRY(read_stored(output_id, cursor, max_records));
    // A damaged record is refused as `read` refuses it; decoding every record only to find it
    // intact was most of a long log's reading.
    for (std::size_t i : stored.changed) QOV_TRY(decode_record(stored.batch.payloads[i]));
    return std::move(stored.batch);
}

void CommitLogOutputRegistry::release(std::string_view output_id) {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // unlocked first, and closing the file happens outside it.
    SpoolHandle dropped;
    std::lock_guard lock(map_mutex_);
    auto found = outputs_.find(std::string(output_id));
    // Releasing an unknown or already released id does nothing.
    if (found == outputs_.end()) return;
    // The spool itself goes after the map mutex is released, with the last handle.
    dropped = std::move(found->second);
    outputs_.erase(found);
}

}  // namespace qov_core::operation::commit_log::handler
