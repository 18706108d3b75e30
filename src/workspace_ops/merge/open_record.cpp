/*
 * Finds the merge record open under a workspace root and tells from its header whether it has the
 * V1 or the legacy form. The steps go from cheap to costly: a file's name and header give an
 * envelope, the directory's files together give at most one envelope, and a V1 envelope leads on
 * to a full decode of the body. A step that fails ends the search with an error, so damage is not
 * mistaken for the absence of a record. A separate walk climbs from a start path and looks for an
 * envelope in a directory before it considers that directory's manifest.
 */
#include "workspace_ops/merge/open_record.hpp"

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "model/text.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/record_wire/compatibility_errors.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"
#include "workspace_ops/merge/record_wire/header.hpp"
#include "workspace_ops/merge/store.hpp"
#include "yaml/strict.hpp"

namespace qov_core::workspace_ops::merge::open_record {

namespace {

namespace header = record_wire::header;
namespace compatibility_errors = store::compatibility_errors;
using merge::model::lifecycle::MergeTargetKind;
using merge::model::lifecycle::ParticipantState;
using qov_core::model::ModelError;

// Used both as the key in the participants map and as the entry in the selected targets; the root
// check below compares the two.
constexpr std::string_view root_target = "@root";

ModelError record_unreadable(std::string_view merge_id, std::string_view detail) {
    return ModelError(ErrorCode::MergeRecordUnreadable,
                      fmt::format("merge record '{}' is unreadable: {}", merge_id, detail));
}

// The view borrows the buffer, so the bytes must outlive whatever reads the text.
std::string_view text_of(const filesystem::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The envelope of one record file: its name, then its header, never its body.
Result<OpenRecordEnvelope> classify_file(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                         const std::filesystem::path& file) {
    // The stem serves as the merge id: "m1.yaml" gives "m1". It is checked before the read because
    // the header errors below name the record by it, while a bad name can be reported by file path
    // alone.
    std::string merge_id = file.stem().native();
    if (merge_id.empty() || !qov_core::model::is_valid_utf8(merge_id)) {
        return fail(compatibility_errors::location_unreadable(file, {}, false, "record file name is not valid UTF-8"));
    }
    const auto bytes = fs.read(file);
    if (!bytes) return fail(store::unreadable(file, bytes.error()));
    const auto tree = yaml::parse_strict_yaml(text_of(*bytes));
    if (!tree) return fail(record_unreadable(merge_id, "record is not a strict YAML document"));
    const auto read = header::read_merge_record_header(*tree);
    if (!read) return fail(record_unreadable(merge_id, header::debug_string(read.error())));
    const auto version = header::classify_merge_record_header(*read, true, true);
    if (!version) {
        // Unsupported is taken first because it brings its header and required wave to its own
        // error. The std::get that follows relies on Malformed being what is left and throws on
        // another alternative.
        if (const auto* refused = std::get_if<header::Unsupported>(&version.error())) {
            return fail(compatibility_errors::unsupported_record(merge_id, refused->header, refused->required_wave));
        }
        return fail(record_unreadable(merge_id, header::debug_string(std::get<header::Malformed>(version.error()).reason)));
    }
    // Whatever is recognized but is not V1 becomes Legacy, so a version added to the enum would be
    // refused as a pre-0.14 merge until it is mapped here.
    const auto form = *version == header::RecognizedRecordVersion::V1 ? OpenRecordForm::V1 : OpenRecordForm::Legacy;
    return OpenRecordEnvelope{root, std::move(merge_id), form};
}

// Conflicted is not among these states, so a selected root still in conflict makes its record
// inconsistent.
bool successful(ParticipantState state) {
    return state == ParticipantState::UpToDate || state == ParticipantState::FastForwarded ||
           state == ParticipantState::Merged || state == ParticipantState::Continued;
}

}  // namespace

Result<void> OpenRecordEnvelope::refuse_if_pre_014() const {
    if (form == OpenRecordForm::V1) return {};
    return fail(ErrorCode::OpenOperation,
                "this is a pre-0.14 merge; use qov 0.13.0 (the last release before 0.14) to continue or abort");
}

MergeStatusRecordView OpenMergeRecord::view() const {
    const auto& r = *record_;
    return MergeStatusRecordView{r.workspace_id,     r.merge_id,     r.operation_id,    r.source_ref,
                                 r.baseline,         r.selected_targets, r.participants, r.operation_drift,
                                 r.publication,      r.state};
}

Result<const merge::model::common::MergeParticipantRecord*> MergeStatusRecordView::selected_root_participant() const {
    const auto found = participants.find(std::string(root_target));
    const auto* participant = found == participants.end() ? nullptr : &found->second;
    const bool selected = std::ranges::find(selected_targets, root_target) != selected_targets.end();
    // Selection and participant must agree both ways. A selected root needs a participant that
    // passes each test; an unselected root must have none, and the null pointer returned then is a
    // success that callers must check for.
    const bool consistent = selected ? participant && participant->target_kind == MergeTargetKind::Root &&
                                           participant->path == "." && successful(participant->state)
                                     : !participant;
    if (!consistent) {
        return fail(ErrorCode::MergeRecordUnreadable,
                    "selected root participant identity or successful state is inconsistent");
    }
    return participant;
}

std::filesystem::path merge_directory(const std::filesystem::path& root) { return root / ".qov" / "merge"; }

Result<std::optional<OpenRecordEnvelope>> classify_open_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root) {
    const auto directory = merge_directory(root);
    const auto files = QOV_TRY(store::record_files(fs, directory));
    std::vector<OpenRecordEnvelope> found;
    // The first file that cannot be classified ends the scan, so one good file beside a damaged
    // one gives the damaged file's error, not the count error below.
    for (const auto& file : files) found.push_back(QOV_TRY(classify_file(fs, root, file)));
    if (found.empty()) return std::nullopt;
    // With two records there is no rule for preferring one, so neither is returned.
    if (found.size() > 1) {
        return fail(ErrorCode::MergeRecoveryRequired,
                    fmt::format("multiple merge records exist under '{}'", directory.native()));
    }
    return std::move(found.front());
}

Result<std::optional<OpenRecordEnvelope>> classify_open_record(const std::filesystem::path& root) {
    return classify_open_record_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<std::optional<OpenMergeRecord>> discover_open_v1_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root) {
    const auto envelope = QOV_TRY(classify_open_record_in(fs, root));
    if (!envelope) return std::nullopt;
    // Refusing here, before the body is read, keeps legacy records away from the V1 decoder.
    QOV_TRY(envelope->refuse_if_pre_014());
    // Rebuilds the file name from the stem and reads the file a second time, since the envelope
    // carries no bytes. A file removed after classification therefore surfaces as a read error,
    // not as no record.
    const auto path = merge_directory(root) / (envelope->merge_id + ".yaml");
    const auto bytes = fs.read(path);
    if (!bytes) return fail(store::unreadable(path, bytes.error()));
    auto decoded = record_wire::decode_production_v1(text_of(*bytes));
    if (!decoded) return fail(compatibility_errors::decode_error(path, envelope->merge_id, false, decoded.error()));
    auto record = std::move(*decoded).into_record();
    // Validity is tested before the comparison with the file name, so an id that is both malformed
    // and mismatched is reported as malformed.
    if (!record_locations::valid_merge_id(record.merge_id)) return fail(record_locations::invalid_merge_id(record.merge_id));
    if (record.merge_id != envelope->merge_id) {
        return fail(record_unreadable(envelope->merge_id, "record id does not match its file name"));
    }
    return OpenMergeRecord(std::move(record));
}

Result<std::optional<OpenRecordEnvelope>> discover_open_envelope_before_manifest_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& start) {
    std::filesystem::path directory = start;
    // The walk climbs directories, so a start that is a file is replaced by its parent. When the
    // kind cannot be read, start itself is used.
    if (const auto kind = fs.kind(start); kind && *kind == filesystem::FsKind::File) directory = start.parent_path();
    // Unknown existence counts as present: a merge that cannot be seen must not count as none.
    const auto present = [&](const std::filesystem::path& path) {
        const auto exists = store::path_exists(fs, path);
        return !exists || *exists;
    };
    while (true) {
        // The record is looked for before the manifest, so an open merge is found even where the
        // manifest is missing or broken. A merge directory that holds no record falls through to
        // the manifest test.
        if (present(merge_directory(directory))) {
            auto envelope = QOV_TRY(classify_open_record_in(fs, directory));
            if (envelope) return envelope;
        }
        if (present(directory / "qov.conf" / "qov.yml")) return std::nullopt;
        // From "/w/a" the walk tries "/w/a", "/w" and "/", then stops because the root is its own
        // parent. A relative "a" has an empty parent and stops after one pass.
        const auto parent = directory.parent_path();
        if (parent == directory || parent.empty()) return std::nullopt;
        directory = parent;
    }
}

}  // namespace qov_core::workspace_ops::merge::open_record
