// Observations of catalog targets on real repositories: what they retain and read, the order of
// their refusals, their digests, and their revalidation under the catalog lease.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "../lease_fixture.hpp"
#include "../records/catalog_records_fixture.hpp"
#include "checked_artifact/pre_catalog/provider/observation.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "checked_artifact/digest_material.hpp"
#include "checked_artifact/labels.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"
#include "operation/operation_services.hpp"
#include "support/child_process.hpp"
#include "support/faulty_file_system.hpp"
#include "support/hex.hpp"
#include "support/scratch_mount.hpp"

namespace {

namespace fsys = std::filesystem;
namespace provider = qov_core::checked_artifact::pre_catalog::provider;
namespace obs = provider::observation;
namespace roles = provider::roles;
namespace lease = qov_core::checked_artifact::catalog_lease;
namespace labels = qov_core::checked_artifact::labels;
namespace msg = qov_core::checked_artifact::messages;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::CheckedResult;
using qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using catalog_records_fixture::filled;
using qov_test::FaultyFileSystem;
using Digest32 = provider::digests::Digest32;

const std::string observed_active_name(qov_core::checked_artifact::catalog_names::bootstrap_active);
const std::string staging_name(qov_core::checked_artifact::catalog_names::bootstrap_staging);

std::string hex(const Digest32& digest) { return qov_test::to_hex({digest.begin(), digest.end()}); }

std::string text_of(const qov_core::filesystem::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The one refusal for role evidence that is misplaced, undecodable, or split between attempts,
// shared by several tests below.
CheckedFsError not_uniquely_owned() {
    return CheckedFsError::ambiguous("catalog recovery roles",
                                     "reserved role kind, bytes, or recovery attempt is not uniquely owned");
}

// Labels are framed into the digests, some of which are kept in records, so changing a label would
// change digests already written.
TEST(ObservationDigest, LabelsHaveTheirFixedLengths) {
    const struct {
        std::string_view label;
        std::size_t length;
    } cases[] = {
        {labels::pre_catalog_snapshot_v1, 28},   {labels::catalog_target_v1, 30},
        {labels::historical_collision_v1, 28},   {labels::catalog_roles_initially_absent, 34},
        {labels::fresh_observation_v1, 25},      {labels::missing_private_parent_v1, 42},
        {labels::fixed_child_absent_v1, 25},
    };
    for (const auto& c : cases) {
        // The count includes the closing zero byte. The fresh-observation label is 24 bytes of
        // text plus the zero, while the fixed-child-absent label has 25 bytes of text and no zero.
        EXPECT_EQ(c.label.size(), c.length) << c.label;
        // A text ends in its zero byte; only the fixed-child-absent label is 25 bytes without one.
        EXPECT_EQ(c.label.back() == '\0', c.label != labels::fixed_child_absent_v1) << c.label;
    }
}

// A workspace with an empty `.qov`, observed through a file system whose calls can be recorded and
// altered.
class ObservationTest : public qov_lease_test::LeaseTest {
protected:
    void SetUp() override {
        LeaseTest::SetUp();
        // A workspace target without `.qov` is refused outright, so the directory has to be there
        // before any test observes.
        fsys::create_directories(qov());
    }
    // Leases are taken through the same file system object as the observations, so an override set
    // on it reaches both.
    qov_core::operation::OperationServices services() const { return services_with(fs_); }
    obs::FilesystemPreCatalogProvider provider() const { return {fs_, git_}; }
    CheckedResult<obs::Observed> observe() const { return provider().observe_workspace(ws_); }
    fsys::path qov() const { return ws_ / ".qov"; }
    // Empties the private parent; the directory itself, whose identity the target digest names, stays.
    void clear_qov() const {
        for (const auto& entry : fsys::directory_iterator(qov())) fsys::remove_all(entry.path());
    }

    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    std::shared_ptr<const qov_core::git::GitRepository> git_ = native_services().git;
};

TEST_F(ObservationTest, AnUntouchedWorkspaceObservesAlikeAndItsTargetDigestSurvivesAProcess) {
    const auto first = observe();
    ASSERT_TRUE(first) << first.error().debug();
    // Two observations with nothing changed in between must agree in every digest, or later
    // revalidation would refuse untouched workspaces.
    const auto second = observe().value();
    ASSERT_TRUE(first->ready && second.ready);
    EXPECT_EQ(second.snapshot_digest, first->snapshot_digest);
    EXPECT_EQ(*second.ready, *first->ready);
    // The private parent exists, so the observation is ready. The missing digest is the answer for
    // an absent parent, and these tests never find the two together.
    EXPECT_FALSE(first->missing_digest);
    EXPECT_EQ(first->profile, msg::CheckedFilesystemProfile::LinuxExt4);
    EXPECT_TRUE(obs::FilesystemPreCatalogProvider::compare(observe().value(), *first).has_value());

    // Observing again in a child process shows that the digests hold nothing tied to one process,
    // such as an address or a descriptor number.
    const auto lines = qov_test::run_in_child([&] {
        const auto again = provider().observe_workspace(ws_);
        if (!again) return std::vector<std::string>{again.error().debug()};
        return std::vector<std::string>{hex(again->ready->target), hex(again->ready->recovery)};
    });
    EXPECT_EQ(lines, (std::vector<std::string>{hex(first->ready->target), hex(first->ready->recovery)}));

    // With no catalog role the recovery digest comes from the Git index facts.
    qov_test::write_file(ws_ / "README", "changed\n");
    qov_test::git_ok(ws_, {"add", "README"});
    // Staging the edit changes the index but none of the directories. The target therefore stays
    // the same, while the recovery digest and the snapshot digest, which cover the index, both
    // move.
    const auto edited = observe().value();
    EXPECT_EQ(edited.ready->target, first->ready->target);
    EXPECT_NE(edited.ready->recovery, first->ready->recovery);
    EXPECT_NE(edited.snapshot_digest, first->snapshot_digest);
    EXPECT_EQ(obs::FilesystemPreCatalogProvider::compare(observe().value(), *first).error(),
              CheckedFsError::ambiguous("pre-catalog snapshot",
                                        "retained filesystem, repository, index, or namespace facts changed"));

    // The Git directory's lookup mode is part of the target's durable facts.
    struct stat git_stat{};
    ASSERT_EQ(::stat((ws_ / ".git").c_str(), &git_stat), 0);
    // Changes the reported mode of one directory, picked out by its inode. An empty answer for the
    // others means no override, so a new target can only be due to the Git directory.
    fs_->lookup_mode_override = [ino = git_stat.st_ino](const qov_core::filesystem::FsDirectory& dir) {
        struct stat st{};
        const bool is_git = ::fstat(dir.descriptor(), &st) == 0 && st.st_ino == ino;
        return is_git ? std::optional(qov_core::filesystem::FsLookupMode::CaseInsensitive) : std::nullopt;
    };
    EXPECT_NE(observe().value().ready->target, edited.ready->target);
}

TEST_F(ObservationTest, TheTargetDigestFramesOnlyTheDurableFactsOfTheTarget) {
    const auto observed = observe().value();
    const auto& root = observed.root;
    // Builds the digest by hand from the observed facts. Adding, dropping or reordering a field in
    // the provider fails here, even where the provider would still agree with itself.
    qov_core::checked_artifact::DigestMaterial material(labels::catalog_target_v1);
    material.item_u8(0).item_u8(0);  // workspace root, Linux profile
    // The order is part of the digest. Git directory and common Git directory are both framed
    // although in this plain repository they are the same `.git`.
    for (const auto* dir : {&root.target, &root.git_directory, &root.common_git_directory, &*root.private_parent}) {
        material.item(dir->fact.identity.encode_canonical()).item_u8(static_cast<std::uint8_t>(dir->mode));
    }
    // The last field is the private parent's path in its durable form, a canonical encoding and
    // not the path's text.
    material.item(qov_core::checked_artifact::capability::path::durable::DurablePathV1::from_live(
                      observed.private_parent_path)
                      .value()
                      .encode_canonical());
    EXPECT_EQ(observed.ready->target, qov_core::model::sha256(material.bytes()));
}

// Before any catalog role exists the recovery digest, which the catalog's records keep, frames
// the Git index: built here from git's own listing of the index (stat data included) and the
// index file's bytes, it must be the observation's to the byte.
TEST_F(ObservationTest, TheRecoveryDigestOfAnEmptyParentFramesTheIndexAsGitListsIt) {
    // The entries are chosen to differ in kind: a nested file, an executable, a symbolic link, a
    // file deleted after staging, and a submodule entry.
    qov_test::write_file(ws_ / "a/b.txt", "nested\n");
    qov_test::write_file(ws_ / "tool.sh", "#!/bin/sh\n");
    fsys::permissions(ws_ / "tool.sh", fsys::perms::owner_exec, fsys::perm_options::add);
    fsys::create_symlink("README", ws_ / "link");
    qov_test::write_file(ws_ / "gone", "staged, then deleted\n");
    qov_test::git_ok(ws_, {"add", "a/b.txt", "tool.sh", "link", "gone"});
    // Mode 160000 is Git's mode for a submodule commit. Adding it by --cacheinfo needs no such
    // commit and no directory in the worktree, and leaves the entry's stat data zero.
    qov_test::git_ok(ws_, {"update-index", "--add", "--cacheinfo",
                           "160000,1234567890123456789012345678901234567890,sub"});
    // Removed only after it was staged, so the index still lists the path while the worktree no
    // longer has it.
    fsys::remove(ws_ / "gone");
    const auto observed = observe();
    ASSERT_TRUE(observed && observed->ready) << (observed ? "not ready" : observed.error().debug());

    // One index entry as git prints it. `stat` must end up with exactly nine numbers in the order
    // noted, because they are framed in that order below.
    struct Listed {
        std::string path;
        std::uint32_t mode = 0;
        std::string id;
        std::uint8_t stage = 0;
        std::vector<std::uint32_t> stat;  // ctime s, ns, mtime s, ns, dev, ino, uid, gid, size
    };
    std::vector<Listed> listed;
    // With --stage and --debug together git prints a head line for each entry, followed by
    // indented lines of stat data.
    std::istringstream lines(qov_test::git_ok(ws_, {"ls-files", "--stage", "--debug"}));
    for (std::string line; std::getline(lines, line);) {
        // A head line starts with the mode, so a leading blank marks a stat line that belongs to
        // the last entry read.
        if (!line.starts_with(" ")) {
            Listed entry;
            unsigned stage = 0;
            std::istringstream head(line.substr(0, line.find('\t')));
            // The mode is octal and the stage decimal, hence the switch in between; the id is read
            // as a string and is not affected. "100644" becomes 33188.
            head >> std::oct >> entry.mode >> entry.id >> std::dec >> stage;
            entry.stage = static_cast<std::uint8_t>(stage);
            entry.path = line.substr(line.find('\t') + 1);
            listed.push_back(std::move(entry));
            continue;
        }
        // "  ctime: s:ns", "  mtime: s:ns", "  dev: d\tino: i", "  uid: u\tgid: g", "  size: n\tflags: f"
        std::string text = line;
        // Turns "mtime: 5:7" into "mtime  5 7", so that blanks alone separate names from numbers.
        std::replace(text.begin(), text.end(), ':', ' ');
        std::istringstream fields(text);
        std::string name;
        std::uint64_t value = 0;
        while (fields >> name) {
            // The flags are not stat data; their value is rebuilt from the path length below.
            if (name == "flags") break;
            while (fields >> value) listed.back().stat.push_back(static_cast<std::uint32_t>(value));
            // Trying to read the next name as a number sets the stream's fail state. Clearing it
            // lets the outer loop read that name: on the line with dev and ino, the number after
            // dev is followed by a failed read at "ino".
            fields.clear();
        }
    }
    // README, which was tracked already, and the five entries added above.
    ASSERT_EQ(listed.size(), 6u);

    // Encodes a number in big-endian order with a fixed width: 0x1234 in 4 bytes gives 00 00 12
    // 34.
    const auto be = [](std::uint64_t value, int bytes) {
        std::vector<std::uint8_t> out;
        for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
        return out;
    };
    const std::string index_bytes = qov_test::read_file(ws_ / ".git/index");
    qov_core::checked_artifact::DigestMaterial material(labels::historical_collision_v1);
    material.item(observed->ready->target);
    material.item(qov_core::checked_artifact::capability::collision::PrivateControlDomain::for_root(false).version_digest());
    // A label stands where role rows would otherwise be described, so an empty parent cannot be
    // confused with one that has roles.
    material.item(labels::catalog_roles_initially_absent);
    material.item_u8(1).item_u8(1).item(observed->root.index->fact.identity.encode_canonical());
    // The index file is framed by the hash of its bytes, besides the entries listed one by one. A
    // change that git's listing does not show still changes the digest.
    material.item_u8(1).item(qov_core::model::sha256(index_bytes));
    // The count goes ahead of the entries, so the end of this list cannot run into the fields
    // after it.
    material.item_u64(listed.size());
    for (const auto& entry : listed) {
        // Catches a change in git's debug output here, before it could show up as an unexplained
        // digest mismatch.
        ASSERT_EQ(entry.stat.size(), 9u) << entry.path;
        material.item(entry.path).item_u8(entry.stage).item(be(entry.mode, 4));
        // The first two bytes hold the path length, capped at the 12 bits Git's index gives it: 7
        // for "a/b.txt", and 0xfff for any path of 4095 bytes or more. The second two are zero,
        // since no entry here has extended flags.
        material.item(be(std::min<std::size_t>(entry.path.size(), 0xfff), 2)).item(be(0, 2));
        for (const std::uint32_t field : entry.stat) material.item(be(field, 4));
        // The object id goes in as raw bytes and not as the hexadecimal text git prints.
        material.item(qov_test::from_hex(entry.id));
    }
    // What was found in the worktree for each path: 0 for the deleted file, 1 for a regular file,
    // executable or not, 2 for a link. `sub` was never created and is still 4, so that kind does
    // not depend on a directory being there. The map keeps the paths in byte order.
    const std::map<std::string, std::uint8_t> kinds = {{"README", 1}, {"a/b.txt", 1}, {"gone", 0},
                                                       {"link", 2},   {"sub", 4},     {"tool.sh", 1}};
    material.item_u64(kinds.size());
    for (const auto& [path, kind] : kinds) material.item(path).item_u8(kind);
    EXPECT_EQ(observed->ready->recovery, qov_core::model::sha256(material.bytes()));
}

TEST_F(ObservationTest, AFileOverItsBoundIsMarkedApartFromEveryByteString) {
    const auto observed = observe().value();
    const auto domain = qov_core::checked_artifact::capability::collision::PrivateControlDomain::for_root(false);
    // Everything but the bytes of one role row is held fixed, so a difference between two digests
    // can come only from how those bytes are framed.
    const auto digest_with = [&](std::optional<qov_core::filesystem::Bytes> bytes) {
        roles::RawCatalogRoleObservationV1 role_rows;
        role_rows.rows.push_back({roles::CatalogRoleV1::Active, std::nullopt, {'.', 'q', 'o', 'v', '/', 'a'},
                                  {roles::RawCatalogEntryFactV1::RegularFile{{1, 2, 3}, std::move(bytes)}}});
        return provider::digests::snapshot_digest(
            {observed.root, 0, 0, domain, observed.private_parent_path, nullptr, role_rows});
    };
    const auto over_bound = digest_with(std::nullopt);
    // An over-bound file is recorded without its bytes. If that were framed like empty content, an
    // oversized record and an empty one would give the same snapshot.
    EXPECT_NE(over_bound, digest_with(qov_core::filesystem::Bytes{}));
    EXPECT_NE(over_bound, digest_with(qov_core::filesystem::Bytes{2}));
    // Content is framed with its length, or something equal to it, so a single zero byte is not
    // the same as no bytes.
    EXPECT_NE(digest_with(qov_core::filesystem::Bytes{}), digest_with(qov_core::filesystem::Bytes{0}));
    EXPECT_EQ(over_bound, digest_with(std::nullopt));
}

TEST_F(ObservationTest, RoleEntriesAreReadWithoutFollowingLinksAndSortedByName) {
    fsys::create_directories(dir("elsewhere"));
    // The link leads to an existing directory, so a scan that followed it would report a directory
    // and not a link.
    fsys::create_directory_symlink(dir("elsewhere"), qov() / "catalog-final");
    // One byte past 16384, so the entry keeps its place and identity but not its bytes.
    qov_test::write_file(qov() / observed_active_name, std::string(16385, 'r'));
    fsys::create_directories(qov() / staging_name);
    // A name that is no role gets no row, yet it counts towards the entries charged: 4 charged
    // against 3 role entries below.
    qov_test::write_file(qov() / "unrelated", "");
    // The parent scan is called directly, because a whole observation would go on to refuse this
    // set of roles and never return the rows.
    const auto parent = provider::retained::retain_ambient(*fs_, qov(), "workspace QOV parent").value();
    const auto observed = obs::observe_private_parent(parent, false);
    ASSERT_TRUE(observed) << observed.error().debug();

    ASSERT_EQ(observed->rows.size(), 3u);
    EXPECT_EQ(text_of(observed->rows[0].relative_name), ".qov/catalog-final");
    EXPECT_EQ(text_of(observed->rows[1].relative_name), ".qov/" + observed_active_name);
    EXPECT_EQ(text_of(observed->rows[2].relative_name), ".qov/" + staging_name);
    const auto& link = std::get<roles::RawCatalogEntryFactV1::Other>(observed->rows[0].entry.value);
    EXPECT_EQ(link.fact[0], 3) << "a symbolic link";
    EXPECT_EQ(observed->rows[0].role, roles::CatalogRoleV1::Final);
    const auto& record = std::get<roles::RawCatalogEntryFactV1::RegularFile>(observed->rows[1].entry.value);
    EXPECT_EQ(record.bytes, std::nullopt) << "longer than the record bound";
    EXPECT_TRUE(std::holds_alternative<roles::RawCatalogEntryFactV1::Directory>(observed->rows[2].entry.value));
    EXPECT_EQ(observed->entries_charged, 4u);
    EXPECT_EQ(observed->role_entries, 3u);
    EXPECT_EQ(observed->scratch_entries, 0u);

    // Neither a link nor a record over its bound is recovery evidence.
    EXPECT_EQ(observe().error(), not_uniquely_owned());
}

TEST_F(ObservationTest, AReservedEntryRemovedAfterTheListingIsRefused) {
    fsys::create_directories(qov() / "catalog-final");
    bool removed = false;
    // The listing has already reported the name when its metadata is asked for, so removing the
    // directory at that moment falls between the two. The flag limits the removal to the first
    // such call.
    fs_->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation == qov_test::FileSystemOperation::metadata_at && !removed &&
            call.places.back().ends_with("/catalog-final")) {
            removed = true;
            fsys::remove_all(qov() / "catalog-final");
        }
    };
    EXPECT_EQ(observe().error(),
              CheckedFsError::ambiguous("catalog parent", "reserved entry disappeared during aggregate observation"));
    // Proves that the hook was reached; without it, a changed call order could let the test look
    // at something else.
    EXPECT_TRUE(removed);
}

