// Managed parents below a workspace root laid out by the test: the component bound, how much of a
// path is observed, what a retained managed parent binds, the installed component and its marker
// within their bounds, and what the observations tell after an install or a marker retirement
// was cut short at every mutating call.

#include <gtest/gtest.h>

#include <optional>

#include "catalog_layout.hpp"
#include "checked_artifact/pre_catalog/provider/managed_mutation.hpp"
#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "checked_artifact/labels.hpp"
#include "model/sha256.hpp"
#include "support/crash_driver.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace catalog_layout;
using namespace qov_core::checked_artifact::capability;
using namespace qov_core::checked_artifact::pre_catalog::provider::managed_mutation;
namespace labels = qov_core::checked_artifact::labels;
namespace publication = qov_core::checked_artifact::pre_catalog::provider::publication;
namespace namespace_mutation = qov_core::checked_artifact::pre_catalog::provider::namespace_mutation;
using qov_core::checked_artifact::records::ownership_marker_name;
using qov_core::filesystem::IoError;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using Mode = CheckedPathComponentMode;

// Held as a std::string because it is joined to paths and also handed over as the source name of a
// rename.
const std::string marker_file(ownership_marker_name);

// gtest builds a new fixture object for each test, so the temporary directory, the file system and
// the digest below are not shared between tests.
class ManagedPrefix : public ::testing::Test {
protected:
    // Only the root and `.qov` are laid here. Each test lays the deeper directories itself, so a
    // missing component is missing on purpose.
    void SetUp() override { fsys::create_directories(root_ / ".qov"); }

    // The root is retained anew at each call, so a test may remove and recreate `root_` and still
    // get a target for the directory that stands there now.
    RetainedDirectory target() const { return retained_target(*fs_, root_); }
    // Reads the identity through a handle of its own, which gives the tests a value to compare
    // with that does not come from the functions under test.
    ObjectIdentityFact fact_of(const fsys::path& directory) const {
        return HostPlatform::dir_identity(fs_->open_directory(directory).value()).value();
    }
    // `name` bound to the directory at `parent` as the test sees it.
    path::CanonicalComponent bound(const fsys::path& parent, std::string_view name) const {
        // A component is bound to the directory that holds the name, not to the object the name
        // denotes: bound(root_, ".qov") carries the identity of `root_`. The fact and the rename
        // domain come from two separate opens, so the directory must not be replaced in between.
        const auto fact = fact_of(parent);
        auto domain = HostPlatform::rename_domain(fs_->open_directory(parent).value()).value();
        // The mode is fixed to Exact, so results of this helper cannot be compared with components
        // retained under case-insensitive lookup.
        return path::CanonicalComponent::try_bound(path::AsciiComponent::parse(name).value(), Mode::Exact,
                                                   fact.identity, fact.invocation, std::move(domain))
            .value();
    }
    // `depth` counts components from the root: depth 2 of ".qov/merge/done" retains `merge`, with
    // `.qov` as its enclosure. The final value() throws on a refusal, so tests that expect one
    // call retain_managed_prefix directly.
    RetainedManagedParentV1 retain(std::string_view text, std::size_t depth) const {
        const auto components = managed_path(text);
        return retain_managed_prefix(target(), components, depth, reservation_digest_).value();
    }

    // Must stay declared ahead of `root_`, which is built from it: members are initialised in the
    // order of their declaration.
    qov_test::TempDir tmp_;
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    fsys::path root_ = tmp_ / "workspace";
    // An arbitrary value; the tests only need the retained parent to hand the same digest back.
    Digest32 reservation_digest_ = catalog_records_fixture::filled(0xd1);
};

