#pragma once

// Authority bound to one exact version of the open merge record. A bound value names the record
// (canonical root, record path, the three ids and the SHA-256 of the bytes it was read from), a
// lane (whose step it is), a step word and a status word, and carries the digest of its payload.
// It serves as authority only against a stored record read from the very same bytes: every commit
// of the record changes the source digest and so retires every value bound before it.
//
// The payload digest is SHA-256 over a fixed label and a canonical framing of the payload's YAML
// value tree, built by the same serialiser that writes merge records (yaml::encode), so that the
// issuing and the checking side can never disagree about a payload's form:
//   - record parts (participant rows, journal entries, drift rows, the accepted workspace, the
//     whole record) in their record form, internally tagged `kind:` mappings included;
//   - the engine's own payload types as mappings in field order, unit variants as their name,
//     variants with data as a value tagged "!Name".
// A tree the record writer could not write (a text that is not UTF-8, a bad tag) is refused with
// MergeRecoveryRequired "cannot canonically bind v1 transition payload: {}" and the writer's
// text; nothing else here fails, and a mismatch is never an error: `matches` answers false and
// the caller words its own refusal. Digests are recomputed on every call, never cached or stored.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "model/result.hpp"
#include "model/sha256.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "yaml/bind.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

using PayloadDigest = qov_core::model::Sha256Digest;

// Appends the frame of `value` to `out` (bytes). Every length and count is an unsigned 64-bit
// big-endian number:
//   00 null | 01 boolean, one byte 00 or 01 | 02 number, length and its text as the record
//   writer prints it | 03 string, length and its UTF-8 bytes | 04 sequence, count, then per
//   element 00, the element frame's length, the frame | 05 mapping, count, then per entry 00, key
//   frame length, key frame, 00, value frame length, value frame, the entries sorted by key frame
//   then value frame bytes (a proper prefix first) | 06 tagged, length and the tag as the writer
//   prints it, then the inner frame without a length.
// The order of a mapping's entries in the tree does not matter.
void frame_value(const yaml::Value& value, std::string& out);

// The digest of a payload's value tree: SHA-256 of the payload label followed by its frame.
Result<PayloadDigest> payload_hash_of_tree(const yaml::Value& tree);

// The digest of any payload the engine binds.
template <class T>
Result<PayloadDigest> payload_hash(const T& payload) {
    return payload_hash_of_tree(yaml::encode(payload));
}

// The unit payload: a slot whose word alone is the authority. Framed as null.
struct EmptyPayload {
    yaml::Value to_yaml() const { return yaml::Value(yaml::Null{}); }
    friend bool operator==(EmptyPayload, EmptyPayload) = default;
};

// The record version an authority was issued against.
struct ProofBinding {
    std::filesystem::path root;
    std::filesystem::path record_path;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    PayloadDigest source_sha256{};

    static ProofBinding of(const StoredV1Record& stored);

    // Same source digest, root and record path (by components), then the three ids byte for byte.
    bool same_record(const StoredV1Record& stored) const;

    friend bool operator==(const ProofBinding&, const ProofBinding&) = default;
};

// A payload bound to a record version and a slot (lane, step, status). Immutable: made only by
// `make`, never partially (a payload that cannot be bound is dropped with the refusal).
template <class T>
class BoundValue {
  public:
    static Result<BoundValue> make(const StoredV1Record& stored, std::string lane, std::string step,
                                   std::string status, T value) {
        auto digest = payload_hash(value);
        if (!digest) return std::unexpected(std::move(digest).error());
        return BoundValue(ProofBinding::of(stored), std::move(lane), std::move(step), std::move(status), *digest,
                          std::move(value));
    }

    // The record version, then the slot words byte for byte (lane, step, status), then the held
    // value's digest recomputed; a value that can no longer be hashed does not match.
    bool matches(const StoredV1Record& stored, std::string_view lane, std::string_view step,
                 std::string_view status) const {
        if (!binding_.same_record(stored)) return false;
        if (lane_ != lane || step_ != step || status_ != status) return false;
        const auto digest = payload_hash(value_);
        return digest && *digest == payload_hash_;
    }

    const ProofBinding& binding() const { return binding_; }
    const std::string& lane() const { return lane_; }
    const std::string& step() const { return step_; }
    const std::string& status() const { return status_; }
    const PayloadDigest& payload_digest() const { return payload_hash_; }
    const T& value() const { return value_; }
    T into_value() && { return std::move(value_); }

  private:
    BoundValue(ProofBinding binding, std::string lane, std::string step, std::string status, PayloadDigest digest,
               T value)
        : binding_(std::move(binding)), lane_(std::move(lane)), step_(std::move(step)), status_(std::move(status)),
          payload_hash_(digest), value_(std::move(value)) {}

    ProofBinding binding_;
    std::string lane_;
    std::string step_;
    std::string status_;
    PayloadDigest payload_hash_{};
    T value_;
};

// Issues bound values for the one record an observation has read.
class AuthorityIssuer {
  public:
    explicit AuthorityIssuer(const StoredV1Record& stored) : stored_(stored) {}

    const StoredV1Record& stored() const { return stored_; }

    template <class T>
    Result<BoundValue<T>> bind(std::string lane, std::string step, std::string status, T value) const {
        return BoundValue<T>::make(stored_, std::move(lane), std::move(step), std::move(status), std::move(value));
    }

  private:
    const StoredV1Record& stored_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
