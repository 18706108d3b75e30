// What stops a checked artifact: foreign families (too many entries, too many bytes, another
// change's files), writers racing the call, an authority that cannot describe the change, and
// volumes without identities.

#include <gtest/gtest.h>

#include "artifact_fixture.hpp"
#include "checked_artifact/artifact/explanations.hpp"
#include "support/faulty_file_system.hpp"

namespace {

using namespace qov_artifact_test;
using namespace qov_core::checked_artifact;
using qov_test::FileSystemOperation;

// Refusals of the fixture's artifact open with this text, so the tests can compare whole messages
// instead of searching for a fragment. Tests that acquire with a label of their own spell the
// message out.
const std::string prefix = "checked merge record 'a/record.yaml': ";

// A replacement of "old" by "new" stopped right before its goal is staged: the family holds only
// this change's authority.
struct InterruptedReplacement : ArtifactWorkspace {
    const Change& change = changes[0];
    const qov_core::filesystem::Bytes goal = bytes_of(*changes[0].goal);
    std::string authority_file;

    // Runs the change with its second publication failing. The first publication is the authority
    // and the second would be the staged goal, so one family file remains. The checks are EXPECT
    // because GoogleTest's ASSERT macros return from the function, which a constructor does not
    // allow.
    InterruptedReplacement() {
        change.set_up(*this);
        std::size_t publications = 0;
        fs->on_call = [&](const qov_test::FileSystemCall& call) {
            // The count only goes up on publish_source, because the left operand is tested first.
            // The hook runs before the call is numbered, so mutating_calls() + 1 is the number of
            // the very call being announced, and that call fails.
            if (call.operation == FileSystemOperation::publish_source && ++publications == 2) {
                fs->at_call(fs->mutating_calls() + 1, qov_test::CallFault::Fail);
            }
        };
        EXPECT_FALSE(change.run(acquire().value()));
        // The hook holds a reference to publications, a local of this constructor, so it must be
        // cleared before the constructor returns.
        fs->on_call = nullptr;
        // Mutating calls are numbered from 1, so 0 matches none and later runs go through
        // undisturbed.
        fs->at_call(0, qov_test::CallFault::Fail);
        const auto files = family_files();
        EXPECT_EQ(files.size(), 1u);
        authority_file = files.at(0);
    }

    // Acquires a new artifact for each look, so files a test added since the last one are seen.
    FamilyResidue inspect() const {
        return acquire().value().inspect_family(change.source_fact(), goal).value();
    }
    // Checks the error and also that the destination still holds the source bytes, so the refusal
    // came before anything touched it. ASSERT_FALSE leaves only this helper; the calling test goes
    // on.
    void expect_refused() const {
        const auto refused = change.run(acquire().value());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message, prefix + "replacement evidence is ambiguous");
        EXPECT_EQ(read_file(target()), change.source);
    }
};

TEST(CheckedArtifactForeignFamily, SixtyFourEntriesAreReadAndASixtyFifthMakesTheFamilyForeign) {
    InterruptedReplacement w;
    // The names start with "ca1-" and the family key, which is what makes the junk count as part
    // of this family rather than as unrelated files in the directory.
    const std::string junk = "ca1-" + w.acquire().value().family_key() + "-junk";
    EXPECT_TRUE(w.inspect().authority.has_value());
    EXPECT_FALSE(w.inspect().foreign);
    // One authority plus 63 files makes 64 entries. The files are empty, so only the number of
    // entries nears its limit, not the number of bytes.
    for (int k = 0; k < 63; ++k) write_file(w.family_dir() / (junk + std::to_string(k)), "");
    // Sixty-four entries are still read: the authority is found, and the junk makes it foreign.
    EXPECT_TRUE(w.inspect().authority.has_value());
    EXPECT_TRUE(w.inspect().foreign);
    // The loop ended at suffix 62, so this name is new and brings the family to 65 entries.
    write_file(w.family_dir() / (junk + "64"), "");
    // Past the limit the authority is no longer reported, although its file is still on disk.
    EXPECT_FALSE(w.inspect().authority.has_value());
    EXPECT_TRUE(w.inspect().foreign);
    w.expect_refused();
}

TEST(CheckedArtifactForeignFamily, OneMebibyteIsReadAndOneByteMoreMakesTheFamilyForeign) {
    InterruptedReplacement w;
    const std::string junk = "ca1-" + w.acquire().value().family_key() + "-junk";
    // The limit covers the whole family, so the authority's own size has to be taken off. With an
    // authority of 300 bytes, the junk would be 1048576 - 300 = 1048276 bytes.
    const auto authority_size = stdfs::file_size(w.family_dir() / w.authority_file);
    write_file(w.family_dir() / junk, std::string(1024 * 1024 - authority_size, 'j'));
    EXPECT_TRUE(w.inspect().authority.has_value());
    // Writing to the same name keeps the family at two entries, so the one extra byte is the only
    // difference from the look before.
    write_file(w.family_dir() / junk, std::string(1024 * 1024 - authority_size + 1, 'j'));
    EXPECT_FALSE(w.inspect().authority.has_value());
    EXPECT_TRUE(w.inspect().foreign);
    w.expect_refused();
}

