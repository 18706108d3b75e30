/*
 * Converts the family's enumerations to their fixed texts and back, and builds the family listing.
 * Parsing searches the same texts that printing uses, so each spelling stands in one place. The
 * listing pairs each member row with the observation under its name and lets one function weigh
 * the recorded state against what was seen. Nothing here keeps state between calls.
 */
#include "family_model.hpp"

#include "family_model_text.hpp"

namespace qov_family_model {

namespace detail {

bool id_text_acceptable(std::string_view text) { return !text.empty() && !text::only_whitespace(text); }

}  // namespace detail

std::string_view text_of(MemberKind kind) { return kind == MemberKind::Checkout ? "checkout" : "bare"; }

std::string_view text_of(RowState state) {
    switch (state) {
        case RowState::Creating: return "creating";
        case RowState::Ready: return "ready";
        case RowState::Disposing: return "disposing";
    }
    // Only a value outside the enumeration gets this empty text.
    return {};
}

std::string_view text_of(CloneMode mode) {
    switch (mode) {
        case CloneMode::Verbatim: return "verbatim";
        case CloneMode::Clean: return "clean";
        case CloneMode::Bare: return "bare";
    }
    return {};
}

std::string_view name_of(PointerObservation observation) {
    switch (observation) {
        case PointerObservation::Matches: return "Matches";
        case PointerObservation::Absent: return "Absent";
        case PointerObservation::OtherFamily: return "OtherFamily";
        case PointerObservation::IsIndex: return "IsIndex";
        case PointerObservation::Malformed: return "Malformed";
    }
    return "Malformed";
}

std::string_view name_of(MarkerObservation observation) {
    switch (observation) {
        case MarkerObservation::Matches: return "Matches";
        case MarkerObservation::Absent: return "Absent";
        case MarkerObservation::Mismatch: return "Mismatch";
        case MarkerObservation::Malformed: return "Malformed";
    }
    return "Malformed";
}

namespace {

// Compares the text with that of each listed value, so a value left out of the caller's array can
// be printed but never parsed. A new enumerator therefore needs adding to both the switch and the
// array.
template <class E, std::size_t N>
std::optional<E> from_text(std::string_view text, const E (&all)[N]) {
    for (E value : all) {
        if (text_of(value) == text) return value;
    }
    return std::nullopt;
}

// The order of the tests is the order of precedence. A target that is missing or malformed
// outranks the recorded state, so a Creating row whose directory is gone lists as Missing, not
// Incomplete.
ListState judge(const MemberRow& row, const TargetObservation* seen) {
    if (seen == nullptr) return ListState::Unobserved;
    if (seen->kind == TargetObservation::Kind::Missing) return ListState::Missing;
    if (seen->kind == TargetObservation::Kind::Malformed) return ListState::Malformed;
    // An unfinished row is reported before pointer and marker are looked at, since its recorded
    // state already accounts for the listing: a Disposing row with an absent pointer is
    // InterruptedDisposal, not PointerRemoved.
    if (row.state == RowState::Creating) return ListState::Incomplete;
    if (row.state == RowState::Disposing) return ListState::InterruptedDisposal;
    // An absent marker is tolerated only when the pointer is absent as well. With a matching
    // pointer, the marker must match too, or the row is Mismatched.
    const bool marker_sound = seen->marker == MarkerObservation::Matches || seen->marker == MarkerObservation::Absent;
    switch (seen->pointer) {
        case PointerObservation::Matches:
            return seen->marker == MarkerObservation::Matches ? ListState::Ready : ListState::Mismatched;
        case PointerObservation::Absent:
            // The pointer alone was taken away: the member was detached by hand, its allocation intact.
            return marker_sound ? ListState::PointerRemoved : ListState::Mismatched;
        case PointerObservation::OtherFamily:
        case PointerObservation::IsIndex:
        case PointerObservation::Malformed:
            return ListState::Mismatched;
    }
    return ListState::Mismatched;
}

}  // namespace

std::optional<MemberKind> member_kind_from_text(std::string_view text) {
    static constexpr MemberKind all[] = {MemberKind::Checkout, MemberKind::Bare};
    return from_text(text, all);
}

std::optional<RowState> row_state_from_text(std::string_view text) {
    static constexpr RowState all[] = {RowState::Creating, RowState::Ready, RowState::Disposing};
    return from_text(text, all);
}

std::optional<CloneMode> clone_mode_from_text(std::string_view text) {
    static constexpr CloneMode all[] = {CloneMode::Verbatim, CloneMode::Clean, CloneMode::Bare};
    return from_text(text, all);
}

std::vector<ListRow> project_list(const FamilyView& view,
                                  const std::map<MemberName, TargetObservation>& observations) {
    std::vector<ListRow> rows;
    rows.reserve(view.members.size() + 1);
    // The root has no entry in `members`, so its row is made up here with fixed values and is
    // Ready whatever the observations hold.
    rows.push_back(ListRow{"root", ".", MemberKind::Checkout, RowState::Ready, ListState::Ready, std::nullopt});
    for (const auto& [name, row] : view.members) {
        const auto seen = observations.find(name);
        // A null pointer stands for a name without an observation. The row's detail is the
        // recorded last error; the observation's own detail text is not carried over.
        rows.push_back(ListRow{name.text(), row.path, row.kind, row.state,
                               judge(row, seen == observations.end() ? nullptr : &seen->second), row.last_error});
    }
    return rows;
}

}  // namespace qov_family_model
