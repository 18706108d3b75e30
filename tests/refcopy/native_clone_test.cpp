// Copy-on-write cloning: what this machine's filesystems answer, every outcome of an injected
// cloning call, and the polls of the cancellation.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>

#include <gmock/gmock.h>

#include "refcopy_native.hpp"
#include "support/scratch_mount.hpp"
#include "tree_fixture.hpp"

namespace qov_refcopy_test {
namespace {

using ::testing::IsEmpty;
using qov_refcopy::native::CloneOutcome;

// A cloning call that fails with a chosen error, or copies the bytes itself as a clone would, and
// counts its calls.
class InjectedAttempt final : public qov_refcopy::native::Attempt {
  public:
    // Zero makes every attempt succeed by copying the bytes; any other value is the errno that
    // every attempt fails with.
    explicit InjectedAttempt(int error) : error_(error) {}
    // Mutable because clone_call is const. Tests read it after the copy to tell "never tried" from
    // "tried and rejected".
    mutable std::atomic<int> calls{0};

  protected:
    // Answers like a system call: 0 on success, or -1 with the reason in errno.
    int clone_call(int temporary, int source) const override {
        ++calls;
        if (error_ == 0) {
            struct stat st {};
            ::fstat(source, &st);
            off_t offset = 0;
            // The separate offset leaves the source descriptor's own position alone. An empty file
            // sends 0 bytes, which equals its size and so counts as cloned.
            return ::sendfile(temporary, source, &offset, static_cast<std::size_t>(st.st_size)) == st.st_size ? 0 : -1;
        }
        errno = error_;
        return -1;
    }

