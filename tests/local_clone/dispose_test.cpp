// The local dispose and disband commands over a real family: their reports, the failure texts
// with what stood in the way and the steps already taken, the codes, and a disband that stops
// half-way and is finished by a repeat.

#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>

#include "family_fixture.hpp"
#include "family_store.hpp"
#include "local_clone/adapters/object_census.hpp"
#include "local_clone/dispose/dispose.hpp"
#include "local_clone/errors.hpp"
#include "workspace_ops/handle_local.hpp"

namespace qov_local_clone_test {
namespace {

namespace dispose = qov_core::local_clone::dispose;
namespace ld = qov_local_disposal;
namespace de = ld::dispose_error;
namespace se = qov_family_store_contract::store_error;
using qov_core::ErrorCode;
using qov_family_store::YamlFamilyStore;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;


// Sets or clears a file attribute through the shell. An immutable file cannot be unlinked even by
// root, which permission bits would not ensure, so "+i" makes a removal fail at a chosen place. It
// needs a file system with that attribute and the privilege to set it. The path is put in single
// quotes, so it must not contain one. A failed ASSERT here leaves only this helper; the calling
// test goes on.
void chattr(const char* flag, const fs::path& path) {
    ASSERT_EQ(std::system(("chattr " + std::string(flag) + " '" + path.native() + "'").c_str()), 0) << path;
}

// The wrappers run the commands on the native file system with one shared probe, so the tests
// differ only in the member, the starting directory and the waivers. Working directory and
// workspace are passed as arguments; the process never changes its own directory.
class DisposeCommands : public FamilyTest {
  protected:
    // Handed to both keep and delete, which call it with the path of a workspace; it opens the
    // merge state there through the same native file system the commands use.
    qov_core::local_clone::adapters::MergeProbe probe = [](const fs::path& workspace) {
        return qov_core::workspace_ops::handle_local::open_merge_probe(native_fs(), workspace);
    };

