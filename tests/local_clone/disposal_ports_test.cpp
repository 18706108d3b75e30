// The disposal ports over a real family: what observing a member's tree sees and leaves out, which
// surviving repositories may preserve its history, and when a removal must not start.

#include <gmock/gmock.h>

#include "family_fixture.hpp"
#include "family_store.hpp"
#include "local_clone/adapters/disposal.hpp"
#include "local_clone/adapters/store.hpp"

namespace qov_local_clone_test {
namespace {

namespace disposal = qov_core::local_clone::adapters::disposal;
namespace ld = qov_local_disposal;
namespace ev = qov_work_detector::evidence;
using qov_family_model::MarkerObservation;
using qov_family_model::PointerObservation;
using qov_family_model::RowState;
using qov_family_model::TargetObservation;
using qov_repo_contract::RepoKey;
using qov_repo_contract::WorkEntry;
using qov_repo_contract::WorkKind;
using qov_repo_contract::WorkObservation;
using testing::HasSubstr;


// A real family with the clones `feat` and `side` stands behind each test, and `feat` is by
// default the clone to be deleted. The ports are used in the order of a disposal: observe the
// target, ask whether other family repositories preserve each history it reported, then remove the
// directory. They carry state from the first step to the last, since removal compares the
// generated marker with what observation saw. Tests change the files between these steps to see
// which answers follow.
class DisposalPorts : public FamilyTest {
  protected:
    // Counts how often the ports ask about an open merge, so tests can check that the question is
    // asked once or not at all.
    int probes = 0;
    // The answer given to that question. It is read at each call, so a test can change it between
    // two observations by the same ports.
    std::optional<std::string> open_merge;

    // The callback captures the fixture, so the ports must not outlive the test that made them.
    disposal::CoreDisposalPorts ports(const qov_family_model::FamilyView& family, std::string member = "feat") {
        return disposal::CoreDisposalPorts(native_fs(), root, family, member_name(member), std::nullopt,
                                           [this](const fs::path&) -> qov_core::Result<std::optional<std::string>> {
                                               ++probes;
                                               return open_merge;
                                           });
    }

    // A failed observation is reported without ending the test, and empty evidence is returned in
    // its place.
    ld::TargetEvidence observe(disposal::CoreDisposalPorts& p, const std::string& member = "feat") {
        auto evidence = p.observe_target(clone_path(member));
        EXPECT_TRUE(evidence) << (evidence ? "" : ld::display(evidence.error()));
        return evidence ? std::move(*evidence) : ld::TargetEvidence{};
    }

