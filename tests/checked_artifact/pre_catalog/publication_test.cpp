// The verified exclusive publication: each source form proved inside the window between opening
// the source and renaming it, each destination form checked, and a refusal that moves nothing.
// Changes inside the window come from the fault file system's call hook, which strikes right
// before a chosen call of the publication itself.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "../records/managed_intent_fixture.hpp"
#include "catalog_layout.hpp"
#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace catalog_layout;
using namespace qov_core::checked_artifact::capability;
using namespace qov_core::checked_artifact::pre_catalog::provider::publication;
using qov_test::FaultyFileSystem;
using qov_test::FileSystemOperation;
using Source = PublicationSource;
using Destination = PublicationDestination;

// This string is handed to the publication and also used to build the expected errors. The
// messages that begin "checked catalog test publication" spell it out again, so changing it here
// means changing those literals too.
constexpr std::string_view label = "catalog test publication";

// Builds the expected refusal as a whole error value, so the tests compare kind, label and detail
// together rather than searching the text for a fragment.
CheckedFsError changed(std::string_view detail) { return CheckedFsError::ambiguous(label, detail); }

// Expected for bytes lost or altered at the same length as well, not just for bytes gained. These
// details are compared exactly, so a rewording in the publication must be repeated here.
constexpr std::string_view gained = "publication source bytes changed";
constexpr std::string_view replaced = "publication source identity changed";
constexpr std::string_view source_interior = "publication source interior changed inside the acquisition window";
constexpr std::string_view destination_interior =
    "publication destination interior changed inside the acquisition window";
constexpr std::string_view active_bound = "publication would exceed the frozen active-action bound";
constexpr std::string_view terminal = "a terminal retirement destination is an action row, never an infrastructure slot";
constexpr std::string_view not_free = "retired-action root is not a bounded free destination inside the window";

// A change made from outside while the publication runs.
enum class When {
    BeforeOpen,    // before the source is opened
    AfterOpen,     // right after the source is opened, before anything of it is proved
    BeforeRename,  // after every check, right before the rename
};

// A strike that names just its change uses the default moment, right after the open. This is why
// many table rows give .change alone.
struct PublicationStrike {
    When when = When::AfterOpen;
    std::function<void(const fsys::path& world)> change;
};

class PublicationTest : public ::testing::Test {
protected:
    // Call this after the case's layout is written and its identities are taken, and right before
    // publish(). Laying out goes through the same fs_, and the identity recorded in the source
    // must be that of the object before the change.
    void arm(const std::optional<PublicationStrike>& strike, const fsys::path& world) {
        // The hook of the previous case is still installed at this point. Clearing it first keeps
        // a case without a strike from running under an old one.
        fs_->on_call = nullptr;
        if (!strike) return;
        // 0 waiting for the open, 1 opened, 2 struck.
        auto state = std::make_shared<int>(0);
        // The hook outlives this call, so it holds copies of the strike and the path and shares
        // ownership of the state counter. The path is a local of the test loop and would dangle if
        // captured by reference.
        fs_->on_call = [state, strike = *strike, world](const qov_test::FileSystemCall& call) {
            const bool open = call.operation == FileSystemOperation::open_publication_source;
            bool now = false;
            switch (strike.when) {
                case When::BeforeOpen: now = open; break;
                // The state is read before the open call below advances it. The open itself
                // therefore sees 0 and does not strike, and the next file system call sees 1 and
                // does, which places the change between the open and the first step after it.
                case When::AfterOpen: now = *state == 1; break;
                case When::BeforeRename: now = call.operation == FileSystemOperation::publish_source; break;
            }
            // This must stay below the switch. Moved above it, AfterOpen would already hold on the
            // open call and, as the hook runs before the call, would behave like BeforeOpen.
            if (*state == 0 && open) *state = 1;
            // State 2 is final, so a strike happens at most once per arm(). It is set before the
            // change runs, so a hooked call made by the change itself could not strike again.
            if (!now || *state == 2) return;
            *state = 2;
            strike.change(world);
        };
    }