TEST_F(ObservationTest, RecoveryEvidenceMustNameOneAttemptOfThisTarget) {
    // Observed while `.qov` is empty. The cases clear only its contents, so the target digest and
    // the parent identity taken here stay true for all of them.
    const auto empty = observe().value();
    const Digest32 target = empty.ready->target;
    // Unlike the digest an empty parent yields, which comes from the index. A case that answers
    // with this value must have taken it from the evidence.
    const Digest32 recovery = filled(0x52);
    const Digest32 token = filled(0x77);
    const auto parent_identity = empty.root.private_parent->fact.identity;
    const auto parent_path =
        qov_core::checked_artifact::capability::path::durable::DurablePathV1::from_live(empty.private_parent_path)
            .value();
    // Only target and token vary; the other fields always fit this workspace, so a refusal is
    // caused by one of those two.
    const auto record_of = [&](const Digest32& record_target, const Digest32& record_token) {
        const auto bytes = CatalogBootstrapRecordV1::owner_issue(msg::CheckedCatalogRootKind::WorkspaceRoot,
                                                                 msg::CheckedFilesystemProfile::LinuxExt4,
                                                                 record_target, recovery, parent_identity,
                                                                 parent_path, record_token)
                               .encode_canonical();
        return std::string(bytes.begin(), bytes.end());
    };
    const auto scratch = [&](const Digest32& scratch_target, const Digest32& scratch_token) {
        return CatalogScratchNameV1{scratch_target, recovery, scratch_token}.spelled();
    };
    const auto other_target = filled(0x01);
    const CheckedFsError other_catalog = CheckedFsError::ambiguous(
        "catalog recovery target", "durable recovery evidence belongs to another catalog target");

    const struct {
        std::string name;
        std::function<void()> arrange;
        std::optional<CheckedFsError> refusal;  // none: the recovery digest is the attempt's
    } cases[] = {
        {"active record and scratch of one attempt",
         [&] {
             qov_test::write_file(qov() / observed_active_name, record_of(target, token));
             // The contents of the scratch are not a record, and need not be: a scratch is matched
             // by the target, recovery digest and token in its name.
             qov_test::write_file(qov() / scratch(target, token), "partial");
             fsys::create_directories(qov() / staging_name);
         },
         std::nullopt},
        {"scratch of another attempt",
         [&] {
             qov_test::write_file(qov() / observed_active_name, record_of(target, token));
             // Target and recovery digest agree with the active record; only the token differs,
             // 0x78 against 0x77. That is enough to make it another attempt.
             qov_test::write_file(qov() / scratch(target, filled(0x78)), "");
         },
         not_uniquely_owned()},
        {"staging directory alone", [&] { fsys::create_directories(qov() / staging_name); }, not_uniquely_owned()},
        {"active record that does not decode", [&] { qov_test::write_file(qov() / observed_active_name, "x"); },
         not_uniquely_owned()},
        {"active record is a directory", [&] { fsys::create_directories(qov() / observed_active_name); },
         not_uniquely_owned()},
        {"scratch of another target", [&] { qov_test::write_file(qov() / scratch(other_target, token), ""); },
         other_catalog},
        {"retired record in catalog-final",
         [&] {
             // Here the attempt is read from a record inside catalog-final, with nothing else in
             // the private parent to name it.
             fsys::create_directories(qov() / "catalog-final");
             qov_test::write_file(qov() / "catalog-final" / "catalog-bootstrap-retired-v1", record_of(target, token));
         },
         std::nullopt},
        {"retired record of another target",
         [&] {
             fsys::create_directories(qov() / "catalog-final");
             qov_test::write_file(qov() / "catalog-final" / "catalog-bootstrap-retired-v1",
                                  record_of(other_target, token));
         },
         other_catalog},
    };
    for (const auto& c : cases) {
        // Must come first, or the evidence of one case would be judged together with that of the
        // next.
        clear_qov();
        c.arrange();
        const auto observed = observe();
        if (c.refusal) {
            EXPECT_EQ(observed.error(), *c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(observed) << c.name << ": " << observed.error().debug();
        // The evidence never changes the target digest, which covers the directories and the path
        // but not what lies in the parent.
        EXPECT_EQ(observed->ready->target, target) << c.name;
        EXPECT_EQ(observed->ready->recovery, recovery) << c.name;
    }
}

TEST_F(ObservationTest, ATrackedReservedPathIsRefusedBeforeThePrivateParentIsRead) {
    qov_test::write_file(qov() / "catalog-final", "tracked");
    // -f adds the path even if an ignore rule covers `.qov`. The file is then deleted, so the
    // index alone makes the collision.
    qov_test::git_ok(ws_, {"add", "-f", ".qov/catalog-final"});
    fsys::remove(qov() / "catalog-final");
    // A name the scan of the private parent would refuse.
    qov_test::write_file(qov() / "checked-artifacts-catalog-bootstrap-v1.scratch", "");
    fs_->restart_numbering();
    EXPECT_EQ(observe().error(),
              CheckedFsError::ambiguous("private namespace collision",
                                        "Git index path .qov/catalog-final overlaps reserved path .qov/catalog-final"));
    const auto calls = fs_->call_names();
    // The refusal is drawn from the index before `.qov` is listed, which is why the malformed name
    // in it goes unreported for now.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "directory_names"), 0);
    EXPECT_EQ(fs_->mutating_calls(), 0u);

    // With the path untracked, the observation gets as far as the listing and reports the second
    // problem.
    qov_test::git_ok(ws_, {"rm", "-q", "--cached", ".qov/catalog-final"});
    EXPECT_EQ(observe().error(),
              CheckedFsError::ambiguous("catalog scratch grammar", "recognized scratch-family name is malformed"));

    // For a workspace the private parent is required. For a Git directory its absence is a valid
    // finding, as a later test shows.
    fsys::remove_all(qov());
    EXPECT_EQ(observe().error(),
              CheckedFsError::ambiguous("workspace QOV parent", "required retained directory is missing"));
}

// A large index is looked up in runs side by side; whichever run meets a failure, the first
// failure in index order is the one the observation returns: a name too long for the volume
// early and a tracked directory replaced by a file late, then the other way round.
TEST_F(ObservationTest, TheFirstFailedLookupInIndexOrderIsReturned) {
    // 60 directories of 100 files give 6000 tracked paths. The zero-padded numbers make index
    // order and numeric order the same, so "early" and "late" can be read off the directory
    // number.
    for (int d = 0; d < 60; ++d) {
        for (int f = 0; f < 100; ++f) {
            qov_test::write_file(ws_ / fmt::format("d{:03}/f{:03}", d, f), "tracked\n");
        }
    }
    qov_test::git_ok(ws_, {"add", "-A", "."});
    // An index entry needs an object id, and any blob of the repository will do, since nothing
    // reads its content.
    const std::string blob = qov_test::git_ok(ws_, {"rev-parse", ":d000/f000"});
    // 300 characters exceed the 255-byte limit that ext4 sets on a name. Such a path can be put in
    // the index but never created on disk, hence --cacheinfo below.
    const auto too_long = [](int d) { return fmt::format("d{:03}/{}", d, std::string(300, 'x')); };
    // Reduces an observation to the kind of its lookup failure. The operation is checked as well,
    // so an I/O error from another step cannot pass for the expected one.
    const auto lookup_failure = [&]() -> std::optional<qov_core::filesystem::IoErrorKind> {
        const auto observed = observe();
        if (observed) return std::nullopt;
        const auto* io = std::get_if<CheckedFsError::Io>(&observed.error().value);
        EXPECT_NE(io, nullptr) << observed.error().debug();
        if (!io) return std::nullopt;
        EXPECT_EQ(io->operation, "observe tracked worktree path");
        return io->source.kind;
    };
    using Kind = qov_core::filesystem::IoErrorKind;
    qov_test::git_ok(ws_, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + too_long(1)});
    fsys::remove_all(ws_ / "d055");
    // The index still lists 100 paths under d055, and each lookup now meets a file where a
    // directory should be. They come after the long name in d001, so its failure has to win.
    qov_test::write_file(ws_ / "d055", "a file now\n");
    EXPECT_EQ(lookup_failure(), Kind::InvalidFilename);

    qov_test::git_ok(ws_, {"update-index", "--force-remove", too_long(1)});
    qov_test::git_ok(ws_, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + too_long(58)});
    // The reverse order: d030 now fails before the long name in d058. d055 is still a file as
    // well, but it too comes after d030.
    fsys::remove_all(ws_ / "d030");
    qov_test::write_file(ws_ / "d030", "a file now\n");
    EXPECT_EQ(lookup_failure(), Kind::NotADirectory);
}

