// The Linux identity facts: the decisions over what the kernel answered, as a table that holds on
// any kernel, and the answers on freshly made filesystems and on the work disk.

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filesystem/native/host.hpp"
#include "filesystem/native/linux_volume.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/hex.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qov_core::filesystem;
using qov_core::filesystem::native::NativeFileSystem;
namespace lv = qov_core::filesystem::native::linux_volume;
namespace host = qov_core::filesystem::native::host;

// The parentheses matter: braces would make a two-byte list of 16 and the fill. A fill of 0 gives
// the nil UUID.
Bytes uuid_bytes(std::uint8_t fill) { return Bytes(16, fill); }

// An ext4 directory that answers every query.
lv::IdentityFacts answered() {
    // The mount id has two layers: the outer one says whether the query failed, the inner one
    // whether the kernel named a mount, hence the spelled-out optional. The ext4 UUID is empty
    // because that query is only made when the generic one is unknown.
    return lv::IdentityFacts{
        .magic = lv::magic::ext4,
        .invocation = lv::InvocationFact{0x0102, 0x0304},
        .handle = lv::FileHandleFact{1, Bytes{0xaa, 0xbb}},
        .uuid = uuid_bytes(0x11),
        .ext4_uuid = std::nullopt,
        .mount_id = std::optional<std::uint64_t>{0x2a},
    };
}

// An I/O error reads "io <operation>: <text>" and a refusal "unsupported <fact number>: <detail>",
// so one string comparison covers the kind of error, its origin and its wording.
std::string fact_outcome(const FsFactError& error) {
    if (const auto* io = std::get_if<FsFactError::Io>(&error.value)) {
        return fmt::format("io {}: {}", io->operation, io->source.text());
    }
    const auto& refusal = std::get<FsFactError::Unsupported>(error.value);
    return fmt::format("unsupported {}: {}", static_cast<int>(refusal.fact), refusal.detail);
}

template <class T>
std::string outcome(const FactResult<T>& result) {
    return result ? "ok" : fact_outcome(result.error());
}

// Legacy decisions come through this overload. A plain I/O error names no operation, so the same
// EIO that reads "io query Linux file handle: ..." for the persistent identity is just "io ..."
// here.
template <class T>
std::string outcome(const IoResult<T>& result) {
    return result ? "ok" : "io " + result.error().text();
}

// Built through IoError itself, so the table does not depend on how the C library words these
// errors.
const std::string eio = IoError::from_errno(EIO).text();
const std::string enotty = IoError::from_errno(ENOTTY).text();
const std::string eopnotsupp = IoError::from_errno(EOPNOTSUPP).text();
const std::string volatile_text = "unsupported 0: volatile Linux filesystems are not an admitted profile";
const std::string remote_text = "unsupported 0: remote Linux filesystems are not an admitted profile";
const std::string no_uuid_text = "unsupported 0: filesystem does not promise persistent object identities";
// The leading "io " is added by outcome(); describe() prints the error's text directly and so
// shows the same refusal without it.
const std::string legacy_text = "io persistent filesystem identity is unsupported";

struct DecisionCase {
    const char* name;
    std::function<void(lv::IdentityFacts&)> edit;
    std::string persistent;
    std::string rename_domain;
    std::string legacy;
};

