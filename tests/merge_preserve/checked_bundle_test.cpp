// The merge's preservation bundle written owner by owner on a live workspace: its exact content,
// what refuses it, what it never overwrites, how often it asks each repository, and what a process
// killed in the middle of a replacement leaves for the next write.

#include <map>
#include <mutex>
#include <set>

#include "preserve_support.hpp"
#include "stash/bundle.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"
#include "support/forwarding_git.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"

namespace preserve_test {
namespace {

namespace bundle = merge::preserve::checked_bundle;
using bundle::BundleObservation;
using qov_core::git::forwarding::ForwardingGit;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;

const Owner app_owner = Owner::participant("mem_app");
const Owner mid_owner = Owner::participant("mem_mid");
const Owner lib_owner = Owner::participant("mem_lib");
// The root as a selected participant of the merge. Owner::publication_root() is the other form a
// root owner takes, when the root was not selected but a composition commit was published.
const Owner root_owner = Owner::participant("@root");

// A preserving merge over app, mid and lib (and the root when asked), every owner backed up; app
// and lib (and the root) stashed their work, mid had none.
struct Preserved {
    MergeWorkspace ws{{{"app", SourceShape::FastForward}, {"mid", SourceShape::FastForward},
                       {"lib", SourceShape::FastForward}}};
    Record record;
    std::vector<Plan> plans;
    std::map<std::string, std::string> stashes;  // owner id -> stash object id

    // The order matters: a stash has to exist before the evidence row can name its object id, and
    // the rows have to be in the record before the plans are derived, since the planner checks the
    // evidence against the owner's repository.
    explicit Preserved(bool with_root = false) {
        record = integrated(ws, {}, with_root);
        if (with_root) root_integrated(record, ws);
        const std::vector<std::pair<std::string, bool>> members = {{"mem_app", true}, {"mem_mid", false}, {"mem_lib", true}};
        for (const auto& [id, stashed] : members) {
            const fs::path repo = ws.member(id).repo;
            std::optional<std::string> oid;
            if (stashed) oid = stashes[id] = preservation_stash(repo);
            record.participants.at(id).preservation = {preserved_row(repo, Owner::participant(id), oid)};
            // mid records the commit it stood at instead of a stash id. It still takes a place in
            // the plans, and so a cursor value, but adds no row to the bundle.
            if (!stashed) record.participants.at(id).preservation.front().noop_commit = rev_parse(repo, "HEAD");
        }
        if (with_root) {
            stashes["@root"] = preservation_stash(ws.root());
            record.participants.at("@root").preservation = {preserved_row(ws.root(), root_owner, stashes["@root"])};
        }
        fs::create_directories(ws.root() / ".qov/stash/bundles");
        auto derived = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
        // EXPECT and not ASSERT, because ASSERT returns from the function it stands in and a
        // constructor does not allow that. After a failure plans stays empty, hence the check
        // before the value is moved out.
        EXPECT_TRUE(derived) << derived.error().message;
        if (derived) plans = std::move(*derived);
    }

    fs::path file() const { return ws.root() / ".qov/stash/bundles/stash_mrg_01.yaml"; }

