#include "artifact/durable_write.hpp"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "filesystem/names.hpp"
#include "model/text.hpp"

namespace qov_core::artifact {

namespace {

using filesystem::FileSystem;
using filesystem::FsFile;
using filesystem::IoError;
using filesystem::IoErrorKind;
using filesystem::PathComponent;

// The target split as the platform's path rules see it: the path of everything before the last
// component (none for a root or an empty path) and the last component when it is a name.
struct TargetParts {
    std::optional<std::filesystem::path> parent;
    std::optional<std::string_view> file_name;
};

TargetParts target_parts(const std::string& path) {
    TargetParts out;
    const auto parent = filesystem::lexical_parent(path);
    if (!parent) return out;
    out.parent = std::filesystem::path(*parent);
    const auto parts = filesystem::path_components(path);
    if (parts.back().kind == PathComponent::Kind::Normal) out.file_name = parts.back().text;
    return out;
}

// A target without directories lies in the working directory, which is flushed as ".".
std::filesystem::path directory_of(const std::filesystem::path& parent) {
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Removes a temporary file after a failure; the caller reports the failure that led here, so
// a failed removal adds nothing it could act on.
void discard(const FileSystem& fs, const std::filesystem::path& staged) { (void)fs.remove_file(staged); }

}  // namespace

std::string temporary_name(std::string_view file_name, std::uint32_t process_id, std::uint64_t sequence) {
    return fmt::format("{}.{}.{}.tmp", file_name, process_id, sequence);
}

ModelError io_error(const IoError& error) { return ModelError(ErrorCode::IoError, error.text()); }

Result<std::filesystem::path> stage_durably(const FileSystem& fs, const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes) {
    const TargetParts parts = target_parts(target.native());
    if (parts.parent && !parts.parent->empty()) {
        if (auto made = fs.create_directories(*parts.parent); !made) return fail(io_error(made.error()));
    }
    if (!parts.file_name || !utf8_text(std::span(reinterpret_cast<const std::uint8_t*>(parts.file_name->data()),
                                                  parts.file_name->size()))) {
        return fail(ErrorCode::InvalidRequest, "atomic write target must have a file name");
    }
    const std::uint64_t sequence = TEMP_SEQ.fetch_add(1);
    const std::string name = temporary_name(*parts.file_name, static_cast<std::uint32_t>(::getpid()), sequence);
    const std::filesystem::path staged = *parts.parent / name;

    auto created = fs.create_file(staged);
    if (!created) {
        // The name may belong to a leftover file of an earlier run with this process id; it is
        // nobody's file now, and removing it lets the next staging of this target go through.
        discard(fs, staged);
        return fail(io_error(created.error()));
    }
    filesystem::IoResult<void> written = [&]() -> filesystem::IoResult<void> {
        const FsFile file = std::move(created).value();
        QOV_TRY(fs.write_all(file, bytes));
        return fs.sync_file(file);
    }();  // the file is closed when its handle goes away here
    if (!written) {
        discard(fs, staged);
        return fail(io_error(written.error()));
    }
    return staged;
}

Result<void> rename_staged(const FileSystem& fs, const std::filesystem::path& staged,
                           const std::filesystem::path& target) {
    if (auto renamed = fs.rename(staged, target, false); !renamed) {
        discard(fs, staged);
        return fail(io_error(renamed.error()));
    }
    return {};
}

Result<void> flush_parent(const FileSystem& fs, const std::filesystem::path& target) {
    const TargetParts parts = target_parts(target.native());
    if (!parts.parent) return {};
    if (auto synced = fs.sync_directory(directory_of(*parts.parent)); !synced) return fail(io_error(synced.error()));
    return {};
}

Result<void> publish_staged(const FileSystem& fs, const std::filesystem::path& staged,
                            const std::filesystem::path& target) {
    QOV_TRY(rename_staged(fs, staged, target));
    return flush_parent(fs, target);
}

Result<void> write_atomic_bytes_in(const FileSystem& fs, const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes) {
    const std::filesystem::path staged = QOV_TRY(stage_durably(fs, target, bytes));
    return publish_staged(fs, staged, target);
}

Result<void> write_atomic_in(const FileSystem& fs, const std::filesystem::path& target, std::string_view text) {
    return write_atomic_bytes_in(fs, target,
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

filesystem::IoResult<std::string> utf8_text(std::span<const std::uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto description = model::utf8_fault_description(view)) {
        return filesystem::io_fail(IoError::with_message(IoErrorKind::InvalidData, std::move(*description)));
    }
    return std::string(bytes.begin(), bytes.end());
}

Result<std::string> read_to_string_in(const FileSystem& fs, const std::filesystem::path& path) {
    auto bytes = fs.read(path);
    if (!bytes) return fail(io_error(bytes.error()));
    auto text = utf8_text(*bytes);
    if (!text) return fail(io_error(text.error()));
    return std::move(text).value();
}

}  // namespace qov_core::artifact
