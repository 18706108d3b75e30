// The scratch record and the active-record edges of a catalog's birth, and the creation of `qov` in
// a Git directory, on real repositories: what they write, what they flush, and what drift they
// refuse.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "../lease_fixture.hpp"
#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "support/faulty_file_system.hpp"

namespace {

namespace fsys = std::filesystem;
namespace provider = qov_core::checked_artifact::pre_catalog::provider;
namespace mutation = provider::mutation;
namespace obs = provider::observation;
namespace roles = provider::roles;
namespace msg = qov_core::checked_artifact::messages;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using qov_test::FaultyFileSystem;
using Digest32 = provider::digests::Digest32;

const std::string active_record_name(qov_core::checked_artifact::catalog_names::bootstrap_active);

// Errors are compared whole, label and detail together, so rewording a detail in the provider
// fails these tests. Publication refusals carry the label "catalog active publication" instead and
// are spelled out where they are expected.
CheckedFsError scratch_refusal(std::string_view detail) { return CheckedFsError::ambiguous("catalog scratch", detail); }

// Every test starts with an empty `.qov` and with a scratch name and a record that describe the
// same attempt on this workspace. Nothing has been written to the private parent yet.
class CatalogMutationTest : public qov_lease_test::LeaseTest {
protected:
    // The order matters: the base class prepares the workspace, `.qov` must exist before the
    // observation, and the observation supplies the target digest and the parent identity and path
    // that the record needs.
    void SetUp() override {
        LeaseTest::SetUp();
        fsys::create_directories(qov());
        const auto empty = observe();
        const Digest32 recovery = filled(0x52);
        const Digest32 token = filled(0x77);
        // The name and the record below take the same target, recovery digest and token. The
        // recovery digest is a made-up one, 0x52 repeated, so it can be told from the one an empty
        // parent gives.
        name_ = CatalogScratchNameV1{empty.ready->target, recovery, token};
        record_ = CatalogBootstrapRecordV1::owner_issue(
            msg::CheckedCatalogRootKind::WorkspaceRoot, msg::CheckedFilesystemProfile::LinuxExt4, empty.ready->target,
            recovery, empty.root.private_parent->fact.identity,
            qov_core::checked_artifact::capability::path::durable::DurablePathV1::from_live(empty.private_parent_path)
                .value(),
            token);
        // The canonical bytes are kept as a string so that tests can compare them with file
        // contents and cut prefixes from them as torn writes.
        const auto bytes = record_->encode_canonical();
        encoded_.assign(bytes.begin(), bytes.end());
    }