TEST(CheckedArtifactForeignFamily, AnotherChangesFilesMakeTheFamilyForeign) {
    {
        // Another goal's interrupted replacement of the same file.
        InterruptedReplacement w;
        const auto other = bytes_of("another goal");
        const auto artifact = w.acquire().value();
        // The source is the same but the goal is not, so the authority found in the family does
        // not describe this request, and it is not taken over.
        EXPECT_EQ(artifact.classify_replace_exact(w.change.source_fact(), other).value(), CheckedArtifactStage::Ambiguous);
        const auto refused = artifact.replace_exact(w.change.source_fact(), other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, prefix + "replacement evidence is ambiguous");
        // The change it belongs to still resumes.
        ASSERT_TRUE(w.change.run(w.acquire().value()));
        EXPECT_EQ(read_file(w.target()), w.change.goal);
        EXPECT_EQ(w.family_files(), std::vector<std::string>{});
    }
    {
        // A staged goal replaced by a copy under its name: the name was computed for another object.
        ArtifactWorkspace w;
        const Change& replace = changes[0];
        replace.set_up(w);
        std::size_t publications = 0;
        w.fs->on_call = [&](const qov_test::FileSystemCall& call) {
            // The third publication would detach the source. Failing it leaves the authority and
            // the staged goal in the family.
            if (call.operation == FileSystemOperation::publish_source && ++publications == 3) {
                w.fs->at_call(w.fs->mutating_calls() + 1, qov_test::CallFault::Fail);
            }
        };
        EXPECT_FALSE(replace.run(w.acquire().value()));
        w.fs->on_call = nullptr;
        w.fs->at_call(0, qov_test::CallFault::Fail);
        const auto files = w.family_files();
        ASSERT_EQ(files.size(), 2u);
        // Picks the staged goal by its suffix, so the order in which the family is listed does not
        // matter.
        const stdfs::path staged = w.family_dir() / (files[0].ends_with(".goal") ? files[0] : files[1]);
        // The copy is made while the staged file still exists, so the two are distinct objects.
        // The rename then puts the copy under the old name: name and bytes match, and only the
        // object's identity differs.
        stdfs::copy_file(staged, w.tmp / "copy");
        stdfs::rename(w.tmp / "copy", staged);
        const auto goal = bytes_of(*replace.goal);
        EXPECT_TRUE(w.acquire().value().inspect_family(replace.source_fact(), goal).value().foreign);
        const auto refused = replace.run(w.acquire().value());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, prefix + "replacement evidence is ambiguous");
    }
}

TEST(CheckedArtifactRace, ADestinationChangedBeforeTheAuthorityIsRefusedLeavingNoFamilyFile) {
    ArtifactWorkspace w;
    const Change& replace = changes[0];
    replace.set_up(w);
    // The family directory is made right after the call read the source.
    w.fs->on_call = [&](const qov_test::FileSystemCall& call) {
        // The check on the first letter makes the other writer act once: after its write the
        // destination starts with "x", and later directory creations leave it alone.
        if (call.operation == FileSystemOperation::create_directory_at && !read_file(w.target())->starts_with("x")) {
            write_file(w.target(), "x written by another writer");
        }
    };
    const auto refused = replace.run(w.acquire().value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, prefix + "source changed before authority publication");
    // The refusal must also clear up after itself; a leftover here would be found by the next call
    // on this destination.
    EXPECT_EQ(w.family_files(), std::vector<std::string>{});
    EXPECT_EQ(read_file(w.target()), "x written by another writer");
}

TEST(CheckedArtifactRace, AFileCreatedInTheWayOfACreationIsRefusedAndKept) {
    ArtifactWorkspace w;
    // The creation expects a missing destination, so no set_up is needed. The file written by the
    // hook then appears after the call has begun.
    const Change& create = changes[1];
    int creations = 0;
    // The second file created is the goal's scratch file.
    w.fs->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation == FileSystemOperation::create_file_at && ++creations == 2) write_file(w.target(), "theirs");
    };
    const auto refused = create.run(w.acquire().value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, prefix + "missing-source replacement destination changed before publication");
    EXPECT_EQ(read_file(w.target()), "theirs");
}