    Result<void> write(const Owner& owner, const qov_core::filesystem::FileSystem& fs = native_fs()) const {
        return bundle::v1_write_bundle_checked(fs, *backend(), ws.root(), record, plans, owner);
    }
    Result<BundleObservation> observe(const Owner& owner) const {
        return bundle::v1_bundle_observation(native_fs(), *backend(), ws.root(), record, plans, owner);
    }
    // n counts the owners already done, taken from the front of plans: 0 stands for no bundle
    // file, 3 for app, mid and lib all done. A refusal fails the test through the EXPECT and also
    // gives false, so EXPECT_FALSE(p.exact(n)) cannot pass quietly on an error.
    bool exact(std::size_t n) const {
        auto answer = bundle::v1_bundle_cursor_is_exact(native_fs(), *backend(), ws.root(), record, plans, n);
        EXPECT_TRUE(answer) << answer.error().message;
        return answer.value_or(false);
    }
    std::string expected_text(std::size_t n) const {
        auto expected = bundle::expected_bundle(*backend(), record, plans, n);
        EXPECT_TRUE(expected) << expected.error().message;
        auto text = expected ? expected->to_yaml() : qov_core::Result<std::string>(std::string());
        EXPECT_TRUE(text) << text.error().message;
        return text.value_or("");
    }
};

// A refusal comes back as its text, so a comparison that fails shows why. The names are picked by
// the enumerator's number, so they have to stay in the order of BundleObservation's values.
std::string observation_name(const Result<BundleObservation>& observed) {
    if (!observed) return refusal_text(observed.error());
    constexpr const char* names[] = {"before", "after", "neither"};
    return names[static_cast<int>(*observed)];
}

// Follows the cursor from 0 to 3. The expected files are none at 0, app's row at 1, the same text
// at 2 because mid stashed nothing, and app's and lib's rows at 3. An owner's step is thus judged
// between the text before it and the text after it.
TEST(PreservationBundle, IsWrittenOwnerByOwnerAsTheExactBundleOfTheOwnersSoFar) {
    const Preserved p;
    ASSERT_EQ(p.plans.size(), 3U);
    EXPECT_TRUE(p.exact(0));
    EXPECT_EQ(observation_name(p.observe(app_owner)), "before");

    ASSERT_TRUE(p.write(app_owner));
    const std::string first = read_file(p.file());
    // This shows that the write puts down the derived text byte for byte. As that text comes from
    // the code under test too, the parsed bundle is then compared with values spelled out here.
    EXPECT_EQ(first, p.expected_text(1));
    const auto written = qov_core::stash::StashBundle::from_yaml(first);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->schema, "qov.stash-bundle/v0");
    EXPECT_EQ(written->workspace_id, p.ws.workspace_id());
    EXPECT_EQ(written->stash_id, "stash_mrg_01");
    EXPECT_EQ(written->created_at, "unix-ms:" + p.record.created_at);
    EXPECT_EQ(written->message_suffix, "merge preservation");
    EXPECT_TRUE(written->include_untracked);
    EXPECT_FALSE(written->include_ignored);
    EXPECT_EQ(written->selected_members, std::vector<std::string>{"mem_app"});
    EXPECT_TRUE(written->warnings.empty() && written->drift.empty());
    ASSERT_EQ(written->members.size(), 1U);
    qov_core::stash::StashBundleMember row;
    row.member_id = "mem_app";
    row.path = "app";
    row.participation = qov_core::stash::StashParticipation::Stashed;
    row.push_lifecycle = qov_core::stash::StashPushLifecycle::Saved;
    row.restore_state = qov_core::stash::StashRestoreState::Pending;
    row.branch_before = "main";
    row.head_before = p.plans[0].rollback_anchor;
    row.full_stash_message = stash_message();
    row.dirty_summary = {false, false, true, false};
    row.native_stash_object_id = p.stashes.at("mem_app");
    EXPECT_EQ(written->members.front(), row);
    EXPECT_EQ(observation_name(p.observe(app_owner)), "after");
    EXPECT_TRUE(p.exact(1));
    EXPECT_FALSE(p.exact(0));

    // mid had nothing to stash: its bundle is app's, already on disk.
    EXPECT_EQ(p.expected_text(2), first);
    EXPECT_EQ(observation_name(p.observe(mid_owner)), "after");
    EXPECT_TRUE(p.exact(2));

    EXPECT_EQ(observation_name(p.observe(lib_owner)), "before");
    ASSERT_TRUE(p.write(lib_owner));
    const auto both = qov_core::stash::StashBundle::from_yaml(read_file(p.file()));
    ASSERT_TRUE(both);
    EXPECT_EQ(read_file(p.file()), p.expected_text(3));
    EXPECT_EQ(both->selected_members, (std::vector<std::string>{"mem_app", "mem_lib"}));
    ASSERT_EQ(both->members.size(), 2U);
    EXPECT_EQ(both->members[1].native_stash_object_id, p.stashes.at("mem_lib"));
    // lib is the second row of the bundle but the third plan, because mid has a plan and no row.
    // Row and plan indexes must not be mixed.
    EXPECT_EQ(both->members[1].head_before, p.plans[2].rollback_anchor);
    EXPECT_FALSE(p.exact(2));
    EXPECT_TRUE(p.exact(3));

