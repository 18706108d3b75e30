// Changes under the family lock: founding, applying changes, installing and removing a member's
// pointer and marker, and the lock itself.

#include <gmock/gmock.h>

#include "family_model_transition.hpp"
#include "store_fixture.hpp"
#include "support/child_process.hpp"

namespace qov_family_store_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace change = qov_family_model::transition::change;

class Session : public FamilyDisk {
  protected:
    // The session is moved out to the caller, who holds the family lock for as long as the
    // returned object lives. Tests therefore keep it in a named variable.
    qov_family_store::LockedFamilySession lock(const fs::path& workspace) {
        auto session = YamlFamilyStore::try_lock(workspace);
        EXPECT_TRUE(session) << outcome(session);
        return std::move(*session);
    }
};

TEST_F(Session, FoundWritesAnIndexWithoutMembersOnlyWhereNoneStands) {
    auto session = lock(root);
    const auto founded = session.found(family_a, "alloc_root");
    ASSERT_TRUE(founded) << outcome(founded);
    EXPECT_THAT(founded->effects, ElementsAre(MetadataEffect::index_written()));
    // The fixture's default view has family_a, the allocation alloc_root and no members, which is
    // just what this founding should produce.
    EXPECT_EQ(founded->view, view());
    EXPECT_EQ(*qov_family_store::read_index(root), view());
    // One text serves both refusals in this test: here an index stands without a pointer, and
    // below a pointer stands without an index.
    EXPECT_EQ(outcome(session.found(family_b, "alloc_other")),
              fmt::format("{} holds both a family index and a family pointer", root.string()));

    // A pointer that appeared at the root after the lock was taken (outside any session) refuses
    // founding as well.
    auto elsewhere = lock(base);
    write_pointer(base, family_b, root);
    EXPECT_EQ(outcome(elsewhere.found(family_b, "alloc_other")),
              fmt::format("{} holds both a family index and a family pointer", base.string()));
}

TEST_F(Session, ApplyWritesTheValidatedViewAndRefusesByTheRules) {
    auto session = lock(root);
    // No family yet: a disband has nothing to do, any other change is refused.
    const auto nothing = session.apply(change::Disband{});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->effects.empty());
    EXPECT_FALSE(nothing->view);
    EXPECT_EQ(outcome(session.apply(change::RemoveRow{nm("b"), false})),
              fmt::format("{} is in no local family", root.string()));

    ASSERT_TRUE(session.found(family_a, "alloc_root"));
    const auto added = session.apply(change::AddRow{nm("b"), row("../ws-b", RowState::Creating, "alloc_b")});
    ASSERT_TRUE(added) << outcome(added);
    EXPECT_THAT(added->effects, ElementsAre(MetadataEffect::index_written()));
    // The view that apply returns must equal what a new read of the index gives.
    EXPECT_EQ(*session.reread(), added->view);
    // The name alone decides: path and allocation are both new, yet the row is refused. The
    // message names the path already recorded, not the one asked for.
    EXPECT_EQ(outcome(session.apply(change::AddRow{nm("b"), row("../ws-c", RowState::Creating, "alloc_c")})),
              "name `b` already holds ../ws-b");
    // The allocation given is the right one, so the state is the only ground for refusal: the row
    // was added as Creating, and disposal starts from Ready.
    EXPECT_EQ(outcome(session.apply(change::MarkDisposing{nm("b"), alloc("alloc_b")})),
              "member `b` is creating (expected ready)");
}

