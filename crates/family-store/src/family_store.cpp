/*
 * Finds the root a workspace belongs to and reads, replaces and removes the index, pointer and
 * marker files in its metadata directory. Changes start at try_lock, which locates the root and
 * hands it with the lock to a session; the session's operations then read the index from disk
 * again instead of keeping a view between calls. Their checks come before the first write, and
 * finished writes are gathered as effects so that a later failure can report them. A member's
 * marker is written before its pointer and removed after it, since locate follows the pointer and
 * takes no notice of the marker. read_view and the observe functions work without the lock, and
 * the latter turn failures into answers instead of errors.
 */
#include "family_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "family_model_transition.hpp"
#include "family_store_format.hpp"
#include "family_store_publish.hpp"

namespace qov_family_store {

namespace {

namespace se = qov_family_store_contract::store_error;
namespace transition = qov_family_model::transition;
using publish::FileState;
using publish::OsFailure;
using qov_family_store_contract::MetadataEffect;
using qov_family_store_contract::metadata_size_limit;
using qov_family_store_contract::StoreError;
using qov_family_store_contract::StoreOperation;
using qov_family_model::MarkerObservation;
using qov_family_model::PointerObservation;
using qov_family_model::RowState;
using std::filesystem::path;

constexpr std::string_view other_node =
    "a symlink, directory or other node occupies this metadata path; the store neither follows nor replaces it";

// Names StoreError and not se::Io as the error type, so one return value converts to the result
// type of whichever function passes it on.
std::unexpected<StoreError> io(StoreOperation operation, const path& where, const OsFailure& failure) {
    return std::unexpected<StoreError>(se::Io{operation, where, failure.text()});
}

// Encoding failures travel as the detail of an Io error, and this wording sets them apart from a
// failure of the operating system.
std::string unencodable(std::string_view why) { return fmt::format("the metadata could not be encoded: {}", why); }

// The whole file at a metadata path: none when nothing stands there.
StoreResult<std::optional<std::string>> read_metadata(const path& where, StoreOperation operation) {
    // The status is taken before the file is opened, so a symlink or directory is turned away
    // without being read.
    const auto state = publish::file_state(where);
    if (!state) return io(operation, where, state.error());
    if (*state == FileState::Absent) return std::nullopt;
    if (*state == FileState::Other) return std::unexpected(se::Malformed{where, std::string(other_node)});
    auto bytes = publish::read_bounded(where, metadata_size_limit);
    if (!bytes) {
        // A nonzero too_large is the size that broke the limit; zero means the read itself failed
        // and `failure` holds the reason.
        if (bytes.error().too_large != 0) {
            return std::unexpected(se::Oversized{where, bytes.error().too_large, metadata_size_limit});
        }
        return io(operation, where, bytes.error().failure);
    }
    return std::move(*bytes);
}

// The file at a metadata path decoded: none when nothing stands there, Malformed with the
// decoder's text when it does not decode.
template <class Decode>
auto read_decoded(const path& where, StoreOperation operation, Decode decode)
    -> StoreResult<std::optional<typename decltype(decode(std::string_view()))::value_type>> {
    // The result type is taken from what `decode` yields on success, so the pointer and the marker
    // share this path. An error and an empty answer both leave before the decoder runs.
    auto bytes = read_metadata(where, operation);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::nullopt;
    auto decoded = decode(**bytes);
    if (!decoded) return std::unexpected(se::Malformed{where, std::move(decoded.error())});
    return std::move(*decoded);
}

StoreResult<std::optional<format::PointerFile>> read_pointer(const path& workspace) {
    return read_decoded(pointer_path(workspace), StoreOperation::ReadPointer, format::decode_pointer);
}

StoreResult<std::optional<format::MarkerFile>> read_marker(const path& workspace) {
    return read_decoded(marker_path(workspace), StoreOperation::ReadMarker, format::decode_marker);
}

// The pointer of a destination, where only a regular file counts as one.
StoreResult<std::optional<format::PointerFile>> read_destination_pointer(const path& workspace) {
    const path where = pointer_path(workspace);
    const auto state = publish::file_state(where);
    if (!state) return io(StoreOperation::ReadPointer, where, state.error());
    // A symlink or directory at the path gives none here, where read_pointer alone would give
    // Malformed. A caller that must tell it from an absent file has to ask for the status again,
    // as observe_workspace does.
    if (*state != FileState::Regular) return std::nullopt;
    return read_pointer(workspace);
}

// Looks at the status and not at the contents, so an index that is damaged or too large still
// counts as standing.
StoreResult<FileState> index_state(const path& directory) {
    const path where = index_path(directory);
    const auto state = publish::file_state(where);
    if (!state) return io(StoreOperation::ReadIndex, where, state.error());
    return *state;
}

// What locate found: the directory whose index counts, and whether a pointer led there. The root
// is the workspace as given or the path as the pointer records it, in neither case made canonical.
struct Located {
    path root;
    bool via_pointer = false;
};

// An index alone makes the workspace its own root, a pointer alone leads to the root it records,
// and neither gives none. Both together are an error, because the workspace would be root and
// member at once.
StoreResult<std::optional<Located>> locate(const path& workspace) {
    const auto index = index_state(workspace);
    if (!index) return std::unexpected(index.error());
    const path pointer_at = pointer_path(workspace);
    const auto pointer_state = publish::file_state(pointer_at);
    if (!pointer_state) return io(StoreOperation::ReadPointer, pointer_at, pointer_state.error());
    if (*index != FileState::Absent) {
        // A node that is no regular file counts as an index here; reading it refuses it.
        if (*pointer_state != FileState::Absent) return std::unexpected(se::IndexAndPointer{workspace});
        return Located{workspace, false};
    }
    auto pointer = read_pointer(workspace);
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    if (!*pointer) return std::nullopt;
    // The root exactly as recorded, never resolved against the workspace.
    path root((*pointer)->root_path);
    // The pointer is not believed by itself: the root it names must hold an index with the same
    // family id.
    auto view = read_index(root);
    if (!view) {
        // Whoever reads this index next reports it.
        const bool unreadable =
            std::holds_alternative<se::Malformed>(view.error()) || std::holds_alternative<se::Oversized>(view.error());
        // A damaged index still yields its root, so try_lock can open a session there, while
        // read_view fails at its own reading. An operating system failure is returned at once
        // instead.
        if (unreadable) return Located{std::move(root), true};
        return std::unexpected(std::move(view.error()));
    }
    if (!*view) return std::unexpected(se::DanglingPointer{pointer_at, root, "the root holds no family index"});
    // The path alone does not identify a family: a root disbanded and then founded again under a
    // new id has an index at the same place, and an old pointer to it is refused here.
    if ((*view)->family_id.text() != (*pointer)->family_id) {
        return std::unexpected(se::DanglingPointer{pointer_at, root, "the root holds another family's index"});
    }
    return Located{std::move(root), true};
}

// Chooses the error by what already stands on disk. If the marker was written and the pointer
// fails before its rename, the result is PartiallyApplied with the marker alone; if it fails after
// the rename, the pointer is listed too. If an index write fails before its rename, `before` is
// empty and the result is a plain Io.
std::unexpected<StoreError> publish_failed(StoreOperation operation, const path& where,
                                           const publish::PublishFailure& failure,
                                           std::vector<MetadataEffect> before, MetadataEffect written) {
    if (failure.after_rename) {
        // The new file stands: the caller must count it.
        before.push_back(std::move(written));
        return std::unexpected<StoreError>(
            se::PartiallyApplied{operation, where, std::move(before), failure.failure.text()});
    }
    // Earlier files of the same operation stand although this one was not replaced, so a plain Io
    // would hide them from the caller.
    if (!before.empty()) {
        return std::unexpected<StoreError>(
            se::PartiallyApplied{operation, where, std::move(before), failure.failure.text()});
    }
    return io(operation, where, failure.failure);
}

// Encodes and measures the whole text before touching the disk, so a view that cannot be written
// leaves the old index as it was.
StoreResult<MetadataEffect> write_index(const path& root, const FamilyView& view) {
    const path where = index_path(root);
    const auto text = format::encode_index(view);
    if (!text) return std::unexpected(se::Io{StoreOperation::WriteIndex, where, unencodable(text.error())});
    // The same limit as in read_metadata: an index above it could be published but would then be
    // refused by later reads.
    if (text->size() > metadata_size_limit) {
        return std::unexpected(se::Oversized{where, text->size(), metadata_size_limit});
    }
    // The new file goes into this directory, so it has to exist before publish. A failure names
    // the directory and not the index.
    if (auto made = publish::ensure_metadata_directory(metadata_directory(root)); !made) {
        return io(StoreOperation::WriteIndex, metadata_directory(root), made.error());
    }
    if (auto written = publish::publish(where, *text); !written) {
        return publish_failed(StoreOperation::WriteIndex, where, written.error(), {}, MetadataEffect::index_written());
    }
    return MetadataEffect::index_written();
}

// Records the canonical root, because locate uses the recorded text as it stands and
// observe_workspace compares it with the canonical root. A root recorded through a symlink would
// be observed as OtherFamily.
StoreResult<std::string> encode_pointer(const path& root, const qov_family_model::FamilyId& family_id,
                                        const path& pointer_at) {
    const auto resolved = publish::canonical(root);
    // A root that does not resolve is recorded as given; observe_workspace falls back in the same
    // way, so the two still compare equal.
    const path recorded = resolved ? *resolved : root;
    const std::string& text = recorded.native();
    // path_text gives back the same bytes for a path that is UTF-8, so a difference means the
    // recorded text would name another path than the root.
    if (qov_family_store_contract::path_text(recorded) != text) {
        return std::unexpected(se::Io{
            StoreOperation::WritePointer, pointer_at,
            fmt::format("the registering root {} is not UTF-8, so it cannot be recorded in a pointer",
                        qov_family_store_contract::path_text(recorded))});
    }
    auto encoded = format::encode_pointer(family_id, text);
    if (!encoded) return std::unexpected(se::Io{StoreOperation::WritePointer, pointer_at, unencodable(encoded.error())});
    return std::move(*encoded);
}

// Returns a copy of the row, so it stays usable after the caller has moved the view into its
// result.
StoreResult<MemberRow> row(const FamilyView& view, const MemberName& member) {
    const auto found = view.members.find(member);
    if (found == view.members.end()) {
        transition::Refusal refusal;
        refusal.kind = transition::Refusal::Kind::NoSuchMember;
        refusal.name = member.text();
        return std::unexpected(se::Refused{std::move(refusal)});
    }
    return found->second;
}

// The member's directory as joined, when it resolves and holds a pointer naming the family. The
// pointer's recorded root is not compared.
std::optional<path> standing_pointer(const path& root, const qov_family_model::FamilyId& family_id,
                                     std::string_view member_path) {
    path directory = root / member_path;
    const auto resolved = publish::canonical(directory);
    // A directory that does not resolve counts as holding no pointer, so a clone that was deleted
    // by hand does not keep its row in the index.
    if (!resolved) return std::nullopt;
    const auto pointer = read_pointer(*resolved);
    // The pointer is read through the resolved directory, but the joined path is returned, so
    // errors show the location as the index records it. A pointer that cannot be read counts as
    // none, as it does in remove_pointer.
    if (!pointer || !*pointer || (*pointer)->family_id != family_id.text()) return std::nullopt;
    return directory;
}

// For operations that need an existing family: a root without an index becomes NotInFamily instead
// of an empty answer.
StoreResult<FamilyView> require_index(const path& root) {
    auto view = read_index(root);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view) return std::unexpected(se::NotInFamily{root});
    return std::move(**view);
}

// True when the trouble lies in what stands at the path, its form or its size, and false for an
// operating system failure. The observe functions report the first as the state of one file and
// the second as a failed observation.
bool unreadable(const StoreError& error) {
    return std::holds_alternative<se::Malformed>(error) || std::holds_alternative<se::Oversized>(error);
}

}  // namespace

