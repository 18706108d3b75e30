// The clone-local command end to end on real workspaces: placement, readiness, refusals before
// anything is reserved, the report line, the family files it leaves, and what a failed install
// leaves behind.

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "clone_fixture.hpp"
#include "family_store.hpp"
#include "local_clone/create/create.hpp"
#include "support/faulty_file_system.hpp"
#include "support/run_command.hpp"

namespace qov_local_clone_test {
namespace {

using qov_core::ErrorCode;
using qov_core::filesystem::IoError;
namespace create = qov_core::local_clone::create;
using testing::HasSubstr;
using testing::MatchesRegex;

// Each test gets a real workspace `proj` with the members `a` and `b/c`, and drives the command
// through one helper that names a source directory and a clone name. The results are then read in
// up to three places: the returned response or error, the family files on disk, and the Git
// repositories of source and clone. Without a given destination the clone lands beside the family
// root as `proj-<name>`, which is why the tests look at paths such as `base / "proj-a"`. Several
// clones may run in one test; they share the workspace, its family and the event sink.
class CloneLocal : public LocalCloneTest {
  protected:
    fs::path root;

    void SetUp() override {
        // The base fixture has to run first, since `root` is built from the `base` directory it
        // provides.
        LocalCloneTest::SetUp();
        root = base / "proj";
        make_workspace(root, {"a", "b/c"});
    }

    // `from` serves both as the caller's directory in the request and as the directory the command
    // runs for, so a relative `dest` is resolved against it. The result is returned unchecked, so
    // one helper serves successes and refusals. Only a test that injects faults needs to pass
    // `grounds`.
    qov_core::Result<msg::CloneLocalWorkspaceResponse> clone(const fs::path& from, std::string name,
                                                             std::optional<std::string> dest = std::nullopt,
                                                             msg::LocalCloneMode mode = msg::LocalCloneMode::verbatim,
                                                             qov_test::Grounds grounds =
                                                                 qov_test::Grounds::native(true)) {
        msg::CloneLocalWorkspaceRequest request;
        request.meta = meta_at(from);
        request.name = std::move(name);
        request.dest = std::move(dest);
        request.mode = mode;
        // The identifier is computed before the call because the request is moved into the same
        // argument list. Arguments are evaluated in no fixed order, so reading `request_id` there
        // could find a moved-from string.
        const std::string operation_id = "op_" + request.meta.request_id;
        auto response = qov_test::run_command(msg::ActionKind::CloneLocalWorkspace, create::clone_local,
                                              qov_test::with_events(std::move(grounds), sink), from,
                                              std::move(request), operation_id);
        // Taken after success and failure alike. The sink lives as long as the test and keeps
        // appending, so after a second clone `events` also holds the first one's kinds; exact
        // comparisons belong directly after the first clone.
        events = sink.kinds();
        return response;
    }

    // An unexpected success comes back as text starting with "ok: ", so the caller's comparison
    // fails and prints the report instead of reading an error that is not there. A wrong code is a
    // non-fatal failure, and the message is still returned for the caller to match.
    std::string refusal(const qov_core::Result<msg::CloneLocalWorkspaceResponse>& result, ErrorCode code) {
        if (result) return "ok: " + result->envelope.meta.message.value_or("");
        EXPECT_EQ(result.error().code, code) << result.error().message;
        return result.error().message;
    }

    // Nothing of a family anywhere near the root.
    void expect_untouched(const fs::path& destination) {
        // This holds only while no clone has succeeded in the test, because the first success
        // leaves an index in the root.
        EXPECT_FALSE(fs::exists(root / ".qov/local-family.yml"));
        EXPECT_FALSE(fs::exists(destination));
    }