TEST_F(ManagedPrefix, PathsOutsideTheComponentBoundOrDepthsOutsideThePathAreRefused) {
    // All nine levels exist on disk, so the refusal of the nine-component path can only come from
    // the bound and not from a failed lookup.
    fsys::create_directories(root_ / "a/b/c/d/e/f/g/h/i");
    // Only `.qov` of this path exists. A depth of 9 must therefore be refused for its number,
    // before the missing `b` could turn the result into a failed open.
    const auto eight = managed_path(".qov/b/c/d/e/f/g/h");
    const auto nine = managed_path("a/b/c/d/e/f/g/h/i");
    const std::vector<path::AsciiComponent> none;
    const auto outside = managed_error("managed parent path is outside the frozen component bound");
    // Depth 1 would be valid for the nine-component path, so the bound is judged on the whole path
    // and not on the part retained. For the empty path depth 1 is out of range as well, and the
    // expected error shows that the bound is checked first.
    for (const auto* components : {&none, &nine}) {
        EXPECT_EQ(observe_managed_prefix(target(), *components).error(), outside);
        EXPECT_EQ(retain_managed_prefix(target(), *components, 1, reservation_digest_).error(), outside);
    }
    // The valid depths of an eight-component path are 1 to 8; the two calls below try the nearest
    // value on either side.
    const auto depth = managed_error("managed parent depth is outside the declared path");
    EXPECT_EQ(retain_managed_prefix(target(), eight, 0, reservation_digest_).error(), depth);
    EXPECT_EQ(retain_managed_prefix(target(), eight, 9, reservation_digest_).error(), depth);

    // Eight components is the most a path may have, and every one is observed.
    const auto deepest = managed_path("a/b/c/d/e/f/g/h");
    EXPECT_EQ(observe_managed_prefix(target(), deepest).value().size(), 8u);
    // The largest path and the largest depth together are accepted, and the parent is then the
    // last component, `h`.
    const auto parent = retain_managed_prefix(target(), deepest, 8, reservation_digest_).value();
    EXPECT_EQ(parent.components().size(), 8u);
    EXPECT_EQ(parent.parent_name().text(), "h");
}

TEST_F(ManagedPrefix, TheObservationStopsAtTheFirstAbsentComponent) {
    // `merge` is the gap: `.qov` exists, `.qov/merge` does not, and the result must hold one entry
    // without being an error.
    const auto components = managed_path(".qov/merge/done");
    fsys::create_directories(root_ / ".qov/done");  // what a walk past the gap would find
    const auto only_qov = observe_managed_prefix(target(), components);
    ASSERT_TRUE(only_qov) << only_qov.error().debug();
    ASSERT_EQ(only_qov->size(), 1u);
    EXPECT_EQ((*only_qov)[0].path.components(), (std::vector{bound(root_, ".qov")}));
    EXPECT_EQ((*only_qov)[0].identity, fact_of(root_ / ".qov"));
    EXPECT_EQ((*only_qov)[0].mode, Mode::Exact);

    // Fills the gap, so the same components now give three entries. The stray `.qov/done` is still
    // there and must not be mistaken for the third.
    fsys::create_directories(root_ / ".qov/merge/done");
    const auto all = observe_managed_prefix(target(), components).value();
    ASSERT_EQ(all.size(), 3u);
    // Each name is bound to the directory directly above it, so `done` carries the identity of
    // `merge`. The path of an entry runs from the root down to that entry: one component for the
    // first, three for the last.
    EXPECT_EQ(all[2].path.components(),
              (std::vector{bound(root_, ".qov"), bound(root_ / ".qov", "merge"), bound(root_ / ".qov/merge", "done")}));
    EXPECT_EQ(all[2].identity, fact_of(root_ / ".qov/merge/done"));

    // Case matters on an exact directory: "Merge" is another name.
    EXPECT_EQ(observe_managed_prefix(target(), managed_path(".qov/Merge/done")).value().size(), 1u);
}

