#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "checked_artifact/labels.hpp"
#include "yaml/emit.hpp"
#include "yaml/scalar.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

namespace {

// The frame's first byte: what kind of value follows.
enum class FrameTag : char {
    Null = 0x00,
    Bool = 0x01,
    Number = 0x02,
    String = 0x03,
    Sequence = 0x04,
    Mapping = 0x05,
    Tagged = 0x06,
};

constexpr std::size_t length_size = 8;

// Where frames go: a byte buffer, or the digest through a small buffer of its own, so that
// hashing a whole record never holds its frame in memory.
struct StringSink {
    std::string& out;
    void put(char c) { out += c; }
    void put(std::string_view bytes) { out += bytes; }
};

struct DigestSink {
    qov_core::model::Sha256& state;
    std::string chunk;
    static constexpr std::size_t chunk_size = 64 * 1024;

    void put(char c) {
        chunk += c;
        if (chunk.size() >= chunk_size) flush();
    }
    void put(std::string_view bytes) {
        if (chunk.size() + bytes.size() >= chunk_size) {
            flush();
            if (bytes.size() >= chunk_size) {
                state.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                return;
            }
        }
        chunk += bytes;
    }
    void flush() {
        state.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        chunk.clear();
    }
};

template <class Sink>
void put_u64(Sink& sink, std::uint64_t n) {
    char bytes[length_size];
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    sink.put(std::string_view(bytes, length_size));
}

std::string_view written_tag_or_raw(const yaml::Tagged& tagged, std::string& storage) {
    // payload_hash admits only trees the writer can write, so the tag always has its written form
    // there; the raw tag stands in for a tree that was never checked.
    auto written = yaml::written_tag(tagged.tag);
    if (!written) return tagged.tag;
    storage = std::move(*written);
    return storage;
}

const yaml::Value& tagged_content(const yaml::Tagged& tagged) {
    static const yaml::Value null;
    return tagged.value ? *tagged.value : null;
}

// The length of a value's frame, without writing it.
std::uint64_t frame_size(const yaml::Value& value) {
    switch (value.kind()) {
        case yaml::Value::Kind::Null: return 1;
        case yaml::Value::Kind::Bool: return 2;
        case yaml::Value::Kind::Unsigned:
        case yaml::Value::Kind::Negative:
        case yaml::Value::Kind::Float: return 1 + length_size + yaml::number_text(value).size();
        case yaml::Value::Kind::String: return 1 + length_size + value.get_if<std::string>()->size();
        case yaml::Value::Kind::Sequence: {
            std::uint64_t size = 1 + length_size;
            for (const yaml::Value& item : *value.get_if<yaml::Sequence>()) size += 1 + length_size + frame_size(item);
            return size;
        }
        case yaml::Value::Kind::Mapping: {
            std::uint64_t size = 1 + length_size;
            for (const auto& [k, v] : *value.get_if<yaml::Mapping>()) {
                size += 2 * (1 + length_size) + frame_size(k) + frame_size(v);
            }
            return size;
        }
        case yaml::Value::Kind::Tagged: {
            const yaml::Tagged& tagged = *value.get_if<yaml::Tagged>();
            std::string storage;
            return 1 + length_size + written_tag_or_raw(tagged, storage).size() + frame_size(tagged_content(tagged));
        }
    }
    return 0;
}

template <class Sink>
void write_frame(const yaml::Value& value, Sink& sink);

template <class Sink>
void put_text(Sink& sink, FrameTag tag, std::string_view text) {
    sink.put(static_cast<char>(tag));
    put_u64(sink, text.size());
    sink.put(text);
}

template <class Sink>
void put_sized(const yaml::Value& value, Sink& sink) {
    sink.put('\0');
    put_u64(sink, frame_size(value));
    write_frame(value, sink);
}

// A mapping's entries go out in the order of their key frames, then of their value frames. Keys
// are short, so their frames are made to be compared; value frames are made only for keys that
// are equal, which a mapping read from a record never has.
template <class Sink>
void write_mapping(const yaml::Mapping& map, Sink& sink) {
    struct Entry {
        const yaml::Value* key;
        const yaml::Value* value;
        std::string key_frame;
    };
    std::vector<Entry> entries;
    entries.reserve(map.size());
    for (const auto& [k, v] : map) {
        Entry e{&k, &v, {}};
        frame_value(k, e.key_frame);
        entries.push_back(std::move(e));
    }
    auto value_frame = [](const Entry& e) {
        std::string out;
        frame_value(*e.value, out);
        return out;
    };
    // string compares as unsigned bytes (char_traits<char>), a proper prefix first.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        const int by_key = a.key_frame.compare(b.key_frame);
        return by_key != 0 ? by_key < 0 : value_frame(a) < value_frame(b);
    });
    sink.put(static_cast<char>(FrameTag::Mapping));
    put_u64(sink, map.size());
    for (const Entry& e : entries) {
        sink.put('\0');
        put_u64(sink, e.key_frame.size());
        sink.put(e.key_frame);
        put_sized(*e.value, sink);
    }
}