    static Digest32 filled(std::uint8_t value) {
        Digest32 out;
        out.fill(value);
        return out;
    }
    // Each call builds a new provider and observes again, so a result shows the disk as it was at
    // that moment and goes stale once a test changes a file.
    obs::Observed observe() const {
        auto observed = obs::FilesystemPreCatalogProvider(fs_, native_services().git).observe_workspace(ws_);
        EXPECT_TRUE(observed) << observed.error().debug();
        return *std::move(observed);
    }
    fsys::path qov() const { return ws_ / ".qov"; }
    // The directories flushed since the last call.
    std::vector<std::uint64_t> new_flushes() {
        // The file system's list is cumulative, so the fixture remembers how much it has handed
        // out. With 3 flushes seen and 5 recorded, the last 2 are returned and the mark moves to
        // 5.
        const auto all = fs_->flushed_directory_inodes();
        std::vector<std::uint64_t> out(all.begin() + static_cast<std::ptrdiff_t>(flushes_seen_), all.end());
        flushes_seen_ = all.size();
        return out;
    }
    std::size_t flushes_seen_ = 0;
    fsys::path scratch() const { return qov() / name_.spelled(); }
    // Observes right before the edge, so nothing drifts in between and a refusal can only come
    // from the state on disk or from `fresh`. True claims that no scratch exists yet, false that
    // one is there to be rewritten.
    qov_core::checked_artifact::capability::CheckedResult<void> write(bool fresh) const {
        const auto observed = observe();
        return mutation::write_or_rewrite_scratch(observed, observed.roles.rows, name_, *record_, fresh);
    }

    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    CatalogScratchNameV1 name_;
    // Optional because the record can be issued only in SetUp, once the first observation has
    // supplied its target and parent.
    std::optional<CatalogBootstrapRecordV1> record_;
    std::string encoded_;
};

TEST_F(CatalogMutationTest, AFreshScratchIsWrittenExactlyAndPublishedAsTheActiveRecord) {
    // Drops the flushes made during setup, so that the check further down sees those of the write
    // alone.
    new_flushes();
    fs_->restart_numbering();
    ASSERT_TRUE(write(true).has_value());
    EXPECT_EQ(qov_test::read_file(scratch()), encoded_);
    // `change_names` leaves out the flushes that `mutating_names` includes, so the two checks pin
    // first the changes and then the places of the syncs among them.
    EXPECT_EQ(fs_->change_names(), (std::vector<std::string>{"create_file_at", "write_all"}));
    // The file first, then the private parent, then the directory holding the private parent.
    EXPECT_EQ(fs_->mutating_names(), (std::vector<std::string>{"create_file_at", "write_all", "sync_file",
                                                               "sync_directory_at", "sync_directory_at"}));
    // `.qov` holds the entry of the new scratch and the workspace holds the entry of `.qov`. Both
    // must be flushed, inner first, or a power loss could still drop one of the two names.
    EXPECT_EQ(new_flushes(), (std::vector<std::uint64_t>{inode_of(qov()), inode_of(ws_)}));

    // The classification must match what is on disk.
    EXPECT_EQ(write(true).error(),
              scratch_refusal("fresh/recovery classification does not match the observed scratch source"));

    // With a scratch present the recovery digest is the one its name carries, 0x52 repeated, and
    // no longer one derived from the Git index.
    const auto observed = observe();
    ASSERT_TRUE(observed.ready);
    EXPECT_EQ(observed.ready->recovery, name_.recovery_digest);
    // Read before the publication, because afterwards the scratch path no longer resolves.
    const auto scratch_inode = inode_of(scratch());
    new_flushes();
    fs_->restart_numbering();
    const auto published = mutation::publish_active_record(observed, observed.roles.rows, name_, *record_);
    ASSERT_TRUE(published) << published.error().debug();
    EXPECT_FALSE(fsys::exists(scratch()));
    EXPECT_EQ(qov_test::read_file(qov() / active_record_name), encoded_);
    EXPECT_EQ(inode_of(qov() / active_record_name), scratch_inode) << "the very file, renamed";
    EXPECT_EQ(fs_->change_names(), (std::vector<std::string>{"publish_source"}));
    // The file is synced before the rename so that the active name cannot come to stand for bytes
    // that were never flushed. One directory flush suffices here, since both names lie in `.qov`.
    EXPECT_EQ(fs_->mutating_names(),
              (std::vector<std::string>{"sync_file", "publish_source", "sync_directory_at"}));
    EXPECT_EQ(new_flushes(), (std::vector<std::uint64_t>{inode_of(qov())}));

    // Published once: the scratch the observation saw is gone.
    const auto again = mutation::publish_active_record(observed, observed.roles.rows, name_, *record_);
    // This call reuses the old observation, whose rows still list the scratch. It therefore gets
    // as far as opening the file and fails with an I/O error, not with a refusal drawn from the
    // rows.
    ASSERT_FALSE(again);
    const auto* io = std::get_if<CheckedFsError::Io>(&again.error().value);
    ASSERT_NE(io, nullptr) << again.error().debug();
    EXPECT_EQ(io->operation, "open publishable catalog scratch");
    // A new observation has no scratch row, so the publication is refused from the rows alone,
    // with a different error from the stale attempt above.
    const auto after = observe();
    EXPECT_EQ(mutation::publish_active_record(after, after.roles.rows, name_, *record_).error(),
              CheckedFsError::ambiguous("catalog active publication",
                                        "fresh observation did not retain the scratch source"));
}

TEST_F(CatalogMutationTest, ATornScratchOfEveryLengthIsRewrittenUnderItsOwnName) {
    // Lengths run from 0, an empty file, to one byte short of the whole record, which covers every
    // point where a write could have been cut. The observation accepts all of them, because the
    // attempt is read from the scratch's name and not from its contents.
    for (std::size_t length = 0; length < encoded_.size(); ++length) {
        qov_test::write_file(scratch(), encoded_.substr(0, length));
        ASSERT_TRUE(write(false).has_value()) << length;
        ASSERT_EQ(qov_test::read_file(scratch()), encoded_) << length;
        // One entry in `.qov` means that the rewrite left no temporary file and no second scratch
        // behind.
        ASSERT_EQ(std::distance(fsys::directory_iterator(qov()), fsys::directory_iterator()), 1) << length;
    }
    // The mirror of the refusal in the previous test: there a fresh write met an existing scratch,
    // here a rewrite finds none.
    fsys::remove(scratch());
    EXPECT_EQ(write(false).error(),
              scratch_refusal("fresh/recovery classification does not match the observed scratch source"));
}

TEST_F(CatalogMutationTest, AScratchThatDriftedAfterTheObservationIsNeverRewritten) {
    const std::string torn = encoded_.substr(0, 10);
    const struct {
        std::string name;
        std::function<void()> drift;
        std::string detail;
    } cases[] = {
        {"one byte longer", [&] { qov_test::write_file(scratch(), torn + "x"); },
         "opened source bytes do not match the fresh aggregate observation"},
        {"one byte changed", [&] { qov_test::write_file(scratch(), "X" + torn.substr(1)); },
         "opened source bytes do not match the fresh aggregate observation"},
        {"replaced by the same bytes",
         [&] {
             // Removing the file first makes a new object under the old name. Its bytes equal the
             // observed ones, so only the identity check can tell it apart.
             fsys::remove(scratch());
             qov_test::write_file(scratch(), torn);
         },
         "opened source identity does not match the fresh aggregate observation"},
    };
    for (const auto& c : cases) {
        // Every case begins by putting the torn bytes back, which also undoes the drift of the
        // case before. The observation has to be taken before the drift, or there would be nothing
        // to disagree with.
        qov_test::write_file(scratch(), torn);
        const auto observed = observe();
        c.drift();
        // Read after the drift, so the later comparison shows that the refusal left the drifted
        // bytes alone and neither truncated nor repaired them.
        const auto before = qov_test::read_file(scratch());
        EXPECT_EQ(mutation::write_or_rewrite_scratch(observed, observed.roles.rows, name_, *record_, false).error(),
                  scratch_refusal(c.detail))
            << c.name;
        EXPECT_EQ(qov_test::read_file(scratch()), before) << c.name << ": nothing written";
    }

    // A scratch holding anything but the record is not published.
    qov_test::write_file(scratch(), torn);
    // Observation and disk agree here, so the refusal is not about drift: ten bytes of the record
    // are simply not the record.
    const auto observed = observe();
    EXPECT_EQ(mutation::publish_active_record(observed, observed.roles.rows, name_, *record_).error(),
              CheckedFsError::ambiguous("catalog active publication",
                                        "observed scratch bytes do not match the expected record"));
    EXPECT_FALSE(fsys::exists(qov() / active_record_name));
}

TEST_F(CatalogMutationTest, AnOwnershipTokenIsNeverTheReservedZeroValue) {
    // The random source is passed in as a function, so a test can supply its own. This one reports
    // success while filling the token with zeros, which must not be taken for a usable draw.
    const auto zeros = [](std::span<std::uint8_t> into) -> qov_core::filesystem::IoResult<void> {
        std::fill(into.begin(), into.end(), 0);
        return {};
    };
    EXPECT_EQ(mutation::draw_ownership_token(zeros).error(),
              CheckedFsError::ambiguous("catalog bootstrap ownership token",
                                        "cryptographic random source returned the reserved zero token"));
    // A source that fails outright is reported as an I/O error, kept apart from the refusal of a
    // zero token.
    const auto failing = [](std::span<std::uint8_t>) -> qov_core::filesystem::IoResult<void> {
        return std::unexpected(qov_core::filesystem::IoError::from_errno(ENOSYS));
    };
    const auto failed = mutation::draw_ownership_token(failing);
    ASSERT_FALSE(failed);
    const auto* io = std::get_if<CheckedFsError::Io>(&failed.error().value);
    ASSERT_NE(io, nullptr) << failed.error().debug();
    EXPECT_EQ(io->operation, "generate catalog bootstrap ownership token");
    EXPECT_EQ(io->source.kind, qov_core::filesystem::IoErrorKind::Other);
    // ENOSYS maps to the catch-all kind `Other`, so the kind alone would not show that the
    // original error was carried through; the text does.
    EXPECT_EQ(io->source.text(), qov_core::filesystem::IoError::from_errno(ENOSYS).text());

    const auto first = mutation::draw_ownership_token(mutation::system_random).value();
    EXPECT_NE(first, Digest32{});
    // Two draws of a 32-byte random token coincide with a chance of 1 in 2^256, so equality would
    // mean a constant source.
    EXPECT_NE(mutation::draw_ownership_token(mutation::system_random).value(), first);
}

TEST_F(CatalogMutationTest, TheObservedScratchIsOneBoundedRegularFile) {
    // Rows are built by hand because a real directory cannot hold the same name twice. They all
    // share the relative name `s`, so a match can rest only on the parsed scratch name.
    const auto row = [&](roles::RawCatalogEntryFactV1 entry) {
        return roles::RawCatalogRoleRowV1{roles::CatalogRoleV1::Scratch, name_, {'s'}, std::move(entry)};
    };
    const roles::RawCatalogEntryFactV1 file{roles::RawCatalogEntryFactV1::RegularFile{{1}, qov_core::filesystem::Bytes{7}}};
    // A regular file without bytes stands for one that was over its read bound.
    const roles::RawCatalogEntryFactV1 over{roles::RawCatalogEntryFactV1::RegularFile{{1}, std::nullopt}};
    const roles::RawCatalogEntryFactV1 link{roles::RawCatalogEntryFactV1::Other{}};
    auto other_name = name_;
    // Flips one bit of the token, 0x77 to 0x76. The row that uses this name is not a regular file,
    // so the lookup must pass over it by name before it judges any entry.
    other_name.ownership_token[0] ^= 1;
    const roles::RawCatalogRoleRowV1 other{roles::CatalogRoleV1::Scratch, other_name, {'s'}, link};

    // No matching row is an ordinary answer, an empty optional, and not an error.
    EXPECT_EQ(mutation::observed_scratch({}, name_).value(), std::nullopt);
    EXPECT_EQ(mutation::observed_scratch(std::vector{other, row(file)}, name_).value(),
              (mutation::ExpectedSource{{1}, {7}}));
    // Two rows for one name are refused even though they are identical; neither is picked.
    EXPECT_EQ(mutation::observed_scratch(std::vector{row(file), row(file)}, name_).error(),
              scratch_refusal("multiple retained rows name the expected scratch"));
    for (const auto& bad : {over, link}) {
        EXPECT_EQ(mutation::observed_scratch(std::vector{row(bad)}, name_).error(),
                  scratch_refusal("observed scratch is not a bounded regular file"));
    }
}

TEST_F(CatalogMutationTest, TheGitPrivateParentIsCreatedOnceAndAnExistingEntryIsAccepted) {
    const auto git_dir = ws_ / ".git";
    const auto git = fs_->open_directory(git_dir).value();
    ASSERT_TRUE(mutation::create_git_private_parent(git).has_value());
    EXPECT_TRUE(fsys::is_directory(git_dir / "qov"));
    const auto created = inode_of(git_dir / "qov");
    new_flushes();
    fs_->restart_numbering();
    // The second call still attempts the creation and still flushes the Git directory. An entry
    // that is already there may come from a run that stopped before its flush, so its presence
    // does not prove that it is durable.
    ASSERT_TRUE(mutation::create_git_private_parent(git).has_value());
    EXPECT_EQ(inode_of(git_dir / "qov"), created);
    EXPECT_EQ(fs_->change_names(), (std::vector<std::string>{"create_directory_at"}));
    EXPECT_EQ(new_flushes(), (std::vector<std::uint64_t>{inode_of(git_dir)}));

    fsys::remove(git_dir / "qov");
    qov_test::write_file(git_dir / "qov", "not a directory");
    EXPECT_TRUE(mutation::create_git_private_parent(git).has_value()) << "the next observation judges the entry";

    // Without a retained private parent nothing is written.
    fsys::remove(git_dir / "qov");
    // Without `.git/qov` the observation itself succeeds but holds no private parent. Both edges
    // must notice that before they use the name and the record, which here belong to the workspace
    // target.
    const auto missing = obs::FilesystemPreCatalogProvider(fs_, native_services().git).observe_git_directory(git_dir);
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_EQ(mutation::write_or_rewrite_scratch(*missing, {}, name_, *record_, true).error(),
              scratch_refusal("retained private parent is missing"));
    EXPECT_EQ(mutation::publish_active_record(*missing, {}, name_, *record_).error(),
              CheckedFsError::ambiguous("catalog active publication", "retained private parent is missing"));
}

}  // namespace