// The two functions refuse in different ways: the observation reports a managed error about the
// kind of the component, while the retention reports the open that failed.
TEST_F(ManagedPrefix, AComponentThatIsNotADirectoryItselfIsRefusedNeverFollowed) {
    const auto components = managed_path(".qov/merge/done");
    const auto not_directory = managed_error("managed parent prefix component is not a canonical directory");
    const struct {
        const char* name;
        std::function<void()> lay;
    } cases[] = {
        {"file", [&] { write(root_ / ".qov/merge", "x"); }},
        {"link to a directory", [&] {
             // The link's target holds a `done` of its own, so a walk that followed the link would
             // find the full path and succeed.
             fsys::create_directories(root_ / "elsewhere/done");
             fsys::create_directory_symlink(root_ / "elsewhere", root_ / ".qov/merge");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case laid under the name `merge`. remove_all deletes a symbolic
        // link itself and does not descend into its target.
        fsys::remove_all(root_);
        fsys::create_directories(root_ / ".qov");
        c.lay();
        EXPECT_EQ(observe_managed_prefix(target(), components).error(), not_directory);
        // At depth 3 the bad component `merge` is the directory that holds `done`, so it fails as
        // the enclosure.
        const auto retained = retain_managed_prefix(target(), components, 3, reservation_digest_);
        ASSERT_FALSE(retained);
        const auto* io = std::get_if<CheckedFsError::Io>(&retained.error().value);
        ASSERT_NE(io, nullptr) << retained.error().debug();
        // Only the operation is compared; which system error the open gave is left open, for the
        // file and for the link.
        EXPECT_EQ(io->operation, "open managed parent enclosure");
        // At depth 2 `merge` is the parent itself. Its enclosure `.qov` opens without trouble, so
        // the failure is reported under the other operation.
        const auto shallower = retain_managed_prefix(target(), components, 2, reservation_digest_);
        ASSERT_FALSE(shallower);
        const auto* parent = std::get_if<CheckedFsError::Io>(&shallower.error().value);
        ASSERT_NE(parent, nullptr) << shallower.error().debug();
        EXPECT_EQ(parent->operation, "open managed parent");
    }
}

TEST_F(ManagedPrefix, ARetainedParentBindsItsPathHandlesAndAdmission) {
    fsys::create_directories(root_ / ".qov/merge/done");
    // Depth 2 of three components: `done` exists on disk but is no part of what is retained.
    const auto parent = retain(".qov/merge/done", 2);
    EXPECT_EQ(parent.parent_name().text(), "merge");
    EXPECT_EQ(parent.components(), (std::vector{bound(root_, ".qov"), bound(root_ / ".qov", "merge")}));
    EXPECT_EQ(HostPlatform::dir_identity(parent.enclosure()).value(), fact_of(root_ / ".qov"));
    EXPECT_EQ(HostPlatform::dir_identity(parent.parent()).value(), fact_of(root_ / ".qov/merge"));
    EXPECT_EQ(parent.parent_identity(), fact_of(root_ / ".qov/merge"));
    EXPECT_EQ(parent.parent_mode(), Mode::Exact);
    EXPECT_EQ(parent.reservation_digest(), reservation_digest_);
    // The installed path is the retained components plus one more, bound to the retained parent
    // `merge`.
    EXPECT_EQ(parent.installed_path("done").value().components(),
              (std::vector{bound(root_, ".qov"), bound(root_ / ".qov", "merge"), bound(root_ / ".qov/merge", "done")}));

    // One component: the enclosure is the root itself.
    const auto top = retain(".qov/merge/done", 1);
    EXPECT_EQ(HostPlatform::dir_identity(top.enclosure()).value(), fact_of(root_));
    EXPECT_EQ(top.components(), (std::vector{bound(root_, ".qov")}));

    // The handles stay on the objects retained, whatever the names later denote.
    fsys::rename(root_ / ".qov/merge", root_ / ".qov/moved");
    // `.qov/merge` no longer exists at this point, so a parent that looked its name up again would
    // fail here.
    EXPECT_EQ(HostPlatform::dir_identity(parent.parent()).value(), fact_of(root_ / ".qov/moved"));
}

TEST_F(ManagedPrefix, ALookupModeIsTakenFromTheDirectoryThatHoldsEachName) {
    fsys::create_directories(root_ / ".qov/merge");
    // Set before the retention, because the retained components carry the mode along with them.
    fs_->set_lookup_mode(qov_core::filesystem::FsLookupMode::CaseInsensitive);
    const auto parent = retain(".qov/merge", 2);
    EXPECT_EQ(parent.parent_mode(), Mode::AsciiCaseFold);
    for (const auto& component : parent.components()) EXPECT_EQ(component.parent_mode(), Mode::AsciiCaseFold);
    // "Done" is folded to "done" when it is bound. No such entry exists on disk, so the path can
    // be formed before anything is installed.
    EXPECT_EQ(parent.installed_path("Done").value().components().back().bound_name(), "done");
}

TEST_F(ManagedPrefix, TheProviderInstanceNamesTheCatalogTargetByItsDurableIdentity) {
    // The 40 bytes include the closing NUL, which therefore belongs to the hashed material and
    // separates the label from the identity after it.
    EXPECT_EQ(labels::managed_provider_instance_v1.size(), 40u);
    EXPECT_EQ(labels::managed_provider_instance_v1.back(), '\0');

    const auto identity = target().fact.identity.encode_canonical();
    // Rebuilds the hash input by hand: the 40 label bytes first, then the canonical identity.
    // Changing the label, its NUL or the order changes the instance.
    Bytes material(labels::managed_provider_instance_v1.begin(), labels::managed_provider_instance_v1.end());
    material.insert(material.end(), identity.begin(), identity.end());
    EXPECT_EQ(managed_provider_instance(target()), qov_core::model::sha256(material));

    // Each target() is a separate retention, so the instance may not depend on the handle or on
    // anything else that differs between two retentions of one directory.
    EXPECT_EQ(managed_provider_instance(target()), managed_provider_instance(target())) << "a second retention";
    fsys::create_directories(tmp_ / "other");
    EXPECT_NE(managed_provider_instance(retained_target(*fs_, tmp_ / "other")), managed_provider_instance(target()));
}

// A managed parent `.qov/merge` retained for one admission, with the admitted action's directory.
class ManagedComponent : public ManagedPrefix {
protected:
    // Stands in place of the base SetUp without calling it; create_directories makes `.qov` on the
    // way to `merge`.
    void SetUp() override {
        fsys::create_directories(root_ / ".qov/merge");
        action_directory(action_, reserved_);
    }

    RetainedManagedParentV1 parent() const { return retain(".qov/merge", 2); }
    // The expected identity is read from disk at each call, so the namespace is retained for
    // whatever directory stands at `action_` at that moment.
    namespace_mutation::RetainedActionNamespaceV1 action() const {
        const auto catalog_final = fs_->open_directory(action_.parent_path()).value();
        return namespace_mutation::retain_action_namespace(catalog_final, action_.filename().string(),
                                                           directory_identity(*fs_, action_),
                                                           reserved_.reservation_digest)
            .value();
    }
    // The identity comes from an open handle and the content from a second read by path, so the
    // file must not change while this runs.
    ManagedObjectV1 file_object(const fsys::path& path) const {
        const auto fact = HostPlatform::file_identity(fs_->open_file(path).value()).value();
        return {fact.identity, retained::encode_identity(fact), fs_->read(path).value()};
    }

    // Declared ahead of `action_`, whose directory name is derived from this reservation's action
    // digest.
    ActionCapacityReservationV1 reserved_ = reservation(0xa1);
    fsys::path action_ = root_ / ".qov/catalog-final" / action_directory_name({reserved_.action_digest});
    OwnershipMarkerV1 marker_ = ownership_marker();
    fsys::path installed_ = root_ / ".qov/merge/done";
    std::string retired_row_ = "retired-marker";
};

TEST_F(ManagedComponent, AnInstalledComponentIsObservedOnlyWhenItHoldsExactlyItsMarker) {
    managed_component(installed_, marker_);
    const auto seen = parent().observe_installed("done", marker_);
    ASSERT_TRUE(seen) << seen.error().debug();
    EXPECT_EQ(seen->installed_path, parent().installed_path("done").value());
    EXPECT_EQ(seen->installed, fact_of(installed_));
    EXPECT_EQ(seen->marker, file_object(installed_ / marker_file));
    EXPECT_EQ(seen->marker.content, marker_.encode_canonical());
    EXPECT_EQ(seen->parent_mode, Mode::Exact);

    const auto not_exact = managed_error("installed managed component interior is not the exact ownership marker");
    const auto not_directory = managed_error("installed managed component is not a canonical directory");
    const struct {
        const char* name;
        std::function<void()> lay;
        CheckedFsError refusal;
    } cases[] = {
        {"marker and one other file", [&] { managed_component(installed_, marker_); write(installed_ / "x", "x"); },
         not_exact},
        {"marker and two other files: past the two-entry bound",
         [&] {
             // Three entries in all. One extra file makes two, which are still scanned and judged
             // inexact; a third ends the scan, and the refusal is then an unsupported capability.
             managed_component(installed_, marker_);
             write(installed_ / "x", "x");
             write(installed_ / "y", "y");
         },
         CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                     "managed component exceeds its frozen interior bound")},
        {"no marker", [&] { fsys::create_directories(installed_); }, not_exact},
        {"another marker's bytes", [&] {
             // The name is right and the entry is alone, so only the comparison of its bytes can
             // refuse it.
             fsys::create_directories(installed_);
             write(installed_ / marker_file, "not a marker");
         },
         not_exact},
        {"a file", [&] { write(installed_, "x"); }, not_directory},
        {"a link to a component", [&] {
             // The target is a complete component with the right marker, so following the link
             // would make this case pass.
             managed_component(root_ / "elsewhere", marker_);
             fsys::create_directory_symlink(root_ / "elsewhere", installed_);
         },
         not_directory},
        {"nothing", [] {}, CheckedFsError::io("observe installed component", IoError::from_errno(ENOENT))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(installed_);
        // Removing `installed_` takes away only the link, so its target has to be removed
        // separately.
        fsys::remove_all(root_ / "elsewhere");
        c.lay();
        EXPECT_EQ(parent().observe_installed("done", marker_).error(), c.refusal);
    }
}

TEST_F(ManagedComponent, ManagedFilesAreReadWithinTheirRecordBoundAndNeverThroughALink) {
    fsys::create_directories(installed_);
    const auto component = fs_->open_directory(installed_).value();
    const struct {
        std::uint8_t code;
        std::uint64_t bound;
    } bounds[] = {{4, 16384}, {5, 16384}, {6, 8192}, {7, 4096}};
    // The label given by the caller becomes the operation of this error, which is how a caller's
    // step can be told from the refusal.
    const auto too_long = CheckedFsError::ambiguous("label", "managed object exceeds its frozen record bound");
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.code);
        // The bound itself is still accepted and one byte more is refused: for code 7, 4096 bytes
        // are read and 4097 are not.
        write(installed_ / "row", std::string(b.bound, 'r'));
        EXPECT_EQ(observe_regular_file(component, "row", "label", record_kind(b.code)).value(),
                  file_object(installed_ / "row"));
        write(installed_ / "row", std::string(b.bound + 1, 'r'));
        EXPECT_EQ(observe_regular_file(component, "row", "label", record_kind(b.code)).error(), too_long);
    }

    // The marker is read with the marker bound, an intent row with the bound of code 4.
    write(installed_ / marker_file, std::string(4096, 'm'));
    // A file full of `m` is no marker, yet it is returned: this read checks kind and size only.
    // Comparing the content is left to the caller, as observe_installed does.
    EXPECT_EQ(observe_marker(component, "label").value().content.size(), 4096u);
    write(installed_ / marker_file, std::string(4097, 'm'));
    EXPECT_EQ(observe_marker(component, "label").error(), too_long);
    write(action_ / "intent", std::string(16384, 'i'));
    EXPECT_EQ(read_managed_intent_row(action(), "intent", "label").value(), file_object(action_ / "intent"));
    write(action_ / "intent", std::string(16385, 'i'));
    EXPECT_EQ(read_managed_intent_row(action(), "intent", "label").error(), too_long);

    const auto not_file = CheckedFsError::ambiguous("label", "managed object is not a canonical regular file");
    fsys::create_directories(installed_ / "directory");
    // After the loop `row` still holds 4097 bytes, over the bound of code 7. Following the link
    // would therefore give the size error and not the one about the kind.
    fsys::create_symlink(installed_ / "row", installed_ / "link");
    EXPECT_EQ(observe_regular_file(component, "directory", "label", record_kind(7)).error(), not_file);
    EXPECT_EQ(observe_regular_file(component, "link", "label", record_kind(7)).error(), not_file);
    EXPECT_EQ(observe_regular_file(component, "absent", "label", record_kind(7)).error(),
              CheckedFsError::io("observe managed object", IoError::from_errno(ENOENT)));
}

