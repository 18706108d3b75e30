// Finalization on live repositories: the settled participants are proved on their repositories,
// then the accepted workspace is frozen from the operation baseline or from the selected root's
// result; the directories the merge writes below must be real directories, the root metadata
// exactly the expected bytes in the index and on disk. Invalid metadata in the root's result is
// recorded once as an operation drift, and a recovery that began while finalizing resumes only
// on an exact root.

#include "finalization_support.hpp"

#include <gmock/gmock.h>

#include "git/backend.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"
#include "operation/operation_services.hpp"

namespace merge_finalization_test {
namespace {

using merge::model::common::OperationDrift;
using merge::model::common::OperationDriftKind;

// Gives the whole expected refusal, prefix included, so it is compared with the raw message and
// not with `bare()`. The path goes in as written: callers pass it in the same form as the refusal,
// built on `root()`.
std::string not_real(const fs::path& path) {
    return "workspace root '@root' at '.': QOV-owned path parent '" + path.string() + "' is not a real directory";
}

// One member with a fast-forward to take and one already up to date, with the root not selected.
// The stored record has settled rows but no acceptance; a test that needs the Finalizing state or
// a frozen block writes it itself.
class Finalization : public FinalizationTest {
  protected:
    void SetUp() override {
        workspace({{"ff", SourceShape::FastForward}, {"up", SourceShape::UpToDate}});
        // `settled` really integrates the members with git before the record is written, so the
        // resulting commits in the file are the heads the repositories show.
        write(settled(ws().record()));
    }
};

TEST_F(Finalization, SettledParticipantsCompleteAndTheAcceptanceIsFrozenFromTheBaseline) {
    const auto complete = observe(K::ParticipantsComplete);
    ASSERT_TRUE(complete.has_value()) << complete.error().debug();
    const auto* verified = completed<a::VerifiedParticipants>(*complete);
    ASSERT_NE(verified, nullptr);
    EXPECT_TRUE(verified->matches(stored()));

    // `observe(kind)` loads the record from disk again, so the new state has to be written before
    // the acceptance is asked for.
    Record finalizing = on_disk();
    finalizing.state = OState::Finalizing;
    write(finalizing);
    const auto frozen = observe(K::Acceptance);
    ASSERT_TRUE(frozen.has_value()) << frozen.error().debug();
    const auto* prepared = completed<a::PreparedAcceptedWorkspace>(*frozen);
    ASSERT_NE(prepared, nullptr);
    // No committed root metadata is passed (`std::nullopt`) because the root is not selected: the
    // block must come from the record's baseline alone.
    EXPECT_EQ(prepared->payload(), acceptance::build_v1_acceptance(finalizing, std::nullopt).value());
    using Base = merge::model::v1::acceptance::AcceptedRootBaseV1;
    EXPECT_EQ(prepared->payload().root.base, (Base{Base::BornAttached{ws().root_head(), "main"}}));

    // The engine loop takes the same road, keeps exactly that block and publishes from it.
    Record executing = finalizing;
    // This copy never received the prepared block, as observing does not put it there. Going back
    // to Executing makes the loop do the finalization itself, so the equality at the end compares
    // two blocks that were built separately.
    executing.state = OState::Executing;
    write(executing);
    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().debug();
    const Record done = on_disk();
    EXPECT_EQ(done.state, OState::Completed);
    EXPECT_EQ(done.accepted_workspace, prepared->payload());
}

// Each case disturbs one side, either the live repository or the record in memory. Both
// observations must refuse it, since the acceptance rests on the same proof of the participants.
TEST_F(Finalization, AParticipantIsCompleteOnlyWhenItsRepositoryShowsExactlyItsOutcome) {
    const fs::path ff = repo("mem_ff");
    struct Case {
        std::string name;
        // Null when the case leaves the repository alone; `edit` is null when it leaves the record
        // alone.
        std::function<void()> live;
        std::function<void(Record&)> edit;
        std::string message;
    };
    const std::string live_differs = "live repository no longer exactly matches the successful outcome";
    const std::vector<Case> cases{
        {"untracked file", [&] { qov_test::write_file(ff / "new.txt", "x\n"); }, nullptr, live_differs},
        {"modified file", [&] { qov_test::write_file(ff / "README", "edited\n"); }, nullptr, live_differs},
        {"staged file",
         [&] {
             qov_test::write_file(ff / "README", "edited\n");
             // Staging makes the file and the index agree, so what remains to be noticed is the
             // index differing from HEAD.
             qov_test::git_ok(ff, {"add", "README"});
         },
         nullptr, live_differs},
        {"another branch", [&] { qov_test::git_ok(ff, {"checkout", "-q", "-b", "other"}); }, nullptr, live_differs},
        {"HEAD moved on", [&] { qov_test::commit_file(ff, "more.txt", "more\n", "more"); }, nullptr, live_differs},
        {"conflicted", nullptr, [](Record& r) { r.participants.at("mem_ff").state = PState::Conflicted; },
         "durable participant outcome is not successful and settled"},
        {"an action left", nullptr,
         [](Record& r) {
             // The row keeps its successful state and its resulting commit; the action still
             // pending is enough to refuse it.
             auto& row = r.participants.at("mem_ff");
             row.pending_action = pending(row, merge::model::v1::PreparedIntegration::FastForward{});
         },
         "durable participant outcome is not successful and settled"},
        {"no result", nullptr, [](Record& r) { r.participants.at("mem_ff").resulting_commit.reset(); },
         "durable resulting commit is missing"},
    };
    // Taken before the first case, because "HEAD moved on" advances main and the name `main` would
    // then no longer lead back to the settled result.
    const std::string head = qov_test::rev_parse(ff, "HEAD");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling an empty `std::function` throws, hence the test here and the empty lambda in
        // place of a missing edit below. The edit changes a loaded copy and needs no undoing.
        if (c.live) c.live();
        const auto at = edited(c.edit ? c.edit : [](Record&) {});
        for (const auto kind : {K::ParticipantsComplete, K::Acceptance}) {
            const auto observed = observe(at, kind);
            ASSERT_FALSE(observed.has_value());
            EXPECT_EQ(observed.error().code, ErrorCode::MergeDrift);
            EXPECT_EQ(observed.error().member_id, "mem_ff");
            EXPECT_EQ(observed.error().member_path, "ff");
            EXPECT_EQ(bare(observed.error().message), c.message);
        }
        // The order matters. After "another branch" HEAD is on `other`, and a reset alone would
        // leave it there, so main is checked out first. The reset then brings back commit, index
        // and tracked files, and `clean` removes the untracked file that a reset leaves behind.
        qov_test::git_ok(ff, {"checkout", "-q", "-f", "main"});
        qov_test::git_ok(ff, {"reset", "-q", "--hard", head});
        qov_test::git_ok(ff, {"clean", "-q", "-fd"});
    }

