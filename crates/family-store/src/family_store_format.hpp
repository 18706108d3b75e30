#pragma once

// The text form of the three family files: the family index `.qov/local-family.yml` in the
// family root, and in each member workspace the family pointer `.qov/family-root` and the
// allocation marker `.qov/local-clone-allocation`. Each is one YAML document holding one block
// mapping with fixed keys, `schema` first. Pure functions: a value or a message text. The store
// says where the files are, reads and writes them, and wraps these messages.

#include <expected>
#include <string>
#include <string_view>

#include "family_model.hpp"

namespace qov_family_store::format {

inline constexpr std::string_view index_schema = "qov.local-family/v1";
inline constexpr std::string_view pointer_schema = "qov.family-root/v1";
inline constexpr std::string_view marker_schema = "qov.local-clone-allocation/v1";
inline constexpr int format_version = 1;

// The texts of a pointer and a marker as found: the store compares them with its family's, so
// the id rule is not applied here.
struct PointerFile {
    std::string family_id;
    std::string root_path;
    friend bool operator==(const PointerFile&, const PointerFile&) = default;
};

struct MarkerFile {
    std::string family_id;
    std::string allocation_id;
    friend bool operator==(const MarkerFile&, const MarkerFile&) = default;
};

// Paths, source paths and last errors are taken as they stand; the store checks the view with
// the change rules afterwards.
std::expected<qov_family_model::FamilyView, std::string> decode_index(std::string_view text);
// Members in byte order of their names, `members: {}` when there are none, `last_error` only
// for a row that has one. A view that passes the change rules reads back as the same view.
std::expected<std::string, std::string> encode_index(const qov_family_model::FamilyView& view);

std::expected<PointerFile, std::string> decode_pointer(std::string_view text);
std::expected<std::string, std::string> encode_pointer(const qov_family_model::FamilyId& family_id,
                                                       std::string_view root_path);

std::expected<MarkerFile, std::string> decode_marker(std::string_view text);
std::expected<std::string, std::string> encode_marker(const qov_family_model::FamilyId& family_id,
                                                      const qov_family_model::AllocationId& allocation_id);

}  // namespace qov_family_store::format
