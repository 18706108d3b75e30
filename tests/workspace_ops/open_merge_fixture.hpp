#pragma once

// Merge record files under a workspace's `.qov/merge`, written as the record writer writes them
// (the version 1 fixture records, a legacy record, or a bare header), for the tests of the
// open-merge gate, classification and discovery.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "filesystem/native/native_file_system.hpp"
#include "protocol/messages/response_meta.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_record_fixture.hpp"
#include "yaml/bind.hpp"

namespace qov_open_merge_test {

namespace fx = qov_test::merge_fixture;

inline const qov_core::filesystem::FileSystem& native() {
    return *qov_core::filesystem::native::NativeFileSystem::shared();
}

// A record's compatibility context as an error carries it: no legacy mode.
inline qov_core::protocol::messages::MergeRecordCompatibilityContext context(
    const std::string& id, const std::string& schema, std::int64_t version,
    std::optional<qov_core::protocol::messages::MergeRecordRequiredWave> wave = std::nullopt) {
    return {id, schema, version, wave, std::nullopt};
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("text lacks " + from);
    return text.replace(at, from.size(), to);
}

// A whole version 1 record as the canonical writer writes it.
inline std::string record_text(const fx::Record& record) {
    auto text = qov_core::yaml::to_text(record);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

// The fixture record `name` under the id `merge_id`.
inline std::string v1_text(const std::string& merge_id, const std::string& name = "executing") {
    auto record = fx::valid_record(name);
    record.merge_id = merge_id;
    return record_text(record);
}

// A record written before 0.14: the executing fixture, which holds none of the version 1 blocks,
// under the version 0 header.
inline std::string legacy_text(const std::string& merge_id, const std::string& name = "executing") {
    std::string text = v1_text(merge_id, name);
    text = replaced(text, "schema: qov.merge-operation/v1", "schema: qov.merge-operation/v0");
    return replaced(text, "record_schema_version: 1", "record_schema_version: 0");
}

inline std::string header_text(const std::string& schema, const std::string& version) {
    return "schema: " + schema + "\nrecord_schema_version: " + version + "\n";
}

inline std::filesystem::path merge_dir(const std::filesystem::path& root) { return root / ".qov/merge"; }

// Writes `.qov/merge/<name>` (the name with its extension) and gives its path.
inline std::filesystem::path write_record(const std::filesystem::path& root, const std::string& name,
                                          const std::string& text) {
    const auto path = merge_dir(root) / name;
    qov_test::write_file(path, text);
    return path;
}

}  // namespace qov_open_merge_test