    // Both directories are opened anew for each publication, even when they are the same path, so
    // the handles are separate. The .value() calls require that the layout already exists. The
    // hook is armed by then but does not react to these opens, because it waits for
    // open_publication_source or publish_source.
    CheckedResult<void> publish(const fsys::path& from, std::string_view from_name, const fsys::path& to,
                                std::string_view to_name, const Source& source, const Destination& destination) {
        const auto from_dir = fs_->open_directory(from).value();
        const auto to_dir = fs_->open_directory(to).value();
        return publish_verified_no_replace(from_dir, from_name, to_dir, to_name, source, destination, label);
    }

    // The publication itself never flushes: the caller's edge does, once it re-verified the name.
    void expect_nothing_flushed() const {
        // fs_ collects calls for the whole test, so one check after the loop covers published and
        // refused cases alike, and also the calls made while laying out the cases.
        EXPECT_TRUE(fs_->flushed_directory_inodes().empty());
        for (const auto& name : fs_->call_names()) EXPECT_FALSE(name.starts_with("sync")) << name;
    }

    qov_test::TempDir tmp_;
    // Googletest builds a new fixture object per test, so the recorded calls and the hook start
    // fresh in each test but are shared by the cases inside one.
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
};

struct FileCase {
    const char* name;
    std::optional<PublicationStrike> strike;
    std::optional<CheckedFsError> refusal;  // none: published
};