// These names are the layout on disk. Existing workspaces are found by them, so a changed name
// would make their families look absent.
path metadata_directory(const path& workspace) { return workspace / ".qov"; }
path index_path(const path& workspace) { return metadata_directory(workspace) / "local-family.yml"; }
path pointer_path(const path& workspace) { return metadata_directory(workspace) / "family-root"; }
path marker_path(const path& workspace) { return metadata_directory(workspace) / "local-clone-allocation"; }
path lock_path(const path& workspace) { return metadata_directory(workspace) / "local-family.lock"; }

StoreResult<std::optional<FamilyView>> read_index(const path& root) {
    const path where = index_path(root);
    auto bytes = read_metadata(where, StoreOperation::ReadIndex);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::nullopt;
    // Decoding and the change rules sit in index_from_bytes, so bytes that come from elsewhere
    // pass the same tests as the file does.
    auto view = index_from_bytes(where, **bytes);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::move(*view);
}

// `where` is not opened; it names the index in the errors. Text that decodes but breaks the rules
// for a view is Malformed as well, so callers have one case to handle.
StoreResult<FamilyView> index_from_bytes(const path& where, std::string_view bytes) {
    auto view = format::decode_index(bytes);
    if (!view) return std::unexpected(se::Malformed{where, std::move(view.error())});
    if (auto valid = transition::validate_view(*view); !valid) {
        return std::unexpected(se::Malformed{where, valid.error().display()});
    }
    return std::move(*view);
}

