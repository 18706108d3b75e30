#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "model/sha256.hpp"
#include "checked_artifact/artifact/merge_entry.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/overlay.hpp"
#include "workspace_runtime/merge_record/store.hpp"
#include "yaml/bind.hpp"
#include "yaml/emit.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::store {

namespace {

using filesystem::FsKind;
using filesystem::IoErrorKind;
using qov_core::model::ModelError;
using record_wire::unknown_fields::UnknownFieldManifest;

constexpr std::size_t temporary_name_attempts = 1024;

std::unexpected<ModelError> refuse(std::string message) { return std::unexpected(rewrite::recovery(std::move(message))); }
std::unexpected<ModelError> io_refusal(const filesystem::IoError& error) { return std::unexpected(artifact::io_error(error)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(const filesystem::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::filesystem::path record_path_of(const std::filesystem::path& root, std::string_view merge_id) {
    return root / ".qov" / "merge" / (std::string(merge_id) + ".yaml");
}

// The decoded record equals the prepared one and carries exactly the expected unknown keys.
Result<void> require_expected(const StoredV1Record& published, const model::v1::MergeOperationRecordV1& prepared,
                              const UnknownFieldManifest& expected) {
    if (published.record != prepared || !(published.unknown_fields == expected)) {
        return refuse("checked v1 canonical model or unknown manifest changed during commit");
    }
    return {};
}

struct Temporary {
    std::optional<filesystem::FsFile> file;
    std::filesystem::path path;
};

Result<Temporary> create_temporary(const filesystem::FileSystem& fs, const std::filesystem::path& record_path) {
    const auto parent = record_path.parent_path();
    if (parent.empty()) return refuse("open record path has no parent");
    if (auto made = fs.create_directories(parent); !made) return io_refusal(made.error());
    const auto pid = static_cast<long long>(::getpid());
    // A crash leaves its temporary behind: its number is skipped, never reused. The bound keeps
    // a directory that answers "already exists" to everything from holding the commit forever.
    for (std::size_t attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        const auto seq = TEMP_SEQUENCE.fetch_add(1);
        auto path = record_path;
        path.replace_filename(fmt::format("{}.{}.{}.v1.tmp", record_path.filename().native(), pid, seq));
        auto file = fs.create_file(path);
        if (file) return Temporary{std::move(*file), std::move(path)};
        if (file.error().kind != IoErrorKind::AlreadyExists) return io_refusal(file.error());
    }
    return std::unexpected(ModelError(ErrorCode::IoError, "checked v1 temporary record names are exhausted"));
}

// Removes the temporaries of the record that writers killed before their rename left
// ("{record}.{pid}.{n}.v1.tmp" whose process has ended): nobody will publish them, and without
// this they would stay beside the record and in its directory after the merge is archived. Best
// effort: one that cannot be removed now goes at the next rewrite.
void remove_abandoned_temporaries(const filesystem::FileSystem& fs, const std::filesystem::path& record_path) {
    // The durable writer's own name form with a version before ".tmp": read as that form once the
    // version is dropped.
    constexpr std::string_view versioned = ".v1.tmp";
    const std::string record_name = record_path.filename().string();
    auto entries = fs.read_directory(record_path.parent_path());
    if (!entries) return;
    for (const auto& entry : *entries) {
        const std::string_view name = entry.name;
        if (entry.kind != FsKind::File || !name.ends_with(versioned)) continue;
        // The parsed name points into this string.
        const std::string unversioned = std::string(name.substr(0, name.size() - versioned.size())) + ".tmp";
        const auto parsed = artifact::parse_temporary_name(unversioned);
        if (parsed && parsed->file_name == record_name && artifact::writer_has_ended(parsed->process_id)) {
            (void)fs.remove_file(record_path.parent_path() / entry.name);
        }
    }
}

}  // namespace

namespace rewrite {

ModelError recovery(std::string message) { return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)); }

ModelError encode_error(const yaml::Error& error) { return ModelError(ErrorCode::InternalError, error.message); }

Result<filesystem::Bytes> read_regular_bytes(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    const auto kind = fs.kind(path);
    if (!kind) return io_refusal(kind.error());
    if (*kind != FsKind::File) {
        return fail(ErrorCode::MergeRecordUnreadable, fmt::format("record path '{}' is not a regular file", path.string()));
    }
    const auto canonical = fs.canonical_path(path);
    if (!canonical) return io_refusal(canonical.error());
    if (!same_components(*canonical, path)) {
        return fail(ErrorCode::MergeRecordUnreadable,
                    fmt::format("record path '{}' traverses a symbolic link", path.string()));
    }
    auto bytes = fs.read(path);
    if (!bytes) return io_refusal(bytes.error());
    return std::move(*bytes);
}

Result<std::string> read_regular(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    const auto bytes = QOV_TRY(read_regular_bytes(fs, path));
    // Copied as characters in one block, not converted one byte at a time.
    return std::string(text_of(bytes));
}

Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    const auto found = merge::store::lookup(fs, path);
    if (!found) return io_refusal(found.error());
    return *found;
}

}  // namespace rewrite