    // Ignored files do not count.
    qov_test::write_file(ff / ".git" / "info" / "exclude", "*.log\n");
    // The pattern is in `.git/info/exclude`, not in a `.gitignore`, so the rule itself adds no
    // file to the working tree that would count as a change.
    qov_test::write_file(ff / "build.log", "x\n");
    const auto complete = observe(K::ParticipantsComplete);
    ASSERT_TRUE(complete.has_value()) << complete.error().debug();
}

// With the native backend the participants are proved side by side, yet the answer is the first
// refusal in selection order: of a drifted member and one whose repository cannot be read, the
// one nearer the start of the selection decides.
TEST_F(FinalizationTest, ManyParticipantsAnswerForTheirFirstRefusalInSelectionOrder) {
    // This test uses the base fixture because `Finalization` would already have built its own
    // workspace of two members.
    std::vector<std::pair<std::string, SourceShape>> members;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) {
        members.emplace_back(name, SourceShape::FastForward);
    }
    workspace(members);
    write(settled(ws().record()));
    services_ = qov_core::operation::OperationServices::native();
    // The undisturbed workspace must pass first; otherwise the refusals below could come from the
    // set-up instead of from the two members broken on purpose.
    const auto complete = observe(K::ParticipantsComplete);
    ASSERT_TRUE(complete.has_value()) << complete.error().debug();