    // From `from` (the root when empty) in the workspace `workspace` (`from` when empty).
    qov_core::Result<dispose::KeepReport> keep(const std::string& member, const fs::path& from = {},
                                               const fs::path& workspace = {}) {
        // Two defaults in a row: an empty `from` becomes the root, and an empty `workspace`
        // becomes whatever `from` resolved to. With `from` = feat/a and `workspace` = feat, the
        // command starts below the workspace's top; with only `from` = side, both are side.
        const fs::path at = from.empty() ? root : from;
        return dispose::keep(native_fs(), at.native(), (workspace.empty() ? at : workspace).native(),
                             member_name(member), probe);
    }
    qov_core::Result<dispose::DeleteReport> remove(const std::string& member, std::vector<ld::HazardWaiver> waivers = {},
                                                   const fs::path& from = {}, const fs::path& workspace = {}) {
        // The same defaults as in keep, so remove("feat") starts at the family root and
        // remove("feat", {}, side) starts in the other member.
        const fs::path at = from.empty() ? root : from;
        return dispose::delete_member(native_fs(), at.native(), (workspace.empty() ? at : workspace).native(),
                                      member_name(member), waivers, probe);
    }
    // A template because keep, delete and disband return different reports. A wrong code is
    // recorded without stopping, so the caller still gets the message to compare.
    template <class T>
    std::string refusal(const qov_core::Result<T>& result, ErrorCode code) {
        // A success has no error to read, so a plain text is returned instead. The code is not
        // checked on this path: the caller must compare the returned text for an unexpected
        // success to fail the test.
        if (result) return "ok";
        EXPECT_EQ(result.error().code, code) << result.error().message;
        return result.error().message;
    }
    // Used after a command to see whether the row went; it relies on view() giving the index as it
    // stands at that moment, not as it stood at set-up.
    bool has_row(const std::string& member) { return view().members.contains(member_name(member)); }
};

TEST_F(DisposeCommands, DeletingCleanMembersRemovesTreeAndRow) {
    const auto deleted = remove("feat");
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(deleted->message(member_name("feat")),
              "deleted local clone `feat`: " + clone_path("feat").native() + " removed, its row removed");
    // symlink_status does not follow links, so even a dangling link left at the member's path
    // would count as something still standing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(clone_path("feat"))));
    EXPECT_FALSE(has_row("feat"));

    // Waivers may be named where there is no hazard to waive. The deletion goes through as before,
    // and the report lists the names given, in the order given here, after "forced past".
    const auto forced = remove("side", {ld::HazardWaiver::Dirty, ld::HazardWaiver::OpenMerge});
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_EQ(forced->message(member_name("side")), "deleted local clone `side`: " + clone_path("side").native() +
                                                         " removed, its row removed; forced past: dirty, open-merge");
    EXPECT_TRUE(fs::exists(root / "qov.conf/qov.yml")) << "the root is untouched";
}

TEST_F(DisposeCommands, AGoneDirectoryLeavesAStaleRowThatDisposalRemoves) {
    // The tree is removed behind the family's back, so the index still has a ready row for a
    // directory that no longer exists.
    fs::remove_all(clone_path("feat"));
    // With nothing at the path there is no loss to accept, so the waiver has no effect on the
    // outcome and the expected text has no "forced past" part.
    const auto stale = remove("feat", {ld::HazardWaiver::Dirty});
    ASSERT_TRUE(stale) << stale.error().message;
    EXPECT_EQ(stale->message(member_name("feat")), "removed the stale row of local clone `feat`: nothing stood at " +
                                                       clone_path("feat").native() + "; no file was removed");
    EXPECT_FALSE(has_row("feat"));

    fs::remove_all(clone_path("side"));
    // Keep also accepts a missing directory: it drops the row and reports that no pointer of this
    // family stood there, instead of claiming to have removed one.
    const auto kept = keep("side");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->message(member_name("side")), "detached local clone `side`: row removed, no pointer of this family "
                                                  "stood there; every file at " + clone_path("side").native() +
                                                  " is retained");
}

TEST_F(DisposeCommands, KeepingDetachesAndRetainsEveryFile) {
    // An untracked file is enough to make a deletion refuse without the dirty waiver. Keep takes
    // no waivers and must succeed all the same, since it loses no work.
    qov_test::write_file(clone_path("feat") / "a/notes", "unfinished");
    const auto kept = keep("feat");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->message(member_name("feat")), "detached local clone `feat`: row removed, its pointer and marker "
                                                  "removed; every file at " + clone_path("feat").native() + " is retained");
    EXPECT_FALSE(has_row("feat"));
    // Detaching takes away the two files that tie the clone to the family, the pointer and the
    // allocation marker. The checks after it make sure that the user's file and the workspace
    // configuration remain.
    EXPECT_FALSE(fs::exists(clone_path("feat") / ".qov/family-root"));
    EXPECT_FALSE(fs::exists(clone_path("feat") / ".qov/local-clone-allocation"));
    EXPECT_EQ(qov_test::read_file(clone_path("feat") / "a/notes"), "unfinished");
    EXPECT_TRUE(fs::exists(clone_path("feat") / "qov.conf/qov.yml"));
}

TEST_F(DisposeCommands, UnwaivedAndUnknownEvidenceRefuseWithNothingRemoved) {
    qov_test::write_file(clone_path("feat") / "a/notes", "unfinished");
    const std::string context = "local dispose `feat` at " + clone_path("feat").native() + ": ";
    // A waiver covers only the hazard it names: open-merge is given but the finding is dirty, so
    // the deletion is refused as if nothing had been waived. Once the tree is known to be dirty,
    // nothing is removed and the effects list stays empty.
    const std::string dirty = refusal(remove("feat", {ld::HazardWaiver::OpenMerge}), ErrorCode::UnwaivedHazard);
    EXPECT_EQ(dirty, context +
                         "unwaived hazard(s): `mem_a` <dirty>: untracked file, text content (notes); name each accepted loss with "
                         "--force <hazard,...> to delete, or --keep to detach and retain every file; nothing was "
                         "removed; effects: []");

    // An empty record file already counts as one stash record. The untracked file from above is
    // still there, but the next call waives dirty, so the refusal now comes from the record alone.
    fs::create_directories(clone_path("feat") / ".qov/stash/bundles");
    qov_test::write_file(clone_path("feat") / ".qov/stash/bundles/s.yaml", "");
    const std::string unknown = refusal(
        remove("feat", {ld::HazardWaiver::Dirty, ld::HazardWaiver::OpenMerge, ld::HazardWaiver::UnpreservedHistory}),
        ErrorCode::UnknownEvidence);
    // The same record is reported twice, once as a reason by itself and once as evidence under
    // `@root` that has no waiver. Prefix, middle and end are matched separately because the text
    // between them holds paths.
    EXPECT_THAT(unknown, StartsWith(context + "unknown evidence: UnsupportedEvidence: qov stash record: 1 qov stash "
                                              "record(s) under "));
    EXPECT_THAT(unknown, HasSubstr(", UnsupportedEvidence: `@root`: UninterpretableEvidence has no waiver (qov stash "
                                   "record: 1 qov stash record(s) under "));
    EXPECT_THAT(unknown, EndsWith("; no force name waives unknown evidence: make it interpretable, or --keep to detach "
                                  "and retain every file; nothing was removed; effects: []"));
    // After two refusals both the row and the pointer must stand, so the member is still fully
    // part of the family.
    EXPECT_TRUE(has_row("feat"));
    EXPECT_TRUE(fs::exists(clone_path("feat") / ".qov/family-root"));
}

