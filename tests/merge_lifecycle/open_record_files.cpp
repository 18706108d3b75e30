/*
 * Gives tests a workspace in a temporary directory, writes merge records into it as YAML and reads
 * them back through StoredV1Record::from_open_bytes_in. A test can write and load in two steps, or
 * call stored, which does both. For tests that need no disk, in_memory fills the same type field
 * by field, using the same text_of and services.
 */
#include "open_record_files.hpp"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "yaml/bind.hpp"

namespace merge_lifecycle_test {

namespace fs = std::filesystem;

// dir_ is declared before root_, so it is constructed first. canonical needs an existing path,
// which is why "ws" is appended after it.
OpenRecordFiles::OpenRecordFiles() : root_(fs::canonical(dir_.path()) / "ws") {
    fs::create_directories(root_ / ".qov" / "merge");
}

fs::path OpenRecordFiles::record_path(std::string_view merge_id) const {
    return merge_dir() / (std::string(merge_id) + ".yaml");
}

std::string OpenRecordFiles::text_of(const Record& record) {
    auto text = qov_core::yaml::to_text(record);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

fs::path OpenRecordFiles::write(const std::string& text, std::string_view merge_id) const {
    const fs::path path = record_path(merge_id);
    // The temporary stream closes at the end of this statement, so a caller can load the path at
    // once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

fs::path OpenRecordFiles::write(const Record& record) const { return write(text_of(record), record.merge_id); }

qov_core::Result<StoredV1Record> OpenRecordFiles::load_at(const fs::path& root, const fs::path& record_path) const {
    std::ifstream in(record_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return StoredV1Record::from_open_bytes_in(services(), root, record_path, bytes);
}

qov_core::Result<StoredV1Record> OpenRecordFiles::load(const fs::path& record_path) const {
    return load_at(root_, record_path);
}

StoredV1Record OpenRecordFiles::stored(const Record& record) const {
    auto loaded = load(write(record));
    if (!loaded) {
        // Non-fatal, since ASSERT_* cannot be used in a function that returns a value; the test
        // goes on with the in-memory record.
        ADD_FAILURE() << loaded.error().message;
        return in_memory(record);
    }
    return std::move(*loaded);
}

qov_core::operation::OperationServices OpenRecordFiles::services() {
    return {qov_core::filesystem::native::NativeFileSystem::shared(), nullptr};
}

StoredV1Record in_memory(const Record& record) {
    StoredV1Record stored;
    stored.record = record;
    stored.value = qov_core::yaml::encode(record);
    stored.services = OpenRecordFiles::services();
    stored.root = "/ws";
    stored.record_path = "/ws/.qov/merge/" + record.merge_id + ".yaml";
    stored.source_sha256 = qov_core::model::sha256(OpenRecordFiles::text_of(record));
    return stored;
}

}  // namespace merge_lifecycle_test
