// The preservation's own Git effects as crash points: the backup ref, the preservation stash (in
// its checked form and as a root step takes it), the root index rewrite and the backup ref's
// deletion each report a fixed label right after the effect, and only when the call made it; a
// process stopped at the label leaves exactly that effect behind.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "git/preservation.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"

namespace preservation_crash_labels_test {
namespace {

namespace fs = std::filesystem;
using namespace qov_core::git;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

constexpr char backup_ref[] = "refs/qov/merge/m1/mem_a/head";

struct Case {
    std::string name;
    std::string label;
    // Runs the step; the error message when it failed.
    std::function<std::optional<std::string>(const Git2Repository& git)> run;
    // What the repository shows once the effect is there.
    std::function<std::string()> effect;
    // The label reported once the reference's lock is taken, before the effect, when it has one.
    std::string lock_label = {};
};

template <class T>
std::optional<std::string> failure_of(const qov_core::Result<T>& done) {
    if (done) return std::nullopt;
    return done.error().message;
}

class PreservationCrashLabels : public qov_test::GitTest {
protected:
    void SetUp() override {
        repo_ = repo_with_commit();
        head_ = rev_parse(repo_, "HEAD");
        template_ = dir("template");
    }
    void keep() const { fs::copy(repo_, template_, fs::copy_options::recursive | fs::copy_options::copy_symlinks); }
    void restore() const {
        fs::remove_all(repo_);
        fs::copy(template_, repo_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    std::string stash_list() const { return git_ok(repo_, {"stash", "list", "--format=%gs"}); }
    std::string backup() const { return git_ok(repo_, {"for-each-ref", "--format=%(objectname)", backup_ref}); }

    // Undisturbed, the step reports exactly its label once; stopped right after it, the repository
    // holds the effect; run again over its own effect, it reports nothing.
    void expect_label(const Case& c) const {
        SCOPED_TRACE(c.name);
        const auto faulty = FaultyFileSystem::make();
        const Git2Repository git = Git2Repository::make_over(faulty, faulty);
        restore();
        const std::string before = c.effect();
        ASSERT_EQ(c.run(git), std::nullopt);
        const std::string after = c.effect();
        ASSERT_NE(after, before) << "the step had an effect";
        std::vector<std::string> labels;
        std::optional<std::uint64_t> number;
        std::optional<std::uint64_t> locked;
        for (const auto& call : faulty->mutating_log()) {
            if (!call.operation.starts_with("git ")) continue;
            labels.push_back(call.operation);
            if (call.operation == c.lock_label) locked = call.number;
            number = call.number;
        }
        std::vector<std::string> expected{c.label};
        if (!c.lock_label.empty()) expected.insert(expected.begin(), c.lock_label);
        ASSERT_EQ(labels, expected);
        if (locked) {
            // Stopped holding the lock, the effect is not there and the lock file is; the step run
            // again settles the lock of its own and makes the effect.
            restore();
            const auto stop = qov_test::run_with_fault(*faulty, *locked, CallFault::StopAfter, [&] { return c.run(git); });
            ASSERT_TRUE(stop.killed);
            EXPECT_EQ(c.effect(), before);
            EXPECT_TRUE(fs::exists(repo_ / ".git" / (backup_ref + std::string(".lock"))));
            ASSERT_EQ(c.run(Git2Repository::make()), std::nullopt);
            EXPECT_EQ(c.effect(), after);
            EXPECT_FALSE(fs::exists(repo_ / ".git" / (backup_ref + std::string(".lock"))));
        }

        restore();
        const auto stop = qov_test::run_with_fault(*faulty, *number, CallFault::StopAfter, [&] { return c.run(git); });
        ASSERT_TRUE(stop.killed);
        ASSERT_EQ(stop.call->operation, c.label);
        EXPECT_EQ(c.effect(), after);

        const auto again = FaultyFileSystem::make();
        ASSERT_EQ(c.run(Git2Repository::make_over(again, again)), std::nullopt);
        for (const auto& call : again->mutating_log()) EXPECT_FALSE(call.operation.starts_with("git ")) << call.operation;
    }

    fs::path repo_, template_;
    std::string head_;
};

TEST_F(PreservationCrashLabels, EachPreservationEffectReportsItsLabelOnlyWhenItHappens) {
    write_file(repo_ / "work.txt", "post-merge work\n");
    keep();
    const Git2Repository plain = Git2Repository::make();
    const std::string digest = plain.preservation_image(repo_, true).value().digest;
    const std::string message = preservation::stash_message("m1");
    expect_label({"the backup ref", "git backup ref create",
                  [&](const Git2Repository& git) {
                      return failure_of(git.create_backup_ref_checked(repo_, "main", head_, backup_ref, head_));
                  },
                  [&] { return backup(); }, "git backup ref create lock"});
    expect_label({"the checked preservation stash", "git preservation stash",
                  [&](const Git2Repository& git) {
                      return failure_of(git.stash_for_merge_preservation_checked(repo_, "m1", "main", head_, digest, true));
                  },
                  [&] { return stash_list(); }});
    expect_label({"the stash a root step takes", "git preservation stash",
                  [&](const Git2Repository& git) { return failure_of(git.stash_for_merge_preservation(repo_, "m1", true)); },
                  [&] { return stash_list(); }});
    EXPECT_EQ(stash_list(), "On main: " + message);
}

TEST_F(PreservationCrashLabels, TheRootIndexRewriteAndTheBackupDeletionReportTheirLabels) {
    write_file(repo_ / "qov.conf/qov.lock.yml", "lock: 1\n");
    git_ok(repo_, {"add", "-A"});
    git_ok(repo_, {"commit", "-q", "-m", "lock"});
    head_ = rev_parse(repo_, "HEAD");
    git_ok(repo_, {"update-ref", backup_ref, head_});
    keep();
    const GitRootManagedIndexFact marker{GitRootManagedIndexFact::Absent{"qov.conf/markers/m1.yaml"}};
    // The lock's entry dropped from the index: the form a root step normalises to.
    const GitRootManagedIndexFact no_lock{GitRootManagedIndexFact::Absent{"qov.conf/qov.lock.yml"}};
    const GitRootManagedIndexFact no_integrity{GitRootManagedIndexFact::Absent{"qov.conf/markers/conf-integrity.yml"}};
    expect_label({"the managed index rewrite", "git preservation index write",
                  [&](const Git2Repository& git) {
                      if (*git.root_managed_index_matches(repo_, marker, no_lock, no_integrity)) return std::optional<std::string>();
                      return failure_of(git.rewrite_root_managed_index_checked(repo_, marker, no_lock, no_integrity));
                  },
                  [&] { return git_ok(repo_, {"ls-files", "--", "qov.conf"}); }});
    expect_label({"the backup ref deletion", "git backup ref delete",
                  [&](const Git2Repository& git) { return failure_of(git.delete_backup_ref_checked(repo_, backup_ref, head_)); },
                  [&] { return backup(); }, "git backup ref delete lock"});
}

}  // namespace
}  // namespace preservation_crash_labels_test