StoreResult<LockedFamilySession> YamlFamilyStore::try_lock(const path& workspace) {
    // The root is located before the lock is held, so the index may change in between. What was
    // read here is dropped, and the session reads the index again under the lock.
    auto located = locate(workspace);
    if (!located) return std::unexpected(std::move(located.error()));
    // A workspace in no family is locked as its own root, which is the state that `found` needs.
    path root = *located ? std::move((*located)->root) : workspace;
    // The lock file lies inside this directory, so the directory comes first. A workspace without
    // a family therefore gets one even if the lock is not acquired afterwards.
    if (auto made = publish::ensure_metadata_directory(metadata_directory(root)); !made) {
        return io(StoreOperation::Lock, metadata_directory(root), made.error());
    }
    // The lock is taken at the located root and not at the workspace, so a session opened from a
    // member and one opened from the root contend for the same file.
    auto held = lock::FamilyLock::try_acquire(lock_path(root));
    if (!held) return std::unexpected(std::move(held.error()));
    return LockedFamilySession(std::move(root), std::move(*held));
}

StoreResult<std::optional<LocatedView>> YamlFamilyStore::read_view(const path& workspace) {
    auto located = locate(workspace);
    if (!located) return std::unexpected(std::move(located.error()));
    if (!*located) return std::nullopt;
    // locate either looked at the status alone or read the index and dropped it, so the view has
    // to be read here.
    auto view = read_index((*located)->root);
    if (!view) return std::unexpected(std::move(view.error()));
    // locate has just seen an index at this root, so none here means that it went away in between.
    // The error names the workspace that was asked about and not the root.
    if (!*view) return std::unexpected(se::NotInFamily{workspace});
    return LocatedView{std::move((*located)->root), std::move(**view), (*located)->via_pointer};
}

