/*
 * Checks that one state of a Git checkout gives one digest, whichever way the digest is reached:
 * by a live capture, from an image built by hand, through another file system, with or without
 * spare threads, or by decoding a native stash. A typical test builds a real repository, changes
 * it, captures it, stashes the work and compares the evidence decoded from the stash with the
 * capture. The capture has to come before the stash, because stashing takes the work out of the
 * worktree. Refusals are compared as the text `outcome` makes of them, so both their code and
 * their wording are pinned.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/preservation_image.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"
#include "git/spare_threads.hpp"
#include "support/forwarding_file_system.hpp"
#include "support/git_fixture.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using namespace qov_core::git::preservation_image;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

// Literal digests pin the encoding itself: a change of layout that altered live captures and
// decoded stashes alike would pass the comparisons between them, but not these. The first is the
// image with no entries, the second a clean checkout whose one file `a` holds "abc".
constexpr char empty_digest[] = "52430048221b13adc959564ec33db2579ca9cfb41aac44da044a820f8e5afb06";
constexpr char abc_digest[] = "9dcc354c095df9f9ca2c0107220b992789adae6945620e5be7977db77d94e80b";

using qov_git_test::outcome;
using qov_git_test::mismatch;

// Adds or removes the three execute bits together and leaves the read and write bits alone, so
// turning them on and off again brings back the mode a plain file had.
void make_executable(const std::filesystem::path& path, bool on) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec,
                                 on ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
}

// A text of `size` bytes that is not one byte repeated.
std::string patterned(std::size_t size) {
    // The letters stand 61 bytes apart and step by 61 % 26 = 9 places: a, j, s, b and so on. The
    // text repeats after 26 * 61 = 1586 bytes, which does not divide 64 KiB, so a buffer that is
    // dropped, doubled or swapped changes the content.
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 61) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// GoogleTest builds a new fixture for each test, so a backend object serves one test, and the
// calls within that test share it. The test of remembered decodings depends on that sharing.
class PreservationImage : public qov_test::GitTest {
protected:
    const Git2Repository git = Git2Repository::make();

    // The smallest repository with work to image. Left clean, its capture is `abc_digest`.
    std::filesystem::path only_abc(const std::string& name) {
        const auto repo = dir(name);
        qov_test::init_repo(repo);
        commit_file(repo, "a", "abc", "a");
        return repo;
    }

    // A failed capture is recorded as a test failure and turned into a default digest, so the
    // caller can go on comparing. Two failed captures would compare equal, but the test has
    // already failed by then.
    GitPreimageDigest capture(const std::filesystem::path& repo, bool untracked = true) {
        const auto digest = git.preservation_image(repo, untracked);
        EXPECT_TRUE(digest) << digest.error().message;
        return digest.value_or(GitPreimageDigest{});
    }
};

// ------------------------------------------------------------------ the encoding

TEST_F(PreservationImage, WorkedExampleAndEmptyImage) {
    const auto repo = only_abc("repo");
    EXPECT_EQ(capture(repo), (GitPreimageDigest{abc_digest, false, false, false}));

    // The same image built by hand encodes to the 135 bytes whose digest is stated above.
    ImageMap image;
    // The image holds raw id bytes while Git prints hex, so each pair of digits becomes one byte:
    // 40 digits give 20 bytes.
    const auto id = qov_test::rev_parse(repo, "HEAD:a");
    Bytes raw_id;
    for (std::size_t i = 0; i < id.size(); i += 2) raw_id.push_back(static_cast<std::uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16)));
    const std::string abc = "abc";
    image["a"] = ImageEntry{{IndexImage{raw_id, 0100644, 0, 0}},
                            WorktreeImage::file(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3), false)};
    // With a one-byte path, 61 bytes come before the stage's first byte, and the stage takes 11
    // bytes plus the 20 of the id, which makes 92. The remaining 43 describe the worktree file.
    EXPECT_EQ(encode_bytes(image)->size(), 135u);
    EXPECT_EQ(encode(image, {})->digest, abc_digest);

    // Even with no entries the encoding is not empty: 43 bytes come first whatever the image
    // holds.
    const auto empty = encode_bytes({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 43u);
    const auto nothing = dir("nothing");
    qov_test::init_repo(nothing);
    EXPECT_EQ(capture(nothing).digest, empty_digest);
    // Everything excluded is the empty image too.
    write_file(nothing / ".qov/checked-artifacts/a.authority", "x");
    write_file(nothing / ".qov/catalog-final/row", "y");
    // The whole struct is compared, so the excluded files must leave the untracked flag false as
    // well as the digest unchanged.
    EXPECT_EQ(capture(nothing), (GitPreimageDigest{empty_digest, false, false, false}));
}

// An entry with neither a stage nor a worktree side is refused, so a path that exists nowhere has
// to be left out of the map. Id lengths are checked on both sides of an entry: 21 bytes in a stage
// and 19 in a gitlink both fail, one byte off the 20 that is accepted.
TEST(PreservationImageEncoding, RefusesEmptyEntriesAndOddIdLengths) {
    EXPECT_EQ(outcome(encode_bytes(ImageMap{{"p", ImageEntry{}}})), mismatch("empty preservation image entry"));
    EXPECT_EQ(outcome(encode_bytes(ImageMap{{"p", ImageEntry{{IndexImage{Bytes(21, 1), 0100644, 0, 0}}, {}}}})),
              mismatch("unsupported Git object-id length"));
    EXPECT_EQ(outcome(encode_bytes(ImageMap{{"p", ImageEntry{{}, WorktreeImage::gitlink(Bytes(19, 1))}}})),
              mismatch("unsupported Git object-id length"));
    // SHA-256 ids are encoded with algorithm 2 and length 32.
    const auto bytes = encode_bytes(ImageMap{{"p", ImageEntry{{IndexImage{Bytes(32, 7), 0160000, 0, 0}}, {}}}});
    ASSERT_TRUE(bytes);
    // The first two terms, 35 + 8, are the 43 bytes of the empty image, and the rest leads up to
    // the stage of the one-byte path, giving 61. Algorithm and length then sit at bytes 70 and 71,
    // the id follows, and one last byte closes an entry without a worktree side: 61 + 11 + 32 + 1
    // = 105.
    const std::size_t stage_start = 35 + 8 + 8 + 1 + 1 + 8;
    EXPECT_EQ((*bytes)[stage_start + 9], 2);
    EXPECT_EQ((*bytes)[stage_start + 10], 32);
    EXPECT_EQ(bytes->size(), stage_start + 11 + 32 + 1);
}

// ------------------------------------------------------------------ live capture

TEST_F(PreservationImage, DigestFollowsContentAndModeButNotTimes) {
    const auto repo = only_abc("repo");
    const auto clean = capture(repo);

    // New times make the stat data kept in the Git index stale while the content stays the same,
    // so a file that only looks changed must still count as clean, flags included.
    struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimes((repo / "a").c_str(), times), 0);
    EXPECT_EQ(capture(repo), clean);

    make_executable(repo / "a", true);
    const auto executable = capture(repo);
    EXPECT_NE(executable.digest, clean.digest);
    EXPECT_TRUE(executable.unstaged);
    // Taking the bits away again must restore the whole result, not just clear the flag.
    make_executable(repo / "a", false);
    EXPECT_EQ(capture(repo), clean);

    // "abd" is as long as "abc", so the size cannot give the change away; the content has to be
    // read.
    write_file(repo / "a", "abd");
    EXPECT_NE(capture(repo).digest, clean.digest);
}

TEST_F(PreservationImage, FlagsAndTheShapesOfWork) {
    const auto repo = only_abc("repo");
    commit_file(repo, "b", "b\n", "b");
    const auto clean = capture(repo);

    // A deleted tracked file keeps its stage; an untracked file has no stage.
    std::filesystem::remove(repo / "b");
    const auto deleted = capture(repo);
    EXPECT_NE(deleted.digest, clean.digest);
    EXPECT_TRUE(deleted.unstaged);
    // The deletion was made in the worktree alone and the index still lists `b`, so nothing is
    // staged.
    EXPECT_FALSE(deleted.staged);

    write_file(repo / "new", "n\n");
    const auto with_untracked = capture(repo, true);
    EXPECT_TRUE(with_untracked.untracked);
    EXPECT_NE(with_untracked.digest, deleted.digest);
    const auto without_untracked = capture(repo, false);
    // Leaving untracked files out must hide `new` completely: the result equals the one taken
    // before that file existed, in its flags as well as its digest.
    EXPECT_EQ(without_untracked, deleted);

    git_ok(repo, {"add", "new"});
    EXPECT_TRUE(capture(repo).staged);

    // Untracked files of the checked catalog's private paths are no work.
    const auto before = capture(repo);
    write_file(repo / ".qov/checked-artifacts/x.authority", "x");
    // `new` is staged by now, so no ordinary untracked file is left. If the private file were
    // counted, the untracked flag would flip along with the digest.
    EXPECT_EQ(capture(repo), before);
}

TEST_F(PreservationImage, UnpreservableStatesAreRefused) {
    const auto conflicted = repo_with_commit("conflicted");
    qov_test::make_conflict(conflicted);
    qov_test::start_conflicted_merge(conflicted);
    EXPECT_EQ(outcome(git.preservation_image(conflicted, true)), mismatch("unresolved index entries are not preservable"));

    const auto skipped = only_abc("skipped");
    // With this flag set Git takes the worktree file as unchanged, so a change to it could go
    // unnoticed; the capture refuses the flag even though the file here is untouched.
    git_ok(skipped, {"update-index", "--skip-worktree", "a"});
    EXPECT_EQ(outcome(git.preservation_image(skipped, true)),
              mismatch("assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable"));

    const auto fifo = only_abc("fifo");
    std::filesystem::remove(fifo / "a");
    // Opening a fifo for reading normally waits for a writer, so a capture that did so before
    // checking the kind would hang here instead of failing.
    ASSERT_EQ(::mkfifo((fifo / "a").c_str(), 0644), 0);
    EXPECT_EQ(outcome(git.preservation_image(fifo, true)),
              mismatch(fmt::format("unsupported worktree file kind at '{}'", (fifo / "a").string())));
}

// ------------------------------------------------------------------ native stashes

TEST_F(PreservationImage, NativeStashDecodesToTheLiveDigest) {
    const auto repo = only_abc("repo");
    commit_file(repo, "tool.sh", "#!/bin/sh\n", "tool");
    commit_file(repo, "gone", "gone\n", "gone");
    std::filesystem::create_symlink("a", repo / "link");
    git_ok(repo, {"add", "link"});
    git_ok(repo, {"commit", "-q", "-m", "link"});

    // Staged, unstaged and untracked work of regular files, an executable and a link.
    write_file(repo / "a", "staged\n");
    git_ok(repo, {"add", "a"});
    write_file(repo / "a", "staged then changed\n");
    make_executable(repo / "tool.sh", false);
    std::filesystem::remove(repo / "gone");
    std::filesystem::remove(repo / "link");
    std::filesystem::create_symlink("tool.sh", repo / "link");
    write_file(repo / "notes/new.txt", "untracked\n");
    std::filesystem::create_symlink("../a", repo / "notes/up");

    // Both rounds stash the same work, since the apply at the end of the first puts it back.
    // Applying keeps the stash, so in the second round m1 is still there and the count of one also
    // shows that the listing selects by id.
    for (const bool untracked : {true, false}) {
        SCOPED_TRACE(untracked);
        const auto live = capture(repo, untracked);
        EXPECT_TRUE(live.staged);
        EXPECT_TRUE(live.unstaged);
        const std::string id = untracked ? "m1" : "m2";
        std::vector<std::string> push = {"stash", "push", "-q", "-m", "qov:stash_" + id + ": merge preservation"};
        // Without `-u` Git leaves untracked files in the worktree and out of the stash, so the
        // live capture to compare with must leave them out too.
        if (untracked) push.push_back("-u");
        git_ok(repo, push);
        const auto stashes = git.preservation_stashes(repo, id);
        ASSERT_TRUE(stashes) << stashes.error().message;
        ASSERT_EQ(stashes->size(), 1u);
        const auto& evidence = stashes->front();
        EXPECT_EQ(evidence.preimage, live);
        // Git stores the message of a pushed stash behind an "On <branch>: " prefix; the evidence
        // gives it without that prefix.
        EXPECT_EQ(evidence.message, "qov:stash_" + id + ": merge preservation");
        EXPECT_EQ(evidence.stash_oid, qov_test::rev_parse(repo, "stash@{0}"));
        EXPECT_EQ(evidence.base_oid, qov_test::rev_parse(repo, "HEAD"));
        // `--index` restores the staged version of `a` as staged. Without it the index would not
        // come back as it was, and the next round's check of the staged flag would fail.
        git_ok(repo, {"stash", "apply", "-q", "--index"});
        if (!untracked) {
            EXPECT_TRUE(capture(repo, true).untracked);
        }
    }
}

// Through the native file system a regular file is read by its name in the directory kept open,
// in one opening; any other file system is asked by whole paths. Both must give the same image, or the same first failure, for every shape
// a tracked path can take, and the native stash of the same work must decode to it.
TEST_F(PreservationImage, TheNativeReadingByNameGivesTheImageOfTheWholePathReading) {
    struct Case {
        const char* name;
        void (*change)(const std::filesystem::path& repo);
        bool fails;
    };
    // Three sizes sit around a 64 KiB buffer: 65536 bytes fill it exactly, 65537 leave a single
    // byte for a second read, and 204807 make three full buffers and 8199 bytes more. Together
    // with the emptied file they cover the ends of a read loop.
    const Case cases[] = {
        {"edited in place", [](const std::filesystem::path& r) { write_file(r / "d1/f001", "edited\n"); }, false},
        {"emptied", [](const std::filesystem::path& r) { write_file(r / "d1/f001", ""); }, false},
        {"one buffer exactly", [](const std::filesystem::path& r) { write_file(r / "d1/f001", patterned(64 * 1024)); }, false},
        {"past one buffer", [](const std::filesystem::path& r) { write_file(r / "d1/f001", patterned(64 * 1024 + 1)); }, false},
        {"several buffers", [](const std::filesystem::path& r) { write_file(r / "d1/f001", patterned(200 * 1024 + 7)); }, false},
        {"made executable", [](const std::filesystem::path& r) { make_executable(r / "d1/f001", true); }, false},
        {"now a link", [](const std::filesystem::path& r) {
             std::filesystem::remove(r / "d1/f001");
             // The link dangles: the setup writes `f002` to d2, since 2 % 3 = 2, and not to d1.
             // The image must therefore take the link itself and not follow it.
             std::filesystem::create_symlink("f002", r / "d1/f001");
         }, false},
        {"now a directory", [](const std::filesystem::path& r) {
             std::filesystem::remove(r / "d1/f001");
             write_file(r / "d1/f001/inner", "inner\n");
         }, true},
        {"now a fifo", [](const std::filesystem::path& r) {
             std::filesystem::remove(r / "d1/f001");
             // ASSERT macros return from the function they stand in, which here is just the
             // lambda. The test goes on after such a failure, though it is marked as failed.
             ASSERT_EQ(::mkfifo((r / "d1/f001").c_str(), 0644), 0);
         }, true},
        {"deleted", [](const std::filesystem::path& r) { std::filesystem::remove(r / "d1/f001"); }, false},
    };
    const auto by_paths = qov_test::ForwardingFileSystem::make<qov_test::ForwardingFileSystem>();
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit(fmt::format("shape{}", n++));
        for (int i = 0; i < 300; ++i) write_file(repo / fmt::format("d{}/f{:03}", i % 3, i), fmt::format("file {}\n", i));
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "files"});
        c.change(repo);
        write_file(repo / "d2/new", "untracked\n");

        // The qualified name is needed because plain `capture` inside the fixture means its
        // member, which takes no file system and records a failure instead of returning it.
        const auto read_by_name = qov_core::git::preservation_image::capture(native, repo, true);
        const auto read_by_path = qov_core::git::preservation_image::capture(*by_paths, repo, true);
        ASSERT_EQ(read_by_name.has_value(), read_by_path.has_value());
        if (c.fails) {
            ASSERT_FALSE(read_by_name.has_value());
            // Agreeing that the capture fails is not enough: both readings must give the same code
            // and message, including the path named in it.
            EXPECT_EQ(outcome(read_by_name), outcome(read_by_path));
            continue;
        }
        ASSERT_TRUE(read_by_name.has_value()) << read_by_name.error().message;
        EXPECT_EQ(*read_by_name, *read_by_path);
        EXPECT_TRUE(read_by_name->unstaged && read_by_name->untracked);
        // Both readings come before this line, because the push cleans the worktree they have to
        // see.
        git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_shape: merge preservation"});
        const auto stashes = git.preservation_stashes(repo, "shape");
        ASSERT_TRUE(stashes) << stashes.error().message;
        ASSERT_EQ(stashes->size(), 1u);
        EXPECT_EQ(stashes->front().preimage, *read_by_name);
    }
}

// A capture of a few hundred files is read in short runs on spare threads: whatever the threads
// find, the image must be the one the same capture gives read one file after another (every spare
// thread held elsewhere) and the one a wrapped file system's whole paths give, and of two failing
// files far apart the one first in path order is reported. An edit between two captures is seen
// even when it keeps the size and the times.
TEST_F(PreservationImage, ACaptureReadSideBySideIsTheCaptureReadOneByOne) {
    using Change = void (*)(const std::filesystem::path& file);
    // Nine bytes, the same length as the "file 081\n" it replaces in d1, so this edit does not
    // show in the size.
    const Change edited = [](const std::filesystem::path& f) { write_file(f, "edited  \n"); };
    const Change vanished = [](const std::filesystem::path& f) { std::filesystem::remove(f); };
    const Change a_link = [](const std::filesystem::path& f) {
        std::filesystem::remove(f);
        std::filesystem::create_symlink("elsewhere", f);
    };
    const Change a_directory = [](const std::filesystem::path& f) {
        std::filesystem::remove(f);
        write_file(f / "inner", "inner\n");
    };
    const Change a_fifo = [](const std::filesystem::path& f) {
        std::filesystem::remove(f);
        ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
    };
    // Its directory a link to itself: every lookup below it fails.
    const Change unreadable = [](const std::filesystem::path& f) {
        // This takes the other files of the directory along with `f`, and the link left in its
        // place names itself, so lookups below it go round in circles until the system gives up.
        std::filesystem::remove_all(f.parent_path());
        std::filesystem::create_symlink(f.parent_path().filename(), f.parent_path());
    };
    // What a refusal says: an unsupported kind names its path; a failed lookup gives the system's text.
    const auto kind_at = [](const std::filesystem::path& repo, const char* path) {
        return mismatch(fmt::format("unsupported worktree file kind at '{}'", (repo / path).string()));
    };
    const auto looped = [](const std::filesystem::path&, const char*) {
        // Number 40 and this wording are Linux's ELOOP. The text names no path, which is why the
        // arguments are ignored and the cases using this function give none.
        return qov_git_test::refusal(ErrorCode::IoError, "Too many levels of symbolic links (os error 40)");
    };
    using Refusal = std::string (*)(const std::filesystem::path& repo, const char* path);
    struct Case {
        const char* name;
        Change first;   // of d1/f010
        Change second;  // of d6/f020
        Refusal refusal;  // none when the capture succeeds
        // Needed with `kind_at`, which joins it to the repository path; `looped` never looks at
        // it, so null is fine there.
        const char* refused_at = nullptr;
    };
    const Case cases[] = {
        {"both edited", edited, edited, nullptr},
        {"both vanished", vanished, vanished, nullptr},
        {"both links", a_link, a_link, nullptr},
        {"edited and vanished", edited, vanished, nullptr},
        {"a directory, then a fifo", a_directory, a_fifo, kind_at, "d1/f010"},
        {"a fifo, then a directory", a_fifo, a_directory, kind_at, "d1/f010"},
        {"edited, then a fifo", edited, a_fifo, kind_at, "d6/f020"},
        {"vanished, then a directory", vanished, a_directory, kind_at, "d6/f020"},
        {"a link, then unreadable", a_link, unreadable, looped},
        {"unreadable, then a fifo", unreadable, a_fifo, looped},
        {"a directory, then unreadable", a_directory, unreadable, kind_at, "d1/f010"},
    };
    const auto by_paths = qov_test::ForwardingFileSystem::make<qov_test::ForwardingFileSystem>();
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    // The threads are held by a named local, so they stay taken until the capture has returned; an
    // unnamed temporary would give them back before the capture began.
    const auto one_by_one = [&](const std::filesystem::path& repo) {
        const SpareThreads every_spare_thread(usable_cores());
        return qov_core::git::preservation_image::capture(native, repo, true);
    };
    // A success and a failure never match. Two successes are compared by value, two failures by
    // the text `outcome` makes of them.
    const auto same_outcome = [](const auto& a, const auto& b) {
        if (a.has_value() != b.has_value()) return false;
        return a ? *a == *b : outcome(a) == outcome(b);
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit(fmt::format("sides{}", n++));
        // Eight directories get 50 files each: i = 81 is d1/f010 and i = 166 is d6/f020. In path
        // order among these files they stand at 60 and 320, counted from zero, far enough apart to
        // fall into different short runs.
        for (int i = 0; i < 400; ++i) {
            write_file(repo / fmt::format("d{}/f{:03}", i % 8, i / 8), fmt::format("file {:03}\n", i));
        }
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "files"});
        write_file(repo / "d3/new", "untracked\n");
        c.first(repo / "d1/f010");
        c.second(repo / "d6/f020");

        const auto side_by_side = qov_core::git::preservation_image::capture(native, repo, true);
        EXPECT_TRUE(same_outcome(side_by_side, one_by_one(repo))) << outcome(side_by_side);
        EXPECT_TRUE(same_outcome(side_by_side, qov_core::git::preservation_image::capture(*by_paths, repo, true)))
            << outcome(side_by_side);
        if (c.refusal != nullptr) {
            // Agreement between the three readings would not show that they picked the right
            // failure, so the expected refusal is spelled out: the one from d1 whenever both files
            // fail.
            EXPECT_EQ(outcome(side_by_side), c.refusal(repo, c.refused_at));
            continue;
        }
        ASSERT_TRUE(side_by_side.has_value()) << side_by_side.error().message;
        git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_sides: merge preservation"});
        const auto stashes = git.preservation_stashes(repo, "sides");
        ASSERT_TRUE(stashes) << stashes.error().message;
        ASSERT_EQ(stashes->size(), 1u);
        EXPECT_EQ(stashes->front().preimage, *side_by_side);
    }

    const auto repo = repo_with_commit("same-size");
    for (int i = 0; i < 400; ++i) write_file(repo / fmt::format("d{}/f{:03}", i % 8, i / 8), fmt::format("file {:03}\n", i));
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "files"});
    // "work 1" and "work 2" have the same length, and both differ from what was committed, so the
    // file is unstaged work in both captures and only its content tells them apart.
    write_file(repo / "d5/f030", "work 1\n");
    const auto file = repo / "d5/f030";
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto first = capture(repo);
    write_file(file, "work 2\n");
    // Both times are put back to the nanosecond, so size and modification time match the first
    // capture. A reading that trusted those two would return the old digest.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto second = capture(repo);
    EXPECT_NE(second.digest, first.digest);
    EXPECT_EQ(one_by_one(repo).value_or(GitPreimageDigest{}), second);
    git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_same: merge preservation"});
    const auto stashes = git.preservation_stashes(repo, "same");
    ASSERT_TRUE(stashes) << stashes.error().message;
    ASSERT_EQ(stashes->size(), 1u);
    EXPECT_EQ(stashes->front().preimage, second);
}

// Past a few thousand entries the worktree is read on several threads: the digest must still be
// the one the native stash of the same work decodes to, and of two unreadable entries far apart
// the first in path order is the one reported.
TEST_F(PreservationImage, ALargeImageReadSideBySideKeepsItsDigestAndItsFirstFailure) {
    const auto repo = repo_with_commit("large");
    // The files spread over 40 directories of 125 each, so i = 4999 lands in d39 and i = 1 in d01,
    // near opposite ends of the path order.
    for (int i = 0; i < 5000; ++i) write_file(repo / fmt::format("d{:02}/f{:04}", i % 40, i), fmt::format("file {}\n", i));
    write_file(repo / "tool.sh", "#!/bin/sh\n");
    make_executable(repo / "tool.sh", true);
    std::filesystem::create_symlink("d00/f0000", repo / "link");
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "many"});
    // Each flag gets a change of its own: a staged edit here, then an unstaged edit and a mode
    // change, then an untracked file.
    write_file(repo / "d03/f0003", "staged\n");
    git_ok(repo, {"add", "d03/f0003"});
    write_file(repo / "d39/f4999", "changed\n");
    make_executable(repo / "tool.sh", false);
    write_file(repo / "d20/new", "untracked\n");

    const auto live = capture(repo);
    EXPECT_TRUE(live.staged && live.unstaged && live.untracked);
    git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_big: merge preservation"});
    const auto stashes = git.preservation_stashes(repo, "big");
    ASSERT_TRUE(stashes) << stashes.error().message;
    ASSERT_EQ(stashes->size(), 1u);
    EXPECT_EQ(stashes->front().preimage, live);
    // Brings the same work back, index included, so the next capture can show that a round trip
    // through the stash loses nothing.
    git_ok(repo, {"stash", "pop", "-q", "--index"});
    EXPECT_EQ(capture(repo), live);

    // The later path is broken first, so a report that followed the order of creation instead of
    // the path order would name the wrong file.
    for (const char* path : {"d39/f4999", "d01/f0001"}) {
        std::filesystem::remove(repo / path);
        ASSERT_EQ(::mkfifo((repo / path).c_str(), 0644), 0);
    }
    EXPECT_EQ(outcome(git.preservation_image(repo, true)),
              mismatch(fmt::format("unsupported worktree file kind at '{}'", (repo / "d01/f0001").string())));
}

// Entries are looked up in their directory, kept open while the entries after them share it; a
// directory that is gone, or a file where it was, holds nothing, as its whole paths say, and the
// digest is still the one the native stash of the same work decodes to. A refusal of the status
// is the one given even when the entries read beside it would fail too.
TEST_F(PreservationImage, EntriesOfADirectoryThatIsGoneOrAFileAreAbsentAndTheStatusFailsFirst) {
    struct Case {
        const char* name;
        void (*change)(const std::filesystem::path& dir);
    };
    // In the first case a lookup below the directory finds no such entry; in the second a path
    // component is not a directory, which the system reports as a different error. Both must read
    // as deleted files, and in the second `d07` itself is also an untracked file.
    const Case cases[] = {
        {"removed", [](const std::filesystem::path& dir) { std::filesystem::remove_all(dir); }},
        {"a file", [](const std::filesystem::path& dir) {
             std::filesystem::remove_all(dir);
             write_file(dir, "now a file\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is chosen by the first letter of the case, which gives "gone-removed" and
        // "gone-file" and keeps the space of "a file" out of the path.
        const auto repo = repo_with_commit(std::string("gone-") + (c.name[0] == 'r' ? "removed" : "file"));
        for (int i = 0; i < 3000; ++i) write_file(repo / fmt::format("d{:02}/f{:04}", i % 30, i), fmt::format("{}\n", i));
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "many"});
        const auto clean = capture(repo);
        c.change(repo / "d07");
        const auto live = capture(repo);
        EXPECT_TRUE(live.unstaged);
        EXPECT_NE(live.digest, clean.digest);
        git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_gone: merge preservation"});
        const auto stashes = git.preservation_stashes(repo, "gone");
        ASSERT_TRUE(stashes) << stashes.error().message;
        ASSERT_EQ(stashes->size(), 1u);
        EXPECT_EQ(stashes->front().preimage, live);
        // The push has put the worktree back to HEAD, so the directory and its 100 files are there
        // again and must be found.
        EXPECT_EQ(capture(repo), clean);
    }

    const auto repo = repo_with_commit("conflicted-large");
    for (int i = 0; i < 3000; ++i) write_file(repo / fmt::format("d{:02}/f{:04}", i % 30, i), fmt::format("{}\n", i));
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "many"});
    qov_test::make_conflict(repo);
    qov_test::start_conflicted_merge(repo);
    // The fifo replaces the first of the numbered files, so a worktree failure is met early on.
    // The refusal about the index must still be the one returned.
    std::filesystem::remove(repo / "d00/f0000");
    ASSERT_EQ(::mkfifo((repo / "d00/f0000").c_str(), 0644), 0);
    EXPECT_EQ(outcome(git.preservation_image(repo, true)), mismatch("unresolved index entries are not preservable"));
}

TEST_F(PreservationImage, OnlyTheMergesOwnStashesAreListedNewestFirst) {
    const auto repo = only_abc("repo");
    // Each push resets `a` to "abc", so the stashes share one base and differ only in content and
    // message. The id has to be read straight after the push, while the new stash is still
    // stash@{0}.
    const auto stash = [&](const std::string& content, const std::string& message) {
        write_file(repo / "a", content);
        git_ok(repo, {"stash", "push", "-q", "-m", message});
        return qov_test::rev_parse(repo, "stash@{0}");
    };
    const std::string older = stash("one\n", "qov:stash_m1: merge preservation");
    // Three near misses lie between the two matches: an id that merely begins with m1, the full
    // message with more text behind it, and an unrelated message.
    stash("ten\n", "qov:stash_m10: merge preservation");
    stash("more\n", "qov:stash_m1: merge preservation and more");
    stash("plain\n", "wip");
    const std::string newer = stash("two\n", "qov:stash_m1: merge preservation");

    const auto listed = git.preservation_stashes(repo, "m1");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].stash_oid, newer);
    EXPECT_EQ((*listed)[1].stash_oid, older);
    EXPECT_NE((*listed)[0].preimage.digest, (*listed)[1].preimage.digest);
    EXPECT_TRUE((*listed)[0].preimage.unstaged);
    EXPECT_FALSE((*listed)[0].preimage.untracked);

    // The digest of a stash is that of the work it holds.
    git_ok(repo, {"stash", "pop", "-q"});
    // Popping restores the newest stash, which is the first one listed. It was made without `-u`,
    // so the capture leaves untracked files out as well.
    EXPECT_EQ(capture(repo, false), (*listed)[0].preimage);
    EXPECT_TRUE(git.preservation_stashes(repo, "m3")->empty());
}

// One backend remembers what each stash commit decodes to, but which stashes a repository holds
// is read again at every listing: a dropped stash is gone, a new one with the same message is
// decoded from its own commit, and two repositories never answer for each other.
TEST_F(PreservationImage, RememberedDecodingsNeverOutliveTheListing) {
    const auto first = only_abc("first");
    const auto second = only_abc("second");
    // Returns the capture taken before the push, since afterwards the work exists only in the
    // stash. Both repositories use the id m1, so the message alone cannot tell their stashes
    // apart.
    const auto stash_work = [&](const std::filesystem::path& repo, const std::string& content) {
        write_file(repo / "a", content);
        write_file(repo / "new.txt", content);
        const auto live = capture(repo);
        git_ok(repo, {"stash", "push", "-q", "-u", "-m", "qov:stash_m1: merge preservation"});
        return live;
    };
    const auto listed = [&](const std::filesystem::path& repo) {
        auto stashes = git.preservation_stashes(repo, "m1");
        EXPECT_TRUE(stashes) << stashes.error().message;
        return stashes.value_or(std::vector<GitPreservationStashEvidence>{});
    };

    const auto first_work = stash_work(first, "first\n");
    const auto second_work = stash_work(second, "second\n");
    // By the second round the backend has already decoded both stashes, so its answers can come
    // from memory and must still belong to the right repository.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(listed(first).size(), 1u);
        ASSERT_EQ(listed(second).size(), 1u);
        EXPECT_EQ(listed(first).front().preimage, first_work);
        EXPECT_EQ(listed(second).front().preimage, second_work);
    }

    git_ok(first, {"stash", "drop", "-q"});
    EXPECT_TRUE(listed(first).empty());
    const auto later_work = stash_work(first, "later\n");
    // If both pieces of work gave the same digest, the check below could not tell a stale answer
    // from a fresh one.
    ASSERT_NE(later_work, first_work);
    const auto relisted = listed(first);
    ASSERT_EQ(relisted.size(), 1u);
    EXPECT_EQ(relisted.front().stash_oid, qov_test::rev_parse(first, "stash@{0}"));
    EXPECT_EQ(relisted.front().preimage, later_work);

    // What a remembered decoding answers is what decoding the commit afresh answers.
    DecodedStashes decoded;
    // The first round starts with nothing remembered and the second can use what the first left.
    // Both are compared with a call that is given no memory at all.
    for (int round = 0; round < 2; ++round) {
        const auto kept = decode_stashes(second, "m1", &decoded);
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(*kept, *decode_stashes(second, "m1"));
    }
}

TEST(PreservationImageMessages, CanonicalStashMessage) {
    // The expected text contains ": " itself, so the prefix has to be cut at the first one.
    // Cutting at the last would leave just "merge preservation". For "On main: x: ..." the cut
    // leaves "x: qov:...", which does not match.
    const std::string expected = "qov:stash_m1: merge preservation";
    const std::vector<std::pair<std::string, bool>> cases = {
        {expected, true},
        {"On main: " + expected, true},
        {"On feature/x: " + expected, true},
        {"On main: " + expected + " ", false},
        {"On main: " + expected + "\n", false},
        {"On main:" + expected, false},
        {"on main: " + expected, false},
        {"WIP on main: " + expected, false},
        {"On main: x: " + expected, false},  // only the first ": " counts
        {"qov:stash_m10: merge preservation", false},
    };
    for (const auto& [message, canonical] : cases) {
        EXPECT_EQ(canonical_stash_message(message, expected), canonical) << message;
    }
}

// ------------------------------------------------------------------ checkout comparison

TEST_F(PreservationImage, CheckoutComparisonIgnoresExactlyTheOverlaidPaths) {
    const auto repo = only_abc("repo");
    commit_file(repo, "dir/x", "x\n", "dir");
    const std::string head = commit_file(repo, "dirx", "dirx\n", "dirx");
    EXPECT_TRUE(*git.checkout_matches_commit_except(repo, head, {}));

    write_file(repo / "dir/x", "changed\n");
    write_file(repo / ".qov/checked-artifacts/z", "private\n");
    EXPECT_FALSE(*git.checkout_matches_commit_except(repo, head, {}));
    // Only `dir` is listed, yet the file below .qov/checked-artifacts does not spoil the match:
    // private paths are not compared.
    EXPECT_TRUE(*git.checkout_matches_commit_except(repo, head, {"dir"}));
    EXPECT_TRUE(*git.checkout_matches_commit_with_overlay(repo, head, GitCheckoutOverlay{{"dir"}, {}}));
    // Staged, the change is in the index too: a worktree-only overlay no longer covers it.
    git_ok(repo, {"add", "dir/x"});
    EXPECT_FALSE(*git.checkout_matches_commit_with_overlay(repo, head, GitCheckoutOverlay{{"dir"}, {}}));
    // The second list covers the index. Here it names the file itself, while the first list covers
    // it through its directory.
    EXPECT_TRUE(*git.checkout_matches_commit_with_overlay(repo, head, GitCheckoutOverlay{{"dir"}, {"dir/x"}}));

    // A listed directory covers what lies below it, not a path that only starts the same way.
    write_file(repo / "dirx", "changed\n");
    EXPECT_FALSE(*git.checkout_matches_commit_except(repo, head, {"dir"}));
    // `dir/x` is still staged at this point, so a path given to this call covers both the index
    // and the worktree.
    EXPECT_TRUE(*git.checkout_matches_commit_except(repo, head, {"dir", "dirx"}));

    // An untracked file counts as a difference; the mode of a file too.
    const auto other = only_abc("other");
    const std::string other_head = qov_test::rev_parse(other, "HEAD");
    write_file(other / "stray", "s\n");
    EXPECT_FALSE(*git.checkout_matches_commit_except(other, other_head, {}));
    // The stray file has to go first, or the check after the mode change would be false because of
    // it and prove nothing about the mode.
    std::filesystem::remove(other / "stray");
    make_executable(other / "a", true);
    EXPECT_FALSE(*git.checkout_matches_commit_except(other, other_head, {}));

    // Replacing one character keeps the id at 40 characters, so it is refused for the character
    // and not for its length.
    EXPECT_EQ(outcome(git.checkout_matches_commit_except(other, std::string(other_head).replace(0, 1, "G"), {})),
              mismatch("checkout commit id is not complete lowercase sha1"));
}

// ------------------------------------------------------------------ managed substitution

TEST_F(PreservationImage, RootImageTakesTheManagedPathsFromTheForm) {
    const auto repo = only_abc("repo");
    commit_file(repo, "qov.conf/qov.lock.yml", "lock: 1\n", "lock");
    const std::string head = commit_file(repo, "qov.conf/markers/m1.yaml", "marker\n", "marker");
    RepoPtr handle = *open_repo(repo);
    // The form is derived from the commit while the checkout is still clean, so the first image
    // serves as the reference for the later ones.
    const GitRootManagedForm form = *preservation_root_index::derive_clean_form(handle.get(), head,
                                                                                 "qov.conf/markers/m1.yaml");
    const auto clean = git.root_preservation_image(repo, form, {});
    ASSERT_TRUE(clean) << clean.error().message;
    EXPECT_FALSE(clean->unstaged);

    // Changes to the managed paths are replaced by the form; other work still counts.
    write_file(repo / "qov.conf/qov.lock.yml", "lock: 2\n");
    std::filesystem::remove(repo / "qov.conf/markers/m1.yaml");
    // The lock file is edited and the marker deleted, yet the image stays equal, flags included:
    // both paths are taken from the form and not from the worktree.
    EXPECT_EQ(*git.root_preservation_image(repo, form, {}), *clean);
    write_file(repo / "extra/file", "e\n");
    EXPECT_NE(git.root_preservation_image(repo, form, {})->digest, clean->digest);
    EXPECT_EQ(git.root_preservation_image(repo, form, {"extra"})->digest, clean->digest);

    // A form without a marker leaves the marker path out of the image entirely.
    GitRootManagedForm without = form;
    // The marker and its index fact are separate members, so both are changed to describe a marker
    // that is absent.
    without.marker.reset();
    without.marker_index = GitRootManagedIndexFact{GitRootManagedIndexFact::Absent{"qov.conf/markers/m1.yaml"}};
    // "extra" stays excluded because that file still exists; otherwise it alone would make the
    // digests differ.
    EXPECT_NE(git.root_preservation_image(repo, without, {"extra"})->digest, clean->digest);

    ImageMap image;
    GitRootManagedForm upper = form;
    // A reference into `upper`, so changing `id` changes the form. The lower-case image must
    // therefore be built before the loop turns the letters to upper case.
    auto& id = std::get<GitRootManagedIndexFact::Present>(upper.lock_index.fact).object_id;
    ImageMap lower_image;
    ASSERT_TRUE(substitute_managed(lower_image, upper));
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(substitute_managed(image, upper));
    EXPECT_EQ(image, lower_image);  // either letter case decodes to the same id
    // Dropping the first digit leaves 39, an odd number that cannot make up a whole id.
    id = id.substr(1);
    EXPECT_EQ(outcome(substitute_managed(image, upper)), mismatch("invalid complete Git object id"));

    // Fact flags enter the stage's flags word as bits 0, 1 and 2.
    GitRootManagedForm flagged = form;
    auto& present = std::get<GitRootManagedIndexFact::Present>(flagged.lock_index.fact);
    present.skip_worktree = true;
    present.intent_to_add = true;
    ImageMap flagged_image;
    ASSERT_TRUE(substitute_managed(flagged_image, flagged));
    // Bits 1 and 2 are set and bit 0 is clear: 2 + 4 = 6. A live capture refuses an index with
    // skip-worktree set, whereas substitution writes the form's flags into the image.
    EXPECT_EQ(flagged_image.at("qov.conf/qov.lock.yml").stages.front().flags, 6u);
}

}  // namespace
