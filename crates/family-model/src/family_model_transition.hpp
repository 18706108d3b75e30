#pragma once

// The six ways a family index may change, and the rules every view and every change must pass
// before anything is written. Pure functions over values: the store reads the index, checks it
// with validate_view, checks and applies one change with validate_transition under the family
// lock, and writes the view it gets back.
//
// A valid view holds: every member path a normalised member path; no two paths equal or one
// under another; every source path "." or a member path other than the row's own; every
// allocation id distinct, the root's included. A row is born Creating, becomes Ready only from
// Creating, Disposing only from Ready, and leaves only from Disposing, unless forced or
// disbanded.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "family_model.hpp"

namespace qov_family_model::transition {

namespace change {

struct AddRow {
    MemberName name;
    MemberRow row;
};
struct RecordError {
    MemberName name;
    std::string error;
};
struct MarkReady {
    MemberName name;
    AllocationId allocation;
};
struct MarkDisposing {
    MemberName name;
    AllocationId allocation;
};
struct RemoveRow {
    MemberName name;
    bool force = false;
};
struct Disband {};

}  // namespace change

using FamilyChange = std::variant<change::AddRow, change::RecordError, change::MarkReady, change::MarkDisposing,
                                  change::RemoveRow, change::Disband>;

// A refusal keeps the names and paths it prints. Fields are named for what they hold; the
// display text places them as each kind requires.
struct Refusal {
    enum class Kind {
        NameTaken,           // name, path (the holder's)
        PathNotNormalised,   // name, path, other (normalised form)
        AllocationHeld,      // name, holder (a member name, or "root")
        PathTaken,           // path, holder (a member name)
        PathNested,          // path, other (the path it is nested with)
        RowInvalid,          // name, detail
        NoSuchMember,        // name
        WrongState,          // name, expected, actual
        AllocationMismatch,  // name, expected_allocation, recorded_allocation
        NotDisposing,        // name, actual
    };

    Kind kind = Kind::NoSuchMember;
    std::string name;
    std::string path;
    std::string other;
    std::string holder;
    std::string detail;
    std::string expected_allocation;
    std::string recorded_allocation;
    RowState expected = RowState::Creating;
    RowState actual = RowState::Creating;

    std::string display() const;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct ValidatedChange {
    FamilyView view;      // after the change
    FamilyChange change;  // as validated
};

std::expected<void, Refusal> validate_view(const FamilyView& view);

// Tests the change against a copy of the view and applies it there; the given view is never
// changed.
std::expected<ValidatedChange, Refusal> validate_transition(const FamilyView& view, const FamilyChange& change);

// The smaller checks, in the order the installer calls them before it asks to reserve a row.
std::expected<path::MemberPath, Refusal> validate_row_path(const MemberName& name, std::string_view path);
std::expected<void, Refusal> validate_source_path(const MemberName& name, std::string_view source,
                                                  const path::MemberPath& row_path);
std::expected<void, Refusal> check_name_available(const FamilyView& view, const MemberName& name);
std::expected<void, Refusal> check_path_available(const FamilyView& view, const path::MemberPath& path);
std::expected<void, Refusal> check_allocation_available(const FamilyView& view, const MemberName& name,
                                                        const AllocationId& allocation);
std::expected<void, Refusal> expect_allocation(const MemberName& name, const MemberRow& row,
                                               const AllocationId& expected);

}  // namespace qov_family_model::transition