    CollectingSink sink;
    std::vector<std::int64_t> events;
};

TEST_F(CloneLocal, TheFirstCloneFoundsTheFamilyAndReportsItsFigures) {
    const auto made = clone(root, "a");
    ASSERT_TRUE(made) << made.error().message;
    // A refused clone is expected to deliver the same two kinds, so this sequence alone does not
    // tell success from refusal.
    EXPECT_EQ(events, (std::vector<std::int64_t>{0, 5}));
    const std::string message = made->envelope.meta.message.value();
    const fs::path destination = base / "proj-a";
    // The pattern must match the whole message, not a part of it. The destination enters it as
    // pattern text, so the path must not contain regular expression operators. The three
    // repositories are the root, `a` and `b/c`, and the zero remote URLs follow from a source that
    // has no remotes configured.
    EXPECT_THAT(message,
                MatchesRegex("created local clone `a` at " + destination.native() +
                             R"( \(verbatim; recorded as \.\./proj-a; ([0-9]+) files copied \(([0-9]+) natively, )"
                             R"(([0-9]+) ordinarily\), [0-9]+ directories, 0 symlinks, [0-9]+ logical bytes; 0 remote )"
                             R"(URL\(s\) removed; dest-complete: 3 repositories, [0-9]+ objects verified of [0-9]+ in )"
                             R"(store, [0-9]+ ms; family fam_[0-9a-f]{32}, founded\))"));
    EXPECT_EQ(made->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(made->envelope.members.empty());

    // The family on disk: the root's index with a ready row, the clone's pointer and marker.
    const auto view = qov_family_store::read_index(root);
    // Two questions in one: whether the read succeeded, and whether it found an index at all.
    ASSERT_TRUE(view && *view);
    ASSERT_EQ((*view)->members.size(), 1u);
    const auto& row = (*view)->members.begin()->second;
    EXPECT_EQ(row.path, "../proj-a");
    EXPECT_EQ(row.state, qov_family_model::RowState::Ready);
    EXPECT_TRUE(fs::is_regular_file(destination / ".qov/family-root"));
    EXPECT_TRUE(fs::is_regular_file(destination / ".qov/local-clone-allocation"));
    // The index belongs to the family root alone. A clone carries a pointer back to it, so an
    // index here would make the clone look like a root of its own.
    EXPECT_FALSE(fs::exists(destination / ".qov/local-family.yml"));
    // A complete workspace: its manifest back in place, its members' commits as in the source.
    EXPECT_EQ(qov_test::read_file(destination / "qov.conf/qov.yml"), qov_test::read_file(root / "qov.conf/qov.yml"));
    EXPECT_EQ(qov_test::rev_parse(destination / "b/c", "HEAD"), qov_test::rev_parse(root / "b/c", "HEAD"));
    // An empty status also shows that the pointer and the marker file written into the clone do
    // not turn up in Git as untracked files.
    EXPECT_EQ(qov_test::git_ok(destination, {"status", "--porcelain"}), "");

    // The second clone of the family does not found it again.
    const auto second = clone(root, "b");
    ASSERT_TRUE(second) << second.error().message;
    // The pattern closes the parenthesis right after the family id. As the whole text must match,
    // a trailing ", founded" would fail here, and so would a newly made id.
    EXPECT_THAT(second->envelope.meta.message.value(), MatchesRegex(".*; family " + (*view)->family_id.text() + R"(\))"));
}

TEST_F(CloneLocal, AMemberClonesIntoItsRootsFamilyBesideTheRoot) {
    ASSERT_TRUE(clone(root, "a"));
    const fs::path member = base / "proj-a";
    const auto again = clone(member, "b");
    ASSERT_TRUE(again) << again.error().message;
    // Placement starts from the family root even when a member is the source: cloning `proj-a` as
    // `b` gives `proj-b`, not `proj-a-b`. The true source is kept in the row's `source_path`,
    // written relative to the root.
    EXPECT_THAT(again->envelope.meta.message.value(), HasSubstr("at " + (base / "proj-b").native()));
    const auto view = *qov_family_store::read_index(root);
    EXPECT_EQ(view->members.at(member_name("b")).source_path, "../proj-a");
}

// A clone made from a clone reads the family root's manifest through the operation's file system,
// so a fault injected there reaches it, and nothing is reserved.
TEST_F(CloneLocal, TheFamilyRootsManifestIsReadThroughTheOperationsFileSystem) {
    ASSERT_TRUE(clone(root, "a"));
    // The first clone ran on the native file system, so the family already exists when the fault
    // is set. The fault covers reads of one path, the root's manifest, while the clone starts from
    // `proj-a`; the error can therefore only appear if the command goes to the root's copy through
    // the file system it was handed.
    const auto faulty = qov_test::FaultyFileSystem::make();
    faulty->fail(qov_test::FaultyFileSystem::Op::Read, (root / "qov.conf/qov.yml").native(),
                 IoError::from_errno(EACCES));
    const auto refused = clone(base / "proj-a", "b", std::nullopt, msg::LocalCloneMode::verbatim,
                               qov_test::Grounds::over(faulty, faulty));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("the family root's manifest at " + root.native() + ": "));
    EXPECT_THAT(refused.error().message, HasSubstr("Permission denied (os error 13): " + (root / "qov.conf/qov.yml").native() +
                                                     "; nothing was reserved"));
    EXPECT_FALSE(fs::exists(base / "proj-b"));
}

TEST_F(CloneLocal, RefusalsBeforeAnythingIsReserved) {
    // A relative dest counts from the caller's directory, here inside the root.
    EXPECT_THAT(refusal(clone(root, "a", "inside"), ErrorCode::InvalidRequest),
                HasSubstr("destination " + (root / "inside").native() + " is not a usable family member path: "));
    EXPECT_EQ(events, (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(refusal(clone(root, "a", std::nullopt, msg::LocalCloneMode::clean), ErrorCode::UnsupportedOperation),
              "local clone (clean mode) is not supported by this qov-core build");
    EXPECT_EQ(refusal(clone(root, "a", std::nullopt, msg::LocalCloneMode::bare), ErrorCode::UnsupportedOperation),
              "local clone (bare mode) is not supported by this qov-core build");
    // One look at the root covers the three refusals above, as any of them would have left an
    // index there. The destination checked is the default one of the two mode refusals.
    expect_untouched(base / "proj-a");

    // A repository at an unregistered path.
    qov_test::init_repo(root / "tools/x");
    // The repository at `tools/x` lies in the root's tree but is not in the manifest, unlike `a`
    // and `b/c`. Comparing the full text pins the relative spelling of the path in the message and
    // the absence of the registered members from its list.
    EXPECT_EQ(refusal(clone(root, "a"), ErrorCode::InvalidRequest),
              "local clone `a` refused before reservation: source workspace " + root.native() +
                  " contains unregistered Git repositories at tools/x; a QOV workspace may contain only its root and "
                  "registered member repositories. Nested repositories and submodules inside a registered member "
                  "remain that member's responsibility");
    expect_untouched(base / "proj-a");
}

TEST_F(CloneLocal, ARootWithoutCommitsOrWithUncommittedConfigurationIsNotReady) {
    const fs::path fresh = base / "fresh";
    make_workspace(fresh, {});
    // Deleting the ref behind HEAD leaves the branch without a commit, while the files and the
    // index stay. That is why the expected message names the lock file as uncommitted although
    // only `qov.yml` is edited below: without a HEAD there is nothing it could be committed in.
    // Both reasons must appear in one refusal.
    qov_test::git_ok(fresh, {"update-ref", "-d", "HEAD"});
    std::ofstream(fresh / "qov.conf/qov.yml", std::ios::app) << "# edited\n";
    EXPECT_EQ(refusal(clone(fresh, "a"), ErrorCode::InvalidRequest),
              "local clone `a` refused before reservation: source workspace " + fresh.native() +
                  " is not ready for a local family because the workspace root has no committed HEAD; managed "
                  "workspace configuration is uncommitted (qov.conf/qov.lock.yml, qov.conf/qov.yml); commit the "
                  "initial QOV configuration and its integrity marker first. Ordinary worktree changes and "
                  "repositories inside registered members remain valid verbatim clone input; do not run `qov init` "
                  "on another directory to bypass this refusal");
    EXPECT_FALSE(fs::exists(base / "fresh-a"));
}

TEST_F(CloneLocal, ALayoutHazardReachedThroughALinkAndParentIsRefused) {
    const fs::path outside = base / "elsewhere";
    fs::create_directory(outside);
    // The link makes the text and the file system disagree. Shortened as text, `x/../hooks` is
    // `hooks` inside member `a`; followed on disk, `x` leads to `base/elsewhere`, its parent is
    // `base`, and the hooks directory is `base/hooks`, outside the workspace. A check that only
    // normalizes the string would let this through.
    fs::create_directory_symlink(outside, root / "a" / "x");
    qov_test::git_ok(root / "a", {"config", "core.hooksPath", "x/../hooks"});
    const auto refused = clone(root, "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::UnsupportedSourceLayout);
    EXPECT_THAT(refused.error().message, HasSubstr("inventory source failed: "));
    EXPECT_THAT(refused.error().message, HasSubstr("x/../hooks"));
    EXPECT_THAT(refused.error().message, HasSubstr("nothing was reserved"));
    expect_untouched(base / "proj-a");
}

TEST_F(CloneLocal, ANonEmptyDestinationInAFamilyItFoundedLeavesNoIndex) {
    fs::create_directory(base / "proj-a");
    qov_test::write_file(base / "proj-a/keep", "x");
    const auto refused = clone(root, "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::PathCollision);
    EXPECT_THAT(refused.error().message, HasSubstr("; effects: []; nothing was reserved"));
    // This would have been the root's first clone, so no family existed before it. After the
    // refusal none may exist either, and the file that occupied the destination keeps its content.
    EXPECT_FALSE(fs::exists(root / ".qov/local-family.yml"));
    EXPECT_EQ(qov_test::read_file(base / "proj-a/keep"), "x");
}

TEST_F(CloneLocal, AFailureAfterTheReservationKeepsTheCreatingRowWithItsError) {
    // A named pipe is no entry the copier copies: the copy stops after the reservation.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const auto failed = clone(root, "a");
    ASSERT_FALSE(failed);
    const fs::path destination = base / "proj-a";
    EXPECT_EQ(failed.error().code, ErrorCode::CopyFailed);
    EXPECT_THAT(failed.error().message,
                HasSubstr("; the `creating` row `a` and " + destination.native() +
                          " are retained for inspection (`qov local list` reports it; `qov local dispose a --keep` "
                          "detaches it)"));
    // The list shows how far the install came: the row and the directory exist, no `TreeCopied`
    // follows, and recording the error was the last thing done.
    EXPECT_THAT(failed.error().message, HasSubstr("effects: [RowAllocated, DestinationAllocated, ErrorRecorded]"));
    const auto view = *qov_family_store::read_index(root);
    const auto& row = view->members.at(member_name("a"));
    EXPECT_EQ(row.state, qov_family_model::RowState::Creating);
    ASSERT_TRUE(row.last_error);
    // The same failure is stored in the index, so it can be looked up later without the output of
    // the failed command.
    EXPECT_THAT(*row.last_error, HasSubstr("copy tree: copy failed at pipe: UnsupportedEntry"));
    // The stopped clone stays private.
    struct stat metadata {};
    ASSERT_EQ(::stat(destination.c_str(), &metadata), 0);
    // The mask drops the file type bits that `st_mode` also carries, leaving the permission bits
    // and the set-id and sticky bits.
    EXPECT_EQ(metadata.st_mode & 07777, 0700u);
    // A new clone under the same name is refused by the family's rules while the row stands.
    const auto again = clone(root, "a", (base / "other").native());
    // The destination `other` is free, so the collision can only come from the name `a`, which the
    // retained row still occupies.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::PathCollision);
    EXPECT_FALSE(fs::exists(base / "other"));
}

TEST_F(CloneLocal, TheClonesRootTakesTheSourceRootsMode) {
    // Both modes are set with `chmod`, so the umask has no part in the source's mode. Each round
    // needs its own clone name, because a family holds one row per name.
    for (const mode_t mode : {mode_t{0700}, mode_t{0755}}) {
        ASSERT_EQ(::chmod(root.c_str(), mode), 0);
        const std::string name = mode == 0700 ? "private" : "open";
        ASSERT_TRUE(clone(root, name));
        struct stat metadata {};
        ASSERT_EQ(::stat((base / ("proj-" + name)).c_str(), &metadata), 0);
        EXPECT_EQ(metadata.st_mode & 07777, mode) << name;
    }
    // An empty directory that was there keeps its own mode.
    fs::create_directory(base / "given");
    // The loop leaves the root at 0755. With 0750 here, a clone that copied the root's mode onto
    // the existing directory would be noticed.
    ASSERT_EQ(::chmod((base / "given").c_str(), 0750), 0);
    ASSERT_TRUE(clone(root, "given", (base / "given").native()));
    struct stat metadata {};
    ASSERT_EQ(::stat((base / "given").c_str(), &metadata), 0);
    EXPECT_EQ(metadata.st_mode & 07777, 0750u);
}

// Every regular file below a Git directory: its inode and its bytes.
std::map<std::string, std::pair<ino_t, std::string>> files_of(const fs::path& git_dir) {
    std::map<std::string, std::pair<ino_t, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
        // `symlink_status` does not follow links, so a link to a regular file is skipped rather
        // than counted as that file. The keys below are paths relative to the Git directory, which
        // lets the maps of source and clone be compared entry by entry.
        if (entry.symlink_status().type() != fs::file_type::regular) continue;
        struct stat metadata {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &metadata), 0);
        out[entry.path().lexically_relative(git_dir).generic_string()] = {metadata.st_ino,
                                                                          qov_test::read_file(entry.path())};
    }
    return out;
}

// Whether the Git directory's relative path names a pack, a pack index or a loose object.
bool is_object_file(const std::string& relative) {
    // A loose object is named by 40 hexadecimal digits, two for the directory and 38 for the file.
    // Other files beside a pack, such as a `.rev`, do not match and would fail the test if they
    // were shared.
    static const std::regex object(R"(objects/([0-9a-f]{2}/[0-9a-f]{38}|pack/pack-[0-9a-f]{40}\.(pack|idx)))");
    return std::regex_match(relative, object);
}

// Where copy-on-write is refused a clone shares the source's object files (they are linked) and
// copies everything Git rewrites in place or by name. Whatever the clone
// then writes (objects, a repack, a gc that prunes, configuration, refs) leaves every file of the
// source as it was; towards another device nothing is shared at all.
TEST_F(CloneLocal, ObjectFilesSharedWithTheSourceSurviveEveryWriteOfTheClone) {
    const fs::path member = root / "a";
    // The order produces each kind of file at once. The second commit goes into a pack and its
    // branch into `packed-refs`; the third commit, made afterwards, leaves loose objects and
    // writes `refs/heads/main` anew as a loose ref. `gc.auto=0` keeps Git from starting its own
    // collection in between. The loop below fails early if a file is missing.
    qov_test::commit_file(member, "second", "second\n", "second");
    qov_test::git_ok(member, {"-c", "gc.auto=0", "repack", "-adq"});
    qov_test::git_ok(member, {"pack-refs", "--all"});
    const std::string loose = qov_test::commit_file(member, "third", "third\n", "third");
    const fs::path source_git = member / ".git";
    for (const char* file : {"config", "HEAD", "index", "packed-refs", "info/exclude", "refs/heads/main"}) {
        ASSERT_TRUE(fs::is_regular_file(source_git / file)) << file;
    }
    // Taken once, before either clone. Both rounds compare against it, so a change made by the
    // cloning itself is caught as well as one made by later writes.
    const auto before = files_of(source_git);

    // The test needs this directory to be on a different file system from `base`, since a hard
    // link cannot cross from one to another.
    qov_test::TempDir other_device("/dev/shm");
    struct Case {
        std::string name;
        std::optional<std::string> dest;
        bool shares;
    };
    for (const Case& c : {Case{"same file system", std::nullopt, true},
                          Case{"another device", (other_device.path() / "far").native(), false}}) {
        SCOPED_TRACE(c.name);
        const auto made = clone(root, c.shares ? "near" : "far", c.dest);
        ASSERT_TRUE(made) << made.error().message;
        const fs::path clone_git = fs::path(c.dest.value_or((base / "proj-near").native())) / "a" / ".git";

        std::set<std::string> shared;
        for (const auto& [relative, file] : files_of(clone_git)) {
            const auto source = before.find(relative);
            // The same relative path with the same inode number means that the clone's file is a
            // hard link to the source's. Equal content in separate files does not count.
            if (source != before.end() && source->second.first == file.first) shared.insert(relative);
        }
        for (const std::string& relative : shared) EXPECT_TRUE(is_object_file(relative)) << relative;
        // A file system that clones copy-on-write shares blocks, never a file.
        std::smatch natively;
        const std::string report = made->envelope.meta.message.value_or("");
        ASSERT_TRUE(std::regex_search(report, natively, std::regex(R"(\(([0-9]+) natively,)"))) << report;
        // Zero native copies means that no copy-on-write took place, and then the pack and the
        // loose object must be linked. With a native count above zero, or on the other device, no
        // file may be shared. For a loose id starting `ab12`, the path looked for starts
        // `objects/ab/12`.
        if (c.shares && natively[1] == "0") {
            EXPECT_TRUE(std::ranges::any_of(shared, [](const std::string& p) { return p.ends_with(".pack"); }));
            EXPECT_TRUE(shared.contains("objects/" + loose.substr(0, 2) + "/" + loose.substr(2)));
        } else {
            EXPECT_TRUE(shared.empty());
        }

        const fs::path clone_member = clone_git.parent_path();
        // The writes below cover different ways to touch a file: new objects, a configuration
        // rewrite, a new ref, a direct write to `info/exclude`, and a repack and prune that delete
        // old object files. Deleting a linked file removes only the clone's name for it, whereas a
        // write into a linked file would show up in the source.
        const std::string fresh = qov_test::commit_file(clone_member, "clone", "clone only\n", "clone only");
        qov_test::git_ok(clone_member, {"config", "clone.written", "yes"});
        qov_test::git_ok(clone_member, {"update-ref", "refs/heads/side", "HEAD~1"});
        qov_test::write_file(clone_git / "info/exclude", "clone-only\n");
        qov_test::git_ok(clone_member, {"-c", "gc.auto=0", "repack", "-adq"});
        qov_test::git_ok(clone_member, {"gc", "-q", "--prune=now"});
        EXPECT_EQ(qov_test::git_ok(clone_member, {"rev-parse", "HEAD"}), fresh);

        // Bytes catch a write that went through a link; inode numbers catch a file that was
        // replaced by another with equal content.
        EXPECT_EQ(files_of(source_git), before) << "every file of the source, its bytes and its inode";
        // The clone's new commit must be unknown to the source, which shows that new objects go to
        // the clone's own store. The full `fsck` then confirms that the source still has every
        // object it needs.
        EXPECT_NE(qov_test::run_git_in(member, {"cat-file", "-e", fresh}).exit_code, 0);
        EXPECT_EQ(qov_test::run_git_in(member, {"fsck", "--no-progress", "--full"}).exit_code, 0);
    }
}

TEST_F(CloneLocal, AHeldFamilyLockRefusesWithTheStoresError) {
    // The result stays in a variable so that the lock is still held while the clone runs. Holder
    // and command share one process, so the lock has to exclude a second taker there too.
    auto held = qov_family_store::YamlFamilyStore::try_lock(root);
    ASSERT_TRUE(held);
    const auto refused = clone(root, "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::OpenOperation);
    EXPECT_THAT(refused.error().message, testing::StartsWith("local clone (verbatim mode): local family: "));
}

}  // namespace
}  // namespace qov_local_clone_test
