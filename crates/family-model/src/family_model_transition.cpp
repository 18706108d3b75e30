/*
 * Checks family views and decides changes to them, working on values alone. validate_transition
 * copies the view, sends the change to the apply overload for its type, and returns the changed
 * copy or the first Refusal met. The overloads run their tests before they modify the copy, and
 * AddRow builds on the same path, source, name and allocation checks that callers can use singly.
 * Nothing here runs validate_view on the view being changed, so the caller must have done that
 * first.
 */
#include "family_model_transition.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qov_family_model::transition {

namespace {

using path::MemberPath;
using path::PathError;
using path::PathRelation;

// Starts from blank fields, and the caller fills in those that display reads for the kind.
// Equality compares the unused fields too, so a common blank start keeps two refusals for the same
// reason equal.
Refusal refusal(Refusal::Kind kind) { return Refusal{kind, {}, {}, {}, {}, {}, {}, {}, {}, {}}; }

Refusal row_invalid(const MemberName& name, std::string detail) {
    Refusal r = refusal(Refusal::Kind::RowInvalid);
    r.name = name.text();
    r.detail = std::move(detail);
    return r;
}

Refusal path_nested(std::string_view path, std::string_view other) {
    Refusal r = refusal(Refusal::Kind::PathNested);
    r.path = path;
    r.other = other;
    return r;
}

Refusal path_taken(std::string_view path, std::string_view holder) {
    Refusal r = refusal(Refusal::Kind::PathTaken);
    r.path = path;
    r.holder = holder;
    return r;
}

Refusal no_such_member(const MemberName& name) {
    Refusal r = refusal(Refusal::Kind::NoSuchMember);
    r.name = name.text();
    return r;
}

Refusal wrong_state(const MemberName& name, RowState expected, RowState actual) {
    Refusal r = refusal(Refusal::Kind::WrongState);
    r.name = name.text();
    r.expected = expected;
    r.actual = actual;
    return r;
}

// A path met after another: equal is taken, one under the other is nested.
std::expected<void, Refusal> against(const MemberPath& path, const MemberPath& earlier, std::string_view holder) {
    // Below and Above give the same kind of refusal, so two nested paths are refused whichever is
    // met first; the order only decides which one is printed as the path and which as the other.
    switch (path::relate(path, earlier)) {
        case PathRelation::Same: return std::unexpected(path_taken(path.text(), holder));
        case PathRelation::Below:
        case PathRelation::Above: return std::unexpected(path_nested(path.text(), earlier.text()));
        case PathRelation::Apart: return {};
    }
    return {};
}

// The row of a name in a copy of a view that a change is tested against.
std::expected<MemberRow*, Refusal> row_of(FamilyView& view, const MemberName& name) {
    const auto found = view.members.find(name);
    if (found == view.members.end()) return std::unexpected(no_such_member(name));
    // The pointer leads into the view's own map: writing through it changes the view, and it must
    // not be used once the row is erased.
    return &found->second;
}

// The path is parsed first because the source and overlap checks need the MemberPath. The name is
// checked before the path, so adding a member again under the same name and path is reported as
// NameTaken, not PathTaken.
std::expected<void, Refusal> apply(FamilyView& view, const change::AddRow& add) {
    if (add.row.state != RowState::Creating) {
        return std::unexpected(row_invalid(add.name, fmt::format("an allocation must be creating, not {}",
                                                                 text_of(add.row.state))));
    }
    auto row_path = validate_row_path(add.name, add.row.path);
    if (!row_path) return std::unexpected(row_path.error());
    if (auto ok = validate_source_path(add.name, add.row.source_path, *row_path); !ok) return ok;
    if (auto ok = check_name_available(view, add.name); !ok) return ok;
    if (auto ok = check_path_available(view, *row_path); !ok) return ok;
    if (auto ok = check_allocation_available(view, add.name, add.row.allocation_id); !ok) return ok;
    // emplace would leave an existing row alone and its result is not looked at, so this relies on
    // check_name_available having refused a duplicate name.
    view.members.emplace(add.name, add.row);
    return {};
}

std::expected<void, Refusal> apply(FamilyView& view, const change::RecordError& record) {
    auto row = row_of(view, record.name);
    if (!row) return std::unexpected(row.error());
    // An error can be recorded only during creation. It replaces an earlier one and leaves the
    // state at Creating, so more errors or a MarkReady may follow.
    if ((*row)->state != RowState::Creating) {
        return std::unexpected(wrong_state(record.name, RowState::Creating, (*row)->state));
    }
    (*row)->last_error = record.error;
    return {};
}

std::expected<void, Refusal> apply(FamilyView& view, const change::MarkReady& mark) {
    auto row = row_of(view, mark.name);
    if (!row) return std::unexpected(row.error());
    if ((*row)->state != RowState::Creating) {
        return std::unexpected(wrong_state(mark.name, RowState::Creating, (*row)->state));
    }
    // Compared before the row is touched. If a member was removed and added again under the same
    // name with a new allocation, a mark meant for the first one is refused here.
    if (auto ok = expect_allocation(mark.name, **row, mark.allocation); !ok) return ok;
    (*row)->state = RowState::Ready;
    (*row)->last_error.reset();
    return {};
}

std::expected<void, Refusal> apply(FamilyView& view, const change::MarkDisposing& mark) {
    auto row = row_of(view, mark.name);
    if (!row) return std::unexpected(row.error());
    // A row that is still Creating cannot be disposed of: it must become Ready first, or be
    // removed by force.
    if ((*row)->state != RowState::Ready) {
        return std::unexpected(wrong_state(mark.name, RowState::Ready, (*row)->state));
    }
    if (auto ok = expect_allocation(mark.name, **row, mark.allocation); !ok) return ok;
    // The last error stays: it tells what happened when the member was made.
    (*row)->state = RowState::Disposing;
    return {};
}

std::expected<void, Refusal> apply(FamilyView& view, const change::RemoveRow& remove) {
    auto row = row_of(view, remove.name);
    if (!row) return std::unexpected(row.error());
    // Force skips the state test but not the lookup, so an unknown name is still refused. No
    // allocation is compared on removal; the name alone picks the row.
    if (!remove.force && (*row)->state != RowState::Disposing) {
        Refusal r = refusal(Refusal::Kind::NotDisposing);
        r.name = remove.name.text();
        r.actual = (*row)->state;
        return std::unexpected(std::move(r));
    }
    view.members.erase(remove.name);
    return {};
}

// Accepts rows in whatever state they are, and an empty family too. Only the rows go; the root's
// allocation stays in the view.
std::expected<void, Refusal> apply(FamilyView& view, const change::Disband&) {
    view.members.clear();
    return {};
}

}  // namespace

