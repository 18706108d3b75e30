// The live publication state: how far the candidate's files are written and in which form the root
// index is, read from a live workspace root put by hand at each point of the publication, and the
// one next action each (prefix, index) pair names.

#include <optional>
#include <string>
#include <vector>

#include "operation/operation_services.hpp"
#include "publication_support.hpp"
#include "support/merge_record_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/publication_live.hpp"

namespace merge_publication_test {
namespace {

namespace live = merge::v1_lifecycle::observe::finalization::publication::live;
using live::IndexForm;
using live::LiveSnapshot;
using live::NextPublicationAction;
using live::Prefix;
using N = NextPublicationAction;

// Turns text into bytes because the integrity marker's candidate is held as text and its baseline
// as a byte vector, and the two must be compared.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Both fields are checked because the refusals tested here share one error code, so only the exact
// message tells which part of the record was lacking.
void expect_unreadable(const qov_core::ModelError& error, const std::string& message) {
    EXPECT_EQ(error.code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(error.message, message);
}

// ------------------------------------------------------------------ the resolution table

TEST(PublicationResolution, EveryCellOfTheTableNamesItsAction) {
    // One cell of the table. The two flags are not arguments of the resolution: each is turned
    // into record text below, and the resolution has to find the difference itself.
    struct Case {
        std::optional<Prefix> prefix;
        std::optional<IndexForm> index;
        bool lock_changed;
        bool boundary_changed;
        N expected;
    };
    // An empty optional stands for an index that is in neither form, which is an input of its own
    // and not an omitted value.
    const auto pre = std::optional<IndexForm>(IndexForm::Pre);
    const auto staged = std::optional<IndexForm>(IndexForm::Staged);
    const std::optional<IndexForm> unresolved;
    // With the old index, the first text that differs is the next write, lock before boundary:
    // unchanged lock and changed boundary give WriteBoundary. With the staged index, the marker
    // prefix is complete only if neither text differs, since a staged index cannot come before a
    // write that is still due.
    std::vector<Case> cases = {
        // The marker row is the only one that depends on what the candidate changes.
        {Prefix::Marker, pre, true, true, N::WriteLock},
        {Prefix::Marker, pre, true, false, N::WriteLock},
        {Prefix::Marker, pre, false, true, N::WriteBoundary},
        {Prefix::Marker, pre, false, false, N::StageIndex},
        {Prefix::Marker, staged, true, true, N::Unresolvable},
        {Prefix::Marker, staged, true, false, N::Unresolvable},
        {Prefix::Marker, staged, false, true, N::Unresolvable},
        {Prefix::Marker, staged, false, false, N::Complete},
    };
    // These rows must give the same action for all four flag pairs. Thirteen rows times four
    // pairs, plus the eight marker rows, make 60 cases: the whole table of five prefixes, three
    // index values and four flag pairs, counting the empty ones.
    for (const bool lock_changed : {true, false}) {
        for (const bool boundary_changed : {true, false}) {
            // The lock prefix with the old index names WriteBoundary even when the boundary text
            // is unchanged, because beyond the marker row the prefix alone decides which write
            // follows.
            const std::vector<Case> independent = {
                {Prefix::Baseline, pre, lock_changed, boundary_changed, N::WriteMarker},
                {Prefix::Baseline, staged, lock_changed, boundary_changed, N::Unresolvable},
                {Prefix::Lock, pre, lock_changed, boundary_changed, N::WriteBoundary},
                {Prefix::Lock, staged, lock_changed, boundary_changed, N::Unresolvable},
                {Prefix::Boundary, pre, lock_changed, boundary_changed, N::StageIndex},
                {Prefix::Boundary, staged, lock_changed, boundary_changed, N::Complete},
                // No prefix or no index form explains the root.
                {std::nullopt, pre, lock_changed, boundary_changed, N::Unresolvable},
                {std::nullopt, staged, lock_changed, boundary_changed, N::Unresolvable},
                {std::nullopt, unresolved, lock_changed, boundary_changed, N::Unresolvable},
                {Prefix::Baseline, unresolved, lock_changed, boundary_changed, N::Unresolvable},
                {Prefix::Marker, unresolved, lock_changed, boundary_changed, N::Unresolvable},
                {Prefix::Lock, unresolved, lock_changed, boundary_changed, N::Unresolvable},
                {Prefix::Boundary, unresolved, lock_changed, boundary_changed, N::Unresolvable},
            };
            cases.insert(cases.end(), independent.begin(), independent.end());
        }
    }

    const Record base = qov_test::merge_fixture::candidate_record(false).record;
    for (const auto& c : cases) {
        // Each case edits its own copy, so the shared base record stays as the fixture built it.
        Record record = base;
        auto& candidate = *record.publication->candidate;
        // A file counts as changed when its candidate text differs from its baseline text. An
        // appended YAML comment is enough to make them differ, and without it the two are byte for
        // byte equal.
        candidate.lock_yaml = candidate.baseline_lock_yaml + (c.lock_changed ? "# changed\n" : "");
        candidate.boundary_text = candidate.baseline_boundary_text + (c.boundary_changed ? "# changed\n" : "");
        const auto next = live::publication_resolution(record, LiveSnapshot{c.prefix, c.index});
        // Unresolvable is an ordinary value here, not an error. A refusal would leave nothing to
        // dereference, so it ends the test at once.
        ASSERT_TRUE(next.has_value()) << next.error().message;
        EXPECT_EQ(*next, c.expected) << "prefix " << (c.prefix ? static_cast<int>(*c.prefix) : -1) << " index "
                                     << (c.index ? static_cast<int>(*c.index) : -1) << " lock " << c.lock_changed
                                     << " boundary " << c.boundary_changed;
    }
}

// Complete and Unresolvable have no action to carry out, so they map to an empty optional.
TEST(PublicationResolution, ActionsMapToThePhysicalActionsOfTheSameNumber) {
    EXPECT_EQ(live::physical_action(N::EvidenceCommit), Action::EvidenceCommit);
    EXPECT_EQ(live::physical_action(N::WriteMarker), Action::WriteMarker);
    EXPECT_EQ(live::physical_action(N::WriteLock), Action::WriteLock);
    EXPECT_EQ(live::physical_action(N::WriteBoundary), Action::WriteBoundary);
    EXPECT_EQ(live::physical_action(N::StageIndex), Action::StageIndex);
    EXPECT_EQ(live::physical_action(N::Complete), std::nullopt);
    EXPECT_EQ(live::physical_action(N::Unresolvable), std::nullopt);
    // The named checks above catch swapped actions; this loop pins the numeric values, so
    // renumbering just one of the two enums fails. The two values without an action are left out
    // because their result cannot be dereferenced.
    for (const auto action : {N::EvidenceCommit, N::WriteMarker, N::WriteLock, N::WriteBoundary, N::StageIndex}) {
        EXPECT_EQ(static_cast<int>(*live::physical_action(action)), static_cast<int>(action));
    }
}

TEST(PublicationResolution, ARecordWithoutProgressOrCandidateIsRefused) {
    Record record = qov_test::merge_fixture::candidate_record(false).record;
    record.publication->candidate.reset();
    // For a whole record this pair resolves to WriteMarker, so the refusals below can only come
    // from what the record lacks.
    const LiveSnapshot any{Prefix::Baseline, IndexForm::Pre};
    const auto no_candidate = live::publication_resolution(record, any);
    ASSERT_FALSE(no_candidate.has_value());
    expect_unreadable(no_candidate.error(), "candidate publication requires a prepared candidate");
    // Removed second, because the candidate lives inside the publication: dropping the publication
    // first would leave no way to reach the refusal for a missing candidate.
    record.publication.reset();
    const auto no_progress = live::publication_resolution(record, any);
    ASSERT_FALSE(no_progress.has_value());
    expect_unreadable(no_progress.error(), "candidate publication requires publication progress");
}

// ------------------------------------------------------------------ regular_digest

TEST(RegularDigest, TellsAbsentIrregularAndPresentFilesApart) {
    qov_test::TempDir dir;
    const auto& fs = *qov_core::operation::OperationServices::native().fs;
    const fs::path file = dir.path() / "file";
    const fs::path link = dir.path() / "link";
    const fs::path folder = dir.path() / "folder";
    qov_test::write_file(file, "bytes\n");
    // The link points to a regular file with readable bytes, so an Irregular result shows that the
    // link itself is judged and not followed.
    fs::create_symlink(file, link);
    fs::create_directory(folder);

    // A missing file is a successful result with its own alternative, so callers can tell it from
    // a failed read.
    EXPECT_EQ(live::regular_digest(fs, dir.path() / "missing").value(), live::FileDigest{live::FileDigest::Absent{}});
    EXPECT_EQ(live::regular_digest(fs, link).value(), live::FileDigest{live::FileDigest::Irregular{}});
    EXPECT_EQ(live::regular_digest(fs, folder).value(), live::FileDigest{live::FileDigest::Irregular{}});
    EXPECT_EQ(live::regular_digest(fs, file).value(),
              live::FileDigest{live::FileDigest::Present{merge::acceptance::digest("bytes\n")}});
}

// ------------------------------------------------------------------ snapshot

class LiveSnapshotTest : public PublicationTest {
protected:
    // Reads the root anew on every call. A refusal is thrown because a function that returns a
    // value cannot use the fatal assertions, and the exception still ends the test.
    LiveSnapshot snap() const {
        auto taken = live::snapshot(services_, stored());
        if (!taken) throw std::logic_error("snapshot refused: " + taken.error().message);
        return *taken;
    }
    // Takes its own snapshot, so it must be called after the change under test. It resolves
    // against record_, while the snapshot is read for stored(), so both have to describe the same
    // record.
    N next() const { return live::publication_resolution(record_, snap()).value(); }
};

TEST_F(LiveSnapshotTest, EachWriteOfThePublicationAdvancesThePrefixAndTheStagingCompletesIt) {
    workspace({{"ff", SourceShape::FastForward}});
    use(finalizing(false));
    // The lock and the boundary must really differ from their baselines. With an unchanged lock,
    // for example, the marker step would name WriteBoundary and not WriteLock.
    ASSERT_NE(candidate().lock_yaml, candidate().baseline_lock_yaml);
    ASSERT_NE(candidate().boundary_text, candidate().baseline_boundary_text);
    ASSERT_NE(bytes(candidate().conf_integrity->yaml), *candidate().conf_integrity->baseline);

    // The steps build on each other: each act runs on the root the earlier ones left, so their
    // order is part of the test.
    struct Step {
        std::string name;
        std::function<void()> act;
        LiveSnapshot expected;
        N next;
    };
    const std::vector<Step> steps = {
        {"nothing written", [] {}, {Prefix::Baseline, IndexForm::Pre}, N::WriteMarker},
        {"marker", [&] { write_marker(); }, {Prefix::Marker, IndexForm::Pre}, N::WriteLock},
        {"lock", [&] { write_lock(); }, {Prefix::Lock, IndexForm::Pre}, N::WriteBoundary},
        {"boundary", [&] { write_boundary(); }, {Prefix::Boundary, IndexForm::Pre}, N::StageIndex},
        // Stopped between the integrity marker and the index: still the staging to do.
        {"integrity marker", [&] { write_integrity(); }, {Prefix::Boundary, IndexForm::Pre}, N::StageIndex},
        {"index staged", [&] { stage_candidate(); }, {Prefix::Boundary, IndexForm::Staged}, N::Complete},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(snap(), step.expected);
        EXPECT_EQ(next(), step.next);
    }
}

// The prefix stays at Marker to the end: with nothing to write for lock and boundary, those files
// already match their candidates, yet the snapshot does not report a later prefix.
TEST_F(LiveSnapshotTest, ACandidateThatChangesNeitherLockNorBoundaryEndsAtTheMarker) {
    use(unchanged_candidate());
    ASSERT_EQ(candidate().lock_yaml, candidate().baseline_lock_yaml);
    ASSERT_EQ(bytes(candidate().conf_integrity->yaml), *candidate().conf_integrity->baseline);

    write_marker();
    EXPECT_EQ(snap(), (LiveSnapshot{Prefix::Marker, IndexForm::Pre}));
    EXPECT_EQ(next(), N::StageIndex);
    write_integrity();
    stage_candidate();
    // The same pair would be Unresolvable for a candidate that changes the lock or the boundary.
    EXPECT_EQ(snap(), (LiveSnapshot{Prefix::Marker, IndexForm::Staged}));
    EXPECT_EQ(next(), N::Complete);
}

TEST_F(LiveSnapshotTest, StatesNoPrefixOfThePublicationExplainsAreUnresolvedNotErrors) {
    // Unlike the steps of the test above, each shape starts from a restored root and does not
    // build on the one before.
    struct Case {
        std::string name;
        std::function<void()> shape;
        LiveSnapshot expected;
    };
    const std::vector<Case> cases = {
        // The integrity marker is written with the staged index, never before the boundary.
        {"integrity marker at its candidate while the prefix is lock",
         [&] {
             write_marker();
             write_lock();
             write_integrity();
         },
         {Prefix::Lock, std::nullopt}},
        {"lock replaced by a directory",
         [&] {
             // The file has to go first, since a directory cannot be created where a file stands.
             fs::remove(root() / lock_path);
             fs::create_directories(root() / lock_path);
         },
         {std::nullopt, IndexForm::Pre}},
        {"lock removed", [&] { fs::remove(root() / lock_path); }, {std::nullopt, IndexForm::Pre}},
        {"lock edited by hand", [&] { qov_test::write_file(root() / lock_path, "schema: qov.lock/v0\n"); },
         {std::nullopt, IndexForm::Pre}},
        {"marker replaced by a directory", [&] { fs::create_directories(root() / marker_path()); },
         {std::nullopt, IndexForm::Pre}},
        {"integrity marker edited", [&] { qov_test::write_file(root() / integrity_path, "files: {}\n"); },
         {Prefix::Baseline, std::nullopt}},
        // Everything written, only the lock staged: neither the old index nor the candidate's.
        {"index partly staged",
         [&] {
             // All four files hold their candidate bytes, so the prefix is still Boundary; only
             // the index half is left empty.
             write_marker();
             write_lock();
             write_boundary();
             write_integrity();
             root_git({"add", "--", lock_path});
         },
         {Prefix::Boundary, std::nullopt}},
        // The marker staged before anything else: the index is no longer the pre-publication one.
        {"marker staged alone",
         [&] {
             write_marker();
             root_git({"add", "--", marker_path()});
         },
         {Prefix::Marker, std::nullopt}},
        // Staged, then changed again in the worktree without changing the bytes.
        {"staged candidate modified again",
         [&] {
             write_marker();
             write_lock();
             write_boundary();
             write_integrity();
             stage_candidate();
             // Git tracks the owner's execute bit, so the worktree no longer matches the index,
             // while the digests, taken from the bytes, still give the Boundary prefix.
             fs::permissions(root() / lock_path, fs::perms::owner_exec, fs::perm_options::add);
         },
         {Prefix::Boundary, std::nullopt}},
    };
    workspace({{"ff", SourceShape::FastForward}});
    const Record record = finalizing(false);
    // Taken after finalizing, so every reset returns to the HEAD that the record was made with.
    const std::string clean_head = qov_test::rev_parse(root(), "HEAD");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the tracked files and the index, which also drops a marker that a case had
        // staged.
        root_git({"reset", "-q", "--hard", clean_head});
        // The reset leaves untracked files alone, so a written marker, or the directory put in its
        // place, is removed here.
        root_git({"clean", "-q", "-fdx", "qov.conf"});
        use(record);
        // Restored on its own so that the text left by a case that wrote the boundary does not
        // reach the next one.
        qov_test::write_file(qov_core::workspace::workspace_exclude_path(root()), candidate().baseline_boundary_text);
        // Checks the restored start, so that leftovers of an earlier case are not mistaken for a
        // failure of this one.
        ASSERT_EQ(snap(), (LiveSnapshot{Prefix::Baseline, IndexForm::Pre}));
        c.shape();
        EXPECT_EQ(snap(), c.expected);
        // Every expected pair above has an empty half, and one empty half is enough to rule out
        // any action.
        EXPECT_EQ(next(), N::Unresolvable);
    }
}

TEST_F(LiveSnapshotTest, AStagedCandidateEditedAgainInTheWorktreeIsNoLongerStaged) {
    use(unchanged_candidate());
    write_marker();
    write_integrity();
    stage_candidate();
    ASSERT_EQ(snap(), (LiveSnapshot{Prefix::Marker, IndexForm::Staged}));
    // The marker's bytes change with the edit: no prefix explains it either.
    qov_test::write_file(root() / marker_path(), candidate().marker_yaml + "# edited\n");
    // Both halves are lost here, whereas the permission change in the cases above kept the prefix
    // because it left the bytes alone.
    EXPECT_EQ(snap(), (LiveSnapshot{std::nullopt, std::nullopt}));
    EXPECT_EQ(next(), N::Unresolvable);
}

// A record that does not say where the marker belongs is an error, in contrast to an odd root,
// which yields empty halves.
TEST_F(LiveSnapshotTest, ARecordWithoutItsMarkerPathIsRefused) {
    workspace({{"ff", SourceShape::FastForward}});
    use(finalizing(false));
    StoredV1Record without = stored();
    without.record.publication->candidate_marker_path.reset();
    const auto taken = live::snapshot(services_, without);
    ASSERT_FALSE(taken.has_value());
    expect_unreadable(taken.error(), "candidate publication requires the recorded marker path");
}

}  // namespace
}  // namespace merge_publication_test