    // Written already: the repeat changes nothing on disk.
    const auto counted = FaultyFileSystem::make();
    ASSERT_TRUE(p.write(lib_owner, *counted));
    // Comparing the file's text alone would let a rewrite with equal bytes pass. The recorded
    // calls show that the repeat made no changing call at all.
    EXPECT_EQ(counted->change_names(), std::vector<std::string>{});
    EXPECT_EQ(read_file(p.file()), p.expected_text(3));
}

// The planner puts the root last and the bundle lists it first. Writing the root after app and lib
// therefore puts a row in front of theirs, so the completed text does not simply continue the
// prior one, and a prefix here means a number of owners, not of bytes.
TEST(PreservationBundle, ListsTheRootFirstWhateverTheOwnerOrder) {
    const Preserved p(true);
    ASSERT_EQ(p.plans.size(), 4U);
    ASSERT_EQ(p.plans.back().owner, root_owner);
    for (const Owner& owner : {app_owner, mid_owner, lib_owner, root_owner}) ASSERT_TRUE(p.write(owner)) << plan::owner_id(owner);
    const auto written = qov_core::stash::StashBundle::from_yaml(read_file(p.file()));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->selected_members, (std::vector<std::string>{"@root", "mem_app", "mem_lib"}));
    ASSERT_EQ(written->members.size(), 3U);
    EXPECT_EQ(written->members[0].member_id, "@root");
    EXPECT_EQ(written->members[0].path, ".");
    EXPECT_EQ(written->members[0].native_stash_object_id, p.stashes.at("@root"));
    EXPECT_EQ(written->members[1].member_id, "mem_app");
}

struct SourceRefusal {
    std::string name;
    std::function<void(Preserved&)> change;
    std::string expected;
};

// The derivation, the observation and the write have to give the same refusal for a change. The
// first two changes alter the repository, the next two the record and the last the plan. They come
// after the plans were derived, so the planner does not refuse them first.
TEST(PreservationBundle, RefusesASourceStashTheEvidenceDoesNotAccountForAndWritesNothing) {
    // One text stands for both no stash and two stashes: the merge has to find exactly one in the
    // owner's repository.
    const std::string duplicated = owner_refusal("mem_app", "app", "bundle source stash is missing or duplicated");
    const std::string mismatch =
        owner_refusal("mem_app", "app", "bundle source stash does not match durable preservation evidence");
    const auto app_row = [](Preserved& p) -> Evidence& { return p.record.participants.at("mem_app").preservation.front(); };
    const std::vector<SourceRefusal> cases = {
        {"SecondStash", [](Preserved& p) { hand_made_preservation_stash(p.ws.member("mem_app").repo); }, duplicated},
        {"StashDropped", [](Preserved& p) { git_ok(p.ws.member("mem_app").repo, {"stash", "drop", "-q"}); }, duplicated},
        {"OtherObjectId", [&](Preserved& p) { app_row(p).stash_object_id = std::string(40, 'f'); }, mismatch},
        {"OtherStashId", [&](Preserved& p) { app_row(p).stash_id = "stash_other"; }, mismatch},
        {"OtherAnchor", [](Preserved& p) { p.plans[0].rollback_anchor = std::string(40, 'e'); }, mismatch},
    };
    for (const auto& c : cases) {
        Preserved p;
        c.change(p);
        EXPECT_EQ(outcome(bundle::expected_bundle(*backend(), p.record, p.plans, 1)), c.expected) << c.name;
        EXPECT_EQ(outcome(p.observe(app_owner)), c.expected) << c.name;
        EXPECT_EQ(outcome(p.write(app_owner)), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(p.file())) << c.name;
        // The owners before app are all that a cursor at zero needs.
        EXPECT_TRUE(p.exact(0)) << c.name;
    }
    const Preserved p;
    EXPECT_EQ(outcome(p.write(Owner::participant("mem_other"))),
              plain_refusal("bundle owner is outside the preservation cursor"));
    EXPECT_EQ(outcome(p.observe(Owner::publication_root())), plain_refusal("bundle owner is outside the preservation cursor"));
}