TEST_F(DisposeCommands, AnInterruptedRowIsNotDeletedButKept) {
    {
        // The session holds the family lock until the block ends. It must be gone before remove
        // runs, or the refusal would be about the lock and not about the row's state.
        auto session = YamlFamilyStore::try_lock(root);
        ASSERT_TRUE(session);
        // The change carries the allocation id of the current row besides the member's name, so it
        // is read from the index just before. Only the row changes; the tree stays whole, as after
        // a stop between marking and the first unlink.
        ASSERT_TRUE(session->apply(qov_family_model::transition::change::MarkDisposing{
            member_name("feat"), view().members.at(member_name("feat")).allocation_id}));
    }
    EXPECT_EQ(refusal(remove("feat"), ErrorCode::InvalidRequest),
              "local dispose `feat` at " + clone_path("feat").native() +
                  ": member `feat` is disposing (expected ready); ordinary deletion needs an intact ready target and "
                  "is not forced past an incomplete or interrupted one; nothing was removed; --keep detaches it and "
                  "retains every file; effects: []");
    // Keep is the way out of a disposing row: it accepts the state that deletion refuses, drops
    // the row and leaves the tree.
    ASSERT_TRUE(keep("feat"));
    EXPECT_FALSE(has_row("feat"));
    EXPECT_TRUE(fs::exists(clone_path("feat") / "qov.conf/qov.yml"));
}

TEST_F(DisposeCommands, AStoppedRemovalLeavesADisposingRowAndNamesTheRemainder) {
    const fs::path target = clone_path("feat");
    // One immutable file deep in the tree lets the removal begin and then stop with EPERM, the "os
    // error 1" in the expected text. By then the row has already been marked as disposing.
    chattr("+i", target / "a/README");
    const auto stopped = remove("feat");
    // The flag is cleared before anything is checked. If a check ended the test first, the
    // immutable file would stay and the temporary directory could not be removed.
    chattr("-i", target / "a/README");
    const std::string message = refusal(stopped, ErrorCode::DisposalIncomplete);
    // The remainder names the top of the tree and the file that could not be removed, but not the
    // directory `a` between them. The effects hold RowDisposing alone: DirectoryRemoved is only
    // reported when the whole tree is gone.
    EXPECT_EQ(message, "local dispose `feat` at " + target.native() + ": removal stopped (" + (target / "a/README").native() +
                           ": Operation not permitted (os error 1)); remaining: " + target.native() + ", " +
                           (target / "a/README").native() +
                           "; the row is `disposing` and the remainder is retained for inspection; there is no replay "
                           "and a repeat is refused: clean up by hand, then an explicit dispose removes the stale row, "
                           "or --keep detaches the remainder; effects: [RowDisposing]");
    EXPECT_EQ(view().members.at(member_name("feat")).state, qov_family_model::RowState::Disposing);
    // The remainder still stands: a repeat is refused by the row's state.
    EXPECT_THAT(refusal(remove("feat"), ErrorCode::InvalidRequest),
                HasSubstr(": member `feat` is disposing (expected ready); ordinary deletion needs an intact ready "
                          "target"));
    EXPECT_TRUE(fs::exists(target / "a/README"));
    // Cleaned up by hand, an explicit dispose removes the stale row.
    fs::remove_all(target);
    // The row is still disposing, the state that was refused a moment ago. What changed is that
    // nothing stands at the path any more, and then the stale row may go whatever its state.
    const auto stale = remove("feat");
    ASSERT_TRUE(stale) << stale.error().message;
    EXPECT_THAT(stale->message(member_name("feat")), StartsWith("removed the stale row of local clone `feat`"));
}