TEST_F(PublicationTest, ARegularFileIsPublishedOnlyWhileItIsTheObservedObjectWithTheObservedBytes) {
    // The copy is written while the old file still exists, so the two must be different objects.
    // Removing and rewriting the file could hand back the same inode number and hide the
    // replacement.
    const auto replace_with_same_bytes = [](const fsys::path& w) {
        write(w / "copy", "record bytes");
        fsys::rename(w / "copy", w / "scratch");
    };
    // The original content is 12 bytes. The variants have 13, 11 and 12 bytes, and the last shows
    // that comparing sizes is not enough. They are written to the existing name, and the expected
    // refusal is about bytes, whereas equal bytes in another object are refused by identity.
    const FileCase cases[] = {
        {"Unchanged", std::nullopt, std::nullopt},
        {"GainedAByte", PublicationStrike{.change = [](const fsys::path& w) { write(w / "scratch", "record bytes!"); }},
         changed(gained)},
        {"LostAByte", PublicationStrike{.change = [](const fsys::path& w) { write(w / "scratch", "record byte"); }},
         changed(gained)},
        {"SameLengthOtherBytes",
         PublicationStrike{.change = [](const fsys::path& w) { write(w / "scratch", "record bytez"); }},
         changed(gained)},
        {"ReplacedBeforeOpenWithTheSameBytes",
         PublicationStrike{When::BeforeOpen, replace_with_same_bytes}, changed(replaced)},
        {"GoneBeforeOpen",
         PublicationStrike{When::BeforeOpen, [](const fsys::path& w) { fsys::remove(w / "scratch"); }},
         changed("checked catalog test publication: No such file or directory (os error 2)")},
        {"DestinationAppearedAfterTheChecks",
         PublicationStrike{When::BeforeRename, [](const fsys::path& w) { write(w / "active", "other"); }},
         changed("checked catalog test publication: File exists (os error 17)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fsys::path w = tmp_ / c.name;
        fsys::create_directories(w);
        write(w / "scratch", "record bytes");
        const Source source{Source::RegularFile{encoded_file_identity(*fs_, w / "scratch"), bytes_of("record bytes")}};
        arm(c.strike, w);

        // The destination goes unchecked here, so a refusal comes from the source checks, the open
        // or the rename itself.
        const auto result = publish(w, "scratch", w, "active", source, {Destination::Unchecked{}});
        if (!c.refusal) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_FALSE(fsys::exists(w / "scratch"));
            EXPECT_EQ(fs_->read(w / "active").value(), bytes_of("record bytes"));
            continue;
        }
        ASSERT_FALSE(result);
        // The refusal is compared as a whole, so a case that fails for the wrong reason fails the
        // test too.
        EXPECT_EQ(result.error(), *c.refusal) << result.error().debug();
        // Refused: nothing moved (the source, when there still is one, keeps its name).
        EXPECT_EQ(fsys::exists(w / "scratch"), std::string_view(c.name) != "GoneBeforeOpen");
        // In that one case the entry is the one the strike wrote, not the published source.
        EXPECT_EQ(fsys::exists(w / "active"), std::string_view(c.name) == "DestinationAppearedAfterTheChecks");
    }
    expect_nothing_flushed();
}

// The directory source forms, each laid out complete at w/"source".
enum class DirectoryForm { Staging, ExactAction, ReservedAction, Component };

struct DirectoryCase {
    const char* name;
    DirectoryForm form;
    std::optional<PublicationStrike> strike;
    std::optional<CheckedFsError> refusal;
};

TEST_F(PublicationTest, ADirectoryIsPublishedOnlyWithItsIdentityAndItsWholeInteriorAsObserved) {
    using namespace managed_intent_fixture;
    const auto record = bootstrap_record();
    const auto reserved = reservation(0xa1);
    const auto marker = Marker::for_current_component(intent_at(2, Phase::InstallComponents, 1)).value();
    // The entry name is captured by value because the strike is stored in the table and runs long
    // after this helper has returned.
    const auto add = [](std::string entry) {
        return PublicationStrike{.change = [entry](const fsys::path& w) { write(w / "source" / entry, "x"); }};
    };
    const auto remove = [](std::string entry) {
        return PublicationStrike{.change = [entry](const fsys::path& w) { fsys::remove(w / "source" / entry); }};
    };
    const std::string format(slots::infrastructure_name(Slot::CatalogFormat));
    const std::string authority =
        slots::ActionSlotV1::fixed(slots::FixedSlotV1::Authority).name({reserved.action_digest});
    // The copy has the same entries and bytes but is a new directory object. The original stays
    // alive under "moved", so its inode cannot be reused, and identity is what tells the two
    // apart.
    const auto swapped = PublicationStrike{.change = [](const fsys::path& w) {
        fsys::rename(w / "source", w / "moved");
        fsys::copy(w / "moved", w / "source", fsys::copy_options::recursive);
    }};
    // Built from the same seed, so it keeps the row's file name and differs in the owner binding
    // alone. A check that looked just for the presence of the row would let it through.
    const auto other_reservation = PublicationStrike{.change = [reserved](const fsys::path& w) {
        auto other = reservation(0xa1);
        other.owner_binding = filled(0xb3);
        write(w / "source" / reservation_row(reserved), other.encode_canonical());
    }};

    // The two action forms differ in what they tolerate: an added authority row refuses the exact
    // form, while the reserved form accepts further rows as long as its reservation row is
    // unchanged.
    const DirectoryCase cases[] = {
        {"StagingComplete", DirectoryForm::Staging, std::nullopt, std::nullopt},
        {"StagingLostItsFormat", DirectoryForm::Staging, remove(format), changed(source_interior)},
        {"StagingSwappedAfterOpen", DirectoryForm::Staging, swapped, changed(replaced)},
        {"ExactActionAlone", DirectoryForm::ExactAction, std::nullopt, std::nullopt},
        {"ExactActionGainedARow", DirectoryForm::ExactAction, add(authority), changed(source_interior)},
        {"ExactActionSwappedAfterOpen", DirectoryForm::ExactAction, swapped, changed(replaced)},
        {"ReservedActionWithOtherRows", DirectoryForm::ReservedAction, add("another"), std::nullopt},
        {"ReservedActionOtherReservation", DirectoryForm::ReservedAction, other_reservation, changed(source_interior)},
        {"ComponentWithItsMarker", DirectoryForm::Component, std::nullopt, std::nullopt},
        {"ComponentGainedAnEntry", DirectoryForm::Component, add("foreign"), changed(source_interior)},
        {"ComponentLostItsMarker", DirectoryForm::Component, remove(std::string(records::ownership_marker_name)),
         changed(source_interior)},
        // The component reading's own refusal is passed on as it is.
        {"ComponentOverItsBound", DirectoryForm::Component,
         PublicationStrike{.change =
                    [](const fsys::path& w) {
                        // Two extra entries are needed. With the marker that makes three, which
                        // exceeds the bound and fails the reading itself. One extra entry, as in
                        // ComponentGainedAnEntry, can still be read and is refused as a changed
                        // interior.
                        write(w / "source" / "foreign-1", "x");
                        write(w / "source" / "foreign-2", "x");
                    }},
         CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                     "managed component exceeds its frozen interior bound")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fsys::path w = tmp_ / c.name;
        const fsys::path dir = w / "source";
        fsys::create_directories(dir);
        // Filled by the switch below. The directory must be complete before its Source is built,
        // since the source describes the observed state that the publication later compares with.
        std::optional<Source> source;
        switch (c.form) {
            case DirectoryForm::Staging: {
                const auto identity = complete_catalog(*fs_, dir, record, false);
                source = Source{Source::CatalogStaging{encoded_directory_identity(*fs_, dir), identity, record}};
                break;
            }
            case DirectoryForm::ExactAction:
                action_directory(dir, reserved);
                source = Source{Source::ExactActionDirectory{encoded_directory_identity(*fs_, dir), reserved}};
                break;
            case DirectoryForm::ReservedAction:
                action_directory(dir, reserved);
                // An extra row already stands here when the directory is observed, and the strike
                // may add another, so the accepted case covers rows from before and from inside
                // the window.
                write(dir / authority, "authority");
                source = Source{Source::ReservedActionDirectory{encoded_directory_identity(*fs_, dir), reserved}};
                break;
            case DirectoryForm::Component:
                write(dir / records::ownership_marker_name, marker.encode_canonical());
                source = Source{Source::ManagedComponent{encoded_directory_identity(*fs_, dir), marker}};
                break;
        }
        arm(c.strike, w);

        const auto result = publish(w, "source", w, "published", *source, {Destination::Unchecked{}});
        if (!c.refusal) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_FALSE(fsys::exists(dir));
            EXPECT_TRUE(fsys::is_directory(w / "published"));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.refusal) << result.error().debug();
        // In the swapped cases this is the copy the strike put in place, so the check shows that
        // the name is still occupied, not that the original object is there.
        EXPECT_TRUE(fsys::is_directory(dir));
        EXPECT_FALSE(fsys::exists(w / "published"));
    }
    expect_nothing_flushed();
}