TEST(PreservationBundle, AFileThatIsNeitherSideIsRefusedAndNeverOverwritten) {
    // The added comment leaves the YAML with the same meaning, so it shows that bytes are compared
    // and not parsed values. The emptied file shows that an empty file does not pass for an absent
    // one.
    const std::vector<std::pair<std::string, std::function<std::string(const std::string& written)>>> cases = {
        {"EditedByHand", [](const std::string& written) { return written + "# edited\n"; }},
        {"Truncated", [](const std::string& written) { return written.substr(0, written.size() / 2); }},
        {"Emptied", [](const std::string&) { return std::string(); }},
    };
    const std::string neither =
        plain_refusal("preservation bundle is neither the exact prior prefix nor the exact completed prefix");
    for (const auto& [name, edit] : cases) {
        const Preserved p;
        ASSERT_TRUE(p.write(app_owner));
        const std::string changed = edit(read_file(p.file()));
        write_file(p.file(), changed);
        EXPECT_EQ(observation_name(p.observe(app_owner)), "neither") << name;
        // The same file is held against different sides: for app no file or app's bundle, for lib
        // app's bundle or the one with lib's row added. The change has to match none of them.
        EXPECT_EQ(observation_name(p.observe(lib_owner)), "neither") << name;
        EXPECT_EQ(outcome(p.write(lib_owner)), neither) << name;
        EXPECT_EQ(read_file(p.file()), changed) << name;
        EXPECT_FALSE(p.exact(1)) << name;
    }
    // A file where the first owner expects none.
    const Preserved p;
    write_file(p.file(), "schema: qov.stash-bundle/v0\n");
    EXPECT_EQ(observation_name(p.observe(app_owner)), "neither");
    EXPECT_EQ(outcome(p.write(app_owner)), neither);
    EXPECT_EQ(read_file(p.file()), "schema: qov.stash-bundle/v0\n");
    EXPECT_FALSE(p.exact(0));
}

// A backend that counts each repository's stash listings.
class CountingStashes : public ForwardingGit {
  public:
    using ForwardingGit::ForwardingGit;
    Result<std::vector<qov_core::git::GitPreservationStashEvidence>> preservation_stashes(
        const qov_core::git::Path& repo, const std::string& merge_id) const override {
        {
            const std::lock_guard lock(mutex_);
            ++listings_[repo.filename().string()];
        }
        return inner().preservation_stashes(repo, merge_id);
    }
    // Gives the counts since the last take and starts again from nothing. A repository that was
    // not asked has no entry, rather than a zero.
    std::map<std::string, int> take() const {
        const std::lock_guard lock(mutex_);
        return std::exchange(listings_, {});
    }

  private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> listings_;
};

TEST(PreservationBundle, EachCallListsEachOwnersStashesOnce) {
    const Preserved p;
    ASSERT_TRUE(p.write(app_owner));
    const CountingStashes git(backend());
    ASSERT_TRUE(plan::v1_preservation_owners(native_fs(), git, p.ws.root(), p.record));
    EXPECT_EQ(git.take(), (std::map<std::string, int>{{"app", 1}, {"lib", 1}, {"mid", 1}}));
    // mid is missing because its evidence names no stash, so the bundle calls have nothing to look
    // up there. app is asked even for lib's step, since its row is part of both sides. The planner
    // above does ask mid, as a stash that the evidence does not name has to be refused.
    const std::map<std::string, int> stashed_once = {{"app", 1}, {"lib", 1}};
    ASSERT_TRUE(bundle::v1_bundle_observation(native_fs(), git, p.ws.root(), p.record, p.plans, lib_owner));
    EXPECT_EQ(git.take(), stashed_once);
    ASSERT_TRUE(bundle::v1_write_bundle_checked(native_fs(), git, p.ws.root(), p.record, p.plans, lib_owner));
    EXPECT_EQ(git.take(), stashed_once);
    ASSERT_TRUE(bundle::v1_bundle_cursor_is_exact(native_fs(), git, p.ws.root(), p.record, p.plans, 3));
    EXPECT_EQ(git.take(), stashed_once);
}

// The text derived for a bundle is given again only for that same bundle: a stash replaced by hand
// under the same message, which the record's evidence then names, makes another bundle, and the
// file written before is neither side of the owner's step.
TEST(PreservationBundle, AStashReplacedByHandIsAnotherBundle) {
    Preserved p;
    ASSERT_TRUE(p.write(app_owner));
    const std::string written = read_file(p.file());
    ASSERT_EQ(observation_name(p.observe(app_owner)), "after");
    ASSERT_TRUE(p.exact(1));

    const fs::path app = p.ws.member("mem_app").repo;
    git_ok(app, {"stash", "drop", "-q"});
    const std::string replaced = preservation_stash(app, "other work\n");
    ASSERT_NE(replaced, p.stashes.at("mem_app"));
    // With the record naming the new stash, the check of the source stash passes. What is left to
    // refuse is the file, which still holds the old object id and is neither absent nor the new
    // bundle.
    p.record.participants.at("mem_app").preservation.front().stash_object_id = replaced;

    EXPECT_EQ(observation_name(p.observe(app_owner)), "neither");
    EXPECT_FALSE(p.exact(1));
    EXPECT_EQ(outcome(p.write(app_owner)),
              plain_refusal("preservation bundle is neither the exact prior prefix nor the exact completed prefix"));
    EXPECT_EQ(read_file(p.file()), written);
    // Written afresh, it is the bundle of the new stash.
    fs::remove(p.file());
    ASSERT_TRUE(p.write(app_owner));
    EXPECT_EQ(read_file(p.file()), p.expected_text(1));
    EXPECT_NE(read_file(p.file()), written);
}