TEST_F(DisposeCommands, TheWorkingDirectoryInsideTheMemberIsRefused) {
    // A directory below the member, not the member itself: the refusal must cover every depth,
    // since removing or detaching the tree would affect the place the command was started from.
    const fs::path inside = clone_path("feat") / "a";
    EXPECT_EQ(refusal(keep("feat", inside, clone_path("feat")), ErrorCode::InvalidRequest),
              "local dispose `feat` --keep at " + clone_path("feat").native() + ": " + clone_path("feat").native() +
                  " contains the working directory; effects: []");
    // Here the working directory is the member's own top. The refusal is the same, and the text
    // differs only by the missing `--keep` in its label.
    EXPECT_EQ(refusal(remove("feat", {}, clone_path("feat")), ErrorCode::InvalidRequest),
              "local dispose `feat` at " + clone_path("feat").native() + ": " + clone_path("feat").native() +
                  " contains the working directory; effects: []");
    // From inside another member the family is reached through its pointer and locked at its root.
    const auto from_side = keep("feat", clone_path("side"));
    ASSERT_TRUE(from_side) << from_side.error().message;
    EXPECT_FALSE(has_row("feat"));
}

TEST_F(DisposeCommands, AHeldLockRefusesUnderTheCommandsLabel) {
    // The session lives to the end of the test, so each command below finds the lock taken. They
    // fail while opening the family, before a member is looked at, which is why the messages name
    // the command but no member.
    auto held = YamlFamilyStore::try_lock(root);
    ASSERT_TRUE(held);
    EXPECT_THAT(refusal(keep("feat"), ErrorCode::OpenOperation), StartsWith("local dispose --keep: local family: "));
    EXPECT_THAT(refusal(remove("feat"), ErrorCode::OpenOperation), StartsWith("local dispose: local family: "));
    EXPECT_THAT(refusal(dispose::disband(root.native()), ErrorCode::OpenOperation), StartsWith("local disband: local family: "));
    EXPECT_TRUE(has_row("feat"));
    EXPECT_TRUE(fs::exists(clone_path("feat") / ".qov/family-root"));
    // Outside any family.
    const fs::path lone = base / "lone";
    // A workspace of its own without member repositories and without a family pointer. The held
    // lock does not matter for it, as there is no family whose lock could be tried.
    make_workspace(lone, {});
    EXPECT_EQ(refusal(keep("x", lone), ErrorCode::MemberNotFound),
              "local dispose --keep: local family: " + lone.native() + " is in no local family");
}

