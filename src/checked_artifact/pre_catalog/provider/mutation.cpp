/*
 * Brings the catalog bootstrap record to disk in two steps: it is written to a scratch file in the
 * private parent, then published under the active name without replacing anything. Each step
 * starts from rows observed earlier and takes the identity and bytes of the existing scratch from
 * them as the expectation, which is checked on an open handle and again by name. File content is
 * flushed before the directories that name it. An ambiguous refusal means that the disk, the rows
 * and the request do not agree; an io error means that a call failed.
 */
#include "checked_artifact/pre_catalog/provider/mutation.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "checked_artifact/catalog_names.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::mutation {

namespace {

using filesystem::IoErrorKind;

constexpr std::string_view scratch_fact = "catalog scratch";
constexpr std::string_view active_fact = "catalog active publication";
constexpr std::string_view git_private_parent = "qov";

// Returning the unexpected value itself lets functions with different result types return it
// directly.
std::unexpected<CheckedFsError> refuse(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

// The cast matters where plain char is signed: a byte of 0x80 or above would be negative there and
// pass the comparison.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Syncing a file covers its content; its name is an entry of the directory holding it, which needs
// a flush of its own.
CheckedResult<void> flush_directory(const filesystem::FsDirectory& directory, std::string_view operation) {
    if (auto flushed = directory.file_system()->sync_directory_at(directory); !flushed) {
        return io(operation, flushed.error());
    }
    return {};
}

}  // namespace

// Reads from offset 0 through a limit of the expected length plus one byte, so that a longer file
// shows as longer rather than as the expected bytes.
CheckedResult<Bytes> read_expected_length(const filesystem::FsFile& file, std::size_t expected_length,
                                 const VerificationTexts& texts) {
    Bytes bytes;
    try {
        // For 5 expected bytes the buffer has 6. A file of 9 bytes fills all 6 and so compares
        // unequal, and a file of 3 yields 3.
        bytes.resize(expected_length + 1);
    } catch (const std::bad_alloc&) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                           texts.allocation_failed));
    }
    std::size_t filled = 0;
    // One read may return less than was asked for, so reading goes on from `filled` until the
    // buffer is full or a read of 0 bytes marks the end of the file.
    while (filled < bytes.size()) {
        auto got = file.file_system()->read_at(file, filled, std::span(bytes).subspan(filled));
        if (!got) return io(texts.read_failed, got.error());
        if (*got == 0) break;
        filled += *got;
    }
    // Drops the unread part, so that a short file is not compared as if it were padded with zeros.
    bytes.resize(filled);
    return bytes;
}

filesystem::IoResult<void> system_random(std::span<std::uint8_t> into) {
    // getentropy (getrandom underneath on Linux) serves at most 256 bytes a call.
    for (std::size_t at = 0; at < into.size(); at += 256) {
        // For 300 bytes this asks for 256 at offset 0 and 44 at offset 256. After a failure the
        // earlier part may already be filled, so the buffer must not be used.
        if (::getentropy(into.data() + at, std::min<std::size_t>(256, into.size() - at)) != 0) {
            return std::unexpected(filesystem::IoError::last_os_error());
        }
    }
    return {};
}

CheckedResult<catalog::scratch::Value32> draw_ownership_token(const RandomSource& random) {
    catalog::scratch::Value32 token{};
    if (auto drawn = random(token); !drawn) {
        // Only the text of the source's error is kept. Its kind becomes Other, so it cannot be
        // taken for a filesystem condition such as NotFound.
        return io("generate catalog bootstrap ownership token",
                  filesystem::IoError::with_message(IoErrorKind::Other, drawn.error().text()));
    }
    // A single nonzero byte is enough to pass. A zero token ends the call with a refusal; it is
    // not drawn again.
    if (std::all_of(token.begin(), token.end(), [](std::uint8_t b) { return b == 0; })) {
        return refuse("catalog bootstrap ownership token", "cryptographic random source returned the reserved zero token");
    }
    return token;
}