StoreResult<std::optional<FamilyView>> LockedFamilySession::reread() { return read_index(root_); }

// Needs a root with neither an index nor a node at the pointer path, and writes an index without
// members. Nothing is written until both ids have been accepted.
StoreResult<AppliedChange> LockedFamilySession::found(std::string_view family_id,
                                                      std::string_view root_allocation_id) {
    auto existing = read_index(root_);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // An index by itself is enough for this error; no pointer has been looked for yet.
    if (*existing) return std::unexpected(se::IndexAndPointer{root_});
    const path pointer_at = pointer_path(root_);
    const auto pointer_state = publish::file_state(pointer_at);
    if (!pointer_state) return io(StoreOperation::ReadPointer, pointer_at, pointer_state.error());
    // An index written beside a pointer would make locate refuse this workspace from then on, so
    // whatever occupies the pointer path stops the founding.
    if (*pointer_state != FileState::Absent) return std::unexpected(se::IndexAndPointer{root_});
    auto id = qov_family_model::FamilyId::make(family_id);
    auto allocation = qov_family_model::AllocationId::make(root_allocation_id);
    if (!id || !allocation) {
        // With both ids bad, the family id is the one reported.
        const auto why = !id ? id.error().display() : allocation.error().display();
        return std::unexpected(se::Io{StoreOperation::WriteIndex, index_path(root_), unencodable(why)});
    }
    FamilyView view{std::move(*id), std::move(*allocation), {}};
    auto written = write_index(root_, view);
    if (!written) return std::unexpected(std::move(written.error()));
    return AppliedChange{{std::move(*written)}, std::move(view)};
}