// This file system refuses copy-on-write clones, so the clones' objects are the source's own
// files, linked: every count and verdict is still the one a copy would give, and what Git writes
// in place (the reflogs) stays each repository's own.
TEST_F(DisposeCommands, ObjectsLinkedFromTheSourceChangeNoCensusAndNoVerdict) {
    // An inode number is unique only within one device, so both numbers must agree. A failed lstat
    // on either side gives false.
    const auto same_file = [](const fs::path& a, const fs::path& b) {
        struct stat first {};
        struct stat second {};
        return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_ino == second.st_ino &&
               first.st_dev == second.st_dev;
    };
    namespace census = qov_core::local_clone::adapters::object_census;
    // "." stands for the root repository; lexically_normal turns root/./.git into root/.git, so
    // the relative paths below are the same for source and clone.
    for (const std::string repository : {".", "a", "b/c"}) {
        SCOPED_TRACE(repository);
        const fs::path source = (root / repository / ".git").lexically_normal();
        const fs::path clone = (clone_path("feat") / repository / ".git").lexically_normal();
        int loose = 0;
        for (const auto& entry : fs::recursive_directory_iterator(source / "objects")) {
            const fs::path relative = entry.path().lexically_relative(source);
            // Git keeps loose objects in directories named by two hex digits. For objects/ab/cd...
            // the parent name has length 2 and the file is compared; for objects/pack/... it has
            // length 4 and the file is skipped.
            if (!entry.is_regular_file() || relative.parent_path().filename().native().size() != 2) continue;
            EXPECT_TRUE(same_file(entry.path(), clone / relative)) << relative;
            ++loose;
        }
        // Without at least one loose object the loop would have compared nothing and still passed.
        EXPECT_GT(loose, 0);
        EXPECT_FALSE(same_file(source / "logs/HEAD", clone / "logs/HEAD"));
        const auto counted = census::census_of(clone);
        ASSERT_TRUE(counted) << counted.error();
        // The clone's census is known to be a value by now, so equality also requires that the
        // source could be counted, with the same result.
        EXPECT_EQ(counted, census::census_of(source));
    }

    const fs::path source_a = root / "a";
    const std::string head = qov_test::rev_parse(source_a, "HEAD");
    const std::string reflog = qov_test::read_file(source_a / ".git/logs/HEAD");
    // A commit writes new object files and appends to the reflog in place. The new objects must
    // appear in the clone alone, and the source's HEAD and reflog must stay as read above.
    const std::string only_here = qov_test::commit_file(clone_path("feat") / "a", "new", "only here\n", "feat only");
    EXPECT_EQ(qov_test::rev_parse(source_a, "HEAD"), head);
    EXPECT_EQ(qov_test::read_file(source_a / ".git/logs/HEAD"), reflog);
    // `cat-file -e` exits with zero only if the object exists, so any other code means the source
    // has not received the new commit.
    EXPECT_NE(qov_test::run_git_in(source_a, {"cat-file", "-e", only_here}).exit_code, 0);

    // The commit exists in no other repository of the family, so deleting the member would lose
    // it. Linked older objects must not hide that.
    EXPECT_THAT(refusal(remove("feat"), ErrorCode::UnwaivedHazard), HasSubstr("`mem_a` <unpreserved-history>"));
    const auto deleted = remove("feat", {ld::HazardWaiver::UnpreservedHistory});
    ASSERT_TRUE(deleted) << deleted.error().message;
    // Removing a linked file only takes away one name; the data lives as long as another link
    // does. A full fsck of the source repositories and of the other clone confirms that none lost
    // an object it shared with the deleted member.
    for (const fs::path& survivor : {root, root / "a", root / "b/c", clone_path("side") / "a"}) {
        qov_test::git_ok(survivor, {"fsck", "--full", "--no-progress"});
    }
}

TEST_F(DisposeCommands, DisbandRemovesPointersMarkersAndTheIndexAndKeepsEveryTree) {
    // Read beforehand, because the index that holds the id is gone after the disband.
    const auto family_id = view().family_id.text();
    const auto report = dispose::disband(clone_path("side").native());
    // Two layers: the result tells failure from success, and the optional inside tells a disbanded
    // family from no family at all. Started in a member, the command finds the family through that
    // member's pointer.
    ASSERT_TRUE(report && *report) << (report ? "none" : report.error().message);
    EXPECT_EQ((*report)->message(), "disbanded local family " + family_id +
                                        ": 2 pointer(s) and 2 marker(s) removed, 0 member(s) held none, index removed; "
                                        "every tree is retained");
    EXPECT_FALSE(fs::exists(root / ".qov/local-family.yml"));
    for (const char* name : {"feat", "side"}) {
        EXPECT_FALSE(fs::exists(clone_path(name) / ".qov/family-root"));
        EXPECT_FALSE(fs::exists(clone_path(name) / ".qov/local-clone-allocation"));
        EXPECT_TRUE(fs::exists(clone_path(name) / "qov.conf/qov.yml"));
    }
    // No family any more.
    const auto again = dispose::disband(root.native());
    ASSERT_TRUE(again);
    // A missing family is a success without a report here, while keep answers MemberNotFound
    // outside a family.
    EXPECT_EQ(*again, std::nullopt);
}