TEST_F(ObservationTest, AWorkspaceRootMustBeItsRepositorysWorktree) {
    fsys::create_directories(ws_ / "sub");
    // This link is the last component of the path it is used as. The one made below,
    // `links/parent`, is only passed through on the way to `ws`, and that is accepted.
    fsys::create_directory_symlink(ws_, dir("link-to-ws"));
    fsys::create_directories(dir("links"));
    fsys::create_directory_symlink(tmp_.path(), dir("links") / "parent");
    const auto bare = dir("bare.git");
    qov_test::git_ok(tmp_.path(), {"init", "-q", "--bare", bare.string()});
    const struct {
        fsys::path path;
        std::optional<CheckedFsError> refusal;
    } cases[] = {
        {ws_, std::nullopt},
        {dir("links") / "parent" / "ws", std::nullopt},
        {dir("link-to-ws"), CheckedFsError::ambiguous("workspace root", "expected a no-follow directory")},
        {ws_ / ".git", CheckedFsError::ambiguous("workspace root", "path is not the repository worktree root")},
        {bare, CheckedFsError::ambiguous("workspace root", "bare repository is not a workspace")},
    };
    for (const auto& c : cases) {
        const auto observed = provider().observe_workspace(c.path);
        // `.git` and the bare repository do open as repositories, so they are refused for what
        // they are, each with its own detail, and not for failing to open.
        if (c.refusal) {
            EXPECT_EQ(observed.error(), *c.refusal) << c.path << ": " << observed.error().debug();
        } else {
            EXPECT_TRUE(observed.has_value()) << c.path << ": " << observed.error().debug();
        }
    }
    // The Git backend opens exactly the path it is given, so a subdirectory is no repository at all.
    const auto sub = provider().observe_workspace(ws_ / "sub");
    ASSERT_FALSE(sub);
    const auto* io = std::get_if<CheckedFsError::Io>(&sub.error().value);
    ASSERT_NE(io, nullptr) << sub.error().debug();
    EXPECT_EQ(io->operation, "open pre-catalog Git repository");
}