// Each decision reads its own share of the facts. The persistent identity needs the filesystem
// type, the invocation pair, the handle and the UUID; the rename domain needs the type, the UUID
// and the mount id; the legacy identity needs the pair, the handle and the UUID, and turns no
// filesystem type away. EOPNOTSUPP for the handle or ENOTTY for the UUID means the query is not
// supported and is reported so, while EIO stays an I/O error.
TEST(LinuxFacts, DecisionsOverTheKernelsAnswers) {
    // A bare std::unexpected converts to a failed result of whatever value type, so one helper can
    // fail each of the differently typed facts.
    const auto fail = [](int error) { return std::unexpected(IoError::from_errno(error)); };
    const DecisionCase cases[] = {
        {"all answered", [](auto&) {}, "ok", "ok", "ok"},
        {"tmpfs", [](auto& f) { f.magic = lv::magic::tmpfs; }, volatile_text, volatile_text, "ok"},
        {"ramfs", [](auto& f) { f.magic = lv::magic::ramfs; }, volatile_text, volatile_text, "ok"},
        {"nfs", [](auto& f) { f.magic = lv::magic::nfs; }, remote_text, remote_text, "ok"},
        // The volume is refused before any identity query is looked at.
        {"tmpfs without handles",
         [&](auto& f) { f.magic = lv::magic::tmpfs, f.handle = fail(EOPNOTSUPP), f.uuid = fail(ENOTTY); },
         volatile_text, volatile_text, legacy_text},
        {"remote with a nil uuid", [](auto& f) { f.magic = lv::magic::cifs, f.uuid = uuid_bytes(0); }, remote_text,
         remote_text, "ok"},
        {"statfs failed", [&](auto& f) { f.magic = fail(EIO); }, "io query Linux mounted filesystem: " + eio,
         "io query Linux mounted filesystem: " + eio, "ok"},
        {"stat failed", [&](auto& f) { f.invocation = fail(EIO); }, "io read Linux invocation identity: " + eio, "ok",
         "io " + eio},
        {"no handles", [&](auto& f) { f.handle = fail(EOPNOTSUPP); }, "unsupported 0: " + eopnotsupp, "ok", legacy_text},
        {"handle query failed", [&](auto& f) { f.handle = fail(EIO); }, "io query Linux file handle: " + eio, "ok",
         "io " + eio},
        {"empty handle", [](auto& f) { f.handle = lv::FileHandleFact{1, {}}; },
         "unsupported 0: filesystem returned a noncanonical object identity", "ok", legacy_text},
        {"uuid unknown off ext4", [&](auto& f) { f.magic = lv::magic::xfs, f.uuid = fail(ENOTTY); },
         "unsupported 0: " + enotty, "unsupported 0: " + enotty, legacy_text},
        {"uuid query failed", [&](auto& f) { f.uuid = fail(EIO); }, "io query Linux filesystem identity: " + eio,
         "io query Linux filesystem identity: " + eio, "io " + eio},
        // ext4's own query stands in where the kernel does not know the generic one.
        {"ext4 fallback", [&](auto& f) { f.uuid = fail(ENOTTY), f.ext4_uuid = uuid_bytes(0x22); }, "ok", "ok", "ok"},
        {"ext4 fallback unknown too", [&](auto& f) { f.uuid = fail(ENOTTY), f.ext4_uuid = fail(ENOTTY); },
         "unsupported 0: " + enotty, "unsupported 0: " + enotty, legacy_text},
        {"ext4 fallback nil", [&](auto& f) { f.uuid = fail(ENOTTY), f.ext4_uuid = uuid_bytes(0); }, no_uuid_text,
         no_uuid_text, "ok"},
        // A nil UUID names no one filesystem, but the legacy identities live inside one workspace.
        {"nil uuid", [](auto& f) { f.uuid = uuid_bytes(0); }, no_uuid_text, no_uuid_text, "ok"},
        {"short uuid", [](auto& f) { f.uuid = Bytes(8, 1); }, no_uuid_text, no_uuid_text, "ok"},
        {"empty uuid", [](auto& f) { f.uuid = Bytes{}; }, no_uuid_text, no_uuid_text, legacy_text},
        {"no mount id", [](auto& f) { f.mount_id = std::optional<std::uint64_t>{}; }, "ok",
         "unsupported 2: filesystem does not report its mount", "ok"},
        {"mount query failed", [&](auto& f) { f.mount_id = fail(EIO); }, "ok",
         "io query Linux mounted filesystem: " + eio, "ok"},
    };
    for (const DecisionCase& c : cases) {
        // Built afresh for each case, so an edit cannot leak into the next one.
        lv::IdentityFacts facts = answered();
        c.edit(facts);
        EXPECT_EQ(outcome(lv::decide_persistent_identity(facts)), c.persistent) << c.name;
        EXPECT_EQ(outcome(lv::decide_rename_domain(facts)), c.rename_domain) << c.name;
        EXPECT_EQ(outcome(lv::decide_legacy_identity(facts)), c.legacy) << c.name;
    }
}

