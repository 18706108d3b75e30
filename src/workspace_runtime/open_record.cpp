#include "workspace_runtime/open_record.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "model/text.hpp"

namespace qov_core::workspace_ops::merge::open_record {

namespace {

constexpr std::string_view record_extension = ".yaml";

std::unexpected<ModelError> unreadable(const std::filesystem::path& path, std::string_view detail) {
    return fail(ErrorCode::MergeRecordUnreadable,
                fmt::format("merge record at '{}' is unreadable: {}", path.native(), detail));
}

}  // namespace

std::filesystem::path merge_directory(const std::filesystem::path& root) { return root / ".qov" / "merge"; }

Result<std::optional<OpenRecordEnvelope>> classify_open_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root) {
    const auto directory = merge_directory(root);
    auto entries = fs.read_directory(directory);
    if (!entries) {
        if (entries.error().kind == filesystem::IoErrorKind::NotFound) return std::nullopt;
        return unreadable(directory, entries.error().text());
    }
    std::vector<std::string> names;
    for (const auto& entry : *entries) {
        const std::string_view name = entry.name;
        if (name.size() > record_extension.size() && name.ends_with(record_extension)) names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    std::vector<OpenRecordEnvelope> found;
    for (const auto& name : names) {
        std::string merge_id = name.substr(0, name.size() - record_extension.size());
        if (!qov_core::model::is_valid_utf8(merge_id)) return unreadable(directory / name, "record file name is not valid UTF-8");
        found.push_back(OpenRecordEnvelope{root, std::move(merge_id)});
    }
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("multiple merge records exist under '{}'", directory.native()));
    }
    return std::move(found.front());
}

Result<std::optional<OpenRecordEnvelope>> classify_open_record(const std::filesystem::path& root) {
    return classify_open_record_in(*filesystem::native::NativeFileSystem::shared(), root);
}

}  // namespace qov_core::workspace_ops::merge::open_record