// Runs one change from the index on disk to the index on disk: read, check that no affected member
// still points here, validate, then write or remove. A failed check leaves the index untouched.
StoreResult<AppliedChange> LockedFamilySession::apply(const FamilyChange& change) {
    auto existing = read_index(root_);
    if (!existing) return std::unexpected(std::move(existing.error()));
    const bool disband = std::holds_alternative<transition::change::Disband>(change);
    if (!*existing) {
        // Disbanding where no index stands succeeds with no effects and no view, so a disband can
        // be repeated after it has gone through.
        if (disband) return AppliedChange{};
        return std::unexpected(se::NotInFamily{root_});
    }
    const FamilyView& view = **existing;
    // Removing the row while the pointer stands would leave a directory that leads to this family
    // without being listed in it, so remove_pointer has to come first.
    if (const auto* remove = std::get_if<transition::change::RemoveRow>(&change)) {
        const auto member = view.members.find(remove->name);
        // An unknown name is not refused here; it goes on to validate_transition, which judges the
        // change.
        if (member != view.members.end()) {
            if (auto directory = standing_pointer(root_, view.family_id, member->second.path)) {
                return std::unexpected(se::PointerStillInstalled{remove->name, std::move(*directory)});
            }
        }
    } else if (disband) {
        // One standing pointer is enough to stop the disbanding. With members `a` and `b` and a
        // pointer left in `b`, the error names `b` and the index stays.
        for (const auto& [name, member] : view.members) {
            if (auto directory = standing_pointer(root_, view.family_id, member.path)) {
                return std::unexpected(se::PointerStillInstalled{name, std::move(*directory)});
            }
        }
    }
    // Works on the view read above, under the lock, and the view it returns is what gets written.
    auto validated = transition::validate_transition(view, change);
    if (!validated) return std::unexpected(se::Refused{std::move(validated.error())});
    // A valid disband ends with no index at all, so the file is removed instead of an empty view
    // being written, and the result carries no view.
    if (disband) {
        const path where = index_path(root_);
        if (auto removed = publish::remove(where); !removed) return io(StoreOperation::RemoveIndex, where, removed.error());
        return AppliedChange{{MetadataEffect::index_removed()}, std::nullopt};
    }
    auto written = write_index(root_, validated->view);
    if (!written) return std::unexpected(std::move(written.error()));
    return AppliedChange{{std::move(*written)}, std::move(validated->view)};
}

// Checks the row, the path and the destination before the first write, then writes the marker and
// after it the pointer. On a fresh directory a stop between the two leaves a marker alone, which
// does not make the directory a member for locate.
StoreResult<AppliedChange> LockedFamilySession::install_pointer(const MemberName& member, const path& destination) {
    auto view = require_index(root_);
    if (!view) return std::unexpected(std::move(view.error()));
    auto member_row = row(*view, member);
    if (!member_row) return std::unexpected(std::move(member_row.error()));
    // A pointer is installed while its member is being created and in no other state; the refusal
    // carries both the expected and the actual state.
    if (member_row->state != RowState::Creating) {
        transition::Refusal refusal;
        refusal.kind = transition::Refusal::Kind::WrongState;
        refusal.name = member.text();
        refusal.expected = RowState::Creating;
        refusal.actual = member_row->state;
        return std::unexpected(se::Refused{std::move(refusal)});
    }
    const path recorded = root_ / member_row->path;
    const path marker_at = marker_path(destination);
    // Both paths are resolved before they are compared, so a destination spelt through a symlink
    // or `..` still matches the directory that the index records.
    const auto resolved_destination = publish::canonical(destination);
    if (!resolved_destination) return io(StoreOperation::WriteMarker, marker_at, resolved_destination.error());
    const auto resolved_recorded = publish::canonical(recorded);
    // A recorded path that does not resolve counts as a mismatch, while an unresolvable
    // destination was already reported as Io.
    if (!resolved_recorded || *resolved_recorded != *resolved_destination) {
        return std::unexpected(se::MemberPathMismatch{member, recorded, destination});
    }
    const auto index = index_state(destination);
    if (!index) return std::unexpected(index.error());
    // A destination that is the root of a family must not become a member: locate refuses a
    // directory with both files.
    if (*index != FileState::Absent) return std::unexpected(se::IndexAndPointer{destination});
    const path pointer_at = pointer_path(destination);
    auto standing = read_destination_pointer(destination);
    if (!standing) return std::unexpected(std::move(standing.error()));
    // A pointer of this same family is accepted and replaced, so an install that stopped halfway
    // can be run again. One of another family is left alone.
    if (*standing && (*standing)->family_id != view->family_id.text()) {
        return std::unexpected(se::DanglingPointer{
            pointer_at, root_,
            fmt::format("the destination already points at family `{}`", (*standing)->family_id)});
    }
    // The marker and the pointer both go into this directory, so it is made once, before the first
    // of them.
    if (auto made = publish::ensure_metadata_directory(metadata_directory(destination)); !made) {
        return io(StoreOperation::WriteMarker, metadata_directory(destination), made.error());
    }
    const auto marker = format::encode_marker(view->family_id, member_row->allocation_id);
    if (!marker) return std::unexpected(se::Io{StoreOperation::WriteMarker, marker_at, unencodable(marker.error())});
    if (auto written = publish::publish(marker_at, *marker); !written) {
        // No earlier write exists at this point, hence the empty list: a failure before the rename
        // stays a plain Io.
        return publish_failed(StoreOperation::WriteMarker, marker_at, written.error(), {},
                              MetadataEffect::marker_written(destination));
    }
    std::vector<MetadataEffect> effects{MetadataEffect::marker_written(destination)};
    // encode_pointer fails with se::Io and no other error, which the std::get below depends on:
    // another alternative would make it throw. Whoever adds a new failure there has to change this
    // place too.
    auto pointer = encode_pointer(root_, view->family_id, pointer_at);
    if (!pointer) {
        // The marker stands already: the failure must say so.
        auto& failure = std::get<se::Io>(pointer.error());
        return std::unexpected(
            se::PartiallyApplied{StoreOperation::WritePointer, pointer_at, std::move(effects), std::move(failure.detail)});
    }
    // The marker's effect goes along, so a failure here is PartiallyApplied whether or not the
    // pointer was renamed into place.
    if (auto written = publish::publish(pointer_at, *pointer); !written) {
        return publish_failed(StoreOperation::WritePointer, pointer_at, written.error(), std::move(effects),
                              MetadataEffect::pointer_written(destination));
    }
    effects.push_back(MetadataEffect::pointer_written(destination));
    // The index is not written here. The returned view still has the row in Creating, and moving
    // it on takes a separate `apply`.
    return AppliedChange{std::move(effects), std::move(*view)};
}