TEST(CheckedArtifactRace, ARemovalAuthorityWithoutSourceIdentityIsRefused) {
    ArtifactWorkspace w;
    const Change& remove = changes[2];
    remove.set_up(w);
    std::size_t publications = 0;
    w.fs->on_call = [&](const qov_test::FileSystemCall& call) {
        // For a removal the second publication detaches the source. Failing it leaves a genuine
        // authority in the family and the source still in place.
        if (call.operation == FileSystemOperation::publish_source && ++publications == 2) {
            w.fs->at_call(w.fs->mutating_calls() + 1, qov_test::CallFault::Fail);
        }
    };
    EXPECT_FALSE(remove.run(w.acquire().value()));
    w.fs->at_call(0, qov_test::CallFault::Fail);
    const auto files = w.family_files();
    ASSERT_EQ(files.size(), 1u);
    const stdfs::path authority_path = w.family_dir() / files[0];
    auto record = CheckedArtifactAuthority::read(bytes_of(*read_file(authority_path))).value();
    ASSERT_EQ(record.operation, authority::ArtifactOperation::Remove);
    // Only the identity is dropped. The record still encodes and still names a removal, so the
    // refusal has to come from the check on its source and not from a failure to decode it.
    record.source_identity.reset();
    const auto forged = record.encode().value();

    // Classification reads the published authority; the record is swapped right after.
    int listings = 0;
    w.fs->on_call = [&](const qov_test::FileSystemCall& call) {
        // The first listing serves classification, which sees the genuine record. The hook runs
        // before the second listing, so the step that acts on the authority reads the altered one.
        // The write keeps the file's name.
        if (call.operation == FileSystemOperation::read_directory_at && ++listings == 2) {
            write_file(authority_path, std::string(forged.begin(), forged.end()));
        }
    };
    const auto refused = remove.run(w.acquire().value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, prefix + "removal authority has invalid source semantics");
    EXPECT_EQ(read_file(w.target()), remove.source);
}

TEST(CheckedArtifactAcquire, AVolumeWithoutIdentitiesIsRefusedWithOrWithoutTheEscape) {
    qov_test::TempDir tmp;
    const auto watched = qov_test::FaultyFileSystem::make();
    watched->refuse_legacy_identities();
    // The escape flag changes only the explanation in the message: both runs are refused with the
    // same code.
    for (const bool escape : {true, false}) {
        const auto refused = CheckedArtifact::acquire_with_escape_in(*watched, tmp.path(), ArtifactRootKind::WorkspaceRoot,
                                                                     "r.yaml", ErrorCode::PreservationEvidenceMismatch,
                                                                     "preservation bundle", escape);
        ASSERT_FALSE(refused);
        // The code passed to the call was PreservationEvidenceMismatch. A volume without
        // identities is reported as UnsupportedOperation instead.
        EXPECT_EQ(refused.error().code, ErrorCode::UnsupportedOperation);
        EXPECT_EQ(refused.error().message,
                  "checked preservation bundle: " +
                      (escape ? std::string(explanations::reverse_escape)
                              : "durable filesystem identity is unsupported: " +
                                    std::string(explanations::unsupported_filesystem)));
    }
    // The volume still refuses identities here, yet the message is about the path, so a
    // noncanonical path takes precedence over that refusal.
    const auto noncanonical = CheckedArtifact::acquire_with_escape_in(
        *watched, tmp.path(), ArtifactRootKind::WorkspaceRoot, "a/../b", ErrorCode::MergeRecoveryRequired, "l", false);
    ASSERT_FALSE(noncanonical);
    EXPECT_EQ(noncanonical.error().message, "checked l: parent path is noncanonical");
}

TEST(CheckedArtifactAcquire, AGitDirectoryKeepsItsFamilyUnderQov) {
    ArtifactWorkspace w;
    // The root and the relative path are those of the workspace, so w.target() is still the
    // destination; only the root kind moves the private directory.
    const auto artifact = CheckedArtifact::acquire_with_escape_in(*w.fs, w.root(), ArtifactRootKind::GitDirectory,
                                                                  "a/record.yaml", ErrorCode::MergeRecoveryRequired,
                                                                  w.label, false)
                              .value();
    EXPECT_EQ(artifact.private_path(), "qov/checked-artifacts");
    const auto goal = bytes_of("g");
    ASSERT_TRUE(artifact.replace_exact(CheckedArtifactFact::missing(), goal));
    EXPECT_TRUE(stdfs::is_directory(w.tmp / "qov/checked-artifacts"));
    EXPECT_FALSE(stdfs::exists(w.tmp / ".qov"));
    EXPECT_EQ(read_file(w.target()), "g");
}

}  // namespace

namespace {

TEST(CheckedArtifactScratch, LeftoverScratchFilesAreTruncatedAndReused) {
    ArtifactWorkspace w;
    const Change& replace = changes[0];
    replace.set_up(w);
    const auto artifact = w.acquire().value();
    const auto goal = bytes_of(*replace.goal);
    // A scratch name is made from the family key, the action key and the role. The leftovers must
    // use the keys of this very source and goal, or the call would pass them by instead of reusing
    // them.
    const std::string family = artifact.family_key(), action = artifact.action_key(replace.source_fact(), goal);
    // Longer than what the call writes, so a scratch file that was not emptied first shows.
    const std::string junk(4096, 'j');
    for (const auto role : {authority::ScratchRole::Authority, authority::ScratchRole::Goal}) {
        write_file(w.family_dir() / authority::scratch_name(family, action, role), junk);
    }
    // The run has to succeed with both leftovers present, so a scratch file from a stopped call
    // does not count as foreign evidence.
    const auto done = replace.run(artifact);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(read_file(w.target()), replace.goal);
    EXPECT_EQ(w.family_files(), std::vector<std::string>{});
}

}  // namespace
