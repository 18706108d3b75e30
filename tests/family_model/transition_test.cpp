/*
 * Drives validate_transition, which takes a family view and one change and returns either a
 * refusal or a new view together with the change. The tests cover adding a row, its way from
 * creating through ready to disposing and removal, and disbanding the family. validate_view is
 * then tried on views built by hand that the changes would not let through. Most tests start from
 * family(), whose one member and two allocations are what new rows collide with, and compare the
 * exact refusal text, which also fixes the order of the checks.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "family_model_transition.hpp"

#include "member_name_fixture.hpp"

namespace {

using namespace qov_family_model;
using namespace qov_family_model::transition;

using qov_family_model_test::nm;
// The text must not be empty or blank, because the result is dereferenced unchecked.
AllocationId alloc(std::string_view text) { return *AllocationId::make(text); }

// Path and source are stored as plain text without any check, so a test can build rows that the
// rules must refuse. The default source "." is the root.
MemberRow checkout_row(std::string path, RowState state, std::string allocation, std::string source = ".") {
    return MemberRow{std::move(path), MemberKind::Checkout, state, alloc(allocation), std::move(source),
                     CloneMode::Verbatim, std::nullopt};
}

// A family with one ready member, "other" at ../ws-feat.
FamilyView family() {
    // The allocations "alloc_root" and "alloc_other" are the ones already held. Each call builds
    // an equal, fresh view, so the result also serves as the expected value when a test checks
    // that nothing is left behind.
    FamilyView view{*FamilyId::make("fam_1"), alloc("alloc_root"), {}};
    view.members.emplace(nm("other"), checkout_row("../ws-feat", RowState::Ready, "alloc_other"));
    return view;
}

// Drops the resulting view and keeps only the verdict. The view passed in is const, so many cases
// can run against the same one.
std::string outcome(const FamilyView& view, const FamilyChange& change) {
    auto done = validate_transition(view, change);
    return done ? "ok" : done.error().display();
}

// With the defaults and a free path outside the root this row is accepted, so each case below
// changes only what it is about.
change::AddRow add(std::string path, std::string allocation = "alloc_new", std::string source = ".",
                   RowState state = RowState::Creating) {
    return change::AddRow{nm("feat"), checkout_row(std::move(path), state, std::move(allocation), std::move(source))};
}

// Some cases break several rules to show which is reported. "ready row" also has a path inside the
// root and the root's allocation, yet only its state is named.
TEST(FamilyRules, AddRowRefusalsInCheckOrder) {
    FamilyView view = family();
    struct Case {
        std::string label;
        change::AddRow change;
        std::string expected;
    };
    // The root takes part in the path check as if it were a member at ".". That is why "x" is
    // reported as nested with `.`, while the same text as a source gets the plain path refusal "is
    // inside the root". The path ".." contains both the root and ../ws-feat, and the root is
    // named. A source may lie below the new row's own path; only the very same path is refused.
    const std::vector<Case> cases = {
        // The state is checked before the path is looked at.
        {"ready row", add("x", "alloc_root", ".", RowState::Ready), "row `feat`: an allocation must be creating, not ready"},
        {"disposing row", add("../y", "alloc_new", ".", RowState::Disposing),
         "row `feat`: an allocation must be creating, not disposing"},
        {"path taken", add("../ws-feat"), "path `../ws-feat` is already a family member (other)"},
        {"path nested below", add("../ws-feat/inner"), "path `../ws-feat/inner` is nested with family member path `../ws-feat`"},
        {"path nested above", add(".."), "path `..` is nested with family member path `.`"},
        {"inside the root", add("x"), "path `x` is nested with family member path `.`"},
        {"root itself", add("."), "path `.` is nested with family member path `.`"},
        {"not normalised", add("../x/"), "row `feat`: member path `../x/` is not normalised (`../x`)"},
        {"empty path", add(""), "row `feat`: a member path must not be empty"},
        {"absolute path", add("/x"), "row `feat`: member path `/x` must be root-relative, not absolute"},
        {"own source", add("../ws-new", "alloc_new", "../ws-new"),
         "row `feat`: member path `../ws-new` is also its own source path"},
        {"source inside root", add("../ws-new", "alloc_new", "x"),
         "row `feat`: source member path `x` (`x`) is inside the root"},
        {"source not normalised", add("../ws-new", "alloc_new", "../ws-feat/"),
         "row `feat`: source member path `../ws-feat/` is not normalised (`../ws-feat`)"},
        // The source is checked before the name and the allocation.
        {"root allocation", add("../ws-new", "alloc_root"), "row `feat`: allocation is already held by the root"},
        {"member allocation", add("../ws-new", "alloc_other"), "row `feat`: allocation is already held by member `other`"},
        {"sibling with a longer name", add("../ws-feat2"), "ok"},
        {"source under the row", add("../ws-new", "alloc_new", "../ws-new/inner"), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(view, c.change), c.expected);
    }
    // The name is checked before the path: an existing name is reported with its holder's path.
    EXPECT_EQ(outcome(view, change::AddRow{nm("other"), checkout_row("../ws-feat", RowState::Creating, "alloc_x")}),
              "name `other` already holds ../ws-feat");
    // Neither refused nor accepted changes touch the view they were checked against; an accepted
    // one shows only in the returned view.
    EXPECT_EQ(view, family());
}

// The last error and the mode are set to values that add() does not use, so a row rebuilt from
// defaults would not compare equal. The source is the path of the existing member, which a new row
// may be copied from.
TEST(FamilyRules, AddRowInsertsTheRowUnchanged) {
    change::AddRow change = add("../ws-new", "alloc_new", "../ws-feat");
    change.row.last_error = "earlier";
    change.row.mode = CloneMode::Clean;
    auto done = validate_transition(family(), change);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->view.members.at(nm("feat")), change.row);
    EXPECT_EQ(done->view.members.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<change::AddRow>(done->change));
}

// MarkReady and RecordError need a creating row, MarkDisposing a ready one, and RemoveRow a
// disposing one unless it is forced.
TEST(FamilyRules, StateChangesAndTheirRefusals) {
    FamilyView view = family();
    // With one ready and one creating member, each change finds a row in the wrong state for it.
    view.members.emplace(nm("feat"), checkout_row("../ws-new", RowState::Creating, "alloc_new"));
    struct Case {
        std::string label;
        FamilyChange change;
        std::string expected;
    };
    // Each refused case breaks a single rule, so these cases do not fix whether state or
    // allocation is looked at first. Force lifts only the state rule: removing the absent `gone`
    // is refused even when forced.
    const std::vector<Case> cases = {
        {"ready a ready row", change::MarkReady{nm("other"), alloc("alloc_other")}, "member `other` is ready (expected creating)"},
        {"ready with the wrong allocation", change::MarkReady{nm("feat"), alloc("alloc_x")},
         "member `feat` allocation alloc_new does not match alloc_x"},
        {"dispose a creating row", change::MarkDisposing{nm("feat"), alloc("alloc_new")},
         "member `feat` is creating (expected ready)"},
        {"dispose with the wrong allocation", change::MarkDisposing{nm("other"), alloc("alloc_x")},
         "member `other` allocation alloc_other does not match alloc_x"},
        {"record on a ready row", change::RecordError{nm("other"), "x"}, "member `other` is ready (expected creating)"},
        {"remove unforced", change::RemoveRow{nm("other"), false}, "member `other` is ready and was not being disposed"},
        {"remove a creating row", change::RemoveRow{nm("feat"), false}, "member `feat` is creating and was not being disposed"},
        {"remove forced", change::RemoveRow{nm("other"), true}, "ok"},
        {"absent: ready", change::MarkReady{nm("gone"), alloc("a")}, "no family member named `gone`"},
        {"absent: disposing", change::MarkDisposing{nm("gone"), alloc("a")}, "no family member named `gone`"},
        {"absent: record", change::RecordError{nm("gone"), "x"}, "no family member named `gone`"},
        {"absent: remove", change::RemoveRow{nm("gone"), true}, "no family member named `gone`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(view, c.change), c.expected);
    }
}

// Runs one row through its whole life, feeding each resulting view into the next change.
TEST(FamilyRules, LifeOfARowKeepsAndClearsTheLastError) {
    FamilyView view = family();
    // Returns nothing, as ASSERT_TRUE requires of the function it stands in. A failed assertion
    // leaves only this lambda: the view stays as it was and the test goes on with the next step.
    auto step = [&](const FamilyChange& change) {
        auto done = validate_transition(view, change);
        ASSERT_TRUE(done) << done.error().display();
        view = std::move(done->view);
    };
    step(add("../ws-new"));
    step(change::RecordError{nm("feat"), "copy tree: first"});
    // A second error replaces the first; the texts are not collected.
    step(change::RecordError{nm("feat"), "copy tree: second"});
    EXPECT_EQ(view.members.at(nm("feat")).last_error, "copy tree: second");
    // Becoming ready clears the error, so a finished row does not carry the failure of an earlier
    // attempt.
    step(change::MarkReady{nm("feat"), alloc("alloc_new")});
    EXPECT_EQ(view.members.at(nm("feat")).state, RowState::Ready);
    EXPECT_EQ(view.members.at(nm("feat")).last_error, std::nullopt);

    // A hand-kept last error on a ready row survives the move to disposing.
    view.members.at(nm("feat")).last_error = "kept";
    step(change::MarkDisposing{nm("feat"), alloc("alloc_new")});
    EXPECT_EQ(view.members.at(nm("feat")).state, RowState::Disposing);
    EXPECT_EQ(view.members.at(nm("feat")).last_error, "kept");
    // The row is disposing by now, so no force is needed. The comparison with a fresh family()
    // shows that removal leaves no trace of the row.
    step(change::RemoveRow{nm("feat"), false});
    EXPECT_EQ(view, family());

    // Disbanding drops the members at once, even the ready one, but keeps the family id and the
    // root allocation.
    step(change::Disband{});
    EXPECT_TRUE(view.members.empty());
    EXPECT_EQ(view.family_id.text(), "fam_1");
    EXPECT_EQ(view.root_allocation.text(), "alloc_root");
    step(change::Disband{});  // a family without members disbands as well
}

// Checks a complete view as if it had been read from storage. A row may be in any state, and its
// source need not belong to a member: "../nowhere" is accepted.
TEST(FamilyRules, ValidateViewWalksRowsInNameOrder) {
    // Puts the rows in directly, past the rules for changes, since those would refuse most of
    // these views. Two rows of the same name would silently become one, because emplace keeps the
    // first.
    const auto view_of = [](std::vector<std::pair<std::string, MemberRow>> rows) {
        FamilyView view{*FamilyId::make("fam_1"), alloc("alloc_root"), {}};
        for (auto& [n, r] : rows) view.members.emplace(nm(n), std::move(r));
        return view;
    };
    const auto verdict = [](const FamilyView& view) {
        auto ok = validate_view(view);
        return ok ? std::string("ok") : ok.error().display();
    };
    struct Case {
        std::string label;
        FamilyView view;
        std::string expected;
    };
    // Rows are often listed as "b" before "a" to show that the order of insertion does not matter.
    // A clash of paths is reported on the later name, against the earlier row: with a at ../x and
    // b at ../x/y, the path named first is ../x/y. A shared allocation is reported on the earlier
    // name, so there `a` is told that `b` holds it.
    const std::vector<Case> cases = {
        {"empty", view_of({}), "ok"},
        {"nested on the later row",
         view_of({{"b", checkout_row("../x/y", RowState::Ready, "a2")}, {"a", checkout_row("../x", RowState::Ready, "a1")}}),
         "path `../x/y` is nested with family member path `../x`"},
        {"later row above the earlier",
         view_of({{"a", checkout_row("../x/y", RowState::Ready, "a1")}, {"b", checkout_row("../x", RowState::Ready, "a2")}}),
         "path `../x` is nested with family member path `../x/y`"},
        {"same path",
         view_of({{"a", checkout_row("../x", RowState::Ready, "a1")}, {"b", checkout_row("../x", RowState::Ready, "a2")}}),
         "path `../x` is already a family member (a)"},
        {"shared allocation on the earlier row",
         view_of({{"b", checkout_row("../y", RowState::Ready, "same")}, {"a", checkout_row("../x", RowState::Ready, "same")}}),
         "row `a`: allocation is already held by member `b`"},
        {"root allocation", view_of({{"a", checkout_row("../x", RowState::Ready, "alloc_root")}}),
         "row `a`: allocation is already held by the root"},
        {"stored path not normalised", view_of({{"feat", checkout_row("../x/", RowState::Ready, "a1")}}),
         "row `feat`: member path `../x/` is not normalised (`../x`)"},
        {"path is the root", view_of({{"feat", checkout_row(".", RowState::Ready, "a1")}}),
         "path `.` is nested with family member path `.`"},
        {"source checked before allocation", view_of({{"feat", checkout_row("../x", RowState::Ready, "alloc_root", "../x")}}),
         "row `feat`: member path `../x` is also its own source path"},
        {"any state and any source row", view_of({{"a", checkout_row("../x", RowState::Disposing, "a1", "../nowhere")},
                                                  {"b", checkout_row("../y", RowState::Creating, "a2", "../x")}}),
         "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(verdict(c.view), c.expected);
    }
}

// A stored path that is not in normal form cannot be compared reliably, so the check refuses the
// whole request and names that row instead of passing over it.
TEST(FamilyRules, CheckPathAvailableRefusesAStoredRowItCannotRead) {
    FamilyView view = family();
    // The path asked for, ../q, collides with nothing here, so the refusal can come only from this
    // row.
    view.members.emplace(nm("bad"), checkout_row("../z/", RowState::Ready, "alloc_bad"));
    EXPECT_EQ(check_path_available(view, *path::validate("../q")).error().display(),
              "row `bad`: member path `../z/` is not normalised (`../z`)");
    // check_allocation_available skips the named row itself.
    EXPECT_TRUE(check_allocation_available(view, nm("other"), alloc("alloc_other")));
}

}  // namespace