// Works on the rows alone, without disk access. No matching row gives an empty optional, which is
// not an error here: each caller decides whether the scratch has to exist.
CheckedResult<std::optional<ExpectedSource>> observed_scratch(std::span<const roles::RawCatalogRoleRowV1> rows,
                                                              const catalog::scratch::CatalogScratchNameV1& expected) {
    std::optional<ExpectedSource> found;
    for (const auto& row : rows) {
        if (row.role != roles::CatalogRoleV1::Scratch || row.scratch_name != expected) continue;
        const auto* file = std::get_if<roles::RawCatalogEntryFactV1::RegularFile>(&row.entry.value);
        if (!file || !file->bytes) return refuse(scratch_fact, "observed scratch is not a bounded regular file");
        // Choosing one of two matches would make the expectation depend on the order of the rows.
        if (found) return refuse(scratch_fact, "multiple retained rows name the expected scratch");
        found = ExpectedSource{file->encoded_identity, *file->bytes};
    }
    return found;
}

// Both comparisons are needed: identity alone would miss changed content in the same file, and
// content alone would accept another file with equal bytes.
CheckedResult<void> verify_open_file(const filesystem::FsFile& file, const ExpectedSource& expected,
                                     std::string_view fact, const VerificationTexts& texts) {
    const auto identity = QOV_TRY(HostPlatform::file_identity(file));
    if (retained::encode_identity(identity) != expected.identity) return refuse(fact, texts.identity_differs);
    if (QOV_TRY(read_expected_length(file, expected.content.size(), texts)) != expected.content) {
        return refuse(fact, texts.bytes_differ);
    }
    return {};
}

// Opening the name anew proves what it denotes now. A handle opened earlier keeps denoting its
// file even after the name has moved to another one.
CheckedResult<void> verify_named_file(const filesystem::FsDirectory& directory, std::string_view name,
                                      const ExpectedSource& expected, std::string_view fact,
                                      const VerificationTexts& texts) {
    auto file = directory.file_system()->open_file_at(directory, name);
    if (!file) return io(texts.reopen_failed, file.error());
    return verify_open_file(*file, expected, fact, texts);
}

// `fresh` creates a scratch that the rows must not contain; otherwise the one they contain is
// rewritten, whatever its old bytes were, as long as it is still the observed file. Both ways end
// with the file holding exactly the record's encoding.
CheckedResult<void> write_or_rewrite_scratch(const observation::Observed& context,
                                             std::span<const roles::RawCatalogRoleRowV1> rows,
                                             const catalog::scratch::CatalogScratchNameV1& expected,
                                             const records::CatalogBootstrapRecordV1& record, bool fresh) {
    if (!context.root.private_parent) return refuse(scratch_fact, "retained private parent is missing");
    const auto& parent = context.root.private_parent->directory;
    const auto& fs = *parent.file_system();
    const std::string name = expected.spelled();
    if (!is_ascii(name)) return refuse(scratch_fact, "canonical scratch name is not ASCII");
    const Bytes bytes = record.encode_canonical();
    if (bytes.size() > records::CatalogBootstrapRecordV1::bound) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                           "catalog bootstrap record exceeds its bound"));
    }
    const auto observed = QOV_TRY(observed_scratch(rows, expected));
    // Refuses a fresh write when a scratch was observed and a recovery when none was. From here on
    // `observed` holds a value exactly when `fresh` is false, which the dereferences below rely
    // on.
    if (fresh == observed.has_value()) {
        return refuse(scratch_fact, "fresh/recovery classification does not match the observed scratch source");
    }

    std::optional<filesystem::FsFile> file;
    {
        auto opened = fresh ? fs.create_file_at(parent, name) : fs.open_file_for_write_at(parent, name);
        if (!opened) return io("open catalog scratch no-follow", opened.error());
        file = std::move(*opened);
    }
    if (!fresh) {
        // A torn scratch is rewritten only once both the handle and the name are the observed file.
        QOV_TRY(verify_open_file(*file, *observed, scratch_fact));
        QOV_TRY(verify_named_file(parent, name, *observed, scratch_fact));
        // Without this, a record shorter than the old content would leave the old tail behind it.
        // It comes after both checks because it destroys the bytes they compare.
        if (auto truncated = fs.set_len(*file, 0); !truncated) return io("truncate catalog scratch", truncated.error());
    }
    if (auto written = fs.write_all(*file, bytes); !written) return io("write catalog scratch", written.error());
    if (auto flushed = fs.sync_file(*file); !flushed) return io("flush catalog scratch", flushed.error());

    // The expectation is built anew from the handle: a fresh scratch has no observed identity, and
    // after a rewrite the observed content no longer applies.
    const auto identity = QOV_TRY(HostPlatform::file_identity(*file));
    const ExpectedSource written{retained::encode_identity(identity), bytes};
    QOV_TRY(verify_open_file(*file, written, scratch_fact));
    // The handle is released first, so the check that follows rests on the name alone.
    file.reset();
    QOV_TRY(verify_named_file(parent, name, written, scratch_fact));

    // Two directories are flushed, inner one first: the private parent holds the scratch's entry,
    // and the target holds the entry of the private parent itself.
    QOV_TRY(flush_directory(parent, "flush catalog scratch namespace"));
    return flush_directory(context.root.target.directory, "flush private-parent containing dirent");
}