    // Breaks the member and returns the function that repairs it. The id is captured by copy, as
    // the returned function outlives the call and its reference parameter.
    const auto drift = [&](const std::string& id) {
        qov_test::write_file(repo(id) / "stray.txt", "x\n");
        return std::function<void()>([this, id] { fs::remove(repo(id) / "stray.txt"); });
    };
    // With `.git` renamed the member has no repository at its place, so reading it gives an error
    // instead of a difference. The undo puts the name back.
    const auto unreadable = [&](const std::string& id) {
        fs::rename(repo(id) / ".git", repo(id) / "hidden.git");
        return std::function<void()>([this, id] { fs::rename(repo(id) / "hidden.git", repo(id) / ".git"); });
    };
    struct Case {
        std::string name;
        std::function<std::function<void()>(const std::string&)> earlier, later;
        bool drifts;  // the earlier one is the drift; else its unreadable repository's error
    };
    const std::vector<Case> cases{
        {"drift first", drift, unreadable, true},
        {"unreadable first", unreadable, drift, false},
    };
    // Positions 1 and 8 of at least ten leave the two broken members well apart, with sound ones
    // before, between and after them. An answer taken from whichever check ended first could name
    // position 8; the expected one is position 1 in both cases.
    const auto& targets = stored().record.selected_targets;
    ASSERT_GE(targets.size(), 10u);
    const std::string earlier = targets[1], later = targets[8];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto undo_earlier = c.earlier(earlier);
        const auto undo_later = c.later(later);
        for (const auto kind : {K::ParticipantsComplete, K::Acceptance}) {
            const auto observed = observe(kind);
            ASSERT_FALSE(observed.has_value());
            EXPECT_EQ(observed.error().member_id, earlier);
            if (c.drifts) {
                EXPECT_EQ(observed.error().code, ErrorCode::MergeDrift);
                EXPECT_EQ(bare(observed.error().message),
                          "live repository no longer exactly matches the successful outcome");
            } else {
                // The text of the read error is left open. It is enough that it is not the drift
                // text and that it belongs to the earlier member.
                EXPECT_NE(bare(observed.error().message),
                          "live repository no longer exactly matches the successful outcome");
            }
        }
        // Both members are repaired before the next case, which breaks the same two with the roles
        // exchanged.
        undo_later();
        undo_earlier();
    }
    // Passing again shows that the undo functions restored everything, so the second case did not
    // refuse because of leftovers from the first.
    const auto again = observe(K::ParticipantsComplete);
    EXPECT_TRUE(again.has_value()) << again.error().debug();
}

// With the native backend the observations between the lane's first and the one before the merge
// completes may answer for a finished participant from the witness its previous check left
// instead of reading its status again: every change the status sees still refuses there, from the
// full check the witness falls back to, and a change it does not count passes.
TEST_F(Finalization, AWitnessedOutcomeStillRefusesEveryChangeTheStatusSees) {
    services_ = qov_core::operation::OperationServices::native();
    // A publication is observed from a finalizing record with its acceptance already frozen, so
    // `accepted` is applied on top of the settled rows.
    write(accepted(settled(ws().record())));
    const fs::path ff = repo("mem_ff");
    const std::string head = qov_test::rev_parse(ff, "HEAD");
    std::string same_size = qov_test::read_file(ff / "README");
    // Replaces the first byte with one that surely differs: a text starting with `X` gets `Y`, any
    // other gets `X`, so "abc" becomes "Xbc". The length stays the same. README must not be empty
    // for this.
    same_size[0] = same_size[0] == 'X' ? 'Y' : 'X';
    struct Case {
        std::string name;
        std::function<void()> change;
        bool refused;
    };
    // `update-ref` moves main below HEAD without touching index or files; the parent `head~1`
    // exists because the member was fast-forwarded. `read-tree` writes the index again with the
    // entries of HEAD, so the status stays empty, while `rm --cached` keeps README on disk but
    // drops its entry, which the status shows.
    const std::vector<Case> cases{
        {"nothing", [] {}, false},
        // Within the second of the witnessed reading: the stat data alone would not tell.
        {"file edited by hand with the same size", [&] { qov_test::write_file(ff / "README", same_size); }, true},
        {"untracked file", [&] { qov_test::write_file(ff / "new.txt", "x\n"); }, true},
        {"branch moved", [&] { qov_test::git_ok(ff, {"update-ref", "refs/heads/main", head + "~1"}); }, true},
        {"index rewritten with the same entries", [&] { qov_test::git_ok(ff, {"read-tree", "HEAD"}); }, false},
        {"index rewritten without an entry", [&] { qov_test::git_ok(ff, {"rm", "-q", "--cached", "README"}); }, true},
    };
    // Counts the inotify instances of this process by the link targets in `/proc/self/fd`, which
    // ties the test to Linux. A descriptor that is gone before its link is read yields an empty
    // path through the `error_code` overload and is not counted.
    const auto inotify_descriptors = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec).native() == "anon_inode:inotify") ++count;
        }
        return count;
    };
    // Taken before the first observation, so that it does not include the watcher the witnesses
    // bring.
    const std::size_t watching_before = inotify_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first observation leaves the witnesses, the second answers from them.
        for (int i = 0; i < 2; ++i) {
            const auto seen = observe(K::Publication);
            ASSERT_TRUE(seen.has_value()) << seen.error().debug();
        }
        // The comparison is with the count before the loop, not with the previous case. If that
        // was 0, it must be 1 in all six cases; a new instance for each case would already give 2
        // in the second.
        EXPECT_EQ(inotify_descriptors(), watching_before + 1);
        c.change();
        // Follows the change at once, with no pause, so a change has to be noticed even if it came
        // just after the witness was left.
        const auto seen = observe(K::Publication);
        if (c.refused) {
            ASSERT_FALSE(seen.has_value());
            EXPECT_EQ(seen.error().code, ErrorCode::MergeDrift);
            EXPECT_EQ(seen.error().member_id, "mem_ff");
            EXPECT_EQ(bare(seen.error().message), "live repository no longer exactly matches the successful outcome");
        } else {
            EXPECT_TRUE(seen.has_value()) << seen.error().debug();
        }
        // No checkout is needed here: no case switches branches, so HEAD stays on main and the
        // reset moves main back even after "branch moved". The next case then starts from the
        // settled result and leaves new witnesses.
        qov_test::git_ok(ff, {"reset", "-q", "--hard", head});
        qov_test::git_ok(ff, {"clean", "-q", "-fd"});
    }
}