// No strike is armed here: the mismatch between the expected form and the real object is present
// from the start.
TEST_F(PublicationTest, AFileExpectedWhereADirectoryStandsIsRefusedByItsIdentity) {
    fsys::create_directories(tmp_ / "source");
    write(tmp_ / "file", "");
    // The expected bytes are empty, so the refusal has to come from the identity, which belongs to
    // another object.
    const Source source{Source::RegularFile{encoded_file_identity(*fs_, tmp_ / "file"), {}}};
    EXPECT_EQ(publish(tmp_.path(), "source", tmp_.path(), "published", source, {Destination::Unchecked{}}).error(), changed(replaced));
    // The identity given is the file's own, so it would match. The refusal comes from reopening
    // the file as a directory, which fails with ENOTDIR.
    const Source directory{Source::ExactActionDirectory{encoded_file_identity(*fs_, tmp_ / "file"), reservation(1)}};
    EXPECT_EQ(publish(tmp_.path(), "file", tmp_.path(), "published", directory, {Destination::Unchecked{}}).error(),
              CheckedFsError::io("reopen publication source directory",
                                 qov_core::filesystem::IoError::from_errno(ENOTDIR)));
    EXPECT_TRUE(fsys::exists(tmp_ / "source"));
    EXPECT_TRUE(fsys::exists(tmp_ / "file"));
}

// Where the new entry goes, laid out in w: catalog-final (sealed unless the case says otherwise)
// and the source beside it in w/"sources".
enum class Into { PreRetirement, SealedActionRow, SealedSlot, RetiredActionRow, RetiredSlot };

struct DestinationCase {
    const char* name;
    Into into;
    // May be empty, which leaves the catalog complete and sealed. It runs before the hook is
    // armed, so it describes the state before publication, while the strike describes a change
    // during it.
    std::function<void(const fsys::path& catalog)> layout;  // after the complete catalog is laid out
    std::optional<PublicationStrike> strike;
    std::optional<CheckedFsError> refusal;
};