TEST_F(ObservationTest, AGitDirectoryIsObservedWithOrWithoutItsPrivateParent) {
    const auto git_dir = ws_ / ".git";
    // The repository has no `.git/qov` yet. For a Git directory that is an answer with a digest of
    // its own and not a refusal.
    const auto missing = provider().observe_git_directory(git_dir);
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_TRUE(missing->missing_digest.has_value());
    EXPECT_FALSE(missing->ready.has_value());
    EXPECT_TRUE(missing->roles.rows.empty());
    // The digest repeats as long as nothing changes, which is what lets it serve later as a proof
    // that the parent was missing.
    EXPECT_EQ(provider().observe_git_directory(git_dir).value().missing_digest, missing->missing_digest);

    fsys::create_directories(git_dir / "qov");
    const auto present = provider().observe_git_directory(git_dir).value();
    EXPECT_TRUE(present.ready.has_value());
    EXPECT_FALSE(present.missing_digest.has_value());
    EXPECT_TRUE(present.roles.rows.empty());
    EXPECT_NE(present.ready->target, observe().value().ready->target) << "another root kind and private parent";

    // One byte is no record, so the rules on recovery evidence hold under a Git directory as they
    // do under `.qov`.
    qov_test::write_file(git_dir / "qov" / observed_active_name, "x");
    EXPECT_EQ(provider().observe_git_directory(git_dir).error(), not_uniquely_owned());
    EXPECT_EQ(provider().observe_git_directory(ws_).error(),
              CheckedFsError::ambiguous("actual Git directory",
                                        "path does not name the repository's actual Git directory"));
}