TEST_F(Finalization, TheMergesDirectoriesMustBeRealDirectoriesWhileAMissingTailPasses) {
    // A lambda, so that each call looks at the directories as they are at that moment.
    const auto publication_parents = [&] { return fin::verify_publication_path_parents(*services_.fs, root()); };
    ASSERT_TRUE(publication_parents().has_value());

    // A missing markers directory, or a missing qov.conf, leaves nothing to distrust.
    fs::rename(conf() / "markers", root() / "markers.kept");
    // The markers were moved out of `qov.conf`, so they stay aside when the whole directory is
    // renamed next. They are not put back: the first case below needs the name free, the second
    // uses the kept directory as its link target.
    EXPECT_TRUE(publication_parents().has_value());
    fs::rename(conf(), root() / "conf.kept");
    EXPECT_TRUE(publication_parents().has_value());
    EXPECT_TRUE(fin::verify_metadata_path_parent(*services_.fs, root()).has_value());
    fs::rename(root() / "conf.kept", conf());

    struct Case {
        std::string name;
        fs::path path;  // replaced by what `replace` puts there
        std::function<void(const fs::path&)> replace;
    };
    // Nothing is copied: the directory is renamed and a link takes its old name. The target is
    // relative, `info.real` for `info`, and resolves beside the link. All contents can still be
    // reached through the old path, so the link itself is what must be refused.
    const auto link_to_copy = [](const fs::path& path) {
        fs::rename(path, path.string() + ".real");
        fs::create_directory_symlink(path.filename().string() + ".real", path);
    };
    const auto file = [](const fs::path& path) { qov_test::write_file(path, "not a directory\n"); };
    const std::vector<Case> cases{
        {"markers a file", conf() / "markers", file},
        {"markers a link to a directory", conf() / "markers", [&](const fs::path& p) {
             // Needs `markers` to be absent, which holds because the previous case removed its
             // file.
             fs::rename(root() / "markers.kept", root() / "markers.real");
             fs::create_directory_symlink(root() / "markers.real", p);
         }},
        {"git info a link to a directory", root() / ".git" / "info", link_to_copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.replace(c.path);
        const auto refused = publication_parents();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::MergeDrift);
        EXPECT_EQ(refused.error().member_id, "@root");
        // The refusal must name the very path that was replaced, not its parent or the target of
        // the link.
        EXPECT_EQ(refused.error().message, not_real(c.path));
        // Removes the file or the link itself, never the directory a link points to, so the path
        // is merely missing for the next case.
        fs::remove(c.path);
    }

    // A qov.conf that is a link to a directory fails every finalization observation, before
    // anything else is looked at.
    link_to_copy(conf());
    for (const auto kind : {K::ParticipantsComplete, K::Acceptance}) {
        // Cleared in each pass, so the total below counts the calls of this observation alone.
        // Zero shows that the path check comes before any git call, including those that prove the
        // participants.
        git_->calls.clear();
        const auto observed = observe(kind);
        ASSERT_FALSE(observed.has_value());
        EXPECT_EQ(observed.error().code, ErrorCode::MergeDrift);
        EXPECT_EQ(observed.error().message, not_real(conf()));
        EXPECT_EQ(git_->total(), 0);
    }
}

