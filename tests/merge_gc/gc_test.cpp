// Merge gc on real repositories: an archived merge collected with its backup refs and answered
// with its rows after the collection; every refusal of the evidence before any ref is deleted;
// evidence accepted as an interrupted gc leaves it; the open merge, the lock and the retention
// road; and a gc killed at every step finished by the next one.

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "gc_support.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace_ops/merge/gc/gc.hpp"
#include "workspace_ops/merge/status/snapshot.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace merge_gc_test {

namespace fs = std::filesystem;
namespace gc = qov_core::workspace_ops::merge::gc;
namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::ModelError;

// A ref's path carries the merge id and then its owner. The root is written "root" here although
// its participant id is "@root", and a ref spelled with "@root" is refused as not owned by the
// merge.
const std::string app_ref = "refs/qov/merge/mrg_01/mem_app/head";
const std::string root_ref = "refs/qov/merge/mrg_01/root/head";
// Forty hexadecimal digits, so it has the form of an object id, but the fixture creates no such
// object. Collection succeeds all the same, as the stash is only reported and not looked up.
const std::string stash_object(40, 'd');

qov_core::operation::OperationContext context() { return fx::merge_context(); }

// A refusal as gc words it about an owner: the member named in the error and its message.
ModelError owned(ErrorCode code, const std::string& message, const std::string& id, const std::string& path) {
    // Builds the expected error for a refusal that concerns one participant. Refusals about the
    // record as a whole are written as a plain ModelError without a member.
    return ModelError(code, message).with_member(id, path);
}

// Code, message and member; a record context may come along.
void expect_refusal(const ModelError& actual, const ModelError& expected) {
    EXPECT_EQ(actual.code, expected.code) << actual.debug();
    EXPECT_EQ(actual.message, expected.message);
    EXPECT_EQ(actual.member_id, expected.member_id);
    EXPECT_EQ(actual.member_path, expected.member_path);
}

// Two real repositories, one nested in the other's working tree at the path the record gives for
// mem_app. The heads committed in SetUp are what both the evidence and the refs are built from, so
// they agree unless a test changes one side.
class MergeGc : public qov_test::GitTest {
  protected:
    void SetUp() override {
        // Made canonical because the preflight test compares whole paths with root_ and app_, and
        // a temporary directory reached through a symbolic link could otherwise be spelled in two
        // ways.
        root_ = fs::canonical(repo_with_commit("ws"));
        app_ = root_ / "apps" / "web";
        qov_test::init_repo(app_);
        app_head_ = qov_test::commit_file(app_, "a.txt", "a\n", "app");
        root_head_ = qov_test::rev_parse(root_, "HEAD");
        services_ = qov_core::operation::OperationServices::native();
    }

    // Both owners preserved their work: the root a backup ref, mem_app a backup ref and a stash.
    Archived preserved() const {
        // Only builds the record in memory. Writing the file and creating the refs are separate
        // calls, which lets a test make the evidence and the repositories disagree.
        Archived record = aborted(true);
        record.participants.at("@root").preservation = {backup(root_ref, root_head_)};
        record.participants.at("mem_app").preservation = {backup_and_stash(app_ref, app_head_, stash_object)};
        return record;
    }
    void set_refs() const {
        qov_test::git_ok(root_, {"update-ref", root_ref, root_head_});
        qov_test::git_ok(app_, {"update-ref", app_ref, app_head_});
    }
    // Every ref below refs/qov of both repositories, with its target.
    std::string refs() const {
        // Each ref prints as name, commit and symbolic target, the last being empty for a direct
        // ref, so turning a ref symbolic also changes this text. With no refs in either repository
        // the result is "root:\n\napp:\n", the value the tests expect after a collection.
        const std::vector<std::string> args{"for-each-ref", "--format=%(refname) %(objectname) %(symref)", "refs/qov"};
        return "root:\n" + qov_test::git_ok(root_, args) + "\napp:\n" + qov_test::git_ok(app_, args);
    }
    fs::path archived_path() const { return done_dir(root_) / "mrg_01.yaml"; }

    // An id asks for that one archived merge to be collected, while no id runs retention over the
    // archive.
    qov_core::Result<msg::MergeResponse> gc(std::optional<std::string> id) const {
        return gc::handle_gc(services_, root_, id, context());
    }