TEST_F(ObservationTest, ABoundObservationRevalidatesUnderTheLeaseWithTheHostProfile) {
    auto held = acquire(ws_, services()).value();
    // Acquiring can succeed without yielding a lease, so the optional inside the result needs a
    // check of its own.
    ASSERT_TRUE(held.has_value());
    // The witness is made from the held lease, so `held` has to stay in scope for as long as the
    // witness is used.
    const auto witness = lease::CatalogLeaseTargetWitnessV1::workspace_lease(*held);
    const auto bound = obs::bound::inspect_bound_catalog_target(witness);
    ASSERT_TRUE(bound) << bound.error().debug();
    EXPECT_EQ(bound->observed.profile, msg::CheckedFilesystemProfile::LinuxExt4);
    EXPECT_TRUE(obs::revalidate_bound_observation(*bound).has_value());
    EXPECT_TRUE(obs::bound::revalidate_lease_root_binding(witness, bound->observed).has_value());
    const auto& ready = *bound->observed.ready;
    // The caller hands back the `fresh` digest of the earlier observation, and it must match what
    // is found now.
    EXPECT_TRUE(obs::bound::revalidate_ready_observation(witness, bound->observed, ready.fresh).has_value());

    // The target and recovery digests are passed in by the caller, while profile, root kind and
    // private parent come from the bound observation.
    const auto binding = obs::attempt_binding(*bound, ready.target, ready.recovery).value();
    EXPECT_EQ(binding.profile, msg::CheckedFilesystemProfile::LinuxExt4);
    EXPECT_EQ(binding.root_kind, msg::CheckedCatalogRootKind::WorkspaceRoot);
    EXPECT_EQ(binding.target_digest, ready.target);
    EXPECT_EQ(binding.recovery_digest, ready.recovery);
    EXPECT_EQ(binding.private_parent_identity, bound->observed.root.private_parent->fact.identity);
    // The private parent's path is relative to the workspace root, hence the single component
    // `.qov`.
    ASSERT_EQ(binding.private_parent_path.components().size(), 1u);
    EXPECT_EQ(binding.private_parent_path.components()[0].name().text(), ".qov");

    // A new entry in the private parent changes the fresh observation.
    qov_test::write_file(qov() / "unrelated", "");
    // The file plays no role in the catalog, but its arrival still changes the facts. The two
    // revalidations report it under different labels.
    EXPECT_EQ(obs::bound::revalidate_ready_observation(witness, bound->observed, ready.fresh).error(),
              CheckedFsError::ambiguous("catalog ready observation", "fresh collision or reserved-role facts changed"));
    EXPECT_EQ(obs::revalidate_bound_observation(*bound).error(),
              CheckedFsError::ambiguous("pre-catalog snapshot",
                                        "retained filesystem, repository, index, or namespace facts changed"));
    // Takes the extra entry away again, so that the next refusal is due to the profile alone.
    fsys::remove(qov() / "unrelated");

    // An observation whose profile is not the kind of the lease target's identity.
    fs_->support_profile_override = 1;
    EXPECT_EQ(obs::bound::inspect_bound_catalog_target(witness).error(),
              CheckedFsError::ambiguous("lease-bound target",
                                        "provider root does not match the retained lease target and repository "
                                        "relationship"));
}