TEST(LinuxFacts, DecidedValuesCarryTheAnsweredBytes) {
    const auto persistent = lv::decide_persistent_identity(answered()).value();
    // The pair 0x0102 and 0x0304 becomes two eight-byte numbers, high byte first.
    EXPECT_EQ(qov_test::to_hex(Bytes(persistent.invocation.begin(), persistent.invocation.end())),
              "00 00 00 00 00 00 01 02 00 00 00 00 00 00 03 04");
    EXPECT_EQ(persistent.persistent,
              (facts::FsPersistentIdentity{facts::FsPersistentIdentity::Linux{facts::Uuid{0x11, 0x11, 0x11, 0x11, 0x11,
                                                                                         0x11, 0x11, 0x11, 0x11, 0x11,
                                                                                         0x11, 0x11, 0x11, 0x11, 0x11,
                                                                                         0x11},
                                                                             1, Bytes{0xaa, 0xbb}}}));
    // The domain is the 16 UUID bytes followed by the mount id 0x2a as eight bytes, high byte
    // first: 24 bytes in all.
    EXPECT_EQ(qov_test::to_hex(lv::decide_rename_domain(answered()).value()),
              "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 00 00 00 00 00 00 00 2A");

    // The persistent identity refuses a nil UUID, but the legacy one accepts it and must carry its
    // 16 zero bytes unchanged.
    lv::IdentityFacts nil = answered();
    nil.uuid = uuid_bytes(0);
    const auto legacy = lv::decide_legacy_identity(nil).value();
    EXPECT_EQ(legacy.durable, (facts::FsLegacyDurableIdentity{facts::FsLegacyDurableIdentity::Linux{uuid_bytes(0), 1, Bytes{0xaa, 0xbb}}}));
    EXPECT_EQ(legacy.invocation, (facts::FsLegacyInvocationIdentity{facts::FsLegacyInvocationIdentity::Unix{0x0102, 0x0304}}));

    // Only ext4's unknown generic query asks ext4's own.
    const IoResult<Bytes> unknown = std::unexpected(IoError::from_errno(ENOTTY));
    EXPECT_TRUE(lv::wants_ext4_uuid(lv::magic::ext4, unknown));
    EXPECT_FALSE(lv::wants_ext4_uuid(lv::magic::xfs, unknown));
    // EINVAL is a failure of the query, not a sign that the kernel does not know it, so there is
    // no fallback.
    EXPECT_FALSE(lv::wants_ext4_uuid(lv::magic::ext4, std::unexpected(IoError::from_errno(EINVAL))));
    // A nil UUID is still an answer, and an answer is not asked for a second time.
    EXPECT_FALSE(lv::wants_ext4_uuid(lv::magic::ext4, uuid_bytes(0)));
}

// What the native file system says of one directory and a file in it, one line per fact.
std::vector<std::string> describe(const std::filesystem::path& dir_path) {
    const auto fs = NativeFileSystem::shared();
    std::vector<std::string> out;
    const auto dir = fs->open_directory(dir_path);
    // Comes back as a line, so the caller's comparison fails and shows the reason.
    if (!dir) return {"open failed: " + dir.error().text()};
    out.push_back(fmt::format("profile {}", fs->support_profile()));

    const auto persistent = fs->persistent_directory_identity(*dir);
    if (persistent) {
        const auto& form = std::get<facts::FsPersistentIdentity::Linux>(persistent->persistent.form);
        // The UUID differs from one fresh image to the next, so only whether it is nil is printed
        // and the expected lines can stay fixed.
        out.push_back(fmt::format("persistent: handle type {}, uuid {}", form.handle_type,
                                  form.filesystem_uuid == facts::Uuid{} ? "nil" : "nonzero"));
    } else {
        out.push_back("persistent: " + fact_outcome(persistent.error()));
    }
    const auto legacy = fs->legacy_directory_identity(*dir);
    out.push_back(legacy ? "legacy: present" : "legacy: " + legacy.error().text());

    const auto volume = fs->describe_volume(*dir);
    if (volume) {
        out.push_back(fmt::format("volume: {} remote {} volatile {}", volume->filesystem_type.value_or("unknown"),
                                  volume->remote, volume->is_volatile));
    } else {
        out.push_back("volume: " + fact_outcome(volume.error()));
    }
    const auto mode = fs->lookup_mode(*dir);
    out.push_back(mode ? fmt::format("lookup mode {}", static_cast<int>(*mode)) : "lookup mode: " + fact_outcome(mode.error()));
    return out;
}

class LinuxFactsOnMounts : public ::testing::Test {
protected:
    // The lines, or skips the test with the helper's reason.
    std::vector<std::string> run(qov_test::ScratchMountKind kind,
                                 const std::function<std::vector<std::string>(const std::filesystem::path&)>& body) {
        auto result = qov_test::run_on_scratch_mount(kind, tmp_.path(), body);
        // GTEST_SKIP returns from the function it stands in and yields no value, so it cannot be
        // used in this helper. The reason is kept in the fixture, and each test must look at it
        // right after run() and before comparing the lines.
        if (result.skipped) skipped_ = *result.skipped;
        return std::move(result.lines);
    }
    qov_test::TempDir tmp_;
    std::optional<std::string> skipped_;
};