    fs::path root_;
    fs::path app_;
    std::string app_head_;
    std::string root_head_;
    qov_core::operation::OperationServices services_;
};

// The answer has to be taken from the record before it is removed, yet describe what stands
// afterwards: the rows of both owners are still there, but the deleted backups are not.
TEST_F(MergeGc, CollectsTheRefsAndTheRecordAndAnswersTheRowsAsTheyStandAfter) {
    write_archived(root_, preserved());
    set_refs();
    const auto answer = gc(std::string("mrg_01"));
    ASSERT_TRUE(answer.has_value()) << answer.error().debug();
    EXPECT_EQ(refs(), "root:\n\napp:\n") << "both backup refs deleted";
    EXPECT_FALSE(fs::exists(archived_path()));
    EXPECT_EQ(answer->merge_id, "mrg_01");
    EXPECT_EQ(answer->state, msg::MergeOperationState::Aborted);
    EXPECT_FALSE(answer->open);
    // The size is asserted first because the next lines index into the list. The root comes last
    // in the answer, whereas the preflight lists it first.
    ASSERT_EQ(answer->repos.size(), 2u);
    EXPECT_EQ(answer->repos[0].member_id, "mem_app");
    EXPECT_EQ(answer->repos[1].member_id, "@root");
    // The stash and its bundle stay for the user; the backup evidence is gone with the refs.
    const std::vector<msg::MergePreservation> rows{{"mem_app", "apps/web", std::nullopt, std::nullopt,
                                                    "stash_mrg_01", stash_object}};
    EXPECT_EQ(answer->preservation, rows);

    // Once collected, the merge is unknown to status as well. A second gc with the same id is an
    // error and not a quiet success, so a caller that repeats the command has to expect
    // OperationNotFound.
    const auto status = qov_core::workspace_ops::merge::status::snapshot::handle_status(
        *services_.fs, root_, std::string("mrg_01"), context());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, ErrorCode::OperationNotFound);
    const auto again = gc(std::string("mrg_01"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), ModelError(ErrorCode::OperationNotFound, "archived merge record 'mrg_01' was not found"));
}