TEST_F(ManagedComponent, ADestinationIsFreeOnlyWhenNoEntryOfAnyKindHasItsName) {
    const auto merge = fs_->open_directory(root_ / ".qov/merge").value();
    // Shows that the name is free first, so the refusals below are due to the entries laid.
    EXPECT_TRUE(require_absent_in(merge, "done", "install managed component").has_value());
    const auto occupied =
        CheckedFsError::ambiguous("install managed component", "managed destination row is already occupied");
    const std::function<void()> lays[] = {
        [&] { write(installed_, "x"); },
        [&] { fsys::create_directories(installed_); },
        [&] { fsys::create_symlink("nowhere", installed_); },
    };
    // The dangling link is the telling case: a lookup that followed it would find nothing and call
    // the name free.
    for (const auto& lay : lays) {
        fsys::remove_all(installed_);
        lay();
        EXPECT_EQ(require_absent_in(merge, "done", "install managed component").error(), occupied);
    }
}

TEST_F(ManagedComponent, ARetiredMarkerIsReadFromTheActionBesideItsEmptiedComponent) {
    fsys::create_directories(installed_);
    // Written directly under the row name, with no marker left in the component, which is the
    // layout a finished retirement leaves behind.
    write(action_ / retired_row_, marker_.encode_canonical());
    const auto seen = parent().observe_retired_marker(action(), "done", retired_row_);
    ASSERT_TRUE(seen) << seen.error().debug();
    EXPECT_EQ(seen->marker, file_object(action_ / retired_row_));
    // The component directory must still exist, as its identity is reported beside the marker that
    // left it.
    EXPECT_EQ(seen->installed, fact_of(installed_));
    EXPECT_EQ(seen->installed_path, parent().installed_path("done").value());

    fsys::remove(action_ / retired_row_);
    EXPECT_EQ(parent().observe_retired_marker(action(), "done", retired_row_).error(),
              CheckedFsError::io("observe managed object", IoError::from_errno(ENOENT)));
    // One byte over the marker bound of 4096, so a retired marker is held to the same limit as an
    // installed one.
    write(action_ / retired_row_, std::string(4097, 'm'));
    EXPECT_EQ(parent().observe_retired_marker(action(), "done", retired_row_).error(),
              CheckedFsError::ambiguous("observe retired ownership marker",
                                        "managed object exceeds its frozen record bound"));
}