// A scratch that is absent from the rows or torn is refused before any file is opened; it has to
// go through write_or_rewrite_scratch and a new observation first.
CheckedResult<void> publish_active_record(const observation::Observed& context,
                                          std::span<const roles::RawCatalogRoleRowV1> rows,
                                          const catalog::scratch::CatalogScratchNameV1& expected,
                                          const records::CatalogBootstrapRecordV1& record) {
    if (!context.root.private_parent) return refuse(active_fact, "retained private parent is missing");
    const auto& parent = context.root.private_parent->directory;
    const auto& fs = *parent.file_system();
    const std::string name = expected.spelled();
    if (!is_ascii(name)) return refuse(active_fact, "scratch name is not ASCII");
    const auto observed = QOV_TRY(observed_scratch(rows, expected));
    if (!observed) return refuse(active_fact, "fresh observation did not retain the scratch source");
    // Compares bytes in memory only. That the file on disk still has them is checked after it is
    // opened.
    if (record.encode_canonical() != observed->content) {
        return refuse(active_fact, "observed scratch bytes do not match the expected record");
    }
    {
        // Opened for writing although nothing is written: the handle serves the check and the
        // flush, and it is released at the end of the block, before publication.
        auto file = fs.open_file_for_write_at(parent, name);
        if (!file) return io("open publishable catalog scratch", file.error());
        QOV_TRY(verify_open_file(*file, *observed, active_fact));
        // Reading the right bytes back does not prove that they have reached the disk, so they are
        // flushed before the active name can refer to them.
        if (auto flushed = fs.sync_file(*file); !flushed) return io("flush publishable catalog scratch", flushed.error());
    }
    const publication::PublicationSource source{publication::PublicationSource::RegularFile{observed->identity,
                                                                                            observed->content}};
    QOV_TRY(publication::publish_verified_no_replace(parent, name, parent, catalog_names::bootstrap_active, source,
                                                     {publication::PublicationDestination::Unchecked{}}, active_fact));
    // The active name must now denote the very file, with the very bytes, that was verified.
    QOV_TRY(verify_named_file(parent, catalog_names::bootstrap_active, *observed, active_fact));
    // The scratch name and the active name lie in the same directory, so one flush covers both.
    return flush_directory(parent, "flush catalog active publication");
}

// Can be repeated: an existing entry leads to the same flush as a new one, so a run that ended
// between creation and flush is completed by the next.
CheckedResult<void> create_git_private_parent(const filesystem::FsDirectory& git_directory) {
    const auto& fs = *git_directory.file_system();
    if (auto created = fs.create_directory_at(git_directory, git_private_parent); created) {
        // Shows that the new name opens as a directory relative to the Git directory; the handle
        // is not kept past this branch.
        auto reopened = fs.open_directory_at(git_directory, git_private_parent);
        if (!reopened) return io("reopen created Git QOV parent no-follow", reopened.error());
        // Not compared here: the caller's next observation retains and proves it.
        if (auto identity = fs.directory_identity(*reopened); !identity) {
            return io("identify created Git QOV parent", identity.error());
        }
    } else if (created.error().kind != IoErrorKind::AlreadyExists) {
        return io("create Git QOV parent no-replace", created.error());
    }
    return flush_directory(git_directory, "flush private-parent containing dirent");
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::mutation