// Takes away the files that carry this family's ids and leaves others in place without an error.
// Files that are already gone are no error either, so the call can be repeated after a partial
// failure.
StoreResult<AppliedChange> LockedFamilySession::remove_pointer(const MemberName& member) {
    auto view = require_index(root_);
    if (!view) return std::unexpected(std::move(view.error()));
    auto member_row = row(*view, member);
    if (!member_row) return std::unexpected(std::move(member_row.error()));
    const path directory = root_ / member_row->path;
    const auto resolved = publish::canonical(directory);
    // The directory is gone, and its files with it.
    if (!resolved) return AppliedChange{{}, std::move(*view)};
    std::vector<MetadataEffect> effects;
    // A pointer or marker that cannot be read is not this family's to remove.
    const auto pointer = read_pointer(*resolved);
    // The pointer goes first. If removing the marker then fails, the directory no longer leads to
    // the family, and a second call passes over the missing pointer and tries the marker again.
    if (pointer && *pointer && (*pointer)->family_id == view->family_id.text()) {
        const path where = pointer_path(*resolved);
        // Nothing has been removed yet, so a plain Io tells the whole story.
        if (auto removed = publish::remove(where); !removed) {
            return io(StoreOperation::RemovePointer, where, removed.error());
        }
        // The effect names the directory as the index records it, not the resolved path that the
        // file was removed through.
        effects.push_back(MetadataEffect::pointer_removed(directory));
    }
    const auto marker = read_marker(*resolved);
    // The allocation id must match as well as the family: a marker left by another allocation of
    // this family at the same path is not this row's to remove.
    if (marker && *marker && (*marker)->family_id == view->family_id.text() &&
        (*marker)->allocation_id == member_row->allocation_id.text()) {
        const path where = marker_path(*resolved);
        if (auto removed = publish::remove(where); !removed) {
            // With no pointer removed before, nothing has changed and Io is enough. Otherwise the
            // error lists the removed pointer.
            if (effects.empty()) return io(StoreOperation::RemoveMarker, where, removed.error());
            return std::unexpected(
                se::PartiallyApplied{StoreOperation::RemoveMarker, where, std::move(effects), removed.error().text()});
        }
        effects.push_back(MetadataEffect::marker_removed(directory));
    }
    // The row remains in the index. With the pointer gone, a later RemoveRow passes the standing
    // pointer check in `apply`.
    return AppliedChange{std::move(effects), std::move(*view)};
}