std::string Refusal::display() const {
    switch (kind) {
        case Kind::NameTaken: return fmt::format("name `{}` already holds {}", name, path);
        case Kind::PathNotNormalised:
            return fmt::format("row `{}`: member path `{}` is not normalised (`{}`)", name, path, other);
        case Kind::AllocationHeld:
            // No member can be named "root": the word always means the family root here.
            if (holder == "root") return fmt::format("row `{}`: allocation is already held by the root", name);
            return fmt::format("row `{}`: allocation is already held by member `{}`", name, holder);
        case Kind::PathTaken: return fmt::format("path `{}` is already a family member ({})", path, holder);
        case Kind::PathNested: return fmt::format("path `{}` is nested with family member path `{}`", path, other);
        case Kind::RowInvalid: return fmt::format("row `{}`: {}", name, detail);
        case Kind::NoSuchMember: return fmt::format("no family member named `{}`", name);
        case Kind::WrongState:
            return fmt::format("member `{}` is {} (expected {})", name, text_of(actual), text_of(expected));
        case Kind::AllocationMismatch:
            // The allocation found in the row is printed first, the one the change asked for
            // second.
            return fmt::format("member `{}` allocation {} does not match {}", name, recorded_allocation,
                               expected_allocation);
        case Kind::NotDisposing: return fmt::format("member `{}` is {} and was not being disposed", name, text_of(actual));
    }
    return {};
}

// Parses a row's path and turns each PathError into a refusal. Errors about the root become
// PathNested against ".", which carries no member name; the others keep the row's name, so the
// message can point at it.
std::expected<MemberPath, Refusal> validate_row_path(const MemberName& name, std::string_view text) {
    auto valid = path::validate(text);
    if (valid) return std::move(*valid);
    const PathError& error = valid.error();
    switch (error.kind) {
        case PathError::Kind::NotNormalised: {
            Refusal r = refusal(Refusal::Kind::PathNotNormalised);
            r.name = name.text();
            r.path = error.input;
            r.other = error.normalised;
            return std::unexpected(std::move(r));
        }
        // The root counts as the family member at ".": a path that is it, lies in it or holds
        // it is nested with it.
        case PathError::Kind::RootItself:
        case PathError::Kind::InsideRoot:
        case PathError::Kind::ContainsRoot: return std::unexpected(path_nested(error.input, "."));
        case PathError::Kind::Empty:
        case PathError::Kind::Absolute:
        case PathError::Kind::ControlCharacter: return std::unexpected(row_invalid(name, error.display()));
    }
    return std::unexpected(row_invalid(name, error.display()));
}