Result<StoredV1Record> CheckedV1Store::create_open(
    const V1MutationLease& lease, const std::filesystem::path& root, const model::v1::MergeOperationRecordV1& record,
    const std::optional<checked_artifact::entry::CrashRecoveryDecision>& decision) const {
    const auto& fs = *services_.fs;
    if (!record_locations::valid_merge_id(record.merge_id)) return std::unexpected(record_locations::invalid_merge_id(record.merge_id));
    const auto canonical = fs.canonical_path(root);
    if (!canonical) return io_refusal(canonical.error());
    const auto path = record_path_of(*canonical, record.merge_id);
    // Checked before anything is created: a record outside the lease would block every command.
    if (!lease.covers(*canonical, path)) return refuse("checked v1 creation is outside its lease");
    if (QOV_TRY(rewrite::path_exists(fs, path))) {
        return refuse(fmt::format("merge record '{}' already exists", record.merge_id));
    }
    const auto text = yaml::emit(yaml::encode(record));
    if (!text) return std::unexpected(rewrite::encode_error(text.error()));
    const auto relative = fmt::format(".qov/merge/{}.yaml", record.merge_id);
    QOV_TRY(checked_artifact::entry::create_merge_store_record(fs, *canonical, relative, bytes_of(*text), decision));
    auto stored = [&]() -> Result<StoredV1Record> {
        const auto bytes = QOV_TRY(rewrite::read_regular(fs, path));
        auto read = QOV_TRY(StoredV1Record::from_open_bytes_in(services_, *canonical, path, bytes));
        if (read.record != record) return refuse("checked v1 published record differs from the created record");
        return read;
    }();
    if (stored) return stored;
    // Left in place, a record its own reader refuses is an open merge that no command can read or
    // leave; under the lease nothing else has written it, so it goes, and the start fails with
    // the reader's reason.
    auto error = std::move(stored).error();
    if (auto removed = fs.remove_file(path); !removed) {
        error.message += fmt::format("; the record could not be withdrawn: {}", removed.error().text());
    } else if (auto synced = fs.sync_directory(path.parent_path()); !synced) {
        error.message += fmt::format("; the record's withdrawal could not be flushed: {}", synced.error().text());
    }
    return fail(std::move(error));
}

namespace {

// The bytes at the open location of the id, with the canonical root and the path they were read at.
struct OpenBytes {
    std::filesystem::path root;
    std::filesystem::path path;
    std::string bytes;
};

Result<OpenBytes> read_open(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                            std::string_view merge_id) {
    if (!record_locations::valid_merge_id(merge_id)) return std::unexpected(record_locations::invalid_merge_id(merge_id));
    auto canonical = fs.canonical_path(root);
    if (!canonical) return io_refusal(canonical.error());
    auto path = record_path_of(*canonical, merge_id);
    auto bytes = QOV_TRY(rewrite::read_regular(fs, path));
    return OpenBytes{std::move(*canonical), std::move(path), std::move(bytes)};
}

}  // namespace

Result<StoredV1Record> CheckedV1Store::load_open(const std::filesystem::path& root, std::string_view merge_id) const {
    const auto read = QOV_TRY(read_open(*services_.fs, root, merge_id));
    return StoredV1Record::from_open_bytes_in(services_, read.root, read.path, read.bytes);
}

Result<StoredV1Record> CheckedV1Store::reload_unchanged(StoredV1Record stored) const {
    const auto read = QOV_TRY(read_open(*services_.fs, stored.root, stored.record.merge_id));
    // Decoding is pure: the same bytes at the same place decode to the record already held, so
    // only other bytes are decoded, for the refusal of their decoding or of their difference.
    if (read.root == stored.root && read.path == stored.record_path && stored.has_source_bytes(read.bytes)) {
        stored.services = services_;
        return stored;
    }
    const auto reloaded = QOV_TRY(StoredV1Record::from_open_bytes_in(services_, read.root, read.path, read.bytes));
    if (!reloaded.same_source_as(stored)) return refuse("checked v1 source bytes changed across physical execution");
    return reloaded;
}

