#pragma once

// Commit-log outputs: the merged history a log request leaves behind, one LogOutputRecord per
// entry or degradation, in an anonymous temporary file that the front end reads in batches by
// byte cursor (the latest records stay in memory until they fill a chunk). Each record is an
// 8-byte big-endian payload length followed by the payload, the record's canonical CBOR encoding;
// nothing else is in the file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/result.hpp"
#include "protocol/messages/commit_log.hpp"

namespace qov_core::operation::commit_log::handler {

namespace msg = protocol::messages;

// Always used under its own mutex (see `SharedSpool`).
class OutputSpool {
  public:
    // An empty, unsealed spool over a new anonymous temporary file.
    static Result<OutputSpool> create();

    OutputSpool(OutputSpool&& other) noexcept;
    OutputSpool& operator=(OutputSpool&& other) noexcept;
    OutputSpool(const OutputSpool&) = delete;
    OutputSpool& operator=(const OutputSpool&) = delete;
    ~OutputSpool();

    // Refused once the spool is sealed. A failed append leaves `len` where it was, so whatever it
    // wrote past it is never read.
    Result<void> append(const msg::LogOutputRecord& record);
    // `append` of a record encoded already: `payload` is its canonical encoding.
    Result<void> append_encoded(std::span<const std::uint8_t> payload);
    // The output is complete; it is only read from now on.
    void seal() { sealed_ = true; }
    bool sealed() const { return sealed_; }
    std::uint64_t len() const { return len_; }
    // Whether a cursor starts a record or is the end. The spool writes every record itself, so it
    // knows every boundary without reading the file back.
    bool is_boundary(std::uint64_t cursor) const;
    // Where the `count` records from a boundary end (the spool's end when fewer follow).
    std::uint64_t batch_end(std::uint64_t cursor, std::size_t count) const;
    // The number of the record that starts at a boundary.
    std::size_t record_at(std::uint64_t cursor) const;
    // Whether a payload read back is byte for byte the one written as record `index`.
    bool as_written(std::size_t index, std::span<const std::uint8_t> payload) const;

    // The payload length stored at a record offset.
    Result<std::uint64_t> read_length(std::uint64_t offset) const;
    Result<std::vector<std::uint8_t>> read_bytes(std::uint64_t offset, std::uint64_t count) const;

  private:
    explicit OutputSpool(int fd) : fd_(fd) {}

    Result<void> read_at(std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset) const;

    int fd_ = -1;
    std::uint64_t len_ = 0;
    std::vector<std::uint64_t> offsets_;  // where each record starts, ascending
    std::vector<std::uint64_t> digests_;  // of each record's payload, as written
    // The records after the first `written_` bytes, kept until they fill a chunk: a write per
    // record cost a long log a system call per commit.
    std::vector<std::uint8_t> tail_;
    std::uint64_t written_ = 0;
    bool sealed_ = false;
};

struct SharedSpool {
    explicit SharedSpool(OutputSpool s) : spool(std::move(s)) {}
    std::mutex mutex;
    OutputSpool spool;
};

// The registry and the handler that fills an output share it; the file goes with the last holder.
using SpoolHandle = std::shared_ptr<SharedSpool>;

struct CommitLogBatch {
    std::vector<msg::LogOutputRecord> records;
    std::uint64_t next_cursor = 0;
    // Set only by a read that starts at the end of the spool.
    bool at_end = false;
};

// The same batch as stored: each record's canonical encoding, as the spool holds it.
struct CommitLogPayloadBatch {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::uint64_t next_cursor = 0;
    bool at_end = false;
};

inline constexpr std::uint32_t default_batch_records = 128;
inline constexpr std::uint32_t max_batch_records = 1024;

class CommitLogOutputRegistry {
  public:
    // A new empty output "commitlog_<n>", numbered from 1 in creation order.
    Result<std::pair<std::string, SpoolHandle>> create();
    Result<CommitLogBatch> read(std::string_view output_id, std::optional<std::uint64_t> cursor,
                                std::optional<std::uint32_t> max_records) const;
    // `read` for a caller that hands the records on encoded: the spool holds every record in
    // its canonical encoding already, so encoding the decoded record again would give the same
    // bytes. The refusals are `read`'s: a record read back exactly as the spool wrote it is its
    // encoder's output, which decodes, so only a record whose bytes changed is decoded again.
    Result<CommitLogPayloadBatch> read_payloads(std::string_view output_id, std::optional<std::uint64_t> cursor,
                                                std::optional<std::uint32_t> max_records) const;
    // An unknown or already released id changes nothing.
    void release(std::string_view output_id);

  private:
    struct StoredBatch {
        CommitLogPayloadBatch batch;
        std::vector<std::size_t> changed;  // the payloads that are not as the spool wrote them
    };
    // The batch's records as stored, not yet decoded.
    Result<StoredBatch> read_stored(std::string_view output_id, std::optional<std::uint64_t> cursor,
                                    std::optional<std::uint32_t> max_records) const;

    // Never held together with a spool's mutex.
    mutable std::mutex map_mutex_;
    std::unordered_map<std::string, SpoolHandle> outputs_;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace qov_core::operation::commit_log::handler
