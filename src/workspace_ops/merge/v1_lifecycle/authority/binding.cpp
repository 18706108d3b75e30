#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"

#include <algorithm>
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

void put_u64(std::string& out, std::uint64_t n) {
    char bytes[8];
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    out.append(bytes, 8);
}

void patch_u64(std::string& out, std::size_t at, std::uint64_t n) {
    for (int i = 7; i >= 0; --i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
        n >>= 8;
    }
}

void put_text(std::string& out, FrameTag tag, std::string_view text) {
    out += static_cast<char>(tag);
    put_u64(out, text.size());
    out += text;
}

// A frame preceded by 00 and its length; the length is filled in once the frame is written, so
// nested frames are built in place.
void put_sized_frame(const yaml::Value& value, std::string& out) {
    out += '\0';
    const std::size_t length_at = out.size();
    put_u64(out, 0);
    const std::size_t start = out.size();
    frame_value(value, out);
    patch_u64(out, length_at, out.size() - start);
}

void frame_mapping(const yaml::Mapping& map, std::string& out) {
    out += static_cast<char>(FrameTag::Mapping);
    put_u64(out, map.size());
    // Every key and value is framed once into one scratch buffer; the pairs are then ordered by
    // their bytes and copied out.
    struct Entry {
        std::size_t key_at, key_size, value_at, value_size;
    };
    std::string scratch;
    std::vector<Entry> entries;
    entries.reserve(map.size());
    for (const auto& [key, value] : map) {
        Entry e{};
        e.key_at = scratch.size();
        frame_value(key, scratch);
        e.key_size = scratch.size() - e.key_at;
        e.value_at = scratch.size();
        frame_value(value, scratch);
        e.value_size = scratch.size() - e.value_at;
        entries.push_back(e);
    }
    const std::string_view all(scratch);
    auto key = [&](const Entry& e) { return all.substr(e.key_at, e.key_size); };
    auto val = [&](const Entry& e) { return all.substr(e.value_at, e.value_size); };
    // string_view compares as unsigned bytes through char_traits<char>, a proper prefix first.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        const int by_key = key(a).compare(key(b));
        return by_key != 0 ? by_key < 0 : val(a) < val(b);
    });
    for (const Entry& e : entries) {
        out += '\0';
        put_u64(out, e.key_size);
        out += key(e);
        out += '\0';
        put_u64(out, e.value_size);
        out += val(e);
    }
}

}  // namespace

void frame_value(const yaml::Value& value, std::string& out) {
    switch (value.kind()) {
        case yaml::Value::Kind::Null: out += static_cast<char>(FrameTag::Null); return;
        case yaml::Value::Kind::Bool:
            out += static_cast<char>(FrameTag::Bool);
            out += *value.get_if<bool>() ? '\x01' : '\0';
            return;
        case yaml::Value::Kind::Unsigned:
        case yaml::Value::Kind::Negative:
        case yaml::Value::Kind::Float: put_text(out, FrameTag::Number, yaml::number_text(value)); return;
        case yaml::Value::Kind::String: put_text(out, FrameTag::String, *value.get_if<std::string>()); return;
        case yaml::Value::Kind::Sequence: {
            const yaml::Sequence& items = *value.get_if<yaml::Sequence>();
            out += static_cast<char>(FrameTag::Sequence);
            put_u64(out, items.size());
            for (const yaml::Value& item : items) put_sized_frame(item, out);
            return;
        }
        case yaml::Value::Kind::Mapping: frame_mapping(*value.get_if<yaml::Mapping>(), out); return;
        case yaml::Value::Kind::Tagged: {
            const yaml::Tagged& tagged = *value.get_if<yaml::Tagged>();
            // payload_hash admits only trees the writer can write, so the tag always has its
            // written form there; the raw tag stands in for a tree that was never checked.
            const auto written = yaml::written_tag(tagged.tag);
            put_text(out, FrameTag::Tagged, written ? std::string_view(*written) : std::string_view(tagged.tag));
            frame_value(tagged.value ? *tagged.value : yaml::Value(), out);
            return;
        }
    }
}

Result<PayloadDigest> payload_hash_of_tree(const yaml::Value& tree) {
    // The record writer is the judge of what can be bound: a payload it could not write into a
    // record is never bound.
    if (auto written = yaml::emit(tree); !written) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    "cannot canonically bind v1 transition payload: " + written.error().message);
    }
    std::string buffer(checked_artifact::labels::lifecycle_payload_v1);
    frame_value(tree, buffer);
    return qov_core::model::sha256(buffer);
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