TEST_F(Session, StandingPointersRefuseRowRemovalAndDisbandFirstInNameOrder) {
    // `b` is listed before `a` on purpose of the check below: when both pointers stand, the
    // refusal names `a`, so the order is that of the names and not of this list.
    family_with({{"b", RowState::Disposing}, {"a", RowState::Disposing}});
    write_pointer(member_dir("a"), family_a, root);
    write_pointer(member_dir("b"), family_a, root);
    auto session = lock(root);
    EXPECT_EQ(outcome(session.apply(change::Disband{})),
              fmt::format("member `a` still has its clone pointer installed at {}/../ws-a; remove the pointer "
                          "before removing the row or disbanding the family",
                          root.string()));
    EXPECT_THAT(outcome(session.apply(change::RemoveRow{nm("b"), true})), HasSubstr("member `b` still has"));
    // A pointer of another family is not this family's to stand in the way.
    write_pointer(member_dir("a"), family_b, root);
    fs::remove(qov_family_store::pointer_path(member_dir("b")));
    // The row of `a` goes although a pointer still stands in its directory, because that pointer
    // now names family_b.
    const auto removed = session.apply(change::RemoveRow{nm("a"), false});
    ASSERT_TRUE(removed) << outcome(removed);
    EXPECT_EQ(removed->view->members.count(nm("a")), 0u);

    // The row of `b` is still in the index here. Disbanding does not need an empty family, only
    // that no member has this family's pointer installed.
    const auto disbanded = session.apply(change::Disband{});
    ASSERT_TRUE(disbanded) << outcome(disbanded);
    EXPECT_THAT(disbanded->effects, ElementsAre(MetadataEffect::index_removed()));
    EXPECT_FALSE(disbanded->view);
    EXPECT_FALSE(fs::exists(qov_family_store::index_path(root)));
    // The lock file outlives the family. The session still holds its lock at this point, and the
    // path stays in place for later operations.
    EXPECT_TRUE(fs::exists(qov_family_store::lock_path(root)));
}

TEST_F(Session, InstallPointerWritesMarkerThenPointerAtTheRecordedDirectory) {
    family_with({{"b", RowState::Creating}});
    auto session = lock(root);
    // The destination named another way than the row records it.
    const fs::path destination = member_dir("b") / ".";
    const auto installed = session.install_pointer(nm("b"), destination);
    ASSERT_TRUE(installed) << outcome(installed);
    EXPECT_THAT(installed->effects, ElementsAre(MetadataEffect::marker_written(destination),
                                                MetadataEffect::pointer_written(destination)));
    EXPECT_EQ(*qov_family_store::format::decode_pointer(read_file(qov_family_store::pointer_path(member_dir("b")))),
              (qov_family_store::format::PointerFile{family_a, root.string()}));
    EXPECT_EQ(*qov_family_store::format::decode_marker(read_file(qov_family_store::marker_path(member_dir("b")))),
              (qov_family_store::format::MarkerFile{family_a, "alloc_b"}));
    // The observation is made while the session holds the lock, so it does not need the lock for
    // itself. All three parts agree only because family, root and allocation match the row.
    const auto seen = YamlFamilyStore::observe_member_target(root, family_a, installed->view->members.at(nm("b")));
    EXPECT_EQ(seen.kind, TargetObservation::Kind::Present);
    EXPECT_EQ(seen.pointer, PointerObservation::Matches);
    EXPECT_EQ(seen.marker, MarkerObservation::Matches);

    // A pointer of this family already there is rewritten with the marker.
    write_pointer(member_dir("b"), family_a, base / "stale-root");
    const auto again = session.install_pointer(nm("b"), member_dir("b"));
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(again->effects.size(), 2u);
    EXPECT_THAT(read_file(qov_family_store::pointer_path(member_dir("b"))), HasSubstr(root.string()));
}

