#include "stash/bundle_files.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "artifact/artifact_listing.hpp"
#include "artifact/record_rules.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/spare_threads.hpp"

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
                             const StashBundle& bundle, BundleRendering* rendering) {
    const std::filesystem::path target = bundle_path(root, bundle.stash_id);
    const std::string text = QOV_TRY(rendering ? rendering->to_yaml(bundle) : bundle.to_yaml());
    return artifact::write_atomic_in(fs, target, text);
}

Result<void> write_bundles_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::span<const StashBundle> bundles, BundleRendering* rendering) {
    if (bundles.size() < 2 || !filesystem::native::is_native(fs)) {
        for (const StashBundle& bundle : bundles) QOV_TRY(write_bundle_in(fs, root, bundle, rendering));
        return {};
    }
    // A rendering that fails writes nothing, as write_bundle_in's would: only the bundles before
    // it are staged.
    std::vector<std::string> texts;
    std::optional<ModelError> unrendered;
    for (const StashBundle& bundle : bundles) {
        auto text = rendering ? rendering->to_yaml(bundle) : bundle.to_yaml();
        if (!text) {
            unrendered = std::move(text).error();
            break;
        }
        texts.push_back(std::move(*text));
    }
    // Made once here, as the first write would, rather than by the stagings at once.
    if (!texts.empty()) {
        if (auto made = fs.create_directories(bundles_dir(root)); !made) {
            return fail(io_error(made.error(), bundles_dir(root)));
        }
    }
    std::vector<std::optional<Result<std::filesystem::path>>> staged(texts.size());
    git::read_in_runs(texts.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::string& text = texts[i];
            staged[i].emplace(artifact::stage_durably(
                fs, bundle_path(root, bundles[i].stash_id),
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        }
    });
    const auto discard_from = [&](std::size_t first) {
        for (std::size_t i = first; i < staged.size(); ++i) {
            if (*staged[i]) (void)fs.remove_file(**staged[i]);
        }
    };
    // Each state's bytes were flushed before its rename, so every rename puts a whole state in
    // place; the one flush of the directory after the last makes the renames durable together.
    std::optional<std::filesystem::path> renamed;
    const auto flushed = [&](Result<void> outcome) -> Result<void> {
        if (!renamed) return outcome;
        auto flush = artifact::flush_parent(fs, *renamed);
        if (!outcome) return outcome;
        return flush;
    };
    for (std::size_t i = 0; i < staged.size(); ++i) {
        Result<std::filesystem::path>& file = *staged[i];
        if (!file) {
            discard_from(i + 1);
            return flushed(fail(std::move(file).error()));
        }
        const std::filesystem::path target = bundle_path(root, bundles[i].stash_id);
        if (auto moved = artifact::rename_staged(fs, *file, target); !moved) {
            discard_from(i + 1);
            return flushed(std::move(moved));
        }
        renamed = target;
    }
    QOV_TRY(flushed({}));
    if (unrendered) return fail(std::move(*unrendered));
    return {};
}

Result<void> remove_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                              std::string_view stash_id) {
    const std::filesystem::path bundle = bundle_path(root, stash_id);
    if (auto removed = fs.remove_file(bundle); !removed) return fail(io_error(removed.error(), bundle));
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