// Each case spoils the lock and leaves the manifest right, so one bad file in the list is enough
// for a false answer.
TEST_F(Finalization, ExactFilesMeansTheIndexAndTheRegularFileBothHoldTheBytes) {
    const std::string manifest = qov_test::read_file(conf() / "qov.yml");
    const std::string lock = qov_test::read_file(conf() / "qov.lock.yml");
    // `value()` throws on an error, so a missing file or a directory in the file's place must be
    // answered with false and not reported as a failure.
    const auto exact = [&](const std::vector<fin::ExpectedFile>& files) {
        return fin::exact_files(*services_.fs, *services_.git, root(), files).value();
    };
    const std::vector<fin::ExpectedFile> both{{"qov.conf/qov.yml", manifest}, {"qov.conf/qov.lock.yml", lock}};
    EXPECT_TRUE(exact(both));
    // The files are untouched here and the expectation is what differs, by one added line.
    EXPECT_FALSE(exact({{"qov.conf/qov.yml", manifest + "# other\n"}}));

    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const fs::path lock_file = conf() / "qov.lock.yml";
    const std::vector<Case> cases{
        {"edited on disk", [&] { qov_test::write_file(lock_file, lock + "# edited\n"); }},
        {"edited and staged",
         [&] {
             qov_test::write_file(lock_file, lock + "# edited\n");
             qov_test::git_ok(root(), {"add", "qov.conf/qov.lock.yml"});
         }},
        {"staged otherwise, the file unchanged",
         [&] {
             // The edited bytes go into the index and the right ones back to disk. The file alone
             // would pass, so this case fails through the index; "edited on disk" is its
             // counterpart, where the index is still right.
             qov_test::write_file(lock_file, lock + "# edited\n");
             qov_test::git_ok(root(), {"add", "qov.conf/qov.lock.yml"});
             qov_test::write_file(lock_file, lock);
         }},
        {"removed", [&] { fs::remove(lock_file); }},
        {"a link to the same bytes",
         [&] {
             // Reading through the link gives exactly the expected bytes, and the index is
             // unchanged. The answer must still be false, because the path is no regular file.
             qov_test::write_file(root() / "lock.copy", lock);
             fs::remove(lock_file);
             fs::create_symlink(root() / "lock.copy", lock_file);
         }},
        {"a directory",
         [&] {
             fs::remove(lock_file);
             fs::create_directory(lock_file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_FALSE(exact(both));
        // The path may now be a file, a link, a directory or nothing, and `remove_all` handles
        // each. It has to go before the write: writing through a remaining link would change
        // `lock.copy` and leave the link in place.
        fs::remove_all(lock_file);
        qov_test::write_file(lock_file, lock);
        // Two cases staged other bytes, so restoring the file is not enough; the index entry has
        // to be written again as well.
        qov_test::git_ok(root(), {"add", "qov.conf/qov.lock.yml"});
        ASSERT_TRUE(exact(both));
    }
    // Compared with empty text, a directory and an absent path are the doubtful inputs: neither
    // may pass for an empty file, and neither may be an error.
    EXPECT_FALSE(fin::regular_file_equals(*services_.fs, conf(), "").value());
    EXPECT_FALSE(fin::regular_file_equals(*services_.fs, conf() / "absent", "").value());
}

TEST_F(Finalization, WithTheRootNotSelectedTheRootMustStillBeTheOperationBaseline) {
    const std::string moved =
        "workspace root '@root' at '.': workspace root no longer exactly matches the accepted operation baseline";
    const std::string lock = qov_test::read_file(conf() / "qov.lock.yml");
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // The baseline is a commit on an attached branch plus the metadata bytes, and each case breaks
    // one part: a new commit leaves the metadata alone, detaching keeps the same commit, and the
    // edited lock keeps HEAD.
    const std::vector<Case> cases{
        {"HEAD moved", [&] { qov_test::commit_file(root(), "notes.txt", "notes\n", "notes"); }},
        {"HEAD detached", [&] { qov_test::git_ok(root(), {"checkout", "-q", "--detach"}); }},
        {"lock differs", [&] { qov_test::write_file(conf() / "qov.lock.yml", lock + "# edited\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto refused = observe(K::Acceptance);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::MergeDrift);
        EXPECT_EQ(refused.error().message, moved);
        // HEAD is attached to main again before the reset. In the detached case a reset alone
        // would leave it detached, and after the new commit it is the reset that takes main back.
        qov_test::git_ok(root(), {"checkout", "-q", "main"});
        qov_test::git_ok(root(), {"reset", "-q", "--hard", ws().root_head()});
    }

    // The root is exact again at this point, so the refusal comes from the record. Bytes missing
    // from the baseline are a fault of the acceptance's input, with a code of its own, and not a
    // drift of the live root.
    const auto missing = observe(edited([](Record& r) { r.baseline.lock_yaml.reset(); }), K::Acceptance);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::AcceptanceInputDrift);
    EXPECT_EQ(missing.error().message,
              "merge '" + qov_test::merge_fixture::merge_id + "' acceptance rejected: operation baseline lock bytes are missing");
}

// The root itself is a participant here, so its settled result decides the metadata of the
// acceptance. `SetUp` writes no record; each test writes one after bringing the root to the result
// it needs.
class SelectedRoot : public FinalizationTest {
  protected:
    void SetUp() override {
        workspace({{"ff", SourceShape::FastForward}});
        planned_ = ws().record({}, /*with_root=*/true);
    }

    // The root merged into a commit made by `commit` on top of its head.
    void root_merged_by(const std::function<void()>& commit) {
        // The commit comes first, so that HEAD names it when the row is filled. `settled` puts a
        // selected root up to date at its old head, so the row has to be overwritten after that
        // call, not before.
        commit();
        Record record = settled(planned_);
        auto& row = record.participants.at("@root");
        row.state = PState::Merged;
        row.resulting_commit = qov_test::rev_parse(root(), "HEAD");
        write(record);
    }

    // Planned before a test commits to the root and not yet settled, so the root's starting commit
    // is the one it had at set-up.
    Record planned_;
};

TEST_F(SelectedRoot, TheAcceptanceIsFrozenFromTheTextsOfTheRootsResult) {
    write(settled(ws().record({}, /*with_root=*/true)));
    const auto frozen = observe(K::Acceptance);
    ASSERT_TRUE(frozen.has_value()) << frozen.error().debug();
    const auto* prepared = completed<a::PreparedAcceptedWorkspace>(*frozen);
    ASSERT_NE(prepared, nullptr);
    // The texts are read from the working tree, which stands for the commit here because nothing
    // has edited the metadata. An up-to-date root has its own head as result.
    const acceptance::CommittedRootMetadata committed{ws().root_head(), qov_test::read_file(conf() / "qov.yml"),
                                                      qov_test::read_file(conf() / "qov.lock.yml")};
    EXPECT_EQ(prepared->payload(), acceptance::build_v1_acceptance(on_disk(), committed).value());
}

TEST_F(SelectedRoot, AResultWithoutTheLockIsRefusedNamingTheLock) {
    root_merged_by([&] {
        qov_test::git_ok(root(), {"rm", "-q", "qov.conf/qov.lock.yml"});
        qov_test::git_ok(root(), {"commit", "-q", "-m", "no lock"});
    });
    // The lock is gone from the commit, the index and the disk alike. The refusal belongs to the
    // root, with member path `.`, and names the missing file.
    const auto refused = observe(K::Acceptance);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::AcceptanceInputDrift);
    EXPECT_EQ(refused.error().member_id, "@root");
    EXPECT_EQ(refused.error().member_path, ".");
    EXPECT_EQ(bare(refused.error().message), "selected-root result is missing 'qov.conf/qov.lock.yml'");
}

TEST_F(SelectedRoot, InvalidMetadataInTheRootsResultIsRecordedOnceThenIsTheError) {
    root_merged_by([&] {
        qov_test::write_file(conf() / "qov.yml", "schema: qov.workspace/v0\n");
        qov_test::git_ok(root(), {"commit", "-q", "-am", "broken manifest"});
    });

    // The first time the observation succeeds and carries the drift as its value, together with
    // the error to report once the row is recorded.
    const auto first = observe(K::Acceptance);
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    const auto* drift = std::get_if<r::ExactObservationFact::Drift>(&first->value);
    ASSERT_NE(drift, nullptr);
    const qov_core::ModelError error = drift->error;
    EXPECT_EQ(drift->drift.payload(), (OperationDrift{OperationDriftKind::RootCandidateMetadataInvalid, error.message}));
    // The drift is bound to the stored record and to the operation's own `record_drift` step, not
    // to the root's row, although the root's metadata caused it.
    EXPECT_TRUE(drift->drift.matches(stored(), "@operation", "record_drift", "observed"));

    // Once the row is there, the same refusal is the error itself.
    const auto again = observe(edited([&](Record& r) { r.operation_drift.push_back(drift->drift.payload()); }), K::Acceptance);
    // The row was added to a copy in memory. The record on disk still has none, so the first pass
    // of the loop below really has to write it.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, error.code);
    EXPECT_EQ(again.error().message, error.message);

    // Through the engine loop: the first run records the row and fails with the error, a second
    // run fails the same way and records nothing more.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const auto ran = run(Q::ResumeStart);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().message, error.message);
        // The list has exactly one row after each pass: the first pass adds it, and a second one
        // added later would make the sizes differ.
        EXPECT_EQ(on_disk().operation_drift, (std::vector<OperationDrift>{drift->drift.payload()}));
    }
}

class FinalizingRecovery : public FinalizationTest {
  protected:
    void SetUp() override {
        workspace({{"ff", SourceShape::FastForward}});
        write(settled(ws().record()));
    }
    // Asks the forward observation for the recovery evidence of a record edited in memory. The
    // file keeps its settled record, so the same test can call this with and without the
    // acceptance.
    qov_core::Result<r::BoundExactObservation> recover(bool with_acceptance) const {
        const auto at = edited([&](Record& r) {
            // Must come before the next line: `accepted` sets the state to Finalizing and would
            // otherwise overwrite RecoveryRequired.
            if (with_acceptance) r = accepted(r);
            r.state = OState::RecoveryRequired;
            r.recovery_context = merge::model::v1::journal::RecoveryContextV1{Origin::Finalizing};
        });
        return o::forward::observe_forward(services_, context(), at,
                                                        request(at, Q::Continue, a::ObservationKind::of(K::Recovery)), false);
    }
};

TEST_F(FinalizingRecovery, ResumesOnlyWhileTheRootIsExactWithOrWithoutTheAcceptance) {
    // Finalizing can be interrupted before or after the block is frozen, and both records must
    // lead back to the same origin.
    for (const bool with_acceptance : {false, true}) {
        SCOPED_TRACE(with_acceptance);
        const auto resumed = recover(with_acceptance);
        ASSERT_TRUE(resumed.has_value()) << resumed.error().debug();
        const auto* origin = completed<a::VerifiedRecoveryOrigin>(resumed->fact());
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(origin->payload(), Origin::Finalizing);
    }

    const std::string lock = qov_test::read_file(conf() / "qov.lock.yml");
    // Changes the file on disk alone; HEAD, branch and index stay as they were, and that is
    // already enough to stop the recovery.
    qov_test::write_file(conf() / "qov.lock.yml", lock + "# edited\n");
    // The text depends on what the root is compared with: the operation baseline while there is no
    // block, the recorded publication state once there is one.
    struct Case {
        bool with_acceptance;
        std::string message;
    };
    // The drift keeps its text, which names the root, but the error names no member any more.
    for (const auto& c : {Case{false, "workspace root '@root' at '.': workspace root no longer exactly matches the "
                                      "accepted operation baseline"},
                          Case{true, "live publication state does not exactly match the recorded finalizing origin"}}) {
        SCOPED_TRACE(c.with_acceptance);
        const auto refused = recover(c.with_acceptance);
        ASSERT_FALSE(refused.has_value());
        // The same edited lock gives MergeDrift when the acceptance is observed; a recovery
        // reports it as evidence that does not match.
        EXPECT_EQ(refused.error().code, ErrorCode::RecoveryEvidenceMismatch);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_FALSE(refused.error().member_id);
    }
}

}  // namespace
}  // namespace merge_finalization_test
