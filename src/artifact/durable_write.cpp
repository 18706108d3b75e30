#include "artifact/durable_write.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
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

template <class Number>
std::optional<Number> decimal(std::string_view digits) {
    Number value = 0;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The path's components without the empty one that a trailing separator gives.
std::vector<std::filesystem::path> components_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& component : path) {
        if (!component.empty()) out.push_back(component);
    }
    return out;
}

// The integrity marker's file name: its abandoned temporaries are evidence, removed only by the
// marker's own writer.
std::string_view integrity_marker_name() {
    static const std::string name = std::filesystem::path(conf_integrity_file).filename().string();
    return name;
}

// The directory of a target with the given parent, then its staging directory when that is
// another: the directories a publication of the target renames in.
std::vector<std::filesystem::path> directories_of_publication(const std::filesystem::path& parent) {
    std::vector<std::filesystem::path> out{directory_of(parent)};
    if (auto staging = conf_staging_directory(parent)) out.push_back(std::move(*staging));
    return out;
}

// Removes what earlier writers abandoned in the directories a target just published was staged
// and published in: its staging directory, and its own directory, where versions that staged
// every temporary beside its target left theirs. Nothing depends on it: a leftover that cannot
// be removed now is tried again by the next write.
void remove_abandoned_beside(const FileSystem& fs, const std::filesystem::path& target) {
    const TargetParts parts = target_parts(target.native());
    if (!parts.parent || !parts.file_name) return;
    const bool marker_written = *parts.file_name == integrity_marker_name();
    const auto own = static_cast<std::uint32_t>(::getpid());
    for (const std::filesystem::path& directory : directories_of_publication(*parts.parent)) {
        for (const std::string& name : abandoned_temporaries_in(fs, directory)) {
            const auto parsed = parse_temporary_name(name);
            if (parsed && parsed->file_name == integrity_marker_name() && !marker_written) continue;
            (void)fs.remove_file(directory / name);
        }
        if (!marker_written) continue;
        // A marker this process kept after a failed publication is moot once a marker is
        // published: writers of one workspace run one at a time, so none of them is still under way.
        auto entries = fs.read_directory(directory);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            const auto parsed = parse_temporary_name(entry.name);
            if (entry.kind == filesystem::FsKind::File && parsed && parsed->process_id == own &&
                parsed->file_name == integrity_marker_name()) {
                (void)fs.remove_file(directory / entry.name);
            }
        }
    }
}

}  // namespace

std::optional<std::filesystem::path> conf_staging_directory(const std::filesystem::path& directory) {
    const std::vector<std::filesystem::path> components = components_of(directory);
    for (const std::string_view conf_directory : conf_staged_dirs) {
        const std::vector<std::filesystem::path> tail = components_of(std::filesystem::path(conf_directory));
        if (components.size() < tail.size() ||
            !std::equal(tail.begin(), tail.end(), components.end() - static_cast<std::ptrdiff_t>(tail.size()))) {
            continue;
        }
        std::filesystem::path root;
        for (auto it = components.begin(); it != components.end() - static_cast<std::ptrdiff_t>(tail.size()); ++it) {
            root /= *it;
        }
        return root / conf_staging_dir;
    }
    return std::nullopt;
}