std::expected<void, Refusal> validate_source_path(const MemberName& name, std::string_view source,
                                                  const MemberPath& row_path) {
    // "." stands for the root and is a valid source, yet it is no valid member path, so it has to
    // be accepted before path::validate sees it.
    if (source == ".") return {};
    auto valid = path::validate(source);
    if (!valid) return std::unexpected(row_invalid(name, "source " + valid.error().display()));
    // Only equality is refused. A source above or below the row's path passes, and nothing here
    // asks whether the source belongs to a row of the family.
    if (path::relate(*valid, row_path) == PathRelation::Same) {
        return std::unexpected(row_invalid(name, fmt::format("member path `{}` is also its own source path", source)));
    }
    return {};
}

std::expected<void, Refusal> check_name_available(const FamilyView& view, const MemberName& name) {
    const auto found = view.members.find(name);
    if (found == view.members.end()) return {};
    Refusal r = refusal(Refusal::Kind::NameTaken);
    r.name = name.text();
    // The path reported is the one the existing row holds, not the one being asked for.
    r.path = found->second.path;
    return std::unexpected(std::move(r));
}

std::expected<void, Refusal> check_path_available(const FamilyView& view, const MemberPath& path) {
    // Rows count whatever their state, so one that is Creating or Disposing still holds its path.
    // The stored text is parsed again here, and if that fails the refusal names the existing row,
    // not the new one. The first conflict in map order ends the search.
    for (const auto& [name, row] : view.members) {
        auto row_path = validate_row_path(name, row.path);
        if (!row_path) return std::unexpected(row_path.error());
        if (auto ok = against(path, *row_path, name.text()); !ok) return ok;
    }
    return {};
}

std::expected<void, Refusal> check_allocation_available(const FamilyView& view, const MemberName& name,
                                                        const AllocationId& allocation) {
    const auto held_by = [&](std::string_view holder) {
        Refusal r = refusal(Refusal::Kind::AllocationHeld);
        r.name = name.text();
        r.holder = holder;
        return std::unexpected(std::move(r));
    };
    if (allocation == view.root_allocation) return held_by("root");
    for (const auto& [other, row] : view.members) {
        // Skipping the row's own name lets validate_view ask about a row that is already in the
        // view. For a new row the name must be known to be free, or a row of that name with the
        // same allocation would be passed over; AddRow checks the name first for this reason.
        if (other == name) continue;
        if (row.allocation_id == allocation) return held_by(other.text());
    }
    return {};
}

std::expected<void, Refusal> expect_allocation(const MemberName& name, const MemberRow& row,
                                               const AllocationId& expected) {
    if (row.allocation_id == expected) return {};
    Refusal r = refusal(Refusal::Kind::AllocationMismatch);
    r.name = name.text();
    r.expected_allocation = expected.text();
    r.recorded_allocation = row.allocation_id.text();
    return std::unexpected(std::move(r));
}

std::expected<void, Refusal> validate_view(const FamilyView& view) {
    // Holds the rows passed so far, so each pair of paths is compared once: with rows a, b and c,
    // b is tested against a, then c against a and b. The name pointers aim at keys of the view's
    // map, which outlives this vector.
    std::vector<std::pair<const MemberName*, MemberPath>> accepted;
    accepted.reserve(view.members.size());
    for (const auto& [name, row] : view.members) {
        auto row_path = validate_row_path(name, row.path);
        if (!row_path) return std::unexpected(row_path.error());
        if (auto ok = validate_source_path(name, row.source_path, *row_path); !ok) return ok;
        // This looks through the whole view, not only the accepted rows. An allocation shared by
        // two rows is therefore reported at the earlier one with the later as holder, while a path
        // clash below is reported at the later one.
        if (auto ok = check_allocation_available(view, name, row.allocation_id); !ok) return ok;
        for (const auto& [earlier_name, earlier_path] : accepted) {
            if (auto ok = against(*row_path, earlier_path, earlier_name->text()); !ok) return ok;
        }
        accepted.emplace_back(&name, std::move(*row_path));
    }
    return {};
}

std::expected<ValidatedChange, Refusal> validate_transition(const FamilyView& view, const FamilyChange& change) {
    FamilyView copy = view;
    // The overload is chosen by the type of the change, so a new alternative of FamilyChange does
    // not compile until it has an apply.
    auto done = std::visit([&](const auto& c) { return apply(copy, c); }, change);
    if (!done) return std::unexpected(std::move(done.error()));
    // The change travels with the view because the view alone does not tell a disband from the
    // removal of the last row: both leave no members.
    return ValidatedChange{std::move(copy), change};
}

}  // namespace qov_family_model::transition