TEST_F(LinuxFactsOnMounts, AFreshExt4ImageGivesPersistentIdentities) {
    const auto lines = run(qov_test::ScratchMountKind::LoopExt4, describe);
    if (skipped_) GTEST_SKIP() << *skipped_;
    EXPECT_EQ(lines, (std::vector<std::string>{"profile 0", "persistent: handle type 1, uuid nonzero", "legacy: present",
                                               "volume: ext4 remote false volatile false", "lookup mode 0"}));
}

TEST_F(LinuxFactsOnMounts, TmpfsIsVolatile) {
    // The type alone rules out a persistent identity here; the legacy identity does not look at it
    // and is still present.
    const auto lines = run(qov_test::ScratchMountKind::Tmpfs, describe);
    if (skipped_) GTEST_SKIP() << *skipped_;
    EXPECT_EQ(lines, (std::vector<std::string>{"profile 0", "persistent: " + volatile_text, "legacy: present",
                                               "volume: tmpfs remote false volatile true", "lookup mode 0"}));
}

TEST_F(LinuxFactsOnMounts, ADefaultOverlayGivesNoHandles) {
    // Overlay is neither remote nor volatile, so the type check lets it pass. It is the handle
    // query that fails with EOPNOTSUPP, and without a handle both the persistent and the legacy
    // identity are refused.
    const auto lines = run(qov_test::ScratchMountKind::Overlay, describe);
    if (skipped_) GTEST_SKIP() << *skipped_;
    EXPECT_EQ(lines, (std::vector<std::string>{"profile 0", "persistent: unsupported 0: " + eopnotsupp,
                                               "legacy: persistent filesystem identity is unsupported",
                                               "volume: overlay remote false volatile false", "lookup mode 0"}));
}

TEST_F(LinuxFactsOnMounts, TwoBindMountsOfOneFilesystemAreTwoRenameDomains) {
    // The kernel refuses a rename between two mounts with EXDEV even when both show the same
    // filesystem, so the UUID alone cannot tell whether a rename will work. One directory is bound
    // at two places to get an equal UUID with different mount ids.
    const auto lines = run(qov_test::ScratchMountKind::LoopExt4, [](const std::filesystem::path& mount) {
        std::filesystem::create_directories(mount / "shared");
        std::filesystem::create_directories(mount / "first");
        std::filesystem::create_directories(mount / "second");
        for (const char* target : {"first", "second"}) {
            if (auto failed = qov_test::bind_mount(mount / "shared", mount / target)) return std::vector<std::string>{*failed};
        }
        const auto fs = NativeFileSystem::shared();
        const auto domain = [&](const char* name) {
            // Opened by name after the binds are in place, so "first" and "second" lead to the
            // mounted directory and not to the empty ones underneath.
            auto dir = fs->open_directory(mount / name).value();
            return fs->rename_domain(dir);
        };
        const auto first = domain("first");
        const auto second = domain("second");
        const auto shared = domain("shared");
        if (!first || !second || !shared) return std::vector<std::string>{"rename domain refused"};
        // The first 16 of the 24 bytes are the UUID and have to agree; the difference between the
        // domains can then only lie in the mount id. "shared" reached directly is no mount point,
        // so its domain equals that of the mount's top directory.
        return std::vector<std::string>{
            fmt::format("sizes {} {}", first->size(), second->size()),
            fmt::format("same uuid {}", std::equal(first->begin(), first->begin() + 16, second->begin())),
            fmt::format("same domain {}", *first == *second),
            fmt::format("shared is its parent's mount {}", *shared == domain(".").value()),
        };
    });
    if (skipped_) GTEST_SKIP() << *skipped_;
    EXPECT_EQ(lines, (std::vector<std::string>{"sizes 24 24", "same uuid true", "same domain false",
                                               "shared is its parent's mount true"}));
}

TEST(LinuxFacts, TheWorkDiskGivesLegacyIdentitiesWhateverItsUuid) {
    qov_test::TempDir tmp;
    const auto fs = NativeFileSystem::shared();
    const auto dir = fs->open_directory(tmp.path()).value();
    // The raw facts are queried on the same descriptor to learn what this disk answers; they
    // decide below whether a persistent identity is expected or its refusal.
    const lv::IdentityFacts facts = host::identity_facts(dir.descriptor());
    if (!facts.magic || *facts.magic != lv::magic::ext4) GTEST_SKIP() << "the work disk is not ext4 here";
    if (!facts.handle || !facts.uuid) GTEST_SKIP() << "this kernel answers no handle or UUID query here";

    EXPECT_TRUE(fs->legacy_directory_identity(dir)) << "a nil UUID is accepted for legacy identities";
    EXPECT_EQ(fs->lookup_mode(dir).value(), FsLookupMode::Exact);
    EXPECT_EQ(fs->support_profile(), 0);
    const auto persistent = fs->persistent_directory_identity(dir);
    // Machines differ in whether the disk has a usable UUID, so both outcomes are accepted, each
    // only with its matching fact. The recorded property tells which branch a run took.
    if (lv::names_a_filesystem(*facts.uuid)) {
        EXPECT_TRUE(persistent) << fact_outcome(persistent.error());
        RecordProperty("work_disk_uuid", "nonzero");
    } else {
        // Has to be an ASSERT, since the next line reads the error and there is none if an
        // identity came back.
        ASSERT_FALSE(persistent);
        EXPECT_EQ(fact_outcome(persistent.error()), no_uuid_text);
        RecordProperty("work_disk_uuid", "nil");
    }
}

}  // namespace