TEST_F(PublicationTest, EachDestinationFormIsCheckedRightBeforeTheRename) {
    const auto record = bootstrap_record();
    const auto admitted = reservation(0xa1);
    const std::string admitted_name = action_directory_name({admitted.action_digest});
    const std::string retired_root(slots::infrastructure_name(Slot::RetiredActions));
    const std::string retired_slot(slots::infrastructure_name(Slot::CatalogBootstrapRetired));
    const std::string admission_slot(slots::infrastructure_name(Slot::ActionAdmissionActive));
    // Taking away the retired bootstrap entry is what turns the sealed layout into an unsealed
    // one. The pre-retirement case needs this, since that entry is the very name it publishes.
    const auto unsealed = [&](const fsys::path& catalog) { fsys::remove(catalog / retired_slot); };
    // The seeds run from 0x10 to 0x4f for 64 rows and so stay clear of the 0xa1 used for the
    // admitted action.
    const auto rows = [](const fsys::path& at, int n) {
        for (int k = 0; k < n; ++k) fsys::create_directories(at / action_directory_name(action_digest(0x10 + k)));
    };
    // The entry is an empty directory on purpose. A plain POSIX rename would silently replace an
    // empty directory with the source directory, so the late case succeeds only if the rename
    // refuses existing names.
    const auto entry_appears = [](std::string relative, When when) {
        return PublicationStrike{when, [relative](const fsys::path& w) { fsys::create_directories(w / "catalog-final" / relative); }};
    };
    const auto after_open = When::AfterOpen;

    // The bounds are tested from both sides: with 63 rows the new one becomes the 64th and is
    // published, with 64 rows it would be the 65th and is refused. The same limit holds for the
    // sealed catalog and the retired root, but with different errors. An entry that appears before
    // the destination check is reported as a changed interior, and one that appears after it
    // surfaces as the rename's own EEXIST.
    const DestinationCase cases[] = {
        {"PreRetirementFree", Into::PreRetirement, unsealed, std::nullopt, std::nullopt},
        {"PreRetirementAlreadyRetired", Into::PreRetirement, nullptr, std::nullopt, changed(destination_interior)},
        {"PreRetirementIncomplete", Into::PreRetirement,
         [&](const fsys::path& catalog) {
             unsealed(catalog);
             fsys::remove(catalog / slots::infrastructure_name(Slot::CatalogFormat));
         },
         std::nullopt, changed(destination_interior)},

        {"SealedNewAction", Into::SealedActionRow, [&](const fsys::path& c) { rows(c, 63); }, std::nullopt,
         std::nullopt},
        {"SealedSixtyFifthAction", Into::SealedActionRow, [&](const fsys::path& c) { rows(c, 64); }, std::nullopt,
         changed(active_bound)},
        {"SealedActionAppearedInsideTheWindow", Into::SealedActionRow, nullptr,
         entry_appears(admitted_name, after_open), changed(destination_interior)},
        {"SealedActionAppearedAfterTheCheck", Into::SealedActionRow, nullptr,
         entry_appears(admitted_name, When::BeforeRename),
         changed("checked catalog test publication: File exists (os error 17)")},
        {"SealedNotYetSealed", Into::SealedActionRow, unsealed, std::nullopt, changed(destination_interior)},
        {"SealedByAnotherAttempt", Into::SealedActionRow,
         [&](const fsys::path& c) { write(c / retired_slot, bootstrap_record(0x78).encode_canonical()); },
         std::nullopt, changed(destination_interior)},
        {"SealedFreeSlot", Into::SealedSlot, nullptr, std::nullopt, std::nullopt},
        {"SealedSlotAppearedInsideTheWindow", Into::SealedSlot, nullptr,
         PublicationStrike{after_open, [&](const fsys::path& w) { write(w / "catalog-final" / admission_slot, "a"); }},
         changed(destination_interior)},

        {"RetiredFree", Into::RetiredActionRow, [&](const fsys::path& c) { rows(c / retired_root, 63); },
         std::nullopt, std::nullopt},
        {"RetiredFull", Into::RetiredActionRow, [&](const fsys::path& c) { rows(c / retired_root, 64); },
         std::nullopt, changed(not_free)},
        {"RetiredHoldsTheAction", Into::RetiredActionRow, nullptr, entry_appears(retired_root + "/" + admitted_name, after_open),
         changed(not_free)},
        {"RetiredHoldsASlot", Into::RetiredActionRow,
         [&](const fsys::path& c) { write(c / retired_root / admission_slot, "a"); }, std::nullopt, changed(not_free)},
        {"RetiredSlotTargetWhateverTheRootHolds", Into::RetiredSlot,
         [&](const fsys::path& c) { write(c / retired_root / admission_slot, "a"); }, std::nullopt, changed(terminal)},
        {"RetiredCatalogNotSealed", Into::RetiredActionRow, unsealed, std::nullopt, changed(destination_interior)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fsys::path w = tmp_ / c.name;
        const fsys::path catalog = w / "catalog-final";
        const fsys::path sources = w / "sources";
        fsys::create_directories(sources);
        // The identity and the record are those of the untouched catalog. The case's layout is
        // applied afterwards, so deviations from them must be found by the publication.
        const auto identity = complete_catalog(*fs_, catalog, record, true);
        // Calling an empty std::function throws, so cases given nullptr are skipped here.
        if (c.layout) c.layout(catalog);
        // The retired-root destination keeps a reference to this handle, so it has to outlive the
        // publish call below.
        const auto catalog_dir = fs_->open_directory(catalog).value();

        std::optional<Source> source;
        std::string name;
        std::optional<Destination> destination;
        fsys::path into = catalog;
        // The directory already bears its final name, because the same name is used on both sides
        // of the publication.
        const auto action_source = [&] {
            action_directory(sources / admitted_name, admitted);
            name = admitted_name;
            source = Source{Source::ExactActionDirectory{encoded_directory_identity(*fs_, sources / name), admitted}};
        };
        // The content is a mere placeholder, not an encoded record. The source check compares
        // bytes and the accepted cases show that their meaning is not examined.
        const auto file_source = [&](std::string target) {
            write(sources / target, "row");
            name = target;
            source = Source{Source::RegularFile{encoded_file_identity(*fs_, sources / name), bytes_of("row")}};
        };
        switch (c.into) {
            case Into::PreRetirement:
                file_source(retired_slot);
                destination = Destination{Destination::PreRetirementCatalog{identity, record}};
                break;
            case Into::SealedActionRow:
                action_source();
                destination = Destination{Destination::SealedCatalog{
                    identity, record, PublicationTarget::action_row({admitted.action_digest})}};
                break;
            case Into::SealedSlot:
                file_source(admission_slot);
                destination = Destination{Destination::SealedCatalog{
                    identity, record, PublicationTarget::infrastructure_slot(Slot::ActionAdmissionActive)}};
                break;
            case Into::RetiredActionRow:
            // Shares the whole setup with the action row, and the source is still an action
            // directory. Only the declared target differs. The root also holds a slot, which would
            // give the "not free" refusal, so the expected one shows that the target is judged
            // first.
            case Into::RetiredSlot:
                action_source();
                // The entry goes into the retired root, but the catalog around it must still be
                // proved sealed, which is why the destination carries the catalog handle, identity
                // and record as well.
                into = catalog / retired_root;
                destination = Destination{Destination::RetiredActionRoot{
                    std::cref(catalog_dir), identity, record,
                    c.into == Into::RetiredSlot ? PublicationTarget::infrastructure_slot(Slot::ActionAdmissionActive)
                                                : PublicationTarget::action_row({admitted.action_digest})}};
                break;
        }
        arm(c.strike, w);

        const auto result = publish(sources, name, into, name, *source, *destination);
        if (!c.refusal) {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_FALSE(fsys::exists(sources / name));
            EXPECT_TRUE(fsys::exists(into / name));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.refusal) << result.error().debug();
        // The destination name is left unchecked because several cases put an entry there
        // themselves, by layout or by strike.
        EXPECT_TRUE(fsys::exists(sources / name)) << "a refusal moves nothing";
    }
    expect_nothing_flushed();
}

}  // namespace