Result<StoredV1Record> CheckedV1Store::commit(const V1MutationLease& lease, const StoredV1Record& stored,
                                              transition::PreparedV1Rewrite prepared) const {
    const auto& fs = *services_.fs;
    if (!lease.covers(stored.root, stored.record_path) || prepared.source_sha256 != stored.source_sha256) {
        return refuse("checked v1 rewrite does not match its lease or source digest");
    }
    // Decoding is pure: the very bytes the stored record was decoded from decode to it again, so
    // only other bytes are decoded, for the refusal of their decoding or of their difference.
    const auto current_bytes = QOV_TRY(rewrite::read_regular_bytes(fs, stored.record_path));
    if (!stored.has_source_bytes(text_of(current_bytes))) {
        QOV_TRY(StoredV1Record::from_open_bytes_in(services_, stored.root, stored.record_path, current_bytes));
        return refuse("checked v1 source bytes changed before commit");
    }
    const auto validated = std::make_shared<const v1_validate::ValidatedV1Record>(std::move(prepared.record));
    const auto& next = validated->record();
    QOV_TRY(prepared.effect.verify_known_diff(stored.record, next));
    auto value = yaml::encode(next);
    const auto expected = QOV_TRY(overlay::overlay(stored, prepared.effect, value));
    // Participants the transition left alone are written as the snapshot's bytes hold them.
    auto write = yaml::emit_keeping(value, "participants",
                                    stored.derivations ? &stored.derivations->participant_entries : nullptr);
    if (!write) return std::unexpected(rewrite::encode_error(write.error()));
    // The text moves into the published snapshot's derivations once its read-back stands.
    const std::string* text = &write->text;

    auto temporary = QOV_TRY(create_temporary(fs, stored.record_path));
    const auto discard = [&] { (void)fs.remove_file(temporary.path); };
    {
        auto written = fs.write_all(*temporary.file, bytes_of(*text));
        if (written) written = fs.sync_file(*temporary.file);
        temporary.file.reset();
        if (!written) {
            discard();
            return io_refusal(written.error());
        }
    }
    // The temporary read back as if it stood at the record path. Bytes equal to the text just
    // serialized decode to what it was serialized from (the prepared record, validated when the
    // transition was prepared, the tree and the manifest the overlay answered), so only other
    // bytes take the decoder's road, for its refusal or for theirs.
    auto synced = [&]() -> Result<StoredV1Record> {
        const auto read = QOV_TRY(rewrite::read_regular_bytes(fs, temporary.path));
        const auto bytes = text_of(read);
        if (bytes == *text) {
            auto reused = QOV_TRY(StoredV1Record::from_serialized_bytes_in(services_, stored.root, stored.record_path,
                                                                           bytes, next, std::move(value), expected));
            reused.derivations = std::make_shared<const StoredV1Derivations>(
                StoredV1Derivations{validated, std::move(write->kept), std::move(write->text), reused.source_sha256});
            text = &reused.derivations->bytes;
            if (const auto witness = READ_BACK_REUSED.load(std::memory_order_relaxed)) witness(reused, bytes);
            return reused;
        }
        const auto decoded =
            QOV_TRY(StoredV1Record::from_open_bytes_in(services_, stored.root, stored.record_path, bytes));
        QOV_TRY(require_expected(decoded, next, expected));
        return refuse("checked v1 temporary bytes changed after serialization");
    }();
    if (!synced) {
        discard();
        return std::unexpected(synced.error());
    }
    if (fault_ == CheckedStoreFault::AfterTemporarySync) {
        discard();
        return refuse("injected checked-store fault after temporary sync");
    }
    if (auto renamed = fs.rename(temporary.path, stored.record_path, false); !renamed) {
        discard();
        return io_refusal(renamed.error());
    }
    if (fault_ == CheckedStoreFault::AfterPublication) return refuse("injected checked-store fault after publication");
    if (auto flushed = fs.sync_directory(stored.record_path.parent_path()); !flushed) return io_refusal(flushed.error());
    remove_abandoned_temporaries(fs, stored.record_path);
    // The published bytes are the temporary's, already decoded and checked at its read-back.
    const auto published_read = QOV_TRY(rewrite::read_regular_bytes(fs, stored.record_path));
    const auto published_bytes = text_of(published_read);
    if (published_bytes == *text) return std::move(*synced);
    auto published =
        QOV_TRY(StoredV1Record::from_open_bytes_in(services_, stored.root, stored.record_path, published_bytes));
    QOV_TRY(require_expected(published, next, expected));
    return refuse("checked v1 published bytes differ from the synced temporary");
}

