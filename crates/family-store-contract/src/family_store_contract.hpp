#pragma once

// What the local-clone commands may ask of a local family's metadata, and every answer they can
// get. The metadata is the family index `.qov/local-family.yml` in the family root, and in each
// member workspace the family pointer `.qov/family-root` and the allocation marker
// `.qov/local-clone-allocation`. Reads take no lock. Changes are made through a session, which
// holds the family lock from its start until it is dropped and decides every change against the
// index on disk, read again first.
//
// Every failure is a StoreError with a fixed text; nothing is retried and nothing rolled back. A
// failure after something was written says so: PartiallyApplied lists the effects that stand.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "family_model.hpp"
#include "family_model_transition.hpp"

namespace qov_family_store_contract {

using qov_family_model::FamilyView;
using qov_family_model::MarkerObservation;
using qov_family_model::MemberName;
using qov_family_model::MemberRow;
using qov_family_model::PointerObservation;
using qov_family_model::TargetObservation;
using qov_family_model::transition::FamilyChange;
using qov_family_model::transition::Refusal;

// One durable change of the metadata. The directory is a member workspace's, as the caller named
// it (never made canonical); the index effects have none.
struct MetadataEffect {
    enum class Kind { IndexWritten, IndexRemoved, PointerWritten, PointerRemoved, MarkerWritten, MarkerRemoved };

    Kind kind = Kind::IndexWritten;
    std::filesystem::path directory;

    static MetadataEffect index_written() { return {Kind::IndexWritten, {}}; }
    static MetadataEffect index_removed() { return {Kind::IndexRemoved, {}}; }
    static MetadataEffect pointer_written(std::filesystem::path d) { return {Kind::PointerWritten, std::move(d)}; }
    static MetadataEffect pointer_removed(std::filesystem::path d) { return {Kind::PointerRemoved, std::move(d)}; }
    static MetadataEffect marker_written(std::filesystem::path d) { return {Kind::MarkerWritten, std::move(d)}; }
    static MetadataEffect marker_removed(std::filesystem::path d) { return {Kind::MarkerRemoved, std::move(d)}; }

    friend bool operator==(const MetadataEffect&, const MetadataEffect&) = default;
};

// Whether the effects hold one of this kind.
inline bool has_effect(const std::vector<MetadataEffect>& effects, MetadataEffect::Kind kind) {
    for (const MetadataEffect& effect : effects) {
        if (effect.kind == kind) return true;
    }
    return false;
}

// What a session operation that may write did: its effects in the order made, and the view
// after it (none after a disband).
struct AppliedChange {
    std::vector<MetadataEffect> effects;
    std::optional<FamilyView> view;
};

// The family a workspace belongs to, as read without the lock.
struct LocatedView {
    std::filesystem::path root;
    FamilyView view;
    bool via_pointer = false;  // the root was reached through the workspace's pointer
};

// What stands at a workspace directory, judged against one family and one allocation. Failures to
// read travel inside the answer.
struct FamilyObservation {
    enum class Kind { Missing, Malformed, Present };

    Kind kind = Kind::Missing;
    std::string detail;        // Malformed
    bool holds_index = false;  // Present
    MarkerObservation marker = MarkerObservation::Absent;
    PointerObservation pointer = PointerObservation::Absent;

