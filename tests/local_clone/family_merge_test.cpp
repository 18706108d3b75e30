/*
 * Tests merging from one member of a local family into another, from the small pure helpers up to
 * a full run on real repositories. The first tests pin how a source ref is qualified and how
 * imports, retained refs and failures are worded. The next ones check which repositories take
 * part, how source identities are compared, and how a repeated start event is filtered out. The
 * last test runs the whole command with a sink that tries the family lock at each event, which
 * shows when the lock is held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "artifact/lock.hpp"
#include "clone_fixture.hpp"
#include "family_fixture.hpp"
#include "family_store.hpp"
#include "local_clone/family_merge/family_merge.hpp"
#include "model/error_code.hpp"
#include "support/model_error_print.hpp"
#include "support/run_command.hpp"

namespace {

namespace fm = qov_core::local_clone::family_merge;
namespace ie = qov_local_import::import_error;
namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::artifact::LockArtifact;
using qov_core::artifact::ResolvedMemberArtifact;
using qov_local_import::ImportedSource;
using qov_local_import::ImportEffect;
using qov_local_import::ObjectId;
using qov_local_import::RepoKey;
using qov_local_clone_test::CollectingSink;
using qov_repo_contract::ObjectFormat;

// A SHA-1 id is forty hex digits, so one repeated digit gives a valid id that is easy to
// recognise. `digit` must be a hex digit, as the parse result is dereferenced directly.
ObjectId id(char digit) { return *ObjectId::parse_hex(ObjectFormat::Sha1, std::string(40, digit)); }
std::string hex(char digit) { return std::string(40, digit); }

constexpr std::string_view import_ref = "refs/qov/local-imports/xfer_0123";
// Starts with "; " because it is appended straight to the end of the summary, with no separator
// added between them.
constexpr std::string_view root_history =
    "; root history was not integrated by this partial merge. Before disposing the source lane, select @root in a "
    "family merge from the same source/ref to integrate its root commits, or preserve that history in another "
    "retained lane. Disposal still checks all history";

TEST(FamilyMergeTexts, SourceRefsAreQualified) {
    struct Row {
        std::optional<std::string> given;
        std::optional<std::string> qualified;
    };
    // Surrounding whitespace is trimmed first, including the Unicode spaces in the last row. Then
    // exactly "HEAD" becomes no selector, text starting with "refs/" is kept, and anything else
    // gets "refs/heads/" in front. So "refs" without the slash is taken as a branch name, and so
    // is "head", because the comparison is case-sensitive.
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt},
        {"HEAD", std::nullopt},
        {" HEAD\t", std::nullopt},
        {"main", "refs/heads/main"},
        {"  feature/x \n", "refs/heads/feature/x"},
        {" refs/tags/release ", "refs/tags/release"},
        {"refs/heads/main", "refs/heads/main"},
        {"refs/", "refs/"},
        {"refs", "refs/heads/refs"},
        {"head", "refs/heads/head"},
        {"\u00a0main\u2003", "refs/heads/main"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fm::qualify_selector(row.given), row.qualified) << row.given.value_or("<none>");
    }
}

TEST(FamilyMergeTexts, TheSummaryNamesEveryImportAndWarnsWhenTheRootWasLeftOut) {
    // The root repository is among the imports, so the summary ends after the retention note. A
    // missing selector is written as HEAD.
    const ImportedSource with_root{std::string(import_ref), {{id('a'), RepoKey::root()}, {id('b'), RepoKey::member("mem_lib")}}};
    const std::string full = fm::summary(std::nullopt, "feat", with_root);
    EXPECT_EQ(full, "imported HEAD of family member `feat` as refs/qov/local-imports/xfer_0123 (@root=" + hex('a') +
                        ", mem_lib=" + hex('b') + "); the import ref is retained in every receiver and never pruned by qov");

    // Only a member was imported. The summary then gains the warning, because commits in the
    // source's root repository were not brought over.
    const ImportedSource members_only{std::string(import_ref), {{id('b'), RepoKey::member("mem_lib")}}};
    const std::string partial = fm::summary("refs/heads/main", "root", members_only);
    EXPECT_EQ(partial, "imported refs/heads/main of family member `root` as refs/qov/local-imports/xfer_0123 (mem_lib=" +
                           hex('b') + "); the import ref is retained in every receiver and never pruned by qov" +
                           std::string(root_history));
    // Pins the length of the expected warning, so a space lost or doubled where the literal's
    // pieces join is caught here.
    EXPECT_EQ(root_history.size(), 262u);

    // One import uses the same ref name in each repository, so the effects differ only in object
    // id and repository key.
    EXPECT_EQ(fm::effects_of(with_root),
              (std::vector<ImportEffect>{{std::string(import_ref), id('a'), RepoKey::root()},
                                         {std::string(import_ref), id('b'), RepoKey::member("mem_lib")}}));
}

TEST(FamilyMergeTexts, TheRetainedClauseListsEveryStandingImportRef) {
    EXPECT_EQ(fm::retained_clause({}), "no import ref was created; nothing was written");
    EXPECT_EQ(fm::retained_clause({{std::string(import_ref), id('a'), RepoKey::root()},
                                   {std::string(import_ref), id('c'), RepoKey::member("mem_x")}}),
              "retained import refs (ordinary Git refs, never pruned by qov): @root " + std::string(import_ref) +
                  " = " + hex('a') + ", mem_x " + std::string(import_ref) + " = " + hex('c'));
}

TEST(FamilyMergeTexts, ImportFailuresTakeTheirCodeByVariantAndSayWhatStands) {
    // Stands for a transfer that had already written the root's ref when it failed. The rows that
    // carry it must report that ref as retained, and the rows without it must say that nothing was
    // written.
    const std::vector<ImportEffect> written{{std::string(import_ref), id('a'), RepoKey::root()}};
    const std::string retained = fm::retained_clause(written);
    const std::string nothing = fm::retained_clause({});
    struct Row {
        qov_local_import::ImportError error;
        ErrorCode code;
        std::string detail;
        std::string clause;
    };
    // The first four errors carry no effects and so take the "nothing was written" clause.
    // TransferFailed names mem_x as the repository that failed, while the retained clause still
    // lists the root, whose ref was written before. ReceivedDiffers holds the captured id first
    // and the received id last, so b and a appear in the message in the opposite order.
    const std::vector<Row> rows{
        {ie::InvalidRequest{"no selection"}, ErrorCode::InvalidRequest, "invalid import request: no selection", nothing},
        {ie::IncompletePairing{{RepoKey::member("mem_x")}, {}}, ErrorCode::PairingMismatch,
         "import pairing is incomplete; unpaired: mem_x", nothing},
        {ie::SourceMissing{{{"ref refs/heads/x does not resolve", RepoKey::root()}}}, ErrorCode::MergeValidationFailed,
         "source missing; @root: ref refs/heads/x does not resolve", nothing},
        {ie::ImportRefExists{std::string(import_ref), RepoKey::root()}, ErrorCode::PathCollision,
         "@root: import ref " + std::string(import_ref) + " already exists", nothing},
        {ie::TransferFailed{"boom", written, RepoKey::member("mem_x")}, ErrorCode::ImportIncomplete,
         "mem_x: transfer failed: boom", retained},
        {ie::ReceivedDiffers{id('b'), written, RepoKey::root(), id('a')}, ErrorCode::SourceDrift,
         "@root: received " + hex('a') + " but captured " + hex('b'), retained},
        {ie::Cancelled{written}, ErrorCode::ImportIncomplete, "import cancelled", retained},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.detail);
        const auto error = fm::import_error("local family merge from `feat`", "refs/heads/main", "feat", import_ref, row.error);
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(error.message, "local family merge from `feat`: import of refs/heads/main from `feat` as " +
                                     std::string(import_ref) + " failed: " + row.detail + "; " + row.clause +
                                     "; the merge engine was not entered; a retry mints a fresh transfer id");
        // The repository at fault is named only inside the message, as "@root" or the member's id.
        EXPECT_FALSE(error.member_id || error.member_path);
    }
    // Without a selector the message says HEAD, as the summary does.
    EXPECT_NE(fm::import_error("l", std::nullopt, "root", import_ref, ie::Cancelled{}).message.find("import of HEAD from `root`"),
              std::string::npos);
}

// Sets only the path and the source id, the two lock fields that the participant and mismatch
// tests depend on.
ResolvedMemberArtifact row(std::string path, std::optional<std::string> source_id) {
    ResolvedMemberArtifact member;
    member.path = std::move(path);
    member.source_id = std::move(source_id);
    return member;
}

TEST(FamilyMergeParticipants, TheRootComesFirstThenEveryLockedMemberById) {
    LockArtifact lock;
    // Inserted with mem_z first, and with paths that sort the other way round from the ids: "a/z"
    // comes before "libs/b". The expected order of mem_b, then mem_z, therefore shows that
    // participants are ordered by id, not by path or insertion.
    lock.members.emplace("mem_z", row("a/z", "src_z"));
    lock.members.emplace("mem_b", row("libs/b", "src_b"));
    const std::vector<qov_local_import::Participant> expected{
        {".", "/ws", RepoKey::root()},
        {"libs/b", "/ws/libs/b", RepoKey::member("mem_b")},
        {"a/z", "/ws/a/z", RepoKey::member("mem_z")},
    };
    EXPECT_EQ(fm::participants_of("/ws", lock), expected);
    // An empty lock still yields the root, so the list of participants is not empty even for a
    // workspace without members.
    EXPECT_EQ(fm::participants_of("/ws", LockArtifact{}),
              (std::vector<qov_local_import::Participant>{{".", "/ws", RepoKey::root()}}));
}

TEST(FamilyMergeParticipants, OnlySourceIdsSetOnBothSidesAndDifferentAreMismatches) {
    // Each member is one case. mem_a has equal ids, mem_c lacks one here, mem_d lacks one there,
    // and mem_f exists only there, so none of them is a mismatch. mem_b differs, and so does
    // mem_e, whose changed path plays no part in the comparison.
    LockArtifact here;
    here.members.emplace("mem_a", row("a", "src_a"));
    here.members.emplace("mem_b", row("b", "src_b"));
    here.members.emplace("mem_c", row("c", std::nullopt));
    here.members.emplace("mem_d", row("d", "src_d"));
    here.members.emplace("mem_e", row("e", "src_e"));
    LockArtifact there;
    there.members.emplace("mem_a", row("a", "src_a"));
    there.members.emplace("mem_b", row("b", "other_b"));
    there.members.emplace("mem_c", row("c", "src_c"));
    there.members.emplace("mem_d", row("d", std::nullopt));
    there.members.emplace("mem_e", row("moved/e", "other_e"));
    there.members.emplace("mem_f", row("f", "src_f"));
    EXPECT_EQ(fm::identity_mismatches(here, there),
              (std::vector<fm::IdentityMismatch>{{"mem_b", "src_b", "other_b"}, {"mem_e", "src_e", "other_e"}}));
    // Comparing a lock with itself also covers mem_c, where the source id is absent on both sides.
    EXPECT_TRUE(fm::identity_mismatches(here, here).empty());
}

msg::OperationEvent event_of(std::int64_t kind) {
    msg::OperationEvent event;
    event.kind = kind;
    return event;
}

TEST(FamilyMergeEvents, OnlyTheFirstOperationStartedEventIsDropped) {
    constexpr std::int64_t started = 0, member_started = 1, finished = 5;
    CollectingSink inner;
    fm::AfterStarted after(inner);
    // The member event comes first and passes through, so the filter goes by kind and not by
    // position. Of the two started events the first is swallowed and the second is delivered.
    for (const std::int64_t kind : {member_started, started, started, finished}) after.deliver(event_of(kind));
    EXPECT_EQ(inner.kinds(), (std::vector<std::int64_t>{member_started, started, finished}));

    // Delivered from several threads at once, still exactly one is dropped.
    CollectingSink racing;
    // Eight threads deliver 50 started events each, 400 in total. Exactly 399 must arrive: fewer
    // would mean that two threads each took their event for the first, and 400 that none was
    // dropped.
    fm::AfterStarted shared(racing);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) shared.deliver(event_of(started));
        });
    }
    // The threads use `shared` by reference, so they must be joined before the results are read
    // and before it goes out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(racing.kinds().size(), 8u * 50u - 1u);
}

}  // namespace

namespace {

// Asks for the family lock each time the merge engine reports, as another command of the family
// would while the merge runs.
class LockProbingSink final : public qov_core::operation::eventemitter::EventSink {
  public:
    explicit LockProbingSink(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}
    void deliver(msg::OperationEvent event) override {
        // Both vectors grow under the same lock, so entry i of `kinds` and entry i of `held`
        // describe the same event even if events arrive from several threads.
        std::lock_guard lock(mutex_);
        kinds.push_back(event.kind);
        // The result is a temporary that ends with this statement, so a lock obtained by the probe
        // is not kept. If it were, the merge could not take the family lock after its first event.
        held.push_back(!qov_family_store::YamlFamilyStore::try_lock(workspace_).has_value());
    }
    std::mutex mutex_;
    std::vector<std::int64_t> kinds;
    std::vector<bool> held;  // per event: the family lock was held by someone else

  private:
    std::filesystem::path workspace_;
};

using FamilyMergeRun = qov_local_clone_test::FamilyTest;

TEST_F(FamilyMergeRun, TheFamilyLockIsHeldFromBeforeTheImportUntilTheEngineHasReturned) {
    // The merge commits its evidence in the root under the root's configured identity.
    qov_test::git_ok(root, {"config", "user.name", "Family Keeper"});
    qov_test::git_ok(root, {"config", "user.email", "keeper@example.invalid"});
    // The clone's member "a" is now one commit ahead of the same member in the root, which has not
    // moved since the clone was made.
    const std::string ahead = qov_test::commit_file(clone_path("feat") / "a", "feature.txt", "from feat\n", "feature");
    msg::MergeRequest request;
    request.meta = qov_local_clone_test::meta_at(root);
    request.op = msg::MergeOp::start;
    request.local_source_name = "feat";
    const std::string operation_id = "op_" + request.meta.request_id;
    LockProbingSink sink(root);
    const auto backend = qov_core::git::Git2Repository::make();

    const auto merged = qov_test::run_command(msg::ActionKind::Merge, fm::handle,
                                              qov_test::with_events(qov_test::grounds_of(backend), sink), root,
                                              request, operation_id);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    EXPECT_EQ(merged->merge_id, "merge_" + operation_id + "_0001");
    EXPECT_EQ(merged->state, msg::MergeOperationState::Completed);
    // The root's member ends on the very commit made in the clone, so it was fast-forwarded and no
    // merge commit was created there.
    EXPECT_EQ(qov_test::rev_parse(root / "a", "HEAD"), ahead);

    // Needed before front() and back() are used. It also keeps the all_of check below from passing
    // on an empty range.
    ASSERT_GE(sink.kinds.size(), 3u);
    // Kind 0 is the operation-started event and 5 the finished one, as in the filter test above. A
    // second start event getting through to this sink would make the count 2.
    EXPECT_EQ(std::count(sink.kinds.begin(), sink.kinds.end(), 0), 1) << "one operation-started event";
    EXPECT_EQ(sink.kinds.front(), 0);
    EXPECT_EQ(sink.kinds.back(), 5);
    // Free when the merge announced itself, held for every event of the engine, free again after.
    EXPECT_FALSE(sink.held.front());
    // The range runs to the end, so it includes the finished event: the lock is still held when
    // that is delivered and is given up only afterwards.
    EXPECT_TRUE(std::all_of(sink.held.begin() + 1, sink.held.end(), [](bool held) { return held; }));
    EXPECT_TRUE(qov_family_store::YamlFamilyStore::try_lock(root).has_value());
}

}  // namespace