// The provider's two edges over these observations, cut at every mutating call: a component
// staged in the managed parent is installed under its final name, then its marker is retired into
// the action's namespace. Each edge is one no-replace rename and one flush, so after any stop the
// observations find the disk on exactly one side of the edge, and finishing it from there ends
// where an undisturbed run ends.
TEST_F(ManagedComponent, AfterACrashTheObservationsTellWhichSideOfEachEdgeTheDiskIsOn) {
    const std::string staging = "staging-done";
    const auto staged = root_ / ".qov/merge" / staging;
    // Every run starts from the same objects: the edges are undone by moving them back.
    const auto prepare = [&] {
        // The marker goes back first, while the component still has its final name; after the
        // other rename this path would be gone. These renames bypass `fs_`, so they are not
        // counted among its mutating calls.
        if (fsys::exists(action_ / retired_row_)) fsys::rename(action_ / retired_row_, installed_ / marker_file);
        if (fsys::exists(installed_)) fsys::rename(installed_, staged);
    };
    managed_component(staged, marker_);
    // Taken once for all runs. It stays valid because the directory is only ever renamed and never
    // recreated.
    const auto staged_identity = encoded_directory_identity(*fs_, staged);

    const auto install = [&](const RetainedManagedParentV1& parent) -> CheckedResult<void> {
        // The publication below is told not to check its destination, so the check for a free name
        // is made here.
        QOV_TRY(require_absent_in(parent.parent(), "done", "install managed component"));
        QOV_TRY(publication::publish_verified_no_replace(
            parent.parent(), staging, parent.parent(), "done",
            {publication::PublicationSource::ManagedComponent{staged_identity, marker_}},
            {publication::PublicationDestination::Unchecked{}}, "install managed component"));
        // The rename changes one directory only, the managed parent, so a single flush covers both
        // names.
        if (auto flushed = fs_->sync_directory_at(parent.parent()); !flushed) {
            return std::unexpected(CheckedFsError::io("flush managed parent", flushed.error()));
        }
        return {};
    };
    const auto retire = [&](const RetainedManagedParentV1& parent) -> CheckedResult<void> {
        const auto ns = action();
        const auto component = QOV_TRY(parent.open_installed("done"));
        // The marker is read ahead of the rename so that the publication can verify its source
        // against this identity and content.
        const auto marker = QOV_TRY(observe_marker(component, "retire ownership marker"));
        QOV_TRY(require_absent_in(ns.directory(), retired_row_, "retire ownership marker"));
        QOV_TRY(publication::publish_verified_no_replace(
            component, marker_file, ns.directory(), retired_row_,
            {publication::PublicationSource::RegularFile{marker.encoded_identity, marker.content}},
            {publication::PublicationDestination::Unchecked{}}, "retire ownership marker"));
        // This rename touches two directories, so both are flushed. The receiving one goes first:
        // with the other order a crash in between could keep the removal and lose the new name.
        if (auto flushed = fs_->sync_directory_at(ns.directory()); !flushed) {
            return std::unexpected(CheckedFsError::io("flush action namespace", flushed.error()));
        }
        if (auto flushed = fs_->sync_directory_at(component); !flushed) {
            return std::unexpected(CheckedFsError::io("flush managed component", flushed.error()));
        }
        return {};
    };
    // Gives nothing on success and the text of the first error otherwise. The parent is retained
    // once and serves both edges, as neither renames it.
    const auto both = [&]() -> std::optional<std::string> {
        const auto p = parent();
        if (auto done = install(p); !done) return done.error().debug();
        if (auto done = retire(p); !done) return done.error().debug();
        return std::nullopt;
    };

    // Where the disk stands, judged by the observations alone: 0 staged, 1 installed with its
    // marker, 2 marker retired. Exactly one holds.
    const auto side = [&]() -> int {
        const auto p = parent();
        // A name that is not absent counts as staged, so this looks at the name alone and not at
        // what it denotes.
        const bool is_staged = !require_absent_in(p.parent(), staging, "staged").has_value();
        const bool is_installed = p.observe_installed("done", marker_).has_value();
        const auto retired = p.observe_retired_marker(action(), "done", retired_row_);
        // The extra look at the marker's old name keeps a disk that had it in both places from
        // passing as retired.
        const bool is_retired = retired.has_value() && !fsys::exists(installed_ / marker_file);
        EXPECT_EQ(int(is_staged) + int(is_installed) + int(is_retired), 1)
            << is_staged << is_installed << is_retired;
        return is_retired ? 2 : is_installed ? 1 : 0;
    };
    const auto finish = [&] {
        const auto p = parent();
        // Read once, before anything moves: from 0 both edges are run, from 1 only the retirement,
        // from 2 neither.
        const int at = side();
        if (at == 0) {
            ASSERT_TRUE(install(p).has_value());
        }
        if (at <= 1) {
            ASSERT_TRUE(retire(p).has_value());
        }
        ASSERT_EQ(side(), 2);
        const auto final = p.observe_retired_marker(action(), "done", retired_row_).value();
        EXPECT_EQ(final.marker.content, marker_.encode_canonical());
        EXPECT_EQ(final.installed_path, p.installed_path("done").value());
        // The component itself stays; only its marker has moved to the action's directory.
        EXPECT_TRUE(fsys::is_empty(installed_));
        EXPECT_FALSE(fsys::exists(staged));
    };

    // The three faults are a stop with the call not done, a stop with it done, and a call that
    // returns an error while the process lives on.
    for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail}) {
        SCOPED_TRACE(std::string(qov_test::fault_name(fault)));
        std::vector<std::string> sides;
        const auto enumeration = qov_test::enumerate_faults(
            *fs_, fault,
            {.prepare = prepare,
             .operation = both,
             .check =
                 [&](const qov_test::FaultRun& run) {
                     EXPECT_EQ(run.killed, fault != CallFault::Fail);
                     EXPECT_EQ(run.succeeded, false);
                     // The side is recorded before finish() moves the disk on to its end state.
                     sides.push_back(run.call->operation + ":" + std::to_string(side()));
                     finish();
                 }});
        EXPECT_TRUE(enumeration.clean.succeeded);
        // The install makes one rename and one flush, the retirement one rename and two flushes.
        EXPECT_EQ(enumeration.steps, 5u) << "two renames and three flushes";
        // The two lists differ only at the renames. A stop after the first rename finds side 1,
        // while a stop before it finds 0; a flush moves no name, so its entries agree in both.
        const std::vector<std::string> expected =
            fault == CallFault::StopAfter
                ? std::vector<std::string>{"publish_source:1", "sync_directory_at:1", "publish_source:2",
                                           "sync_directory_at:2", "sync_directory_at:2"}
                : std::vector<std::string>{"publish_source:0", "sync_directory_at:1", "publish_source:1",
                                           "sync_directory_at:2", "sync_directory_at:2"};
        EXPECT_EQ(sides, expected);
    }
}

}  // namespace