    static FamilyObservation missing() { return {}; }
    static FamilyObservation malformed(std::string d) { return {Kind::Malformed, std::move(d)}; }
    static FamilyObservation present(bool index, MarkerObservation m, PointerObservation p) {
        return {Kind::Present, {}, index, m, p};
    }
    friend bool operator==(const FamilyObservation&, const FamilyObservation&) = default;
};

// The operation that failed, by the name messages print.
enum class StoreOperation {
    ReadIndex,
    ReadPointer,
    ReadMarker,
    Lock,
    WriteIndex,
    RemoveIndex,
    WritePointer,
    RemovePointer,
    WriteMarker,
    RemoveMarker,
};
std::string_view name_of(StoreOperation operation);

// The size limit of every metadata file read or written; a file of exactly this size passes.
inline constexpr std::uint64_t metadata_size_limit = 1'048'576;

namespace store_error {
struct LockHeld {
    std::filesystem::path lock_path;
    friend bool operator==(const LockHeld&, const LockHeld&) = default;
};
struct LockUnsupported {
    std::string detail;
    friend bool operator==(const LockUnsupported&, const LockUnsupported&) = default;
};
struct Malformed {
    std::filesystem::path path;
    std::string detail;
    friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct Oversized {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const Oversized&, const Oversized&) = default;
};
struct IndexAndPointer {
    std::filesystem::path path;
    friend bool operator==(const IndexAndPointer&, const IndexAndPointer&) = default;
};
struct DanglingPointer {
    std::filesystem::path pointer_path;
    std::filesystem::path root;
    std::string reason;
    friend bool operator==(const DanglingPointer&, const DanglingPointer&) = default;
};
struct NotInFamily {
    std::filesystem::path path;
    friend bool operator==(const NotInFamily&, const NotInFamily&) = default;
};
struct Refused {
    Refusal refusal;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct Io {
    StoreOperation operation = StoreOperation::ReadIndex;
    std::filesystem::path path;
    std::string detail;
    friend bool operator==(const Io&, const Io&) = default;
};
struct PartiallyApplied {
    StoreOperation operation = StoreOperation::ReadIndex;
    std::filesystem::path path;
    std::vector<MetadataEffect> effects;  // what stands, in the order made
    std::string detail;
    friend bool operator==(const PartiallyApplied&, const PartiallyApplied&) = default;
};
struct PointerStillInstalled {
    MemberName member;
    std::filesystem::path directory;
    friend bool operator==(const PointerStillInstalled&, const PointerStillInstalled&) = default;
};
struct MemberPathMismatch {
    MemberName member;
    std::filesystem::path recorded;
    std::filesystem::path requested;
    friend bool operator==(const MemberPathMismatch&, const MemberPathMismatch&) = default;
};
struct NotImplemented {
    StoreOperation operation = StoreOperation::ReadIndex;
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
}  // namespace store_error

using StoreError =
    std::variant<store_error::LockHeld, store_error::LockUnsupported, store_error::Malformed, store_error::Oversized,
                 store_error::IndexAndPointer, store_error::DanglingPointer, store_error::NotInFamily,
                 store_error::Refused, store_error::Io, store_error::PartiallyApplied,
                 store_error::PointerStillInstalled, store_error::MemberPathMismatch, store_error::NotImplemented>;

// The error's fixed text; a path with bytes that are not UTF-8 replaced.
std::string display(const StoreError& error);

// The text of a path in messages: its bytes, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

template <class T>
using StoreResult = std::expected<T, StoreError>;

// A family under its lock. Every operation reads the index again first.
class FamilySession {
  public:
    virtual ~FamilySession() = default;

    virtual const std::filesystem::path& root() const = 0;
    // The root's index, none when it holds none.
    virtual StoreResult<std::optional<FamilyView>> reread() = 0;
    // Founds the family: an index with no members, where neither index nor pointer stands.
    virtual StoreResult<AppliedChange> found(std::string_view family_id, std::string_view root_allocation_id) = 0;
    // Validates one change against the index and writes (or, for a disband, removes) the index.
    virtual StoreResult<AppliedChange> apply(const FamilyChange& change) = 0;
    // Writes the marker and then the pointer of a member being created, at its recorded directory.
    virtual StoreResult<AppliedChange> install_pointer(const MemberName& member,
                                                       const std::filesystem::path& destination) = 0;
    // Removes the member's pointer and marker where they name this family and its allocation.
    virtual StoreResult<AppliedChange> remove_pointer(const MemberName& member) = 0;
};

// The whole store: static operations of a type without state. `try_lock` locates the family root
// of a workspace (the workspace itself when it is in no family) and takes the family lock without
// waiting; `read_view` locates the root and reads its index without the lock (none when the
// workspace is in no family).
template <class Store>
concept FamilyStore = std::derived_from<typename Store::Session, FamilySession> &&
                      requires(const std::filesystem::path& workspace) {
                          { Store::try_lock(workspace) } -> std::same_as<StoreResult<typename Store::Session>>;
                          { Store::read_view(workspace) } -> std::same_as<StoreResult<std::optional<LocatedView>>>;
                      };

}  // namespace qov_family_store_contract