    // The reference points into `evidence`. Passing the temporary result of `observe` therefore
    // works only while the result is used within the same full expression, as the stash tests do.
    static const ld::RepositoryEvidence& repository(const ld::TargetEvidence& evidence, const std::string& key) {
        for (const auto& r : evidence.repositories) {
            if (r.key.text() == key) return r;
        }
        ADD_FAILURE() << "no repository " << key;
        return evidence.repositories.front();
    }
};

TEST_F(DisposalPorts, AnIntactCloneIsObservedWholeAndItsHistoryIsPreserved) {
    auto p = ports(view());
    const auto evidence = observe(p);
    EXPECT_TRUE(evidence.unknown.empty()) << testing::PrintToString(evidence.unknown.size());
    EXPECT_EQ(evidence.observation.kind, TargetObservation::Kind::Present);
    EXPECT_EQ(evidence.observation.pointer, PointerObservation::Matches);
    EXPECT_EQ(evidence.observation.marker, MarkerObservation::Matches);
    std::vector<std::string> keys;
    for (const auto& r : evidence.repositories) keys.push_back(r.key.text());
    // The keys are the manifest's member ids, in which the path `b/c` has become `mem_b_c`; the
    // root has a key of its own and comes first.
    EXPECT_EQ(keys, (std::vector<std::string>{"@root", "mem_a", "mem_b_c"}));
    for (const auto& r : evidence.repositories) {
        SCOPED_TRACE(r.key.text());
        ASSERT_TRUE(r.work.is_known());
        // The clone's family files and the members' checkouts are the workspace's own structure.
        EXPECT_EQ(r.work.value().entries, std::vector<WorkEntry>{});
        ASSERT_TRUE(r.history.is_known());
        EXPECT_FALSE(r.history.value().roots.empty());
        EXPECT_TRUE(std::holds_alternative<ld::verdict::Preserved>(
            p.check_history(ld::HistoryQuery{r.history.value(), r.key})));
    }
    EXPECT_EQ(repository(evidence, "@root").qov_evidence.merge, qov_work_detector::EvidenceState(ev::Absent{}));
    EXPECT_EQ(repository(evidence, "@root").qov_evidence.stash, qov_work_detector::EvidenceState(ev::Absent{}));
    // One question for the whole observation, although three repositories were examined.
    EXPECT_EQ(probes, 1);

    // An open merge counts for the root repository only.
    open_merge = "mrg_1";
    const auto merging = observe(p);
    EXPECT_EQ(repository(merging, "@root").qov_evidence.merge,
              qov_work_detector::EvidenceState(ev::Present{"merge `mrg_1` is open"}));
    EXPECT_EQ(repository(merging, "mem_a").qov_evidence.merge, qov_work_detector::EvidenceState(ev::Absent{}));
}

TEST_F(DisposalPorts, AMissingDirectoryIsMissingWithoutAskingAboutMerges) {
    fs::remove_all(clone_path("feat"));
    auto p = ports(view());
    const auto evidence = observe(p);
    EXPECT_EQ(evidence.observation.kind, TargetObservation::Kind::Missing);
    EXPECT_TRUE(evidence.repositories.empty());
    EXPECT_TRUE(evidence.unknown.empty());
    // With no directory there is nothing a merge could be open in, so the callback must not run.
    EXPECT_EQ(probes, 0);
    // A member the view does not hold is the ports' one failure.
    auto other = ports(view(), "nobody");
    // A missing directory is an ordinary observation, but a name without a row is an error,
    // because there is nothing to compare the target with.
    const auto failed = other.observe_target(clone_path("nobody"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(ld::display(failed.error()), "evidence: no family row named `nobody`");
}

TEST_F(DisposalPorts, StashRecordsAreCountedByTheirYamlExtension) {
    const fs::path bundles = clone_path("feat") / ".qov/stash/bundles";
    fs::create_directories(bundles);
    // Neither file counts. The first has the extension `.yml`, and `.yaml` as a whole file name is
    // a leading-dot name, which `std::filesystem` treats as having no extension.
    qov_test::write_file(bundles / "x.yml", "");
    qov_test::write_file(bundles / ".yaml", "");
    auto p = ports(view());
    EXPECT_EQ(repository(observe(p), "@root").qov_evidence.stash, qov_work_detector::EvidenceState(ev::Absent{}));

    // The directory now holds three files, and the message must still say one record.
    qov_test::write_file(bundles / "x.yaml", "");
    EXPECT_EQ(repository(observe(p), "@root").qov_evidence.stash,
              qov_work_detector::EvidenceState(ev::Uninterpretable{
                  "1 qov stash record(s) under " + bundles.native() +
                  ": this build does not decode qov stash coordination records (design §5.1 needs their surviving "
                  "copies and referenced objects verified), so the lane cannot be deleted while any exists; pop or "
                  "drop the qov stash in the lane first, or `qov local dispose feat --keep` detaches the lane and "
                  "retains every file"}));

    // A bundles entry that cannot be listed.
    fs::remove_all(bundles);
    // Listing a regular file as a directory fails with "Not a directory". The evidence must then
    // be uninterpretable rather than absent, since an unreadable place may hide records and
    // absence would permit deletion.
    qov_test::write_file(bundles, "not a directory");
    EXPECT_EQ(repository(observe(p), "@root").qov_evidence.stash,
              qov_work_detector::EvidenceState(ev::Uninterpretable{bundles.native() + ": Not a directory (os error 20)"}));
}

TEST_F(DisposalPorts, StructuralWorkIsStrippedAndLookalikesAreKept) {
    const fs::path target = clone_path("feat");
    qov_test::write_file(target / ".qov/scratch/x", "x");
    qov_test::write_file(target / "qov.conf/.tmp/y", "y");
    // Shares its first characters with `.qov` but is the user's own file. Matching by plain prefix
    // would drop it and let it be deleted unnoticed.
    qov_test::write_file(target / ".qovx", "user data");
    qov_test::write_file(target / "a/notes", "member's own work");
    auto p = ports(view());
    const auto evidence = observe(p);
    std::vector<std::string> root_paths;
    for (const auto& entry : repository(evidence, "@root").work.value().entries) root_paths.push_back(entry.path);
    EXPECT_EQ(root_paths, std::vector<std::string>{".qovx"});
    ASSERT_EQ(repository(evidence, "mem_a").work.value().entries.size(), 1u);
    // The member's file is reported by the member, with a path relative to it, and not a second
    // time as `a/notes` by the root.
    EXPECT_EQ(repository(evidence, "mem_a").work.value().entries[0].path, "notes");

    // The rule itself: a structural path or anything below it, one trailing "/" ignored.
    WorkObservation observation;
    // Five of the ten entries stay. `.qov/` loses its slash and equals `.qov`, and `.qov/x/y` lies
    // below it, so both go. `b/cd` begins with `b/c` but continues with a letter instead of a
    // slash, so it stays, and so does `b`, which is the parent of a structural path and not below
    // it.
    for (const char* path : {".qov", ".qov/", ".qov/x/y", ".qovx", ".qov.yml", "qov.conf/.tmp/z", "qov.conf/.tmpx",
                             "b/c/", "b/cd", "b"}) {
        observation.entries.push_back(WorkEntry{path, std::nullopt, WorkKind::Untracked});
    }
    // Native stash entries have no path to compare, so stripping must leave their count alone.
    observation.native_stash_entries = 2;
    disposal::strip_structural_work(observation, {".qov", "qov.conf/.tmp", "b/c"});
    std::vector<std::string> kept;
    for (const auto& entry : observation.entries) kept.push_back(entry.path);
    EXPECT_EQ(kept, (std::vector<std::string>{".qovx", ".qov.yml", "qov.conf/.tmpx", "b/cd", "b"}));
    EXPECT_EQ(observation.native_stash_entries, 2u);
}

TEST_F(DisposalPorts, WitnessesAreTheRootAndReadyMembersPairedByManifest) {
    auto family = view();
    // The lambda refers to `family`, so the state changes made further down take effect at the
    // next call.
    const auto paths = [&](const RepoKey& key) {
        std::vector<std::string> out;
        for (const auto& w : disposal::witnesses(native_fs(), root, family, member_name("feat"), key)) {
            // Members are recorded relative to the root, and `lexically_relative` takes `base` off
            // without resolving links, which is why `..` remains in the expected paths.
            out.push_back(w.candidate + " " + w.path.lexically_relative(base).native());
        }
        return out;
    };
    EXPECT_EQ(paths(RepoKey::root()), (std::vector<std::string>{"root proj", "side proj/../proj-side"}));
    // The id is turned into a directory by the candidate's manifest; it cannot be derived from the
    // id, where `b/c` and `b_c` would look the same.
    EXPECT_EQ(paths(RepoKey::member("mem_b_c")),
              (std::vector<std::string>{"root proj/b/c", "side proj/../proj-side/b/c"}));
    for (const RowState state : {RowState::Creating, RowState::Disposing}) {
        // A clone still being created may be incomplete and one being disposed of may soon be
        // gone, so neither can vouch for another's history.
        family.members.at(member_name("side")).state = state;
        EXPECT_EQ(paths(RepoKey::member("mem_a")), std::vector<std::string>{"root proj/a"});
    }
    // A candidate whose manifest cannot be read is left out.
    family.members.at(member_name("side")).state = RowState::Ready;
    // Each candidate is paired through its own manifest, so losing the root's removes the root
    // alone and leaves `side` in the list.
    fs::remove(root / "qov.conf/qov.yml");
    EXPECT_EQ(paths(RepoKey::member("mem_a")), std::vector<std::string>{"side proj/../proj-side/a"});
}

TEST_F(DisposalPorts, HistoryNoSurvivorHoldsIsUnpreserved) {
    // The first query has an empty history. Having nothing to protect does not count as preserved
    // when no repository is paired with the key.
    auto p = ports(view());
    // No pairing at all, even for a repository without protected roots.
    EXPECT_EQ(p.check_history(ld::HistoryQuery{{}, RepoKey::member("mem_gone")}),
              ld::HistoryVerdict(ld::verdict::Unpreserved{"no surviving family repository is paired with mem_gone"}));

    // A commit made only in the doomed clone.
    qov_test::commit_file(clone_path("feat") / "a", "new", "only here\n", "feat only");
    const auto evidence = observe(p);
    const auto& a = repository(evidence, "mem_a");
    const auto verdict = p.check_history(ld::HistoryQuery{a.history.value(), a.key});
    const auto* unpreserved = std::get_if<ld::verdict::Unpreserved>(&verdict);
    ASSERT_NE(unpreserved, nullptr);
    EXPECT_THAT(unpreserved->text, testing::MatchesRegex(
                                       "[0-9]+ protected root\\(s\\) of mem_a are preserved whole in no surviving "
                                       "family repository: .*" + qov_test::rev_parse(clone_path("feat") / "a", "HEAD") + ".*"));
    // The side clone gets the commit: it is preserved there.
    qov_test::git_ok(clone_path("side") / "a", {"fetch", "-q", (clone_path("feat") / "a").native(), "HEAD:refs/heads/kept"});
    // The query is the same as before and the target is not observed again. The changed verdict
    // shows that the witnesses are read at each check.
    EXPECT_TRUE(std::holds_alternative<ld::verdict::Preserved>(p.check_history(ld::HistoryQuery{a.history.value(), a.key})));
}

TEST_F(DisposalPorts, AWitnessInsideTheDeletionTargetIsNoWitness) {
    // The side clone's member "a" is a link into the doomed clone's "a": without care it would
    // "preserve" the very history being deleted.
    qov_test::commit_file(clone_path("feat") / "a", "new", "only here\n", "feat only");
    fs::remove_all(clone_path("side") / "a");
    // The link makes `side` appear to hold the new commit, although its Git directory is the one
    // about to be deleted.
    fs::create_directory_symlink(clone_path("feat") / "a", clone_path("side") / "a");
    auto p = ports(view());
    const auto evidence = observe(p);
    const auto& a = repository(evidence, "mem_a");
    const auto verdict = p.check_history(ld::HistoryQuery{a.history.value(), a.key});
    const auto* unknown = std::get_if<ld::verdict::Unknown>(&verdict);
    // The verdict is unknown rather than unpreserved, as one witness could not be used. The reason
    // gives both the path as recorded for `side` and the resolved Git directory, so the link can
    // be recognized.
    ASSERT_NE(unknown, nullptr) << verdict.index();
    ASSERT_EQ(unknown->reasons.size(), 1u);
    EXPECT_EQ(unknown->reasons[0].detail,
              "witness `side` at " + (root / "../proj-side/a").native() + ": its git directory " +
                  (clone_path("feat") / "a/.git").native() + " lies inside the deletion target " +
                  clone_path("feat").native() + ", so it cannot preserve that target's history");
}

TEST_F(DisposalPorts, AMarkerChangedAfterObservationRemovesNothing) {
    const fs::path target = clone_path("feat");
    const std::string marker = "qov.conf/markers/conf-integrity.yml";
    const std::string good = qov_test::read_file(target / marker);
    // The marker as the committed manifest and lock give it, over a stale committed one.
    const auto regenerate = [&] {
        qov_test::write_file(target / marker, "# stale\n");
        qov_test::git_ok(target, {"commit", "-q", "-am", "stale marker"});
        qov_test::write_file(target / marker, good);
    };
    regenerate();
    // Each case breaks one half of what was observed: the first changes the marker's bytes under
    // the same HEAD, the second moves HEAD while the bytes stay the same.
    const struct {
        std::string name;
        std::function<void()> change;
    } cases[] = {
        {"edited", [&] { qov_test::write_file(target / marker, "# edited\n"); }},
        {"committed", [&] { qov_test::git_ok(target, {"commit", "-q", "-am", "marker"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New ports for each round, so that the evidence remembered from the previous round plays
        // no part.
        auto p = ports(view());
        const auto evidence = observe(p);
        ASSERT_TRUE(p.marker_head());
        EXPECT_EQ(*p.marker_head(), qov_test::rev_parse(target, "HEAD"));
        EXPECT_TRUE(repository(evidence, "@root").work.value().entries.empty()) << "the regeneration is discounted";
        c.change();
        const auto removed = p.remove_directory(target);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), (ld::RemovalFailure{{target}, ld::port_error::AtPath{target, "generated marker evidence changed after observation; no files removed"}}));
        EXPECT_TRUE(fs::exists(target / "qov.conf/qov.yml"));
        // Restores the regenerated state after the edit, which the second case relies on.
        qov_test::write_file(target / marker, good);
    }
    // The second case left the good marker committed, so there would be no regeneration to
    // discount. A stale one is committed again first.
    regenerate();
    // Unchanged, the removal goes ahead.
    auto p = ports(view());
    // The returned evidence is not needed, but the call is: it records the marker's HEAD that the
    // removal checks against.
    observe(p);
    ASSERT_TRUE(p.marker_head());
    EXPECT_TRUE(p.remove_directory(target));
    // `symlink_status` looks at the name itself, so even a dangling link left in its place would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

TEST_F(DisposalPorts, MemberTargetsObserveEveryRow) {
    fs::remove_all(clone_path("side"));
    const auto observed = qov_core::local_clone::adapters::store::member_targets(root, view());
    // A clone whose directory is gone still gets an entry, marked missing, so a caller can look up
    // each row by name.
    ASSERT_EQ(observed.size(), 2u);
    EXPECT_EQ(observed.at(member_name("feat")).kind, TargetObservation::Kind::Present);
    EXPECT_EQ(observed.at(member_name("feat")).pointer, PointerObservation::Matches);
    EXPECT_EQ(observed.at(member_name("side")).kind, TargetObservation::Kind::Missing);
}

}  // namespace
}  // namespace qov_local_clone_test