  private:
    int error_;
};

// Three sizes that matter: 5 bytes, 70,000 bytes, which is more than one 65,536-byte chunk, and an
// empty file. Together they make 70,005 logical bytes.
void lay_three_files(const fs::path& src) {
    write_file(src / "a", "first");
    make_dir(src / "d");
    write_file(src / "d/b", pattern(70'000));
    write_file(src / "z", "");
}

// Depends on the machine: the test directory must lie on a file system that answers FICLONE with
// EOPNOTSUPP. On one that clones, the files would count as native and the rejection warning would
// be missing.
TEST_F(TreeCopy, OnThisExt4TheFilesystemRejectsCloningOnceAndEveryFileIsOrdinary) {
    lay_three_files(src);
    const auto copied = copy(0);
    ASSERT_TRUE(copied) << outcome(copied);
    EXPECT_EQ(read_tree(dst), read_tree(src));
    EXPECT_EQ(copied->native_files, 0u);
    EXPECT_EQ(copied->ordinary_files, 3u);
    // All three files are copied the ordinary way, yet there is one rejection warning, for the
    // first of them. The metadata warning precedes it.
    ASSERT_EQ(copied->warnings.size(), 2u);
    EXPECT_EQ(copied->warnings[0].kind, CopyWarningKind::AncillaryMetadata);
    EXPECT_EQ(copied->warnings[1].kind, CopyWarningKind::NativeRejected);
    EXPECT_EQ(copied->warnings[1].path, fs::path("a")) << "the first regular file in walk order";
    EXPECT_EQ(copied->warnings[1].message,
              fmt::format("FICLONE, cannot clone this source/destination pair: the filesystem does not support "
                          "FICLONE (EOPNOTSUPP): {}; this entry and any later one the mechanism rejects were copied "
                          "by ordinary read/write and are counted in ordinary_files",
                          os_text(EOPNOTSUPP)));
    EXPECT_THAT(temporaries_below(dst), IsEmpty());
}

// Needs /dev/shm to be another device than the one holding the source. Strategy 0 then finds out
// before the first file that cloning is pointless, while strategy 1 never asks.
TEST_F(TreeCopy, TowardsAnotherDeviceNothingIsTriedAndTheFirstWarningSaysWhy) {
    qov_test::TempDir shm("/dev/shm");
    lay_three_files(src);
    for (const std::uint8_t strategy : {0, 1}) {
        SCOPED_TRACE(int(strategy));
        const fs::path target = shm / fmt::format("dst{}", strategy);
        // Any attempt would be counted and would also add a rejection warning, so a clone tried
        // across devices cannot go unnoticed.
        InjectedAttempt attempt(EOPNOTSUPP);
        const auto copied = qov_refcopy::SystemTreeCopier({&attempt, ::write})
                                .copy_tree(CopyRequest{src, target, {}, strategy}, never);
        ASSERT_TRUE(copied) << outcome(copied);
        EXPECT_EQ(read_tree(target), read_tree(src));
        EXPECT_EQ(attempt.calls, 0);
        EXPECT_EQ(copied->ordinary_files, 3u);
        std::vector<CopyWarningKind> kinds;
        for (const auto& warning : copied->warnings) kinds.push_back(warning.kind);
        if (strategy == 0) {
            // The order is part of the check: the cross-device warning comes first, with an empty
            // path because it concerns the whole copy and not one entry.
            EXPECT_EQ(kinds, (std::vector{CopyWarningKind::CrossDevice, CopyWarningKind::AncillaryMetadata}));
            EXPECT_EQ(copied->warnings[0].message, qov_copy_contract::cross_device_warning);
            EXPECT_EQ(copied->warnings[0].path, fs::path());
        } else {
            EXPECT_EQ(kinds, (std::vector{CopyWarningKind::AncillaryMetadata})) << "strategy 1 makes no probe";
        }
    }
    // True means two different devices. None of "not/yet/made" exists, so the answer comes from
    // the mount itself; below, the same missing path under base leads back to the source's own
    // device.
    EXPECT_TRUE(qov_refcopy::native::probe(src, shm / "not/yet/made")) << "the first ancestor that exists decides";
    EXPECT_FALSE(qov_refcopy::native::probe(src, base / "not/yet/made"));
    EXPECT_FALSE(qov_refcopy::native::probe(base / "absent", shm.path())) << "an unknown source device says no";
}

TEST_F(TreeCopy, StrategyOneNeverTriesACloneOnTheSameDevice) {
    lay_three_files(src);
    // This attempt would succeed if it were called, so three ordinary files cannot be the result
    // of a rejection.
    InjectedAttempt attempt(0);
    const auto copied = qov_refcopy::SystemTreeCopier({&attempt, ::write}).copy_tree(request(1), never);
    ASSERT_TRUE(copied) << outcome(copied);
    EXPECT_EQ(attempt.calls, 0);
    EXPECT_EQ(copied->ordinary_files, 3u);
    // Only the metadata warning: not trying to clone is no rejection and gets no warning of its
    // own.
    EXPECT_EQ(copied->warnings.size(), 1u);
}

// ------------------------------------------------------------------ injected outcomes

struct OutcomeCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    std::string name;
    int error;  // 0: the clone succeeds
    // Chooses which group of checks the test runs; the two fields below matter only for the kind
    // named beside them.
    CloneOutcome::Kind kind;
    std::string reason;  // Rejected
    CopyErrorCategory category;  // Failed
};

class TreeCopyCloneOutcome : public TreeCopy, public ::testing::WithParamInterface<OutcomeCase> {};

// One attempt object serves all three files, so a row's error meets each file that the copier gets
// to. Temporaries are checked before the switch because no outcome may leave one.
TEST_P(TreeCopyCloneOutcome, EndsAsItsRowSaysAndLeavesNoTemporary) {
    const OutcomeCase& c = GetParam();
    lay_three_files(src);
    InjectedAttempt attempt(c.error);
    const auto copied = qov_refcopy::SystemTreeCopier({&attempt, ::write}).copy_tree(request(0), never);
    EXPECT_THAT(temporaries_below(dst), IsEmpty());
    switch (c.kind) {
        case CloneOutcome::Kind::Cloned:
            ASSERT_TRUE(copied) << outcome(copied);
            EXPECT_EQ(read_tree(dst), read_tree(src));
            EXPECT_EQ(copied->native_files, 3u);
            EXPECT_EQ(copied->ordinary_files, 0u);
            // The bytes of "a" and "d/b"; the empty "z" adds nothing. Cloned files count here just
            // as written ones do.
            EXPECT_EQ(copied->logical_bytes, 5u + 70'000);
            break;
        case CloneOutcome::Kind::Rejected: {
            ASSERT_TRUE(copied) << outcome(copied);
            EXPECT_EQ(read_tree(dst), read_tree(src));
            EXPECT_EQ(attempt.calls, 3) << "every file is tried again";
            EXPECT_EQ(copied->ordinary_files, 3u);
            ASSERT_EQ(copied->warnings.size(), 2u) << "later rejections are silent";
            // Index 1 because the metadata warning is at 0. The row supplies only the middle of
            // the text, between the fixed opening and the system's own wording of the error.
            EXPECT_EQ(copied->warnings[1].message,
                      qov_copy_contract::native_rejected_warning(fmt::format(
                          "FICLONE, cannot clone this source/destination pair: {}: {}", c.reason, os_text(c.error))));
            break;
        }
        case CloneOutcome::Kind::Failed:
            ASSERT_FALSE(copied);
            // No fallback here: the copy ends at "a", the first file, instead of writing it the
            // ordinary way.
            EXPECT_EQ(copied.error().category, c.category);
            EXPECT_EQ(copied.error().path, fs::path("a"));
            EXPECT_EQ(copied.error().message, "FICLONE failed: " + os_text(c.error));
            EXPECT_EQ(read_tree(dst), Tree{}) << "the failing file's temporary is removed";
            break;
    }
}

// The split decides whether a copy survives. Rejected errors say that this pair cannot be cloned,
// so ordinary writing takes over; the rest end the copy. The same errno can count differently
// elsewhere: EPERM from link_file leaves the file to the copy, and EIO from a write is
// DestinationUnwritable, not Io.
const OutcomeCase outcome_cases[] = {
    {"Cloned", 0, CloneOutcome::Kind::Cloned, {}, {}},
    {"EXDEV", EXDEV, CloneOutcome::Kind::Rejected, "source and destination are on different filesystems (EXDEV)", {}},
    {"EOPNOTSUPP", EOPNOTSUPP, CloneOutcome::Kind::Rejected, "the filesystem does not support FICLONE (EOPNOTSUPP)", {}},
    {"EINVAL", EINVAL, CloneOutcome::Kind::Rejected, "the filesystem cannot clone this file (EINVAL)", {}},
    {"ENOTTY", ENOTTY, CloneOutcome::Kind::Rejected, "the file does not support FICLONE (ENOTTY)", {}},
    {"ENOSYS", ENOSYS, CloneOutcome::Kind::Rejected, "the kernel does not support FICLONE (ENOSYS)", {}},
    {"EPERM", EPERM, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"EACCES", EACCES, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"ENOENT", ENOENT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"EEXIST", EEXIST, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"ENOTDIR", ENOTDIR, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"ENOSPC", ENOSPC, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"EROFS", EROFS, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"EDQUOT", EDQUOT, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::DestinationUnwritable},
    {"EIO", EIO, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::Io},
    {"EBADF", EBADF, CloneOutcome::Kind::Failed, {}, CopyErrorCategory::Io},
};

INSTANTIATE_TEST_SUITE_P(Errors, TreeCopyCloneOutcome, ::testing::ValuesIn(outcome_cases),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------ writes and polls

ssize_t write_nothing(int, const void*, std::size_t) { return 0; }

// A write that returns 0 sets no error, and a loop that simply retried it would never end. The
// copier has to give up instead, and reports all 5 bytes of "hello" as remaining.
TEST_F(TreeCopy, AWriteThatMakesNoProgressIsAShortWriteAndItsTemporaryGoes) {
    write_file(src / "f", "hello");
    // With strategy 1 the cloning call is never used, so the file is certain to reach the replaced
    // write function.
    const auto copied = qov_refcopy::SystemTreeCopier({&qov_refcopy::native::system_attempt(), write_nothing})
                            .copy_tree(request(1), never);
    ASSERT_FALSE(copied);
    EXPECT_EQ(outcome(copied), "copy failed at f: ShortWrite: write made no progress with 5 of 5 bytes remaining");
    EXPECT_EQ(read_tree(dst), Tree{});
}

// Answers yes from its k-th poll on.
class CancelAt final : public qov_copy_contract::Cancellation {
  public:
    explicit CancelAt(int k) : k_(k) {}
    // Counts before comparing, so k = 1 says yes to the very first poll. Once it has said yes it
    // keeps saying so.
    bool is_cancelled() const override { return ++polls >= k_; }
    // Mutable because is_cancelled is const; the test reads the total after the copy.
    mutable int polls = 0;

  private:
    int k_;
};

// The polls add up to five: one for each of the three entries, then one before the second and one
// before the third chunk of c-big.
TEST_F(TreeCopy, CancellationIsPolledBeforeEveryEntryAndEveryChunkButTheFirst) {
    // Entries in walk order: empty (no chunk), excluded (polled all the same), three chunks.
    write_file(src / "a-empty", "");
    write_file(src / "b-excluded", "x");
    // 131,082 bytes, read as chunks of 65,536, 65,536 and 10.
    write_file(src / "c-big", pattern(2 * 65'536 + 10));
    struct Case {
        int k;
        std::string text;
    };
    // Polls 1 to 3 fall before the entries, 4 and 5 between the chunks of c-big. A sixth never
    // comes, so k = 6 lets the copy finish.
    const Case cases[] = {
        {1, "copy failed at a-empty: Cancelled: cancelled before entry"},
        {2, "copy failed at b-excluded: Cancelled: cancelled before entry"},
        {3, "copy failed at c-big: Cancelled: cancelled before entry"},
        {4, "copy failed at c-big: Cancelled: cancelled after 65536 bytes of this entry"},
        {5, "copy failed at c-big: Cancelled: cancelled after 131072 bytes of this entry"},
        {6, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        // Earlier rounds leave finished files such as a-empty behind, and a destination that holds
        // anything is refused.
        fs::remove_all(dst);
        // Strategy 1 forces ordinary reading and writing; a cloned file would have no chunks to
        // poll between.
        auto r = request(1);
        r.exclusions = {Exclusion{"b-excluded"}};
        CancelAt cancel(c.k);
        const auto copied = qov_refcopy::SystemTreeCopier().copy_tree(r, cancel);
        EXPECT_EQ(outcome(copied), c.text);
        EXPECT_THAT(temporaries_below(dst), IsEmpty());
        // Only a finished copy makes all five polls; a cancelled one stops at its k-th.
        if (copied) {
            EXPECT_EQ(cancel.polls, 5);
        }
    }
}

// ------------------------------------------------------------------ a filesystem that clones

TEST(TreeCopyBtrfs, EveryRegularFileIsClonedNativelyWithEqualContents) {
    qov_test::TempDir work;
    // The work on the mounted file system reports back as text lines, which are compared once the
    // run is over.
    const auto run = qov_test::run_on_scratch_mount(
        qov_test::ScratchMountKind::LoopBtrfs, work.path(),
        [](const fs::path& mount) -> std::vector<std::string> {
            const fs::path src = mount / "src";
            make_dir(src);
            lay_three_files(src);
            // Mode 0700 differs from the other files' mode, so the tree comparison also covers
            // permissions on a cloned file.
            write_file(src / "d/big", pattern(3 << 20, 'k'), 0700);
            NeverCancelled never;
            const auto copied = qov_refcopy::SystemTreeCopier().copy_tree(CopyRequest{src, mount / "dst", {}, 0}, never);
            if (!copied) return {outcome(copied)};
            return {fmt::format("native {} ordinary {} warnings {} bytes {}", copied->native_files,
                                copied->ordinary_files, copied->warnings.size(), copied->logical_bytes),
                    read_tree(mount / "dst") == read_tree(src) ? "equal" : "different"};
        },
        256u << 20);
    // A machine that cannot provide the mount skips the test instead of failing it.
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    // Four native files, because the empty "z" is cloned too. The bytes are 5 + 70,000 + 3,145,728
    // = 3,215,733, and the single warning leaves no room for a rejection beside the metadata one.
    EXPECT_THAT(run.lines, ::testing::ElementsAre(fmt::format("native 4 ordinary 0 warnings 1 bytes {}",
                                                              5 + 70'000 + (3 << 20)),
                                                  "equal"));
}

}  // namespace
}  // namespace qov_refcopy_test
