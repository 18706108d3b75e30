/*
 * Reduces what a pinned "qov.conf" holds to a small state code and can make an empty "markers"
 * appear in it. The observation merges the state of "markers", the state of the request's own
 * staging directory and a scan for other staging names. The pinned object keeps just its two
 * directory handles, so each call reads the disk again and earlier answers can be stale.
 * Publication picks up a staging directory left by an interrupted run, which works because the
 * staging name is a digest of the request and comes out the same on a second run.
 */
#include "git/preservation_root_parent.hpp"

#include <fmt/format.h>

#include "git/repository_support.hpp"
#include "model/sha256.hpp"

namespace qov_core::git::preservation_root_parent {

namespace {

constexpr std::string_view config_name = "qov.conf";
constexpr std::string_view markers_name = "markers";

ModelError evidence_mismatch(std::string message) {
    return ModelError{ErrorCode::PreservationEvidenceMismatch, std::move(message)};
}

ModelError io_failure(const filesystem::IoError& error) { return io_error(error.text()); }

// Accepts a single path component. A NUL is refused because a C-style path call would end the name
// there and act on a shorter one.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void append_u8(model::Sha256& state, std::uint8_t value) { state.update(std::span(&value, 1)); }

// Shifts the bytes out high to low, so the digest does not depend on the host's byte order: 0x81A4
// is hashed as 00 00 81 A4.
void append_u32(model::Sha256& state, std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    state.update(bytes);
}

// The leading byte keeps an absent fact apart from a present one, and the length prefixes stop
// neighbouring texts from running together. Field order and widths are part of the staging name:
// after a change here, a directory left under the old name counts as foreign.
void append_fact(model::Sha256& state, const GitRootManagedIndexFact& fact) {
    if (const auto* absent = std::get_if<GitRootManagedIndexFact::Absent>(&fact.fact)) {
        append_u8(state, 0);
        model::append_length_prefixed(state, absent->path);
        return;
    }
    const auto& present = std::get<GitRootManagedIndexFact::Present>(fact.fact);
    append_u8(state, 1);
    model::append_length_prefixed(state, present.path);
    model::append_length_prefixed(state, present.object_id);
    append_u32(state, present.mode);
    append_u8(state, present.stage);
    append_u8(state, present.assume_valid ? 1 : 0);
    append_u8(state, present.skip_worktree ? 1 : 0);
    append_u8(state, present.intent_to_add ? 1 : 0);
}

void append_form(model::Sha256& state, const GitRootManagedForm& form) {
    append_u8(state, form.marker ? 1 : 0);
    if (form.marker) {
        model::append_length_prefixed(state, form.marker->path);
        model::append_length_prefixed(state, form.marker->contents);
    }
    // The lock has no absent case, so its presence byte is constant. It still feeds the digest.
    append_u8(state, 1);
    model::append_length_prefixed(state, form.lock.path);
    model::append_length_prefixed(state, form.lock.contents);
    append_fact(state, form.marker_index);
    append_fact(state, form.lock_index);
}

// "markers" judged on the managed marker's name alone: the integrity marker and earlier commit
// markers live beside it and must neither block nor be touched by a preservation.
Result<std::uint8_t> markers_state(const filesystem::FileSystem& fs, const filesystem::FsDirectory& config,
                                   std::string_view leaf) {
    auto markers = fs.open_directory_at(config, markers_name);
    if (!markers) {
        if (markers.error().kind == filesystem::IoErrorKind::NotFound) return std::uint8_t{0};
        // Without permission the state is unknown, so this is an error and not a code. Other open
        // failures mean that the name is taken by something unusable.
        if (markers.error().kind == filesystem::IoErrorKind::PermissionDenied) return fail(io_failure(markers.error()));
        return std::uint8_t{3};
    }
    const auto entries = fs.read_directory_at(*markers);
    if (!entries) return fail(io_failure(entries.error()));
    for (const auto& entry : *entries) {
        if (entry.name == leaf) return static_cast<std::uint8_t>(entry.kind == filesystem::FsKind::File ? 2 : 3);
    }
    // An empty directory and one holding just other names both end here.
    return std::uint8_t{1};
}

}  // namespace

Result<std::uint8_t> directory_state(const filesystem::FileSystem& fs, const filesystem::FsDirectory& parent,
                                     std::string_view child, std::optional<std::string_view> expected) {
    auto opened = fs.open_directory_at(parent, child);
    if (!opened) {
        if (opened.error().kind == filesystem::IoErrorKind::NotFound) return std::uint8_t{0};
        if (opened.error().kind == filesystem::IoErrorKind::PermissionDenied) return fail(io_failure(opened.error()));
        return std::uint8_t{3};
    }
    const auto entries = fs.read_directory_at(*opened);
    if (!entries) return fail(io_failure(entries.error()));
    if (entries->empty()) return std::uint8_t{1};
    // The match is on the name alone, not on the entry's kind. With "a" expected, {a} gives 2 and
    // {a, b} gives 3; with nothing expected, a directory that has entries gives 3.
    if (entries->size() == 1 && expected && entries->front().name == *expected) return std::uint8_t{2};
    return std::uint8_t{3};
}

// Both indexes must exist in the request's forms, as at() throws otherwise. They are hashed in
// order, so (0, 1) and (1, 0) give different names.
std::string staging_name(const GitRootPreservationSpec& spec, std::uint8_t a, std::uint8_t b) {
    model::Sha256 state;
    model::append_length_prefixed(state, spec.marker_path);
    model::append_length_prefixed(state, spec.head_commit);
    model::append_length_prefixed(state, spec.restore_commit);
    append_u8(state, a);
    append_form(state, spec.forms.at(a));
    append_u8(state, b);
    append_form(state, spec.forms.at(b));
    return fmt::format("{}{}{}", staging_prefix, model::hex_digest(state.finish()), staging_suffix);
}

// "qov.conf/markers/x.yml" splits into "qov.conf/markers" and "x.yml"; a bare "x.yml" has an empty
// parent, which is accepted.
Result<std::pair<std::string, std::string>> split_relative(std::string_view path) {
    if (path.starts_with('/')) return fail(evidence_mismatch("managed path is not relative"));
    const auto slash = path.rfind('/');
    const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!plain_name(leaf)) return fail(evidence_mismatch("managed leaf name is noncanonical"));
    const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::size_t start = 0;
        for (;;) {
            const auto end = parent.find('/', start);
            // A doubled slash is caught as an empty component: "a//b" has the parent "a/", whose
            // second component starts at its end and is empty.
            if (!plain_name(parent.substr(start, end == std::string_view::npos ? end : end - start))) {
                return fail(evidence_mismatch("managed parent path is noncanonical"));
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return std::pair{std::string(parent), std::string(leaf)};
}

Result<PinnedConfig> PinnedConfig::open(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    auto root_dir = fs.open_directory(root);
    if (!root_dir) return fail(io_failure(root_dir.error()));
    auto config = fs.open_directory_at(*root_dir, config_name);
    if (!config) return fail(io_failure(config.error()));
    // The name could be pointed at another directory around the open, so the handle is compared
    // with what the name refers to now.
    const auto same = fs.directory_entry_matches(*root_dir, config_name, *config);
    if (!same) return fail(io_failure(same.error()));
    if (!*same) return fail(evidence_mismatch("qov.conf parent changed while opening"));
    return PinnedConfig(std::move(*root_dir), std::move(*config));
}

Result<bool> PinnedConfig::is_current() const {
    const auto same = fs().directory_entry_matches(root_, config_name, config_);
    if (!same) {
        // A root without "qov.conf" no longer holds the pinned directory.
        if (same.error().kind == filesystem::IoErrorKind::NotFound) return false;
        return fail(io_failure(same.error()));
    }
    return *same;
}

Result<std::uint8_t> PinnedConfig::observe(std::string_view marker_path, std::string_view staging) const {
    const auto [parent, leaf] = QOV_TRY(split_relative(marker_path));
    const std::uint8_t m = QOV_TRY(markers_state(fs(), config_, leaf));
    const std::uint8_t s = QOV_TRY(directory_state(fs(), config_, staging, std::nullopt));
    const auto entries = fs().read_directory_at(config_);
    if (!entries) return fail(io_failure(entries.error()));
    bool foreign = false;
    for (const auto& entry : *entries) {
        if (entry.name.starts_with(staging_prefix) && entry.name != staging) foreign = true;
    }
    // Checked after the reads, so codes taken from a directory that was swapped out meanwhile are
    // not reported as current.
    if (foreign || !QOV_TRY(is_current())) return std::uint8_t{4};
    // With no staging directory the code of "markers" passes through. "markers" and staging both
    // present, as in m = 1 and s = 1, falls to 4.
    if (s == 0 && m <= 2) return m;
    if (s == 1 && m == 0) return std::uint8_t{3};
    return std::uint8_t{4};
}

Result<void> PinnedConfig::barrier() const {
    if (!QOV_TRY(is_current())) return fail(evidence_mismatch("qov.conf parent changed before durability barrier"));
    if (auto synced = fs().sync_directory_at(config_); !synced) return fail(io_failure(synced.error()));
    if (!QOV_TRY(is_current())) return fail(evidence_mismatch("qov.conf parent changed during durability barrier"));
    return {};
}

Result<void> PinnedConfig::publish(std::string_view staging) const {
    if (!QOV_TRY(is_current())) return fail(evidence_mismatch("qov.conf parent changed before publication"));
    // Any state but absent goes on to the open and the emptiness check below, which decide whether
    // the leftover can be used.
    if (QOV_TRY(directory_state(fs(), config_, staging, std::nullopt)) == 0) {
        if (auto created = fs().create_directory_at(config_, staging); !created) {
            return fail(io_failure(created.error()));
        }
    }
    auto stage = fs().open_directory_at(config_, staging);
    if (!stage) return fail(io_failure(stage.error()));
    const auto entries = fs().read_directory_at(*stage);
    if (!entries) return fail(io_failure(entries.error()));
    if (!entries->empty()) return fail(evidence_mismatch("marker-parent staging directory is not empty"));
    // Flushed before the rename, so that "markers" does not become visible ahead of its own
    // directory data.
    if (auto synced = fs().sync_directory_at(*stage); !synced) return fail(io_failure(synced.error()));
    // The last argument selects the no-replace mode: if "markers" exists by now the rename fails,
    // and the staging directory stays behind.
    if (auto renamed = fs().rename_at(config_, staging, config_, markers_name, true); !renamed) {
        return fail(io_failure(renamed.error()));
    }
    // The rename is a change to "qov.conf" itself and needs its own flush. An error from here on
    // leaves "markers" already in place.
    if (auto synced = fs().sync_directory_at(config_); !synced) return fail(io_failure(synced.error()));
    if (!QOV_TRY(is_current())) return fail(evidence_mismatch("qov.conf parent changed during publication"));
    return {};
}

// A missing "qov.conf" is an error here, not state 0. Separate calls may see different
// directories; to observe and publish in the same one, keep a single pinned object.
Result<std::uint8_t> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             std::string_view marker_path, std::string_view staging) {
    const PinnedConfig pinned = QOV_TRY(PinnedConfig::open(fs, root));
    return pinned.observe(marker_path, staging);
}

}  // namespace qov_core::git::preservation_root_parent