TEST_F(Session, InstallPointerRefusals) {
    FamilyView v = family_with({{"b", RowState::Creating}, {"r", RowState::Ready}});
    auto session = lock(root);
    // The directory is the one recorded for `r`, which leaves the state as the only ground for
    // refusal.
    EXPECT_EQ(outcome(session.install_pointer(nm("r"), member_dir("r"))), "member `r` is ready (expected creating)");
    EXPECT_EQ(outcome(session.install_pointer(nm("x"), member_dir("b"))), "no family member named `x`");
    // The directory exists but belongs to `r`. The message joins the recorded path to the root
    // without shortening it, hence the `../ws-b` in the text.
    EXPECT_EQ(outcome(session.install_pointer(nm("b"), member_dir("r"))),
              fmt::format("member `b` is recorded at {}/../ws-b; refusing to install its pointer at {}",
                          root.string(), member_dir("r").string()));
    // A destination that does not exist is not created. The install ends at its first write, the
    // marker, with the system's error and without any effect to list.
    EXPECT_THAT(outcome(session.install_pointer(nm("b"), base / "missing")),
                HasSubstr("WriteMarker " + (base / "missing/.qov/local-clone-allocation").string() +
                          ": No such file or directory (os error 2)"));

    write_index(view(family_b), member_dir("b"));
    EXPECT_EQ(outcome(session.install_pointer(nm("b"), member_dir("b"))),
              fmt::format("{} holds both a family index and a family pointer", member_dir("b").string()));
    // The index has to go before the next case, so that the refusal there comes from the foreign
    // pointer alone.
    fs::remove(qov_family_store::index_path(member_dir("b")));
    write_pointer(member_dir("b"), family_b, base / "other-root");
    EXPECT_EQ(outcome(session.install_pointer(nm("b"), member_dir("b"))),
              fmt::format("{}/.qov/family-root points at {} which holds no matching index: the destination already "
                          "points at family `{}`",
                          member_dir("b").string(), root.string(), family_b));
    // Nothing was written by any refusal.
    EXPECT_FALSE(fs::exists(qov_family_store::marker_path(member_dir("b"))));
}

TEST_F(Session, RemovePointerRemovesOnlyThisFamilysPointerAndThisAllocationsMarker) {
    family_with({{"b", RowState::Disposing}, {"c", RowState::Disposing}, {"gone", RowState::Disposing}});
    // fs::remove deletes a directory only if it is empty, which holds here because family_with
    // makes the directory and puts nothing in it.
    fs::remove(member_dir("gone"));
    write_pointer(member_dir("b"), family_a, root);
    write_marker(member_dir("b"), family_a, "alloc_b");
    write_pointer(member_dir("c"), family_b, root);
    write_marker(member_dir("c"), family_a, "alloc_other");
    auto session = lock(root);

    // A member directory that is already gone counts as done: the call succeeds and lists no
    // effects.
    const auto gone = session.remove_pointer(nm("gone"));
    ASSERT_TRUE(gone) << outcome(gone);
    EXPECT_TRUE(gone->effects.empty());

    // The two files of `c` are kept for different reasons: the pointer names family_b, while the
    // marker has the right family but alloc_other in place of alloc_c. Neither is an error.
    const auto kept = session.remove_pointer(nm("c"));
    ASSERT_TRUE(kept) << outcome(kept);
    EXPECT_TRUE(kept->effects.empty());
    EXPECT_TRUE(fs::exists(qov_family_store::pointer_path(member_dir("c"))));
    EXPECT_TRUE(fs::exists(qov_family_store::marker_path(member_dir("c"))));

    // remove_pointer gets just a name, so its effects carry the recorded path joined to the root.
    // Paths compare as text, so member_dir("b") would not be equal although it is the same
    // directory.
    const fs::path recorded = root / "../ws-b";
    const auto removed = session.remove_pointer(nm("b"));
    ASSERT_TRUE(removed) << outcome(removed);
    // The pointer goes first and the marker second, the reverse of an install. Stopping between
    // the two leaves a marker without a pointer, as an install stopped halfway does.
    EXPECT_THAT(removed->effects,
                ElementsAre(MetadataEffect::pointer_removed(recorded), MetadataEffect::marker_removed(recorded)));
    EXPECT_FALSE(fs::exists(qov_family_store::pointer_path(member_dir("b"))));
    EXPECT_FALSE(fs::exists(qov_family_store::marker_path(member_dir("b"))));
}

