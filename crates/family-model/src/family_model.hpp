#pragma once

// The vocabulary of a local family: the family root (the workspace that founded it) and the
// member workspaces copied from it or from one another. Everything here is a pure value or a
// pure function: no file system, no Git, no clock, no thread. Failures are returned as small
// enumerations with fixed display texts; nothing is thrown.
//
// Modules: name (clone names), path (member paths), resolve (merge --remote tokens),
// transition (the change rules). The file forms live in the family store.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "family_model_name.hpp"
#include "family_model_path.hpp"

namespace qov_family_model {

using name::MemberName;

struct IdError {
    std::string display() const { return "an id must not be empty"; }
    friend bool operator==(const IdError&, const IdError&) = default;
};

namespace detail {

// An id holds its text unchanged, surrounding whitespace included; only an empty or blank text
// is refused. Ids compare as byte strings.
template <class Tag>
class Id {
  public:
    static std::expected<Id, IdError> make(std::string_view text);

    const std::string& text() const { return text_; }
    std::string display() const { return text_; }

    friend bool operator==(const Id&, const Id&) = default;
    friend auto operator<=>(const Id&, const Id&) = default;

  private:
    explicit Id(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

bool id_text_acceptable(std::string_view text);

template <class Tag>
std::expected<Id<Tag>, IdError> Id<Tag>::make(std::string_view text) {
    if (!id_text_acceptable(text)) return std::unexpected(IdError{});
    return Id(std::string(text));
}

struct FamilyIdTag {};
struct AllocationIdTag {};

}  // namespace detail

using FamilyId = detail::Id<detail::FamilyIdTag>;
using AllocationId = detail::Id<detail::AllocationIdTag>;

// Each enumeration has a fixed text (in the index file and in refusals) and a number, its
// position (on the wire).
enum class MemberKind { Checkout, Bare };
enum class RowState { Creating, Ready, Disposing };
enum class CloneMode { Verbatim, Clean, Bare };

std::string_view text_of(MemberKind kind);
std::string_view text_of(RowState state);
std::string_view text_of(CloneMode mode);
// Exact texts only: no trimming, no other case.
std::optional<MemberKind> member_kind_from_text(std::string_view text);
std::optional<RowState> row_state_from_text(std::string_view text);
std::optional<CloneMode> clone_mode_from_text(std::string_view text);

struct MemberRow {
    std::string path;         // as recorded; in a validated view, a normalised member path
    MemberKind kind = MemberKind::Checkout;
    RowState state = RowState::Creating;
    AllocationId allocation_id;
    std::string source_path;  // "." for the family root, else the member path copied from
    CloneMode mode = CloneMode::Verbatim;
    std::optional<std::string> last_error;

    friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

struct FamilyView {
    FamilyId family_id;
    AllocationId root_allocation;
    std::map<MemberName, MemberRow> members;  // name order; one row per name

    friend bool operator==(const FamilyView&, const FamilyView&) = default;
};

enum class PointerObservation { Matches, Absent, OtherFamily, IsIndex, Malformed };
enum class MarkerObservation { Matches, Absent, Mismatch, Malformed };

// The variant's own name ("Matches", "OtherFamily", ...), as refusals print an observation.
std::string_view name_of(PointerObservation observation);
std::string_view name_of(MarkerObservation observation);

// What stands at a member's directory, taken without the family lock.
struct TargetObservation {
    enum class Kind { Present, Missing, Malformed };

    Kind kind = Kind::Missing;
    PointerObservation pointer = PointerObservation::Absent;  // Present
    MarkerObservation marker = MarkerObservation::Absent;     // Present
    std::string detail;                                       // Malformed

    static TargetObservation present(PointerObservation p, MarkerObservation m) { return {Kind::Present, p, m, {}}; }
    static TargetObservation missing() { return {}; }
    static TargetObservation malformed(std::string d) {
        return {Kind::Malformed, PointerObservation::Absent, MarkerObservation::Absent, std::move(d)};
    }
};

enum class ListState { Ready, Incomplete, InterruptedDisposal, Missing, PointerRemoved, Mismatched, Malformed, Unobserved };

struct ListRow {
    std::string name;
    std::string path;
    MemberKind kind = MemberKind::Checkout;
    RowState state = RowState::Ready;
    ListState list_state = ListState::Ready;
    std::optional<std::string> detail;

    friend bool operator==(const ListRow&, const ListRow&) = default;
};

// The root's row first, then one row per member in name order, judged by what was observed
// under its name (a member missing from the map is Unobserved).
std::vector<ListRow> project_list(const FamilyView& view,
                                  const std::map<MemberName, TargetObservation>& observations);

}  // namespace qov_family_model
