// Whole commands killed at each of their durable steps (file system calls and Git effects alike):
// the records are never torn, nothing the system wrote is blamed on the user, no temporary file
// reaches the root's index, and the next command succeeds.

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/backend.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/handle_commit.hpp"
#include "workspace_ops/handle_create_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_core::artifact::ConfIntegrityVerdict;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::read_file;

// The counter runs through the whole process, giving "crash-1", "crash-2" and so on. A command run
// again after a kill therefore arrives as a new request and not as a repeat of the interrupted
// one's id.
msg::RequestMeta crash_meta_at(const fs::path& caller) {
    static int counter = 0;
    msg::RequestMeta meta;
    meta.request_id = "crash-" + std::to_string(++counter);
    meta.schema_version = "qov.protocol/v0";
    meta.invocation = msg::InvocationContext{caller.native()};
    return meta;
}

using qov_test::Grounds;
using qov_test::run_command;
namespace create_repo_ops = qov_core::workspace_ops::handle_create_repo;

// Returns nothing on success and the message on refusal, so a result that tests true means
// failure. The other two command helpers and CommandCrashCase::run keep the same convention, which
// is why ASSERT_FALSE around them demands success.
std::optional<std::string> create_repo(const Grounds& grounds, const fs::path& root,
                                       const std::string& member_path) {
    msg::CreateRepoRequest request;
    request.meta = crash_meta_at(root);
    request.member_path = member_path;
    auto done = run_command(msg::ActionKind::CreateRepo, create_repo_ops::handle_create_repo, grounds, root, request);
    if (done) return std::nullopt;
    return done.error().message;
}

std::optional<std::string> add_existing_repo(const Grounds& grounds, const fs::path& root,
                                             const std::string& repository) {
    msg::AddExistingRepoRequest request;
    request.meta = crash_meta_at(root);
    // Given as a full path below the root, where create_repo passes its member path as it stands.
    request.repository_path = (root / repository).native();
    auto done = run_command(msg::ActionKind::AddExistingRepo, create_repo_ops::handle_add_existing_repo, grounds, root, request);
    if (done) return std::nullopt;
    return done.error().message;
}

// Builds the request afresh on each call, as the matrix runs the same command many times.
std::optional<std::string> commit(const Grounds& grounds, const fs::path& root) {
    msg::CommitRequest request;
    request.meta = crash_meta_at(root);
    request.message = "Change lib\n";
    auto done = run_command(msg::ActionKind::Commit, qov_core::workspace_ops::handle_commit::handle_commit, grounds,
                            root, request);
    if (done) return std::nullopt;
    return done.error().message;
}

// One command under the matrix: what the workspace holds before it, and the command itself.
struct CommandCrashCase {
    // Names the test, heads the printed matrix and is what cases_named looks for.
    std::string name;
    // Runs once for each test on the template, before any copy of it is made, so it may be slow
    // and may run commands of its own.
    std::function<void(const fs::path& root)> arrange;
    // Called with faulty grounds for the run under test and with native ones for the run after it,
    // so it must take its file system from `grounds`.
    std::function<std::optional<std::string>(const Grounds& grounds, const fs::path& root)> run;
    // What must hold once the command has been run again after the kill; nothing when empty.
    std::function<void(const fs::path& root)> settled = {};
};

