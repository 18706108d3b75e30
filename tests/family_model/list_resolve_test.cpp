/*
 * Checks two read-only views of a family: the listing, which combines recorded rows with what was
 * observed on disk, and the lookup of a remote token by member name. Both tests of the listing
 * build a view in memory and pass observations in a map keyed by member name, so no file system is
 * touched. The lookup takes the view by pointer, since there may be no family at all.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family_model.hpp"
#include "family_model_resolve.hpp"

#include "member_name_fixture.hpp"

namespace {

using namespace qov_family_model;

using qov_family_model_test::nm;

MemberRow bare_row(std::string path, RowState state, std::optional<std::string> last_error = std::nullopt) {
    return MemberRow{std::move(path), MemberKind::Bare, state, *AllocationId::make("alloc_" + path), ".",
                     CloneMode::Verbatim, std::move(last_error)};
}

TEST(FamilyModel, ProjectListTable) {
    using P = PointerObservation;
    using M = MarkerObservation;
    using T = TargetObservation;
    struct Case {
        std::string label;
        RowState state;
        std::optional<T> seen;
        ListState expected;
    };
    // The order of the decisions shows in the cases. No observation gives Unobserved, and a
    // missing or malformed target outranks a Creating or Disposing row. Those two states in turn
    // outrank the pointer and marker, so Creating with both matching is still Incomplete. For a
    // Ready row the pair decides: an absent pointer means PointerRemoved if the marker matches or
    // is absent too, but Mismatched if the marker is wrong.
    const std::vector<Case> cases = {
        {"unobserved", RowState::Ready, std::nullopt, ListState::Unobserved},
        {"missing while creating", RowState::Creating, T::missing(), ListState::Missing},
        {"malformed", RowState::Disposing, T::malformed("a file"), ListState::Malformed},
        {"creating", RowState::Creating, T::present(P::Matches, M::Matches), ListState::Incomplete},
        {"disposing", RowState::Disposing, T::present(P::Absent, M::Absent), ListState::InterruptedDisposal},
        {"ready", RowState::Ready, T::present(P::Matches, M::Matches), ListState::Ready},
        {"pointer gone, marker matches", RowState::Ready, T::present(P::Absent, M::Matches), ListState::PointerRemoved},
        {"pointer and marker gone", RowState::Ready, T::present(P::Absent, M::Absent), ListState::PointerRemoved},
        {"pointer gone, marker mismatched", RowState::Ready, T::present(P::Absent, M::Mismatch), ListState::Mismatched},
        {"pointer gone, marker malformed", RowState::Ready, T::present(P::Absent, M::Malformed), ListState::Mismatched},
        {"pointer matches, no marker", RowState::Ready, T::present(P::Matches, M::Absent), ListState::Mismatched},
        {"other family", RowState::Ready, T::present(P::OtherFamily, M::Matches), ListState::Mismatched},
        {"an index", RowState::Ready, T::present(P::IsIndex, M::Matches), ListState::Mismatched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FamilyView view{*FamilyId::make("fam"), *AllocationId::make("alloc_root"), {}};
        view.members.emplace(nm("feat"), bare_row("../feat", c.state, "stopped"));
        std::map<MemberName, TargetObservation> seen;
        // An empty optional leaves the map without an entry, which is how a member that was not
        // observed is expressed; it differs from one observed as missing.
        if (c.seen) seen.emplace(nm("feat"), *c.seen);
        const auto rows = project_list(view, seen);
        ASSERT_EQ(rows.size(), 2u);
        // Row 0 is the root, so the member is row 1. Its recorded state and last error are passed
        // through beside the computed state, even when that is Ready.
        EXPECT_EQ(rows[1], (ListRow{"feat", "../feat", MemberKind::Bare, c.state, c.expected, "stopped"}));
    }
}

TEST(FamilyModel, ProjectListPutsTheRootFirstAndMembersInNameOrder) {
    FamilyView view{*FamilyId::make("fam"), *AllocationId::make("alloc_root"), {}};
    // The root is not in the member map, yet it gets a row and counts as Ready without any
    // observation.
    EXPECT_EQ(project_list(view, {}),
              (std::vector<ListRow>{{"root", ".", MemberKind::Checkout, RowState::Ready, ListState::Ready, std::nullopt}}));
    view.members.emplace(nm("b"), bare_row("../b", RowState::Ready));
    // "b" goes in first, but "B" is listed first because names sort by character value with
    // capitals ahead. The two are separate members. The observation for "unrelated" must not
    // create a row.
    view.members.emplace(nm("B"), bare_row("../B", RowState::Ready));
    std::map<MemberName, TargetObservation> seen;
    seen.emplace(nm("unrelated"), TargetObservation::missing());
    std::vector<std::string> names;
    for (const ListRow& r : project_list(view, seen)) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "B", "b"}));
}

TEST(FamilyModel, ResolveRemoteToken) {
    using resolve::Resolution;
    using resolve::resolve_remote_token;
    FamilyView view{*FamilyId::make("fam"), *AllocationId::make("alloc_root"), {}};
    view.members.emplace(nm("feat"), bare_row("../feat", RowState::Ready));
    view.members.emplace(nm("spike"), bare_row("../spike", RowState::Creating));

    // Without a view even "root" is not a member, so the name is not special until a family
    // exists.
    EXPECT_EQ(resolve_remote_token(nullptr, "root"), resolve::not_a_member("root", std::nullopt));
    EXPECT_EQ(resolve_remote_token(nullptr, "feat"), resolve::not_a_member("feat", std::nullopt));
    const Resolution root = resolve_remote_token(&view, "root");
    ASSERT_EQ(root.kind, Resolution::Kind::Bound);
    EXPECT_EQ(root.bound, (resolve::BoundMember{"root", ".", MemberKind::Checkout, true}));
    const Resolution feat = resolve_remote_token(&view, "feat");
    ASSERT_EQ(feat.kind, Resolution::Kind::Bound);
    EXPECT_EQ(feat.bound, (resolve::BoundMember{"feat", "../feat", MemberKind::Bare, false}));
    // A member that is still being created does not bind; its state is returned so the caller can
    // tell it from an unknown name, which carries none.
    EXPECT_EQ(resolve_remote_token(&view, "spike"), resolve::not_a_member("spike", RowState::Creating));
    // Matching is case-sensitive: "Feat" does not find "feat".
    EXPECT_EQ(resolve_remote_token(&view, "Feat"), resolve::not_a_member("Feat", std::nullopt));
    EXPECT_EQ(resolve_remote_token(&view, "origin"), resolve::not_a_member("origin", std::nullopt));
}

}  // namespace