namespace {

// Under a reuse scope: the answers for one opening, asked twice, then for an opening of another
// directory put under the same name after the first opening was closed (so that it gets the same
// descriptor); after the scope, that opening's answers with none. One line each.
std::vector<std::string> reuse_across_a_replaced_directory(const std::filesystem::path& mount) {
    const auto fs = NativeFileSystem::shared();
    const auto dir_path = mount / "d";
    std::filesystem::create_directory(dir_path);
    using Answers = std::optional<std::pair<FsPersistentObjectIdentity, Bytes>>;
    // Empty if either query is refused, so a pair that is present holds two real answers.
    const auto ask = [&](const FsDirectory& dir) -> Answers {
        const auto identity = fs->persistent_directory_identity(dir);
        const auto domain = fs->rename_domain(dir);
        if (!identity || !domain) return std::nullopt;
        return std::pair(*identity, *domain);
    };
    std::vector<std::string> out;
    // Declared outside the block so that the opening outlives the reuse scope and can be asked
    // again on the same descriptor.
    std::optional<FsDirectory> second;
    Answers replaced;
    {
        // The scope lasts as long as this object, so it needs a name; an unnamed temporary would
        // end it on this very line.
        const DirectoryFactsReuse reuse;
        const DirectoryFactsReuse inner;  // a scope inside another changes nothing
        auto first = fs->open_directory(dir_path);
        if (!first) return {"open failed: " + first.error().text()};
        const int descriptor = first->descriptor();
        const auto before = ask(*first);
        if (!before) return {"first opening not answered"};
        out.push_back(ask(*first) == before ? "first opening: the same answers" : "first opening: other answers");
        // Replacing the value destroys the directory handle. This must happen before the next
        // opening, because the system gives out the lowest free descriptor number and would
        // otherwise choose another one.
        first = std::unexpected(IoError::bare(IoErrorKind::Other));  // closes it
        // Moved aside rather than removed: the old directory keeps its inode, so the new one
        // cannot be given the same inode and look like the same object.
        std::filesystem::rename(dir_path, mount / "before");
        std::filesystem::create_directory(dir_path);
        auto opened = fs->open_directory(dir_path);
        // With a different number, facts remembered under the old descriptor could not be mistaken
        // for the new opening's, and the check below would prove nothing.
        if (!opened || opened->descriptor() != descriptor) return {"the descriptor was not given again"};
        second.emplace(std::move(*opened));
        replaced = ask(*second);
        // Only the object identity is compared. Both directories lie on one filesystem and one
        // mount, so their rename domains are equal either way.
        out.push_back(replaced && replaced->first != before->first ? "replacement: its own identity"
                                                                   : "replacement: the first opening's identity");
    }
    // The scope has ended, so this call queries the kernel again; equal answers show that what was
    // given inside the scope was right for this opening and not merely different from the first.
    out.push_back(replaced == ask(*second) ? "replacement: what the kernel answers with no scope"
                                           : "replacement: not what the kernel answers");
    return out;
}

}  // namespace

// The facts an opening's queries share come from that opening alone: a directory replaced by
// another of the same name, opened on the same descriptor number, is answered for itself.
TEST_F(LinuxFactsOnMounts, ReusedDirectoryFactsBelongToOneOpening) {
    // A real ext4 image is needed: on tmpfs the persistent identity is refused, and the first
    // opening would already go unanswered.
    const auto lines = run(qov_test::ScratchMountKind::LoopExt4, reuse_across_a_replaced_directory);
    if (skipped_) GTEST_SKIP() << *skipped_;
    EXPECT_EQ(lines, (std::vector<std::string>{"first opening: the same answers", "replacement: its own identity",
                                               "replacement: what the kernel answers with no scope"}));
}