namespace {

Result<std::string> require_exact_source(const operation::OperationServices& services,
                                         const StoredV1Record& stored) {
    auto bytes = QOV_TRY(rewrite::read_regular(*services.fs, stored.record_path));
    const auto decoded = QOV_TRY(StoredV1Record::from_open_bytes_in(services, stored.root, stored.record_path, bytes));
    if (!decoded.same_source_as(stored)) return refuse("checked v1 archive source lineage changed");
    return bytes;
}

Result<void> require_plain_directory(const filesystem::FileSystem& fs, const std::filesystem::path& directory) {
    const auto not_canonical = [&] {
        return refuse(fmt::format("checked v1 archive directory '{}' is not a canonical directory", directory.string()));
    };
    const auto kind = fs.kind(directory);
    if (!kind) return io_refusal(kind.error());
    if (*kind != FsKind::Directory) return not_canonical();
    const auto canonical = fs.canonical_path(directory);
    if (!canonical) return io_refusal(canonical.error());
    if (!same_components(*canonical, directory)) return not_canonical();
    return {};
}

Result<void> require_exact_destination(const filesystem::FileSystem& fs, const StoredV1Record& stored,
                                       const std::filesystem::path& destination) {
    const auto bytes = QOV_TRY(rewrite::read_regular(fs, destination));
    if (qov_core::model::sha256(bytes) != stored.source_sha256) {
        return refuse("checked v1 archive destination bytes differ from the checked source");
    }
    return {};
}

// Both copies are proven equal: the open record goes, and both directories are flushed.
Result<ArchiveOutcome> remove_source(const filesystem::FileSystem& fs, const std::filesystem::path& source,
                                     const std::filesystem::path& archive_directory) {
    if (auto removed = fs.remove_file(source); !removed) return io_refusal(removed.error());
    if (auto flushed = fs.sync_directory(source.parent_path()); !flushed) return io_refusal(flushed.error());
    if (auto flushed = fs.sync_directory(archive_directory); !flushed) return io_refusal(flushed.error());
    return ArchiveOutcome::InterruptedMoveCompleted;
}

}  // namespace

Result<ArchiveOutcome> CheckedV1Store::archive(const V1MutationLease& lease, const StoredV1Record& stored) const {
    const auto& fs = *services_.fs;
    using model::lifecycle::OperationState;
    const bool terminal = stored.record.state == OperationState::Completed || stored.record.state == OperationState::Aborted;
    if (!lease.covers(stored.root, stored.record_path) || !terminal) {
        return refuse("checked v1 archive requires the matching lease and terminal record");
    }
    const auto& source = stored.record_path;
    if (!source.has_parent_path()) return refuse("open record path has no parent");
    if (!source.has_filename()) return refuse("open record path has no file name");
    // No rewrite of the record comes after its archive.
    remove_abandoned_temporaries(fs, source);
    const auto archive_directory = source.parent_path() / "done";
    const auto destination = archive_directory / source.filename();
    const bool source_exists = QOV_TRY(rewrite::path_exists(fs, source));
    const bool destination_exists = QOV_TRY(rewrite::path_exists(fs, destination));
    if (!source_exists && !destination_exists) return refuse("checked v1 archive source and destination are absent");
    if (!source_exists) {
        QOV_TRY(require_exact_destination(fs, stored, destination));
        return ArchiveOutcome::AlreadyArchived;
    }
    if (destination_exists) {
        const auto bytes = QOV_TRY(require_exact_source(services_, stored));
        if (QOV_TRY(rewrite::read_regular(fs, destination)) != bytes) {
            return refuse("checked v1 archive source and destination bytes differ");
        }
        return remove_source(fs, source, archive_directory);
    }
    const auto bytes = QOV_TRY(require_exact_source(services_, stored));
    // A `done` that is a file or a link gets the directory refusal, not the error of creating it.
    if (QOV_TRY(rewrite::path_exists(fs, archive_directory))) {
        QOV_TRY(require_plain_directory(fs, archive_directory));
    } else if (auto made = fs.create_directories(archive_directory); !made) {
        return io_refusal(made.error());
    }
    QOV_TRY(require_plain_directory(fs, archive_directory));
    if (auto renamed = fs.rename(source, destination, true); !renamed) {
        if (renamed.error().kind != IoErrorKind::AlreadyExists) return io_refusal(renamed.error());
        if (QOV_TRY(rewrite::read_regular(fs, destination)) != bytes) {
            return refuse("checked v1 archive destination appeared with different bytes");
        }
        return remove_source(fs, source, archive_directory);
    }
    if (auto flushed = fs.sync_directory(source.parent_path()); !flushed) return io_refusal(flushed.error());
    if (auto flushed = fs.sync_directory(archive_directory); !flushed) return io_refusal(flushed.error());
    QOV_TRY(require_exact_destination(fs, stored, destination));
    return ArchiveOutcome::Moved;
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::store