// Every member's lock row at its HEAD, and the root's records committed: a workspace commit cut
// short after its member commits has been finished by the next one.
void members_recorded_by_the_root(const fs::path& root) {
    // Goes by the state on disk alone, so it holds whether the interrupted commit or the one after
    // it did the work.
    const auto lock = qov_core::artifact::read_lock(root);
    ASSERT_TRUE(lock);
    // The lock is keyed by member id, while the repository is found by its directory: "mem_lib" is
    // at "lib".
    for (const auto& [id, member] : std::map<std::string, std::string>{{"mem_lib", "lib"}, {"mem_tool", "tool"}}) {
        // Checked first because at() throws for a missing key, which would end the test without
        // naming the member.
        ASSERT_TRUE(lock->members.contains(id)) << id;
        EXPECT_EQ(lock->members.at(id).commit, qov_test::rev_parse(root / member, "HEAD")) << id;
        // Nothing staged or modified may be left among the tracked files; a change still staged
        // would mean that the member's commit was never made.
        EXPECT_EQ(git_ok(root / member, {"status", "--porcelain", "--untracked-files=no"}), "") << id;
    }
    // Limited to the records' directory, so other changes in the root do not matter here.
    EXPECT_EQ(git_ok(root, {"status", "--porcelain", "--", "qov.conf"}), "");
    const std::string trailer = git_ok(root, {"log", "-1", "--format=%(trailers:key=QOV-Commit-ID,valueonly)"});
    EXPECT_FALSE(trailer.empty()) << "the root's last commit is a workspace commit";
    // The commit id in the trailer is also the marker's file name, which ties the root's last
    // commit to a record on disk.
    EXPECT_TRUE(fs::exists(root / "qov.conf/markers" / (trailer + ".yaml"))) << trailer;
}

// Without this GoogleTest prints the parameter as raw bytes, since the struct has no stream
// operator.
void PrintTo(const CommandCrashCase& c, std::ostream* os) { *os << c.name; }

const std::vector<CommandCrashCase> command_crash_cases = {
    {"create_repo", [](const fs::path&) {},
     [](const Grounds& grounds, const fs::path& root) { return create_repo(grounds, root, "lib"); }},
    {"add_existing_repo",
     [](const fs::path& root) {
         // A repository already lying in the workspace, with one commit so that it has a HEAD to
         // be recorded.
         qov_test::init_repo(root / "ext");
         qov_test::commit_file(root / "ext", "README", "ext\n", "first");
     },
     [](const Grounds& grounds, const fs::path& root) { return add_existing_repo(grounds, root, "ext"); }},
    {"commit",
     [](const fs::path& root) {
         // Two members, so that a kill can also fall after one member's commit and before the
         // other's.
         for (const char* member : {"lib", "tool"}) {
             ASSERT_FALSE(create_repo(Grounds::native(true), root, member));
         }
         // No git add goes before it: the commit takes what creating the members has staged in the
         // root. With that in history, what the command under test commits is its own work.
         git_ok(root, {"commit", "-q", "-m", "members"});
         for (const char* member : {"lib", "tool"}) {
             qov_test::write_file(root / member / "change.txt", "change\n");
             // Staged but not committed, which leaves each member something for the workspace
             // commit to take up.
             git_ok(root / member, {"add", "change.txt"});
         }
     },
     [](const Grounds& grounds, const fs::path& root) { return commit(grounds, root); }, members_recorded_by_the_root},
};