std::string temporary_name(std::string_view file_name, std::uint32_t process_id, std::uint64_t sequence) {
    return fmt::format("{}.{}.{}.tmp", file_name, process_id, sequence);
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto last_dot = name.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    const auto sequence = decimal<std::uint64_t>(name.substr(last_dot + 1));
    name = name.substr(0, last_dot);
    const auto pid_dot = name.rfind('.');
    if (!sequence || pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    const auto process_id = decimal<std::uint32_t>(name.substr(pid_dot + 1));
    if (!process_id) return std::nullopt;
    return TemporaryName{name.substr(0, pid_dot), *process_id, *sequence};
}

bool writer_has_ended(std::uint32_t process_id) {
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH;
}

std::vector<std::string> abandoned_temporaries_in(const FileSystem& fs, const std::filesystem::path& directory) {
    std::vector<std::string> out;
    auto entries = fs.read_directory(directory);
    if (!entries) return out;
    for (const auto& entry : *entries) {
        if (entry.kind != filesystem::FsKind::File) continue;
        const auto parsed = parse_temporary_name(entry.name);
        if (parsed && writer_has_ended(parsed->process_id)) out.push_back(entry.name);
    }
    return out;
}

ModelError io_error(const IoError& error) { return ModelError(ErrorCode::IoError, error.text()); }

ModelError io_error(const IoError& error, const std::filesystem::path& path) {
    return ModelError(ErrorCode::IoError, fmt::format("{}: {}", error.text(), path.native()));
}

Result<std::optional<filesystem::FsMetadata>> metadata_if_present(const FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (metadata) return std::optional<filesystem::FsMetadata>(std::move(*metadata));
    if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return std::optional<filesystem::FsMetadata>();
    return fail(io_error(metadata.error(), path));
}

Result<std::filesystem::path> stage_durably(const FileSystem& fs, const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes) {
    const TargetParts parts = target_parts(target.native());
    if (parts.parent && !parts.parent->empty()) {
        if (auto made = fs.create_directories(*parts.parent); !made) return fail(io_error(made.error(), *parts.parent));
    }
    if (!parts.file_name || !utf8_text(std::span(reinterpret_cast<const std::uint8_t*>(parts.file_name->data()),
                                                  parts.file_name->size()))) {
        return fail(ErrorCode::InvalidRequest, "atomic write target must have a file name");
    }
    std::filesystem::path directory = *parts.parent;
    if (auto staging = conf_staging_directory(*parts.parent)) {
        if (auto made = fs.create_directories(*staging); !made) return fail(io_error(made.error(), *staging));
        directory = std::move(*staging);
    }
    const std::uint64_t sequence = TEMP_SEQ.fetch_add(1);
    const std::string name = temporary_name(*parts.file_name, static_cast<std::uint32_t>(::getpid()), sequence);
    const std::filesystem::path staged = directory / name;

    auto created = fs.create_file(staged);
    if (!created) {
        // The name may belong to a leftover file of an earlier run with this process id; it is
        // nobody's file now, and removing it lets the next staging of this target go through.
        discard(fs, staged);
        return fail(io_error(created.error(), target));
    }
    filesystem::IoResult<void> written = [&]() -> filesystem::IoResult<void> {
        const FsFile file = std::move(created).value();
        QOV_TRY(fs.write_all(file, bytes));
        return fs.sync_file(file);
    }();  // the file is closed when its handle goes away here
    if (!written) {
        discard(fs, staged);
        return fail(io_error(written.error(), target));
    }
    return staged;
}

Result<void> rename_staged(const FileSystem& fs, const std::filesystem::path& staged,
                           const std::filesystem::path& target, OnRenameFailure on_failure) {
    if (auto renamed = fs.rename(staged, target, false); !renamed) {
        if (on_failure == OnRenameFailure::Discard) discard(fs, staged);
        return fail(io_error(renamed.error(), target));
    }
    remove_abandoned_beside(fs, target);
    return {};
}

Result<void> flush_parent(const FileSystem& fs, const std::filesystem::path& target) {
    const TargetParts parts = target_parts(target.native());
    if (!parts.parent) return {};
    // A rename out of the staging directory changed it too.
    std::optional<ModelError> failure;
    for (const std::filesystem::path& directory : directories_of_publication(*parts.parent)) {
        if (auto synced = fs.sync_directory(directory); !synced && !failure) {
            failure = io_error(synced.error(), directory);
        }
    }
    if (failure) return fail(std::move(*failure));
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
    if (!bytes) return fail(io_error(bytes.error(), path));
    auto text = utf8_text(*bytes);
    if (!text) return fail(io_error(text.error(), path));
    return std::move(text).value();
}

}  // namespace qov_core::artifact