// A recorded ref that no longer exists is accepted as already deleted. Only a ref that exists and
// disagrees with its evidence is refused, which the next test covers.
TEST_F(MergeGc, EvidenceAnInterruptedOrHandEditedWorkspaceLeavesIsCollected) {
    struct Case {
        std::string name;
        std::function<void(Archived&)> change;
        std::string refs_before;  // the refs standing when gc starts: "root", "app", "both" or "none"
        std::optional<std::vector<msg::MergePreservation>> rows;
    };
    const std::vector<msg::MergePreservation> stash_row{
        {"mem_app", "apps/web", std::nullopt, std::nullopt, "stash_mrg_01", stash_object}};
    const std::vector<Case> cases{
        {"app_ref_deleted_by_hand", [](Archived&) {}, "root", stash_row},
        {"both_refs_deleted_before", [](Archived&) {}, "none", stash_row},
        {"sha256_backup_commit_of_a_deleted_ref",
         [&](Archived& r) { r.participants.at("mem_app").preservation = {backup(app_ref, std::string(64, 'e'))}; },
         "root", std::nullopt},
        {"no_evidence_at_all", [](Archived& r) {
             for (auto& [id, participant] : r.participants) participant.preservation.clear();
         }, "none", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record. Nothing has to be cleaned up in between, because a
        // successful collection has already removed the archive file and both refs.
        Archived record = preserved();
        c.change(record);
        write_archived(root_, record);
        if (c.refs_before == "root" || c.refs_before == "both") qov_test::git_ok(root_, {"update-ref", root_ref, root_head_});
        if (c.refs_before == "app" || c.refs_before == "both") qov_test::git_ok(app_, {"update-ref", app_ref, app_head_});
        const auto answer = gc(std::string("mrg_01"));
        ASSERT_TRUE(answer.has_value()) << answer.error().debug();
        EXPECT_EQ(refs(), "root:\n\napp:\n");
        EXPECT_FALSE(fs::exists(archived_path()));
        // Compares optionals: when nothing is left to report, the answer has no preservation at
        // all, which differs from an empty list.
        EXPECT_EQ(answer->preservation, c.rows);
    }
}

// Each case makes one thing wrong, in the record or in the repositories, and then shows that both
// refs and the record's bytes are unchanged. The root's ref is valid in several cases where
// mem_app is at fault, so deleting owner by owner while checking would be caught.
TEST_F(MergeGc, EveryRefusalComesBeforeAnyRefIsDeleted) {
    struct Case {
        std::string name;
        std::function<void(Archived&)> change;
        std::function<void()> live;  // what the repositories show besides the recorded refs
        ModelError expected;
    };
    // The moved ref needs a commit that really exists, because update-ref will not point a ref at
    // an absent object. The checkout then puts the working tree back at the recorded head, so the
    // extra commit alone does not disturb the other cases.
    const std::string moved_to = qov_test::commit_file(app_, "b.txt", "b\n", "moved on");
    qov_test::git_ok(app_, {"checkout", "-q", "--detach", app_head_});
    const auto nothing = [] {};
    // Replaces all of mem_app's evidence with a single row, the stash included, so a case sees
    // only the defect it describes.
    const auto app_row = [](Archived& r, Evidence row) { r.participants.at("mem_app").preservation = {std::move(row)}; };
    const std::string app_label = "mem_app";
    const std::vector<Case> cases{
        {"moved_ref", [](Archived&) {}, [&] { qov_test::git_ok(app_, {"update-ref", app_ref, moved_to}); },
         owned(ErrorCode::MergeDrift,
               fmt::format("preservation ref '{}' no longer points to recorded commit '{}'", app_ref, app_head_), app_label,
               "apps/web")},
        {"sha256_commit_of_a_live_ref", [&](Archived& r) { app_row(r, backup(app_ref, std::string(64, 'e'))); }, nothing,
         owned(ErrorCode::MergeDrift,
               fmt::format("preservation ref '{}' no longer points to recorded commit '{}'", app_ref, std::string(64, 'e')),
               app_label, "apps/web")},
        {"symbolic_ref", [](Archived&) {}, [&] { qov_test::git_ok(app_, {"symbolic-ref", app_ref, "refs/heads/main"}); },
         owned(ErrorCode::MergeDrift, fmt::format("preservation ref '{}' is not a direct ref", app_ref), app_label,
               "apps/web")},
        {"foreign_merge", [&](Archived& r) { app_row(r, backup("refs/qov/merge/mrg_02/mem_app/head", app_head_)); },
         nothing,
         owned(ErrorCode::MergeRecordUnreadable,
               "preservation ref 'refs/qov/merge/mrg_02/mem_app/head' is not owned by merge 'mrg_01' target 'mem_app'",
               app_label, "apps/web")},
        {"root_named_by_its_id",
         [&](Archived& r) { r.participants.at("@root").preservation = {backup("refs/qov/merge/mrg_01/@root/head", root_head_)}; },
         nothing,
         owned(ErrorCode::MergeRecordUnreadable,
               "preservation ref 'refs/qov/merge/mrg_01/@root/head' is not owned by merge 'mrg_01' target '@root'", "@root",
               ".")},
        // The record's own reader refuses a repeated owner before gc looks at the rows.
        {"two_rows", [&](Archived& r) {
             r.participants.at("mem_app").preservation.push_back(backup(app_ref, app_head_));
         }, nothing, ModelError(ErrorCode::ArchivedRecordUnreadable, "archived merge record 'mrg_01' is unreadable")},
        {"ref_without_commit", [&](Archived& r) { app_row(r, Evidence{app_ref, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}); },
         nothing, owned(ErrorCode::MergeRecordUnreadable, "preservation evidence is incomplete", app_label, "apps/web")},
        {"stash_without_object", [&](Archived& r) {
             // A stash name without its object is as incomplete as a ref without its commit, even
             // though the backup half of the row is in order.
             app_row(r, Evidence{app_ref, app_head_, "stash_mrg_01", std::nullopt, std::nullopt, std::nullopt});
         }, nothing, owned(ErrorCode::MergeRecordUnreadable, "preservation evidence is incomplete", app_label, "apps/web")},
        {"short_commit", [&](Archived& r) { app_row(r, backup(app_ref, app_head_.substr(1))); }, nothing,
         owned(ErrorCode::MergeRecordUnreadable, "preservation backup commit is not a canonical Git object id", app_label,
               "apps/web")},
        {"not_hexadecimal", [&](Archived& r) { app_row(r, backup(app_ref, std::string(40, 'g'))); }, nothing,
         owned(ErrorCode::MergeRecordUnreadable, "preservation backup commit is not a canonical Git object id", app_label,
               "apps/web")},
        {"root_participant_and_publication_name_one_ref", [&](Archived& r) {
             // The root's evidence can stand in two places, its participant row and the
             // publication. Both naming the same ref is refused even though they agree on the
             // commit. The emplace comes first because the optional must hold a value before it is
             // used through the arrow.
             r.publication.emplace();
             r.publication->root_preservation = {backup(root_ref, root_head_)};
         }, nothing, owned(ErrorCode::MergeRecordUnreadable, "duplicate preservation backup ref evidence", "@root", ".")},
        {"not_terminal", [](Archived& r) { r.state = lifecycle::OperationState::RecoveryRequired; }, nothing,
         ModelError(ErrorCode::MergeRecoveryRequired, "cannot collect open merge 'mrg_01' in state RecoveryRequired")},
        {"record_of_another_merge", [](Archived& r) {
             // The file is still written as mrg_01, so its name and the id inside it differ. The
             // evidence is cleared because its refs belong to mrg_01 and could otherwise be
             // refused on their own account.
             r.merge_id = "mrg_02";
             for (auto& [id, participant] : r.participants) participant.preservation.clear();
         }, nothing,
         ModelError(ErrorCode::ArchivedRecordUnreadable,
                    "archived merge record 'mrg_01' is unreadable: archive envelope or terminal state is contradictory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left behind. With --no-deref the symbolic ref itself is
        // deleted and not the branch it points to. The result is dropped, since not every ref
        // exists in both repositories.
        for (const auto& repo : {root_, app_}) {
            for (const std::string& ref :
                 {root_ref, app_ref, std::string("refs/qov/merge/mrg_02/mem_app/head")}) {
                (void)qov_test::run_git_in(repo, {"update-ref", "--no-deref", "-d", ref});
            }
        }
        Archived record = preserved();
        c.change(record);
        const std::string text = text_of(record);
        // The name is passed explicitly because the other overload takes it from the record's
        // merge id, which one case changes.
        write_archived(root_, "mrg_01", text);
        set_refs();
        // Runs after the refs are set, because these changes replace a ref that set_refs would
        // otherwise put back.
        c.live();
        // Taken after the case's own changes, so the comparison below shows only what gc did.
        const std::string before = refs();
        const auto refused = gc(std::string("mrg_01"));
        ASSERT_FALSE(refused.has_value());
        expect_refusal(refused.error(), c.expected);
        EXPECT_EQ(refs(), before) << "no ref deleted";
        EXPECT_EQ(qov_test::read_file(archived_path()), text) << "the record stays";
    }
}

// Three records are written over the same archive file in turn: one that is not YAML, one whose
// member path leaves the workspace, and one whose repository is gone.
TEST_F(MergeGc, UnreadableRecordsAndUnusablePathsAreRefusedAsSuch) {
    set_refs();
    // The flow sequence is never closed, so the text fails to parse before any field is read.
    write_archived(root_, "mrg_01", "schema: [\n");
    EXPECT_EQ(gc(std::string("mrg_01")).error(),
              ModelError(ErrorCode::ArchivedRecordUnreadable, "archived merge record 'mrg_01' is unreadable"));

    Archived escaping = preserved();
    // The record still parses, so it is refused for its owner and not as an unreadable archive,
    // and the error carries the member.
    escaping.participants.at("mem_app").path = "../outside";
    write_archived(root_, escaping);
    const auto refused = gc(std::string("mrg_01"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(refused.error().member_id, "mem_app");

    Archived gone = preserved();
    // Destroys the fixture's repository, so this step has to stay last.
    fs::remove_all(app_);
    write_archived(root_, gone);
    const auto missing = gc(std::string("mrg_01"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().member_id, "mem_app") << "a Git failure names its owner";
    // The root's evidence is in order here. That its ref survives shows that no owner's ref is
    // deleted until the others have been checked.
    EXPECT_EQ(qov_test::git_ok(root_, {"for-each-ref", "refs/qov"}).empty(), false) << "the root's ref stays";
    EXPECT_TRUE(fs::exists(archived_path()));
}

// What the preflight makes of rows no file the record reader accepts can hold.
TEST_F(MergeGc, ThePreflightComparesInLowerCaseAndRefusesRepeatedRows) {
    // Handed to the preflight directly and never written, which is how rows that the file reader
    // would turn away can reach it.
    Archived record = preserved();
    std::string upper = app_head_;
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    record.participants.at("mem_app").preservation = {backup(app_ref, upper)};
    set_refs();
    const auto artifacts = gc::preflight_backup_artifacts(services_, root_, record);
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error().debug();
    // The evidence holds the commit in capitals, but the artifact is expected with the lower-case
    // head that Git reports, so later comparisons need no case handling.
    const std::vector<gc::BackupArtifact> expected{{"@root", ".", root_, root_ref, root_head_},
                                                   {"mem_app", "apps/web", app_, app_ref, app_head_}};
    EXPECT_EQ(*artifacts, expected);

    // The added row names the same ref and the same commit as the first. It is refused for being a
    // second row, not for contradicting the first.
    record.participants.at("mem_app").preservation.push_back(backup(app_ref, app_head_));
    const auto repeated = gc::preflight_backup_artifacts(services_, root_, record);
    ASSERT_FALSE(repeated.has_value());
    expect_refusal(repeated.error(), owned(ErrorCode::MergeRecordUnreadable, "preservation owner has multiple evidence rows",
                                           "mem_app", "apps/web"));
}

// Goes through three obstacles in turn: an open record of the old schema, an open record of the
// current one, and a held lock. Each is lifted before the next, so that every refusal has a single
// cause.
TEST_F(MergeGc, AnOpenMergeOrAHeldLockRefusesBothFormsBeforeAnythingIsRead) {
    write_archived(root_, preserved());
    set_refs();
    const std::string before = refs();
    // The record's state is Aborted, yet it blocks gc, because it lies in the merge directory
    // itself and not in done/.
    qov_test::write_file(root_ / ".qov/merge/mrg_open.yaml", text_of(aborted(false, "mrg_open")));
    for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("mrg_01")}) {
        const auto refused = gc(id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::OpenOperation) << "a record before 0.14 is refused for what it is";
    }
    fs::remove(root_ / ".qov/merge/mrg_open.yaml");
    auto open = fx::valid_record("executing");
    open.merge_id = "mrg_open";
    auto open_text = qov_core::yaml::to_text(open);
    ASSERT_TRUE(open_text.has_value());
    qov_test::write_file(root_ / ".qov/merge/mrg_open.yaml", *open_text);
    for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("mrg_01")}) {
        EXPECT_EQ(gc(id).error(), ModelError(ErrorCode::OpenOperation,
                                            "cannot collect archived merge records while merge 'mrg_open' is open"));
    }
    // Has to go before the lock is tried, or the open merge could be the reason for the refusal.
    fs::remove(root_ / ".qov/merge/mrg_open.yaml");

    {
        // Held in an inner scope so that its destructor releases it at the closing brace. The
        // collection at the end of the test succeeds only because of that.
        const auto held = qov_core::operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(services_, root_);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(gc(std::string("mrg_01")).error(),
                  ModelError(ErrorCode::UnsupportedOperation, "workspace mutator lock is already held"));
    }
    EXPECT_EQ(refs(), before);
    EXPECT_TRUE(fs::exists(archived_path()));
    ASSERT_TRUE(gc(std::string("mrg_01")).has_value()) << "released with its holder";
}

// Runs retention first on a workspace that has no merge directory, then on an archive with one
// record too many.
TEST_F(MergeGc, WithoutAnIdRetentionRunsAndTheIdleAnswerIsGiven) {
    const auto idle = gc(std::nullopt);
    ASSERT_TRUE(idle.has_value()) << idle.error().debug();
    EXPECT_EQ(idle->state, msg::MergeOperationState::Idle);
    EXPECT_FALSE(idle->merge_id.has_value());
    EXPECT_FALSE(fs::exists(root_ / ".qov/merge")) << "retention makes no merge directory";

    // The times are set by hand, one second apart with m00 the oldest, because files written this
    // quickly could otherwise share a timestamp and leave the order of age open.
    for (int k = 0; k < 21; ++k) {
        const auto path = write_archived(root_, aborted(false, fmt::format("m{:02}", k)));
        const std::chrono::sys_seconds at{std::chrono::seconds(1'700'000'000 + k)};
        fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
    }
    write_archived(root_, preserved());
    // Dated to the epoch, far older than the rest, so by age alone this record would be the first
    // to go. Only its evidence can explain that it stays.
    fs::last_write_time(archived_path(), std::chrono::file_clock::from_sys(std::chrono::sys_seconds{}));
    set_refs();
    const std::string before = refs();
    ASSERT_TRUE(gc(std::nullopt).has_value());
    const auto names = archived_names(root_);
    // There were 22 files, m00 to m20 and mrg_01. Losing m00 leaves the twenty newest without
    // evidence and the one that has some.
    EXPECT_EQ(names.size(), 21u);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "m00.yaml") == names.end()) << "the oldest without evidence went";
    EXPECT_EQ(refs(), before) << "retention deletes no ref";
}

// A gc killed right after each of its steps (lock files, each ref deletion, the removal and the
// flush) is finished by the next gc: every ref and the record gone, the interrupted run's refs
// accepted as already deleted.
TEST_F(MergeGc, AGcKilledAtAnyStepIsFinishedByTheNext) {
    // Only the run to be killed goes through the faulty file system. The gc that follows and the
    // inspection in between use services_, which stays native.
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto over_faults = qov_core::operation::OperationServices::over(faulty, faulty);
    // Counts how many killed runs left none, one or both of the refs, so the end of the test can
    // show that every stage was really interrupted.
    std::map<std::string, int> partial;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, qov_test::CallFault::StopAfter,
        {.prepare =
             [&] {
                 // Drops the whole .qov, including lock files a killed run may have left, so each
                 // run begins with the same record and both refs.
                 fs::remove_all(root_ / ".qov");
                 write_archived(root_, preserved());
                 set_refs();
             },
         .operation = [&]() -> std::optional<std::string> {
             const auto done = gc::handle_gc(over_faults, root_, std::string("mrg_01"), context());
             if (done) return std::nullopt;
             return done.error().message;
         },
         .check =
             [&](const qov_test::FaultRun& run) {
                 SCOPED_TRACE(testing::Message() << "killed after " << run.call->operation << " " << run.call->places);
                 // The record and the refs have to be looked at before the next gc runs, since
                 // that call removes what is left.
                 const bool record_left = fs::exists(archived_path());
                 const std::string left = refs();
                 std::size_t count = 0;
                 // Each direct ref prints its name once and the headings do not contain the text,
                 // so the occurrences equal the refs left: with only the root's ref standing, the
                 // count is one.
                 for (auto at = left.find("refs/qov"); at != std::string::npos; at = left.find("refs/qov", at + 1)) ++count;
                 ++partial[count == 0 ? "no ref left" : count == 1 ? "one ref left" : "both refs left"];
                 const auto next = gc(std::string("mrg_01"));
                 // With the record still there, the next gc must finish the work. Without it there
                 // is nothing to collect, and the refs must already be gone, which holds only if
                 // gc deletes the refs before it removes the record.
                 if (record_left) {
                     EXPECT_TRUE(next.has_value()) << next.error().debug();
                 } else {
                     ASSERT_FALSE(next.has_value());
                     EXPECT_EQ(next.error().code, ErrorCode::OperationNotFound);
                 }
                 EXPECT_EQ(refs(), "root:\n\napp:\n");
                 EXPECT_FALSE(fs::exists(archived_path()));
             }});
    // The run without a fault has to succeed, or the killed runs would not be stages of a working
    // collection.
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    // A key that was never counted is created here with zero, so a stage that no run reached fails
    // its check.
    EXPECT_GT(partial["one ref left"], 0) << "some run was cut short between the two deletions";
    EXPECT_GT(partial["both refs left"], 0);
    EXPECT_GT(partial["no ref left"], 0);
}

}  // namespace merge_gc_test