// The preflight's inspection proves its one observation without taking a second: it must answer
// what the inspection that observes twice answers, and refuse a root that no longer matches the
// lease with the same refusal.
TEST_F(ObservationTest, AProvenInspectionAnswersAsTheInspectionThatObservesTwice) {
    auto held = acquire(ws_, services()).value();
    ASSERT_TRUE(held.has_value());
    const auto witness = lease::CatalogLeaseTargetWitnessV1::workspace_lease(*held);
    const auto twice = obs::bound::inspect_bound_catalog_target(witness);
    const auto once = obs::bound::inspect_proven_catalog_target(witness);
    ASSERT_TRUE(twice && once) << (twice ? once.error().debug() : twice.error().debug());
    // The snapshot digest alone would show a difference in facts; comparing `ready` and `roles`
    // too makes sure the single observation carries the same parts.
    EXPECT_EQ(once->observed.snapshot_digest, twice->observed.snapshot_digest);
    EXPECT_EQ(once->observed.ready, twice->observed.ready);
    EXPECT_EQ(once->observed.roles, twice->observed.roles);
    EXPECT_TRUE(obs::revalidate_just_observed(*once).has_value());
    // The cheaper inspection must still stand up to the full revalidation, and not only to the one
    // meant for a result just taken.
    EXPECT_TRUE(obs::revalidate_bound_observation(*once).has_value());

    // Set only now, so the results above were taken with the real profile and only the inspection
    // below meets the mismatch.
    fs_->support_profile_override = 1;
    const auto mismatch = CheckedFsError::ambiguous(
        "lease-bound target", "provider root does not match the retained lease target and repository relationship");
    EXPECT_EQ(obs::bound::inspect_proven_catalog_target(witness).error(), mismatch);
}