// Setting up a workspace takes several commands, so it is done once for each test in template_;
// each run then starts from a plain copy of it.
class CommandCrash : public qov_test::GitTest, public testing::WithParamInterface<CommandCrashCase> {
protected:
    void SetUp() override {
        template_ = dir("template");
        msg::CreateWorkspaceRequest request;
        request.meta = crash_meta_at(tmp_.path());
        request.path = template_.native();
        request.workspace_id = "ws_crash";
        auto created = run_command(msg::ActionKind::CreateWorkspace, create_repo_ops::handle_create_workspace,
                                   Grounds::native(true), tmp_.path(), request, "op-create");
        ASSERT_TRUE(created) << created.error().message;
        // Commits the new workspace's files, so that arrange and the runs start from a root with
        // history and nothing pending.
        git_ok(template_, {"add", "-A"});
        git_ok(template_, {"commit", "-q", "-m", "workspace"});
        // Comes last because the arrangements create members or repositories inside a workspace
        // that must already exist.
        GetParam().arrange(template_);
    }
    fs::path root() const { return runs_ / "ws"; }
    // The old copy has to go first: fs::copy without an overwrite option fails on the first file
    // already there, and leftovers of the previous kill would spoil the next run. Links are copied
    // as links and not followed.
    void prepare() const {
        fs::remove_all(root());
        fs::copy(template_, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    fs::path template_;
    // Separate from template_, so that a killed command can damage only the copy.
    qov_test::TempDir runs_{qov_test::memory_temp_base()};
};

// For each step: a fresh workspace, the command stopped after that step, then the checks in the
// workspace as the stop left it. The checks build on one another: first the records are inspected
// untouched, then another command runs, then the interrupted one runs again.
TEST_P(CommandCrash, KilledAtEveryStepItIsNeverBlamedOnTheUserAndTheNextCommandSucceeds) {
    const CommandCrashCase& command = GetParam();
    const auto faulty = FaultyFileSystem::make();
    // The one faulty object is passed for both arguments, so both parts of the grounds share its
    // faults and its numbering.
    const auto over_faults = Grounds::over(faulty, faulty);
    const auto native = Grounds::native(true);
    const std::vector<std::string> records = {"qov.conf/qov.yml", "qov.conf/qov.lock.yml",
                                              "qov.conf/markers/conf-integrity.yml"};
    prepare();
    std::map<std::string, std::string> old_records;
    // Read once from an untouched copy; this serves all steps because each of them starts from the
    // same template.
    for (const auto& record : records) old_records[record] = read_file(root() / record);

    // Outcome of the command run again by the user, and of the records, over the steps.
    std::map<std::string, int> retry_outcomes;
    // Tallied for the printed matrix and not asserted: a kill may rightly leave the records either
    // before or after the change.
    std::map<std::string, int> record_outcomes;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, CallFault::StopAfter,
        {.prepare = [&] { prepare(); },
         .operation = [&] { return command.run(over_faults, root()); },
         .check =
             [&](const FaultRun& run) {
                 bool all_old = true;
                 for (const auto& record : records) {
                     // One record that differs is enough to count the step as "new", even when the
                     // other two are still old.
                     if (read_file(root() / record) != old_records[record]) all_old = false;
                 }
                 // Never torn: whatever changed still reads as a record.
                 EXPECT_TRUE(qov_core::artifact::read_manifest(root()));
                 EXPECT_TRUE(qov_core::artifact::read_lock(root()));
                 ++record_outcomes[all_old ? "old" : "new"];
                 const auto verdict = qov_core::artifact::inspect_conf_integrity(root());
                 // A kill between writing a record and writing the digest that vouches for it must
                 // not look like an edit made by the user.
                 EXPECT_FALSE(std::holds_alternative<ConfIntegrityVerdict::HandEdited>(verdict.value))
                     << "killed after " << run.call->operation << " " << run.call->places;

                 // The next command, on another member, goes through; then once more is refused
                 // as a duplicate and changes nothing.
                 const auto next = create_repo(native, root(), "other");
                 // The message is streamed only when the expectation fails, and then `next` does
                 // hold one.
                 EXPECT_FALSE(next.has_value()) << *next;
                 // Read after the first creation has succeeded, so that the refused repetition can
                 // be held against it byte for byte.
                 const std::string manifest = read_file(root() / "qov.conf/qov.yml");
                 const auto again = create_repo(native, root(), "other");
                 EXPECT_TRUE(again.has_value());
                 EXPECT_EQ(read_file(root() / "qov.conf/qov.yml"), manifest);
                 // Looks at the index and not the directory: a temporary file left on disk by the
                 // kill is tolerated, one staged for the root's next commit is not.
                 const std::string staged = git_ok(root(), {"diff", "--cached", "--name-only"});
                 EXPECT_THAT(staged, testing::Not(testing::HasSubstr(".tmp"))) << staged;

                 // The interrupted command itself, run again.
                 const auto retried = command.run(native, root());
                 // A refusal is an accepted outcome here and is only counted, since the
                 // interrupted run may have got far enough for a repetition to be turned down.
                 // What has to hold beyond that is left to `settled`.
                 ++retry_outcomes[retried ? "refused: " + *retried : "done"];
                 if (command.settled) {
                     // The expectations in `settled` sit in a function of their own and do not
                     // know the step; the trace adds it to their failures.
                     SCOPED_TRACE(testing::Message() << "killed after " << run.call->operation << " "
                                                     << run.call->places);
                     command.settled(root());
                 }
             },
         .limit = 400});
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    std::cout << "[ matrix   ] " << command.name << ", stop after: " << enumeration.steps << " steps;";
    for (const auto& [outcome, count] : record_outcomes) std::cout << " records " << outcome << " " << count << ";";
    std::cout << "\n";
    for (const auto& [outcome, count] : retry_outcomes) {
        std::cout << "[ matrix   ]   run again: " << count << " x " << outcome << "\n";
    }
    // The steps themselves, for the reader of the matrix.
    prepare();
    // One more run from a fresh copy with the numbering restarted, made only to have the list of
    // calls to print.
    faulty->restart_numbering();
    ASSERT_FALSE(command.run(over_faults, root()));
    for (const auto& call : faulty->mutating_log()) {
        // A call on two paths is logged as "from -> to" and only the first is printed: "x.tmp ->
        // x" gives "x.tmp". Without an arrow find returns npos, and substr keeps the whole text.
        std::cout << "[ matrix   ]   " << call.number << " " << call.operation << " "
                  << fs::relative(call.places.substr(0, call.places.find(" -> ")), root()).string() << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandCrash, testing::ValuesIn(command_crash_cases),
                         [](const auto& info) { return info.param.name; });

// The same commands with the reads of file content numbered among the calls and each read failed
// in turn: the command reads its records through the operation's file system, so a failed read
// is its refusal; before its first change nothing is written after it, and a durable write it
// interrupts leaves no temporary file.
class CommandReadFault : public CommandCrash {};

// A name that matches no case gives an empty list, and the suite built from it would then run
// nothing.
std::vector<CommandCrashCase> cases_named(std::string_view name) {
    std::vector<CommandCrashCase> out;
    std::ranges::copy_if(command_crash_cases, std::back_inserter(out), [&](const auto& c) { return c.name == name; });
    return out;
}

// With number_reads switched on the log holds reads and changes together, and this tells them
// apart.
bool is_read(const qov_test::MutatingCall& call) {
    return call.operation == "read" || call.operation == "read_at" || call.operation == "read_all";
}

// First an undisturbed run finds out which reads come before the first change; then each numbered
// call is failed in turn and the failed reads are judged. Early reads have to leave everything as
// it was, while later ones only have to leave whole records and no temporary files.
TEST_P(CommandReadFault, EachFailedReadIsTheCommandsRefusalAndNothingIsWrittenAfterAnEarlyOne) {
    const CommandCrashCase& command = GetParam();
    const auto faulty = FaultyFileSystem::make();
    // Switched on before the first run, so that the numbers found there match those of the runs
    // with faults.
    faulty->number_reads();
    const auto over_faults = Grounds::over(faulty, faulty);
    const std::vector<std::string> records = {"qov.conf/qov.yml", "qov.conf/qov.lock.yml",
                                              "qov.conf/markers/conf-integrity.yml"};

    // The undisturbed run's calls: the lock and the manifest are read before anything changes.
    prepare();
    faulty->restart_numbering();
    ASSERT_FALSE(command.run(over_faults, root()));
    const auto calls = faulty->mutating_log();
    const auto first_change = std::ranges::find_if(calls, [](const auto& call) { return !is_read(call); });
    // Everything below divides the calls at the first change, so a command that changed nothing
    // could not be judged.
    ASSERT_NE(first_change, calls.end());
    const auto read_before_change = [&](std::string_view record) {
        return std::any_of(calls.begin(), first_change, [&](const auto& call) {
            // The log holds full paths, hence the match on the end; neither record's name is the
            // end of the other's.
            return is_read(call) && call.places.ends_with(record);
        });
    };
    EXPECT_TRUE(read_before_change("qov.conf/qov.yml"));
    EXPECT_TRUE(read_before_change("qov.conf/qov.lock.yml"));
    // All calls before the first change are reads, so the one just before it is the last early
    // read: if the first change is call 4, this is 3. Zero means that no read came first.
    const std::uint64_t last_read_before_change = first_change == calls.begin() ? 0 : std::prev(first_change)->number;

    prepare();
    std::map<std::string, std::string> old_records;
    for (const auto& record : records) old_records[record] = read_file(root() / record);
    // Lists all commits reachable from any ref in the root and both members, so a new commit in
    // any of the three changes the text. The directories "lib" and "tool" exist only in the
    // "commit" case, the one case this suite is given.
    const auto heads = [&] {
        return git_ok(root(), {"rev-list", "--all"}) + git_ok(root() / "lib", {"rev-list", "--all"}) +
               git_ok(root() / "tool", {"rev-list", "--all"});
    };
    const std::string old_heads = heads();
    std::map<std::string, int> refused_reads;  // by record
    std::size_t failed_reads = 0;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, CallFault::Fail,
        {.prepare = [&] { prepare(); },
         .operation = [&] { return command.run(over_faults, root()); },
         .check =
             [&](const FaultRun& run) {
                 // Every numbered call gets its turn to fail, changes included; those runs are
                 // passed over here.
                 if (!is_read(*run.call)) return;
                 ++failed_reads;
                 const std::string where = run.call->operation + " " + run.call->places;
                 // Never torn, whatever the read's outcome.
                 EXPECT_TRUE(qov_core::artifact::read_manifest(root())) << where;
                 EXPECT_TRUE(qov_core::artifact::read_lock(root())) << where;
                 if (run.succeeded) return;  // a read the command does without (a digest it recomputes)
                 // A refusal without a message would leave the user with nothing to act on.
                 EXPECT_TRUE(run.failure.has_value() && !run.failure->empty()) << where;
                 for (const std::string_view record : {"qov.conf/qov.yml", "qov.conf/qov.lock.yml"}) {
                     // Counts refusals and not just failed reads, since runs that succeeded have
                     // already returned.
                     if (run.call->places.ends_with(record)) ++refused_reads[std::string(record)];
                 }
                 // A refusal in the middle of a durable write removes its temporary file.
                 for (const auto& entry : fs::recursive_directory_iterator(root() / "qov.conf")) {
                     EXPECT_FALSE(entry.is_regular_file() && entry.path().native().ends_with(".tmp"))
                         << entry.path() << " after " << where;
                 }
                 // A read after the first change may follow writes that rightly stay, so the
                 // strict comparison below does not apply to it.
                 if (run.n > last_read_before_change) return;
                 // The failed read has to be the last call made: if call 3 fails, the run has made
                 // 3 calls in all and has neither tried again nor gone on to a write.
                 EXPECT_EQ(run.calls, run.n) << "calls after the failed " << where;
                 for (const auto& record : records) {
                     EXPECT_EQ(read_file(root() / record), old_records[record]) << record << " after " << where;
                 }
                 // Unchanged records alone would not show a commit made in a member, so the
                 // histories are compared as well.
                 EXPECT_EQ(heads(), old_heads) << where;
             },
         .limit = 400});
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    // The command's own reads of its records are among the numbered calls, and a fault on each is
    // its refusal.
    EXPECT_GT(refused_reads["qov.conf/qov.yml"], 0);
    // Guards against an empty matrix: if the command read its records outside the numbered file
    // system, no read of them would fail and the checks above would pass without testing anything.
    EXPECT_GT(refused_reads["qov.conf/qov.lock.yml"], 0);
    std::cout << "[ matrix   ] " << command.name << ", fail each read: " << failed_reads << " reads of "
              << enumeration.steps << " calls; refused at the manifest " << refused_reads["qov.conf/qov.yml"]
              << " x, at the lock " << refused_reads["qov.conf/qov.lock.yml"] << " x\n";
}

// Limited to the commit case, which has the two member repositories that the test reads.
INSTANTIATE_TEST_SUITE_P(Commands, CommandReadFault,
                         testing::ValuesIn(cases_named("commit")),
                         [](const auto& info) { return info.param.name; });

}  // namespace