TEST_F(DisposeCommands, AnInterruptedDisbandIsFinishedByARepeat) {
    // The flag goes on the directory, since unlinking a file changes the directory that holds it.
    // Neither the pointer nor the marker in side's .qov can be removed while it is set.
    const fs::path held = clone_path("side") / ".qov";
    chattr("+i", held);
    const auto stopped = dispose::disband(root.native());
    chattr("-i", held);
    const std::string message = refusal(stopped, ErrorCode::IoError);
    EXPECT_THAT(message, StartsWith("local disband: removing member `side`'s pointer stopped: "));
    EXPECT_THAT(message, EndsWith("; the index is retained and an explicit repeat may finish the disband"));
    EXPECT_TRUE(fs::exists(root / ".qov/local-family.yml"));
    // feat was handled before the stop at side and has already lost its pointer. The index is
    // removed last, so it is still there to tell a repeat which members belong to the family.
    EXPECT_FALSE(fs::exists(clone_path("feat") / ".qov/family-root"));

    const auto finished = dispose::disband(root.native());
    ASSERT_TRUE(finished && *finished) << (finished ? "none" : finished.error().message);
    // The repeat does only what was left: side loses pointer and marker now, and feat, finished in
    // the first run, is counted as holding none. A half-done member is therefore no error.
    EXPECT_EQ((*finished)->pointers, std::vector<qov_family_model::MemberName>{member_name("side")});
    EXPECT_EQ((*finished)->markers, std::vector<qov_family_model::MemberName>{member_name("side")});
    EXPECT_EQ((*finished)->held_none, std::vector<qov_family_model::MemberName>{member_name("feat")});
    EXPECT_FALSE(fs::exists(root / ".qov/local-family.yml"));

    // A family whose members' directories are all gone: every member held none.
    ASSERT_TRUE(clone_member(root, "third").starts_with("created")) << "refounded";
    // The new family has only this one member, so the counts expected below are 0, 0 and 1; feat
    // and side belonged to the index that was removed.
    fs::remove_all(clone_path("third"));
    const auto gone = dispose::disband(root.native());
    ASSERT_TRUE(gone && *gone);
    EXPECT_THAT((*gone)->message(), HasSubstr(": 0 pointer(s) and 0 marker(s) removed, 1 member(s) held none, index removed"));
}

TEST(DisposeTexts, ListsStopAtSixteenAndFindingsAndReasonsRenderTheirParts) {
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back("h" + std::to_string(i));
    // Sixteen entries are written out and the rest is counted: 20 - 16 = 4.
    EXPECT_EQ(dispose::listed(twenty), "h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12, h13, h14, h15, h16, and 4 more");
    // Exactly sixteen is the edge: all are written and no "and 0 more" follows.
    EXPECT_EQ(dispose::listed({twenty.begin(), twenty.begin() + 16}),
              "h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12, h13, h14, h15, h16");
    EXPECT_EQ(dispose::listed({}), "");

    ld::HazardFinding dirty{ld::HazardWaiver::Dirty, qov_repo_contract::RepoKey::member("mem_a"), {}, std::nullopt};
    for (int i = 1; i <= 20; ++i) {
        dirty.hazards.push_back(qov_work_detector::Hazard{qov_work_detector::hazard_kind::Work{},
                                                         "f" + std::to_string(i), "staged change"});
    }
    // The second and third hazards cover the special paths: without a path the parentheses are
    // left out, and a byte that is not valid UTF-8 is shown as U+FFFD, the three bytes EF BF BD in
    // the expected text.
    dirty.hazards[1].path.reset();
    dirty.hazards[2].path = std::string("bad\xff");
    // This finding has no list of hazards, only a text, which is then written straight after the
    // label.
    const ld::HazardFinding history{ld::HazardWaiver::UnpreservedHistory, qov_repo_contract::RepoKey::root(), {},
                                    "2 protected root(s) of @root are preserved whole nowhere"};
    const auto findings = dispose::render_findings({dirty, history});
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_THAT(findings[0], StartsWith("`mem_a` <dirty>: staged change (f1), staged change, staged change (bad\xEF\xBF\xBD), "
                                        "staged change (f4), "));
    EXPECT_THAT(findings[0], EndsWith("staged change (f16), and 4 more"));
    EXPECT_EQ(findings[1], "`@root` <unpreserved-history>: 2 protected root(s) of @root are preserved whole nowhere");

    // Findings are joined with "; " and the hazards inside one with ", ". The limit of sixteen
    // applies within the first finding, so the second still appears after "and 4 more".
    const auto failure = dispose::failure_error("ctx", ld::DisposeFailure{{}, de::UnwaivedHazards{{dirty, history}}});
    EXPECT_EQ(failure.code, ErrorCode::UnwaivedHazard);
    EXPECT_THAT(failure.message, HasSubstr("and 4 more; `@root` <unpreserved-history>: 2 protected"));

    using qov_repo_contract::UnknownKind;
    // A reason with a path shows it in backticks after the kind; without one the colon follows the
    // kind directly.
    EXPECT_EQ(dispose::render_reasons({{UnknownKind::Unreadable, std::nullopt, "index: truncated"},
                                       {UnknownKind::UnsupportedIndexFlag, "src/x", "flag"}}),
              (std::vector<std::string>{"Unreadable: index: truncated", "UnsupportedIndexFlag `src/x`: flag"}));
}