TEST_F(ObservationTest, AMissingParentProofIsRevalidatedForAGitDirectoryTarget) {
    // A Git-directory target held under its own lock file, bound as the lease tests bind one.
    auto target = lease::bind_workspace_target(services(), ws_).value();
    qov_lease_test::rebind_to_git_directory(*fs_, target);
    // The lock's path is read from `target`, so this has to come before the next line moves
    // `target` away.
    auto lock = fs_->create_file(target.binding.git_directory_path / lease::git_catalog_lock).value();
    // The lock is held by reference, so it must outlive both the targets and the witness made from
    // them.
    const lease::CatalogLeaseTargetsV1 targets{std::move(target), {}, std::cref(lock), std::nullopt, std::nullopt};
    const auto witness = lease::CatalogLeaseTargetWitnessV1::retained_targets(targets);

    const auto bound = obs::bound::inspect_bound_catalog_target(witness);
    ASSERT_TRUE(bound) << bound.error().debug();
    ASSERT_TRUE(bound->observed.missing_digest.has_value());
    // Copied out, to be handed back as the proof in the checks that follow.
    const auto proof = *bound->observed.missing_digest;
    EXPECT_TRUE(obs::bound::revalidate_missing_observation(witness, bound->observed, proof).has_value());
    // An attempt writes into the private parent, so no binding can be made while that parent is
    // missing, whatever digests are passed.
    EXPECT_EQ(obs::attempt_binding(*bound, proof, proof).error(),
              CheckedFsError::ambiguous("catalog attempt binding", "ready binding requires retained mutation parent"));

    // Creating the directory makes the earlier proof untrue, although the stored observation still
    // says that the parent is missing.
    fsys::create_directories(ws_ / ".git" / "qov");
    EXPECT_EQ(obs::bound::revalidate_missing_observation(witness, bound->observed, proof).error(),
              CheckedFsError::ambiguous("missing catalog parent observation", "missing-parent proof changed"));
    EXPECT_EQ(obs::bound::revalidate_ready_observation(witness, bound->observed, proof).error(),
              CheckedFsError::ambiguous("catalog ready observation", "fresh collision or reserved-role facts changed"));
}

