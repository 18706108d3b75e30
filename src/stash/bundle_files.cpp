#include "stash/bundle_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact/artifact_listing.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_core::stash {

namespace {

std::filesystem::path bundles_dir(const std::filesystem::path& root) { return root / ".qov" / "stash" / "bundles"; }

}  // namespace

std::filesystem::path bundle_path(const std::filesystem::path& root, std::string_view stash_id) {
    return bundles_dir(root) / fmt::format("{}.yaml", stash_id);
}

Result<StashBundle> read_bundle(const std::filesystem::path& root, std::string_view stash_id) {
    return read_bundle_in(*filesystem::native::NativeFileSystem::shared(), root, stash_id);
}

Result<StashBundle> read_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   std::string_view stash_id) {
    QOV_TRY(artifact::parse_id("stash_id", "stash_", stash_id));
    const std::string text = QOV_TRY(artifact::read_to_string_in(fs, bundle_path(root, stash_id)));
    auto bundle = QOV_TRY(StashBundle::from_yaml(text));
    if (bundle.stash_id != stash_id) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("stash bundle id '{}' does not match requested id '{}'", bundle.stash_id, stash_id));
    }
    return bundle;
}

Result<void> write_bundle(const std::filesystem::path& root, const StashBundle& bundle) {
    return write_bundle_in(*filesystem::native::NativeFileSystem::shared(), root, bundle);
}

Result<void> write_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             const StashBundle& bundle) {
    const std::filesystem::path target = bundle_path(root, bundle.stash_id);
    const std::string text = QOV_TRY(bundle.to_yaml());
    return artifact::write_atomic_in(fs, target, text);
}

Result<void> remove_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::string_view stash_id) {
    if (auto removed = fs.remove_file(bundle_path(root, stash_id)); !removed) return fail(io_error(removed.error()));
    // What killed writers of the bundle left goes with it; a write would have removed it too.
    const auto directory = bundles_dir(root);
    for (const std::string& name : artifact::abandoned_temporaries_in(fs, directory)) {
        (void)fs.remove_file(directory / name);
    }
    return {};
}

Result<std::vector<StashBundle>> list_bundles(const std::filesystem::path& root) {
    return list_bundles_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<std::vector<StashBundle>> list_bundles_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const auto paths = QOV_TRY(artifact::list_yaml_paths(bundles_dir(root), artifact::UnreadableEntry::Skip));
    std::vector<StashBundle> bundles;
    bundles.reserve(paths.size());
    for (const std::filesystem::path& path : paths) {
        const std::string text = QOV_TRY(artifact::read_to_string_in(fs, path));
        bundles.push_back(QOV_TRY(StashBundle::from_yaml(text)));
    }
    std::stable_sort(bundles.begin(), bundles.end(), [](const StashBundle& a, const StashBundle& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.stash_id > b.stash_id;
    });
    return bundles;
}

}  // namespace qov_core::stash