template <class Sink>
void write_frame(const yaml::Value& value, Sink& sink) {
    switch (value.kind()) {
        case yaml::Value::Kind::Null: sink.put(static_cast<char>(FrameTag::Null)); return;
        case yaml::Value::Kind::Bool:
            sink.put(static_cast<char>(FrameTag::Bool));
            sink.put(*value.get_if<bool>() ? '\x01' : '\0');
            return;
        case yaml::Value::Kind::Unsigned:
        case yaml::Value::Kind::Negative:
        case yaml::Value::Kind::Float: put_text(sink, FrameTag::Number, yaml::number_text(value)); return;
        case yaml::Value::Kind::String: put_text(sink, FrameTag::String, *value.get_if<std::string>()); return;
        case yaml::Value::Kind::Sequence: {
            const yaml::Sequence& items = *value.get_if<yaml::Sequence>();
            sink.put(static_cast<char>(FrameTag::Sequence));
            put_u64(sink, items.size());
            for (const yaml::Value& item : items) put_sized(item, sink);
            return;
        }
        case yaml::Value::Kind::Mapping: write_mapping(*value.get_if<yaml::Mapping>(), sink); return;
        case yaml::Value::Kind::Tagged: {
            const yaml::Tagged& tagged = *value.get_if<yaml::Tagged>();
            std::string storage;
            put_text(sink, FrameTag::Tagged, written_tag_or_raw(tagged, storage));
            write_frame(tagged_content(tagged), sink);
            return;
        }
    }
}

}  // namespace

void frame_value(const yaml::Value& value, std::string& out) {
    StringSink sink{out};
    write_frame(value, sink);
}

Result<PayloadDigest> payload_hash_of_tree(const yaml::Value& tree) {
    // The record writer is the judge of what can be bound: a payload it could not write into a
    // record is never bound.
    if (auto writable = yaml::check_writable(tree); !writable) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    "cannot canonically bind v1 transition payload: " + writable.error().message);
    }
    qov_core::model::Sha256 state;
    DigestSink sink{state, {}};
    sink.chunk.reserve(DigestSink::chunk_size);
    sink.put(checked_artifact::labels::lifecycle_payload_v1);
    write_frame(tree, sink);
    sink.flush();
    return state.finish();
}

ProofBinding ProofBinding::of(const StoredV1Record& stored) {
    return ProofBinding{stored.root,
                        stored.record_path,
                        stored.record.workspace_id,
                        stored.record.merge_id,
                        stored.record.operation_id,
                        stored.source_sha256};
}

bool ProofBinding::same_record(const StoredV1Record& stored) const {
    return source_sha256 == stored.source_sha256 && root == stored.root && record_path == stored.record_path &&
           workspace_id == stored.record.workspace_id && merge_id == stored.record.merge_id &&
           operation_id == stored.record.operation_id;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