// Runs in the mount's child: a workspace on the fresh volume, its lease, and a bound observation.
std::vector<std::string> observe_on(const fsys::path& mount) {
    const fsys::path ws = mount / "ws";
    fsys::create_directories(ws);
    if (qov_test::run_git_in(ws, {"init", "-q", "-b", "main"}).exit_code != 0) return {"git init failed"};
    // Uses the native services and not the altered file system of the other tests, so the profile
    // is the one found on the mounted volume.
    const auto services = qov_core::operation::OperationServices::native();
    auto held = qov_core::checked_artifact::bootstrap::runtime::try_acquire_workspace_runtime_in(services, ws);
    if (!held || !*held) return {"lease not taken"};
    const auto witness = lease::CatalogLeaseTargetWitnessV1::workspace_lease(**held);
    const auto bound = obs::bound::inspect_bound_catalog_target(witness);
    if (!bound) return {bound.error().debug()};
    // Must run while `held` is still alive, since the bound observation is checked against the
    // target of that lease.
    const auto again = obs::revalidate_bound_observation(*bound);
    return {"profile " + std::to_string(static_cast<int>(bound->observed.profile)),
            again ? "revalidates" : again.error().debug()};
}

TEST(ObservationOnVolume, AFreshExt4VolumeObservesWithTheLinuxProfileAndRevalidates) {
    // This test has no fixture to set up the Git environment, so it isolates it here, before the
    // child runs `git init`.
    qov_test::isolate_git_environment();
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), observe_on);
    // Where the machine cannot provide such a mount the test is skipped with the reason given, and
    // not failed.
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    // 0 is the numeric value of the Linux profile, the same byte that the target digest frames.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"profile 0", "revalidates"}));
}

}  // namespace