FamilyObservation YamlFamilyStore::observe_workspace(const path& directory, std::string_view family_id,
                                                     const path& root, std::string_view allocation_id) {
    using qov_family_store_contract::display;
    using qov_family_store_contract::path_text;
    const auto resolved = publish::canonical(directory);
    if (!resolved) {
        // A path that does not exist is an ordinary answer. Other reasons, such as a denied
        // permission, are not taken for absence and come back as malformed with their text.
        if (resolved.error().error == ENOENT) return FamilyObservation::missing();
        return FamilyObservation::malformed(fmt::format("{}: {}", path_text(directory), resolved.error().text()));
    }
    struct stat st {};
    // The directory can vanish after it was resolved, so absence is handled a second time here.
    if (::lstat(resolved->c_str(), &st) != 0) {
        if (errno == ENOENT) return FamilyObservation::missing();
        return FamilyObservation::malformed(fmt::format("{}: {}", path_text(directory), OsFailure::last().text()));
    }
    if (!S_ISDIR(st.st_mode)) {
        return FamilyObservation::malformed(fmt::format("{} is not a directory", path_text(directory)));
    }
    const auto index = index_state(*resolved);
    if (!index) return FamilyObservation::malformed(display(index.error()));
    // A symlink or directory at the index path counts as an index too, the same reading that
    // locate uses.
    const bool holds_index = *index != FileState::Absent;
    const auto resolved_root = publish::canonical(root);
    // Falls back as encode_pointer does, so a root that does not resolve is still compared with
    // the text recorded for it.
    const path canonical_root = resolved_root ? *resolved_root : root;

    PointerObservation pointer_seen = PointerObservation::Absent;
    const auto pointer = read_destination_pointer(*resolved);
    if (!pointer) {
        // An oversized pointer cannot be read as one, like a malformed one.
        if (!unreadable(pointer.error())) return FamilyObservation::malformed(display(pointer.error()));
        pointer_seen = PointerObservation::Malformed;
    } else if (*pointer) {
        // Both the id and the root must agree. A pointer with this family's id that records
        // `/a/old` while the root is `/a/new` is therefore OtherFamily, although standing_pointer,
        // which ignores the root, would count it.
        const bool matches = (*pointer)->family_id == family_id && path((*pointer)->root_path) == canonical_root;
        pointer_seen = matches ? PointerObservation::Matches : PointerObservation::OtherFamily;
    } else {
        // read_destination_pointer gives none both for an empty path and for a symlink or
        // directory, so the status decides between Absent and Malformed.
        const auto state = publish::file_state(pointer_path(*resolved));
        if (!state) return FamilyObservation::malformed(state.error().text());
        pointer_seen = *state == FileState::Absent ? PointerObservation::Absent : PointerObservation::Malformed;
    }

    MarkerObservation marker_seen = MarkerObservation::Absent;
    // Read without the filter used for the pointer: a symlink or directory at the marker path
    // comes back as an error that `unreadable` accepts, and so ends as Malformed.
    const auto marker = read_marker(*resolved);
    if (!marker) {
        if (!unreadable(marker.error())) return FamilyObservation::malformed(display(marker.error()));
        marker_seen = MarkerObservation::Malformed;
    } else if (*marker) {
        // A marker with the right family but another allocation id is a Mismatch, just like one of
        // another family.
        const bool matches = (*marker)->family_id == family_id && (*marker)->allocation_id == allocation_id;
        marker_seen = matches ? MarkerObservation::Matches : MarkerObservation::Mismatch;
    }
    return FamilyObservation::present(holds_index, marker_seen, pointer_seen);
}

TargetObservation YamlFamilyStore::observe_member_target(const path& root, std::string_view family_id,
                                                         const MemberRow& row) {
    // The row supplies the path and the allocation id, so the target is judged against what the
    // index says about this member.
    const FamilyObservation seen = observe_workspace(root / row.path, family_id, root, row.allocation_id.text());
    switch (seen.kind) {
        case FamilyObservation::Kind::Missing: return TargetObservation::missing();
        case FamilyObservation::Kind::Malformed: return TargetObservation::malformed(seen.detail);
        case FamilyObservation::Kind::Present: break;
    }
    // An index outranks the pointer: a target that holds one is IsIndex whatever its pointer says,
    // while the marker's observation is passed on unchanged.
    return TargetObservation::present(seen.holds_index ? PointerObservation::IsIndex : seen.pointer, seen.marker);
}

}  // namespace qov_family_store