// Every path below `.qov`, to put the workspace back between children.
std::set<fs::path> qov_paths(const Preserved& p) {
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(p.ws.root() / ".qov")) out.insert(entry.path());
    return out;
}

// The workspace as it was before any bundle write, then app's bundle written.
void reset_to_first_owner(const Preserved& p, const std::set<fs::path>& before) {
    // Removes the top of each new tree under a directory that was there before; its contents go
    // with it and are skipped when the loop reaches them, their parent not being in the old set.
    for (const fs::path& path : qov_paths(p)) {
        if (!before.contains(path) && before.contains(path.parent_path())) fs::remove_all(path);
    }
    // A new entry directly below .qov is still there, since .qov itself is not in the set and the
    // first pass did not see a known parent. The paths are listed again, and removing one that
    // went with its directory does nothing.
    for (const fs::path& path : qov_paths(p)) {
        if (!before.contains(path)) fs::remove_all(path);
    }
    ASSERT_TRUE(p.write(app_owner));
}

class InterruptedReplacement : public ::testing::TestWithParam<CallFault> {};

TEST_P(InterruptedReplacement, IsBeforeTheOwnerAndTheNextWriteCompletesIt) {
    const Preserved p;
    const std::set<fs::path> before = qov_paths(p);
    // Two owners give app's bundle again, as mid adds nothing, so this is what
    // reset_to_first_owner leaves on disk and what lib's write replaces.
    const std::string prior = p.expected_text(2);
    const std::string completed = p.expected_text(3);
    const auto as_bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const auto faulty = FaultyFileSystem::make();
    int interrupted = 0;
    const auto enumeration = qov_test::enumerate_faults(*faulty, GetParam(), {
        .prepare = [&] { reset_to_first_owner(p, before); },
        .operation = [&]() -> std::optional<std::string> {
            // Only this write goes through the faulty file system. The preparation and the
            // observations use the native one, so a fault cannot hit them.
            auto written = p.write(lib_owner, *faulty);
            if (!written) return written.error().message;
            return std::nullopt;
        },
        .check = [&](const qov_test::FaultRun& run) {
            const std::string label = fmt::format("{} at call {}", qov_test::fault_name(run.fault), run.n);
            const auto live = qov_core::checked_artifact::entry::classify_merge_preservation_bundle(
                native_fs(), p.ws.root(), ".qov/stash/bundles/stash_mrg_01.yaml", as_bytes(prior), as_bytes(completed));
            using State = qov_core::checked_artifact::entry::CheckedTransitionState;
            ASSERT_TRUE(live) << label;
            ASSERT_NE(*live, State::Neither) << label;
            if (*live == State::Interrupted) ++interrupted;
            // Until the replacement is complete, residue and all, the owner has not been written.
            EXPECT_EQ(observation_name(p.observe(lib_owner)), *live == State::Completed ? "after" : "before") << label;
            // The next write gets no help: whatever the fault left is still there, and it has to
            // reach the completed text over it. The repeat after that makes no change, so nothing
            // was left half done.
            ASSERT_TRUE(p.write(lib_owner)) << label;
            EXPECT_EQ(read_file(p.file()), completed) << label;
            const auto counted = FaultyFileSystem::make();
            ASSERT_TRUE(p.write(lib_owner, *counted)) << label;
            EXPECT_EQ(counted->change_names(), std::vector<std::string>{}) << label;
        },
    });
    EXPECT_GT(enumeration.steps, 0U);
    EXPECT_TRUE(enumeration.clean.succeeded);
    // A stop after a call leaves that call's effect on disk, so at least one such stop has to land
    // in the middle of the replacement. The other faults are not held to this.
    if (GetParam() == CallFault::StopAfter) {
        EXPECT_GT(interrupted, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Bundle, InterruptedReplacement,
                         ::testing::Values(CallFault::StopAfter, CallFault::StopBefore, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace preserve_test