TEST(DisposeTexts, FailureMessagesCarryTheEffectsAndTheCodeOfTheirError) {
    // The same store error is rendered twice with different effects. Advice about the stale row is
    // added only when DirectoryRemoved is among them, because before that the tree may still
    // stand.
    const auto store_after_removal = dispose::failure_error(
        "ctx", ld::DisposeFailure{{ld::DisposeEffect::RowDisposing, ld::DisposeEffect::DirectoryRemoved},
                                  de::Store{se::Io{qov_family_store_contract::StoreOperation::WriteIndex, "/r/i", "EIO"}}});
    EXPECT_EQ(store_after_removal.code, ErrorCode::IoError);
    EXPECT_THAT(store_after_removal.message,
                EndsWith("; the directory is gone and the row is `disposing`: an explicit dispose removes the stale row; "
                         "effects: [RowDisposing, DirectoryRemoved]"));
    const auto store_before = dispose::failure_error(
        "ctx", ld::DisposeFailure{{}, de::Store{se::Io{qov_family_store_contract::StoreOperation::WriteIndex, "/r/i", "EIO"}}});
    EXPECT_THAT(store_before.message, testing::Not(HasSubstr("directory is gone")));
    EXPECT_EQ(dispose::failure_error("ctx", ld::DisposeFailure{{}, de::RootNeverDisposed{}}).message,
              "ctx: root is never disposed; use disband; effects: []");
}

TEST(DisposeErrorCodes, EveryDisposalErrorHasItsCode) {
    namespace pe = ld::port_error;
    // Only the kind is set in these two refusals, as it is what selects the code: a missing member
    // and a nested path are both Refused but map to different codes.
    qov_family_model::transition::Refusal missing;
    missing.kind = qov_family_model::transition::Refusal::Kind::NoSuchMember;
    qov_family_model::transition::Refusal nested;
    nested.kind = qov_family_model::transition::Refusal::Kind::PathNested;
    // Store, Refused and Port wrap another error, so they appear several times: the code depends
    // on what is inside. A locked store gives OpenOperation, a malformed one ManifestInvalid. A
    // new error or a changed mapping needs a row here.
    const std::pair<ld::DisposeError, ErrorCode> cases[] = {
        {de::Store{se::LockHeld{"/r/.qov/local-family.lock"}}, ErrorCode::OpenOperation},
        {de::Store{se::Malformed{"/r/.qov/local-family.yml", "bad"}}, ErrorCode::ManifestInvalid},
        {de::Refused{missing}, ErrorCode::MemberNotFound},
        {de::Refused{nested}, ErrorCode::PathCollision},
        {de::RootNeverDisposed{}, ErrorCode::InvalidRequest},
        {de::WorkingDirectoryInside{"/w"}, ErrorCode::InvalidRequest},
        {de::NotRecordedTarget{"/t", "x"}, ErrorCode::InvalidRequest},
        {de::UnwaivedHazards{}, ErrorCode::UnwaivedHazard},
        {de::UnknownEvidence{}, ErrorCode::UnknownEvidence},
        {de::Port{pe::Evidence{"x"}}, ErrorCode::UnknownEvidence},
        {de::Port{pe::AtPath{"/t", "Permission denied (os error 13)"}}, ErrorCode::IoError},
        {de::Port{pe::NotImplemented{"observe_target"}}, ErrorCode::UnsupportedOperation},
        {de::RemovalStopped{{"/t"}, "x"}, ErrorCode::DisposalIncomplete},
        {de::NotImplemented{}, ErrorCode::UnsupportedOperation},
    };
    // The rendered error is printed with a mismatch, since the code alone would not tell which row
    // failed.
    for (const auto& [error, code] : cases) {
        EXPECT_EQ(qov_core::local_clone::errors::dispose_error_code(error), code) << ld::display(error);
    }
}

}  // namespace
}  // namespace qov_local_clone_test