TEST_F(Session, ObservationsReportWhatStandsWithoutFailing) {
    const FamilyView v = family_with({{"b", RowState::Ready}});
    // The row is passed in from this copy of the view, so it stays the same while the test changes
    // the disk under it. The reference needs `v` to stay alive.
    const MemberRow& b = v.members.at(nm("b"));
    using Kind = TargetObservation::Kind;
    auto seen = YamlFamilyStore::observe_member_target(root, family_a, b);
    EXPECT_EQ(seen.pointer, PointerObservation::Absent);
    EXPECT_EQ(seen.marker, MarkerObservation::Absent);
    write_pointer(member_dir("b"), family_a, base / "another-root");
    write_marker(member_dir("b"), family_a, "alloc_other");
    seen = YamlFamilyStore::observe_member_target(root, family_a, b);
    // The family matches and only the root differs, yet the pointer counts as another family's: a
    // match needs both. The marker likewise has the right family but another allocation.
    EXPECT_EQ(seen.pointer, PointerObservation::OtherFamily);
    EXPECT_EQ(seen.marker, MarkerObservation::Mismatch);
    write_index(view(), member_dir("b"));
    // The pointer written above still stands beside the index, so this also shows that the index
    // takes precedence in the report.
    EXPECT_EQ(YamlFamilyStore::observe_member_target(root, family_a, b).pointer, PointerObservation::IsIndex);

    // The directory must be gone before write_file can put a plain file at the same path; in
    // between, the target is reported as missing.
    fs::remove_all(member_dir("b"));
    EXPECT_EQ(YamlFamilyStore::observe_member_target(root, family_a, b).kind, Kind::Missing);
    write_file(member_dir("b"), "a file");
    seen = YamlFamilyStore::observe_member_target(root, family_a, b);
    EXPECT_EQ(seen.kind, Kind::Malformed);
    EXPECT_EQ(seen.detail, fmt::format("{}/../ws-b is not a directory", root.string()));
}

TEST_F(Session, ASecondLockIsRefusedAtOnceUntilTheFirstIsDropped) {
    const std::string held =
        fmt::format("family lock {}/.qov/local-family.lock is held by another operation", root.string());
    {
        // The block ends the first session and with it the lock. Inside it, a second attempt is
        // refused even in the same process, which a POSIX record lock would not do, as those never
        // conflict within one process.
        auto first = lock(root);
        EXPECT_EQ(outcome(YamlFamilyStore::try_lock(root)), held);
        // The child returns the outcome as text, since a result object cannot be handed across
        // processes.
        const auto lines = qov_test::run_in_child([&] {
            return std::vector<std::string>{outcome(YamlFamilyStore::try_lock(root))};
        });
        EXPECT_THAT(lines, ElementsAre(held));
    }
    EXPECT_TRUE(YamlFamilyStore::try_lock(root));
}

TEST_F(Session, ALockPathThatCannotHoldALockIsAnIoError) {
    // A directory at the lock's own path makes opening it fail with error 21, which must be
    // reported as such and not as a lock held by someone else.
    fs::create_directories(qov_family_store::lock_path(root));
    EXPECT_EQ(outcome(YamlFamilyStore::try_lock(root)),
              fmt::format("Lock {}/.qov/local-family.lock: Is a directory (os error 21)", root.string()));
    // A `.qov` that is a file is met by the first status query; one that is a link is refused
    // where the lock would be made, and never followed.
    const fs::path plain = base / "plain";
    write_file(plain / ".qov", "a file");
    EXPECT_EQ(outcome(YamlFamilyStore::try_lock(plain)),
              fmt::format("ReadIndex {}/.qov/local-family.yml: Not a directory (os error 20)", plain.string()));
    const fs::path linked = base / "linked";
    fs::create_directories(linked);
    fs::create_directories(base / "target");
    // The link leads to a real directory, so following it would work; the refusal is about the
    // link itself. The last check makes sure that no lock file was made behind it.
    fs::create_directory_symlink(base / "target", linked / ".qov");
    EXPECT_EQ(outcome(YamlFamilyStore::try_lock(linked)),
              fmt::format("Lock {0}/.qov: {0}/.qov is not a directory, so the family metadata cannot live there",
                          linked.string()));
    EXPECT_FALSE(fs::exists(base / "target" / "local-family.lock"));
}

}  // namespace
}  // namespace qov_family_store_test
