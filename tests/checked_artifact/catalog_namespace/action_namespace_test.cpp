// The action namespace over a real workspace and a sealed catalog-final laid out by the test: the
// slot edges of intent generations, the install edge and the marker retirement edge, each with
// the refusals that stop it before anything moves, and the evidence each edge turns into.

#include <gtest/gtest.h>

#include <functional>

#include "checked_artifact/catalog_namespace/evidence.hpp"
#include "checked_artifact/records/managed_bootstrap_successor.hpp"
#include "managed_layout.hpp"

namespace {

using namespace managed_layout;
using cns::ActionNamespace;
using cns::BootstrapComponentSlots;
using cns::HostActionNamespaceV1;
using cns::RetainedSourceV1;
using Intent = records::ManagedParentBootstrapIntentV1;
using SlotEdge = HostActionNamespaceV1::SlotEdge;
using slots::ActionSlotV1;
using slots::FixedSlotV1;
using slots::IndexedSlotKindV1;

// Most refusals in this file share this subject. Errors with another subject are written out in
// full in the cases.
CheckedFsError ns_error(std::string_view detail) { return CheckedFsError::ambiguous("action namespace", detail); }

std::uint64_t inode_of(const qov_test::FaultyFileSystem& fs, const fsys::path& path) {
    return fs.metadata(path).value().identity.inode;
}

// ---- slot edges

cns::ActionDestinationV1 destination(const ManagedWorkspace& w, ActionSlotV1 slot, const cns::Digest32& binding) {
    // The binding is a parameter of its own so that a test can build the right slot of the right
    // action under a foreign digest.
    return cns::action_destination(w.action_digest(), binding, slot);
}

// The action directory with a written scratch row of generation 0.
struct SlotRows {
    // The members are set up before this body runs, so the workspace and the row name exist by the
    // time the file is written. Tests make their namespace after this, with the row already on
    // disk.
    SlotRows() { catalog_layout::write(w.action / scratch.name.text(), "generation 0"); }

    cns::ActionDestinationV1 row(ActionSlotV1 slot) const { return destination(w, slot, w.reservation_digest()); }

    // The workspace has to stay the first member: the three destinations below are computed from
    // its digests while the object is being built.
    ManagedWorkspace w;
    cns::ActionDestinationV1 scratch = row(ActionSlotV1::fixed(FixedSlotV1::BootstrapIntentScratch));
    cns::ActionDestinationV1 active = row(ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentActive, 0));
    cns::ActionDestinationV1 retired = row(ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentRetired, 0));
};

TEST(SlotEdges, ScratchIsPublishedThenRetiredKeepingTheObjectAndConsumingEachSource) {
    SlotRows r;
    auto ns = r.w.make_namespace();
    // The row name spells out the action digest, the slot kind and the generation as two digits,
    // so generation 0 reads `00`. These names are found again on disk, so a change of format would
    // matter to existing directories.
    EXPECT_EQ(r.active.name.text(), "action-" + std::string(64, '1') + "-bootstrap-intent-active-00-v1");
    // Taken before the edge, so the same number under the next name proves a rename and not a
    // copy.
    const auto inode = inode_of(*r.w.fs, r.w.action / r.scratch.name.text());

    const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
    EXPECT_EQ(source.name, r.scratch.name);
    EXPECT_EQ(source.directory_identity, r.w.admitted.directory_identity);
    EXPECT_FALSE(source.is_directory);
    // Validation does not use the source up; the publish on the next line still succeeds with it.
    ASSERT_TRUE(ns.validate_action_source(source, ns.binding(), r.scratch.name.text()));
    ASSERT_TRUE(HostActionNamespaceV1::execute(ns, SlotEdge::Publish, source, r.active));
    EXPECT_FALSE(fsys::exists(r.w.action / r.scratch.name.text()));
    EXPECT_EQ(inode_of(*r.w.fs, r.w.action / r.active.name.text()), inode);
    // The local `source` value is unchanged, but the namespace has already spent what it retained
    // for it. The destination is also occupied by now, so the error shows that the missing
    // capability is noticed first.
    EXPECT_EQ(HostActionNamespaceV1::execute(ns, SlotEdge::Publish, source, r.active).error(),
              ns_error("namespace edge has no retained source capability"))
        << "a source serves one edge";

    // The object that was just published has to be retained again under its new name before it can
    // be retired, since each edge spends its source.
    const auto active = ns.retain_scheduled_source(r.active.name.text()).value();
    ASSERT_TRUE(HostActionNamespaceV1::execute(ns, SlotEdge::Retire, active, r.retired));
    EXPECT_EQ(inode_of(*r.w.fs, r.w.action / r.retired.name.text()), inode);
    EXPECT_EQ(r.w.fs->read(r.w.action / r.retired.name.text()).value(), catalog_layout::bytes_of("generation 0"));
    EXPECT_FALSE(fsys::exists(r.w.action / r.active.name.text()));
}

TEST(SlotEdges, RefusalsLeaveTheScratchRowWhereItWas) {
    const cns::Digest32 other = catalog_layout::filled(0xee);
    struct Case {
        // `act` does its own setup and returns the result of the single call under test, which may
        // be an edge or a validation.
        const char* name;
        std::function<CheckedResult<void>(SlotRows&, ActionNamespace&)> act;
        CheckedFsError expected;
    };
    const std::vector<Case> cases = {
        {"no source retained",
         [](SlotRows& r, ActionNamespace& ns) {
             // The directory, name and binding are all right, but the record was put together by
             // hand. The namespace goes by what it retained itself, not by how plausible the
             // record looks.
             const RetainedSourceV1 forged{.directory_path = ns.directory().path_identity().components(),
                                           .directory_identity = ns.directory().identity(),
                                           .name = r.scratch.name,
                                           .identity = ns.directory().identity(),
                                           .encoded_identity = {},
                                           .is_directory = false,
                                           .binding = r.w.reservation_digest()};
             return HostActionNamespaceV1::execute(ns, SlotEdge::Publish, forged, r.active);
         },
         ns_error("namespace edge has no retained source capability")},
        {"source retained for another row",
         [](SlotRows& r, ActionNamespace& ns) {
             auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             // Something was retained this time, so the failure is one of comparison: the record
             // handed in no longer equals the one the namespace kept.
             source.name = r.active.name;
             return HostActionNamespaceV1::execute(ns, SlotEdge::Publish, source, r.active);
         },
         ns_error("namespace source is not the capability this backend retained")},
        {"destination of another reservation",
         [&](SlotRows& r, ActionNamespace& ns) {
             const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             // Action, slot kind and generation all fit. The foreign reservation digest alone
             // makes the destination unacceptable.
             return HostActionNamespaceV1::execute(
                 ns, SlotEdge::Publish, source,
                 destination(r.w, ActionSlotV1::indexed(IndexedSlotKindV1::BootstrapIntentActive, 0), other));
         },
         ns_error("namespace destination is not bound to the admitted reservation")},
        {"occupied destination",
         [](SlotRows& r, ActionNamespace& ns) {
             // The resident is in place before the source is retained, and the refusal still comes
             // from the edge, because retaining a source does not look at any destination.
             catalog_layout::write(r.w.action / r.active.name.text(), "resident");
             const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             return HostActionNamespaceV1::execute(ns, SlotEdge::Publish, source, r.active);
         },
         CheckedFsError::ambiguous("publish action namespace slot", "namespace destination row is already occupied")},
        {"occupied destination is judged before a changed source",
         [](SlotRows& r, ActionNamespace& ns) {
             // Both rows are written after the retention, so two checks have a reason to fail. The
             // expected error is the destination's, which fixes their order. The scratch row gets
             // the same text again so that the content check after the loop body holds here too.
             const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             catalog_layout::write(r.w.action / r.active.name.text(), "resident");
             catalog_layout::write(r.w.action / r.scratch.name.text(), "generation 0");
             return HostActionNamespaceV1::execute(ns, SlotEdge::Publish, source, r.active);
         },
         CheckedFsError::ambiguous("publish action namespace slot", "namespace destination row is already occupied")},
        {"request of another action",
         [&](SlotRows& r, ActionNamespace& ns) {
             const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             // `binding()` is copied, so the namespace keeps its own and just the request differs.
             auto request = ns.binding();
             request.handle_binding = other;
             return ns.validate_action_source(source, request, r.scratch.name.text());
         },
         ns_error("namespace capability binding mismatch")},
        {"source is not the expected row",
         [](SlotRows& r, ActionNamespace& ns) {
             const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             return ns.validate_action_source(source, ns.binding(), r.active.name.text());
         },
         ns_error("action namespace source role mismatch")},
        {"generation slots of another reservation",
         [&](SlotRows& r, ActionNamespace& ns) {
             // The row names stay right, and a single digest in the triple is foreign.
             auto triple = ns.binding();
             triple.reservation_digest = other;
             return ns.validate_generation_slots({r.active, r.retired, r.scratch, triple});
         },
         ns_error("bootstrap generation slots do not belong to the admitted action")},
        {"action directory replaced",
         [](SlotRows& r, ActionNamespace& ns) {
             const auto source = ns.retain_scheduled_source(r.scratch.name.text()).value();
             // The new directory has the same path, is laid out for the same reservation and gets
             // the very same scratch file back. Only the directory object differs, and that is
             // enough to refuse. Moving the file back also lets the common check below find it.
             fsys::rename(r.w.action, r.w.tmp / "moved");
             catalog_layout::action_directory(r.w.action, r.w.admitted.reservation);
             fsys::rename(r.w.tmp / "moved" / r.scratch.name.text(), r.w.action / r.scratch.name.text());
             return ns.validate_action_source(source, ns.binding(), r.scratch.name.text());
         },
         ns_error("retained action directory is no longer the named action directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new workspace and namespace, because the cases change the disk and use
        // up the single retained source.
        SlotRows r;
        auto ns = r.w.make_namespace();
        const auto result = c.act(r, ns);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // These two checks hold for all cases. The active row is not tested for absence, since two
        // of the cases put a resident there on purpose.
        EXPECT_EQ(r.w.fs->read(r.w.action / r.scratch.name.text()).value(), catalog_layout::bytes_of("generation 0"));
        EXPECT_FALSE(fsys::exists(r.w.action / r.retired.name.text()));
    }
}

// ---- managed edges

// A staged first component of a one-component row below `.qov`, retained as the next edge's source.
struct InstallScene {
    CheckedResult<RetainedSourceV1> retain_staged() {
        // The identity is read from `staging` at the time of the call, so calling this again after
        // a change retains what is there now.
        const auto fact = HostPlatform::dir_identity(w.fs->open_directory(staging).value()).value();
        return ns.retain_managed_source(parent->components(), parent->parent_identity().identity, slots.staging_name,
                                        fact.identity, retained::encode_identity(fact), true);
    }

    // Uses the members as they stand. A test spoils `source`, `slots`, `ns` or the disk first and
    // then calls this.
    CheckedResult<records::InstalledManagedComponentV1> install() {
        return ns.install_bootstrap_component(source, intent, slots);
    }

    fsys::path final_path() const { return w.root / ".qov" / "merge"; }

    // The order of these members is the order of the setup, and each initializer uses earlier
    // ones: the slots need the intent and the parent, and the source needs the namespace, the
    // parent, the slots and the staged directory. Moving one up would read a member that does not
    // exist yet.
    ManagedWorkspace w;
    ActionNamespace ns = w.make_namespace();
    RetainedParent parent = w.retain_parent(".qov");
    Intent intent = w.first_intent();
    BootstrapComponentSlots slots = w.component_slots(intent, *parent);
    fsys::path staging = w.stage(intent, w.root / ".qov");
    RetainedSourceV1 source = place_and_retain();

private:
    RetainedSourceV1 place_and_retain() {
        // The parent has to be placed before the source is retained. Placing a parent again drops
        // a source retained earlier, as one of the refusal cases shows.
        ns.place_managed_parent(parent, w.reservation_digest());
        return retain_staged().value();
    }
};

// The same component installed, its successor in phase 1, and its marker retained as the source.
struct RetireScene : InstallScene {
    // This body runs after the member initializers below. `install()` therefore still sees the
    // base's slots for the first intent, and the slots are then replaced by those of the successor
    // for the retirement.
    RetireScene() { slots = w.component_slots(retiring, *parent); }

    CheckedResult<RetainedSourceV1> retain_marker() {
        // The marker lies inside the installed component, so its directory is the parent's path
        // with `merge` added, and the directory identity is that of the component, not of `.qov`.
        auto path = parent->components();
        path.push_back(bind_child(parent->parent(), "merge"));
        const auto component = HostPlatform::dir_identity(w.fs->open_directory(final_path()).value()).value();
        const auto file = HostPlatform::file_identity(w.fs->open_file(marker_path()).value()).value();
        return ns.retain_managed_source(std::move(path), component.identity,
                                        AsciiComponent::parse(records::ownership_marker_name).value(), file.identity,
                                        retained::encode_identity(file), false);
    }

    CheckedResult<records::RetiredManagedMarkerV1> retire() { return ns.retire_bootstrap_marker(marker, retiring, slots); }

    fsys::path marker_path() const { return final_path() / std::string(records::ownership_marker_name); }
    fsys::path row_path() const { return w.action / slots.retirement_row.name.text(); }

    // Three steps that have to run in this order: the install puts the component at its final
    // name, its evidence gives the next intent, and only then can the marker be opened at its
    // final path and retained.
    records::InstalledManagedComponentV1 installed = install().value();
    Intent retiring = records::successor_after_component(intent, installed).value();
    RetainedSourceV1 marker = retain_marker().value();
};

TEST(ManagedEdges, InstallThenMarkerRetirementGiveEvidenceThatClosesEachGenerationOnly) {
    InstallScene s;
    const auto staged = s.source;
    // Read before the install, because the staging name is gone afterwards.
    const auto marker_bytes = s.w.fs->read(s.staging / std::string(records::ownership_marker_name)).value();
    const auto installed = s.install().value();

    EXPECT_FALSE(fsys::exists(s.staging));
    // Comparing the whole tree shows that the marker arrived unchanged and that it is the one
    // thing in the component.
    EXPECT_EQ(s.w.tree(s.final_path()), (std::map<std::string, std::string>{
                                            {std::string(records::ownership_marker_name),
                                             std::string(marker_bytes.begin(), marker_bytes.end())}}));
    EXPECT_EQ(installed.installed_identity, staged.identity) << "the rename keeps the staged directory";
    EXPECT_EQ(installed.marker, records::OwnershipMarkerV1::for_current_component(s.intent).value());
    // The last component is `merge`, and it is bound to the identity of the retained `.qov`
    // parent, so the evidence ties the new directory to its place and not just to its name.
    EXPECT_EQ(installed.path.size(), 2u);
    EXPECT_EQ(installed.path.back().name().text(), "merge");
    EXPECT_EQ(installed.path.back().parent_identity(), s.parent->parent_identity().identity);
    // Built by hand from the scene and compared as a whole, so a fact that goes wrong or missing
    // on the way into the evidence fails the test. Both ordinals are 0 because this is the first
    // component of its row and of the intent.
    const records::ManagedBindingFactsV1 facts{
        .staging_name = s.slots.staging_name,
        .final_name = s.slots.final_name,
        .retirement_row_name = s.slots.retirement_row.name,
        .handle_binding = s.w.reservation_digest(),
        .action_digest = s.w.admitted.reservation.action_digest,
        .reservation_digest = s.w.reservation_digest(),
        .intent_id = s.intent.intent_id(),
        .bootstrap_ordinal = 0,
        .global_ordinal = 0,
    };
    EXPECT_EQ(installed.facts, facts);
    EXPECT_EQ(s.slots.retirement_row.name.text(),
              "action-" + std::string(64, '1') + "-retired-bootstrap-marker-00-v1");

    // Evidence drives the phases: install evidence takes the first intent to RetireMarkers, and
    // marker evidence takes that one to Complete. Each kind is also offered to an intent in the
    // wrong phase and must be refused there.
    const auto retiring = records::successor_after_component(s.intent, installed).value();
    EXPECT_EQ(retiring.fields().phase, records::ManagedBootstrapPhase::RetireMarkers);
    EXPECT_FALSE(records::successor_after_component(retiring, installed)) << "install evidence closes phase 0 only";

    // A second scene with its own workspace. The evidence used from here on comes from `r`, not
    // from the install above.
    RetireScene r;
    const auto retired = r.retire().value();
    // The component itself stays at its final name; its sole entry has moved to the retirement
    // row.
    EXPECT_TRUE(fsys::is_empty(r.final_path()));
    EXPECT_EQ(inode_of(*r.w.fs, r.row_path()), r.w.fs->metadata(r.row_path()).value().identity.inode);
    EXPECT_EQ(retired.marker_identity, r.marker.identity) << "the marker file itself moved";
    EXPECT_EQ(retired.component_identity, r.installed.installed_identity);
    EXPECT_EQ(retired.facts.intent_id, r.retiring.intent_id());
    EXPECT_EQ(retired.facts.retirement_row_name, r.slots.retirement_row.name);
    const auto complete = records::successor_after_marker_retirement(r.retiring, retired).value();
    EXPECT_EQ(complete.fields().phase, records::ManagedBootstrapPhase::Complete);
    EXPECT_FALSE(records::successor_after_marker_retirement(r.intent, retired)) << "retirement evidence closes phase 1 only";
    // An intent that is already complete takes no more evidence, so offering the same retirement
    // twice cannot move it on again.
    EXPECT_FALSE(records::successor_after_marker_retirement(complete, retired));
}

TEST(ManagedEdges, InstallRefusalsMoveNothing) {
    const cns::Digest32 other = catalog_layout::filled(0xee);
    struct Case {
        const char* name;
        // `arrange` spoils exactly what the case is about, on the records or on the disk. The call
        // to install is the same for all of them.
        std::function<void(InstallScene&)> arrange;
        CheckedFsError expected;
    };
    // The ordinals show two separate checks: 8 is refused as invalid in itself, while 1 passes
    // that check and then fails because it does not match the intent. The case without a retained
    // source places the same parent a second time, which is what drops the source.
    const std::vector<Case> cases = {
        {"intent at its last component already installed",
         [](InstallScene& s) { s.slots.global_ordinal = 8; },
         ns_error("managed component ordinal is invalid")},
        {"slots under another handle binding",
         [&](InstallScene& s) { s.slots.binding.handle_binding = other; },
         ns_error("managed intent and namespace slots do not match")},
        {"slots of another staging name",
         [](InstallScene& s) { s.slots.staging_name = s.slots.final_name; },
         ns_error("managed intent and namespace slots do not match")},
        {"slots of another component ordinal",
         [](InstallScene& s) { s.slots.global_ordinal = 1; },
         ns_error("managed intent and namespace slots do not match")},
        {"slots below another parent",
         [](InstallScene& s) { s.slots.parent_identity = s.w.admitted.directory_identity; },
         ns_error("managed intent and namespace slots do not match")},
        {"source of another binding",
         [&](InstallScene& s) { s.source.binding = other; },
         ns_error("namespace capability binding mismatch")},
        {"source named otherwise",
         [](InstallScene& s) { s.source.name = s.slots.final_name; },
         ns_error("namespace source role mismatch")},
        {"no managed parent placed",
         [](InstallScene& s) { s.ns = s.w.make_namespace(); },
         ns_error("managed operation has no retained managed parent")},
        {"no managed source retained",
         [](InstallScene& s) { s.ns.place_managed_parent(s.parent, s.w.reservation_digest()); },
         ns_error("managed edge has no retained source capability")},
        {"source is not the one retained",
         [](InstallScene& s) { s.source.identity = s.parent->parent_identity().identity; },
         ns_error("managed source is not the capability this backend retained")},
        {"install destination named otherwise",
         [](InstallScene& s) { s.slots.install.final_name = s.slots.staging_name; },
         ns_error("managed install destination is not the component's final name")},
        {"destination parent of another binding",
         [&](InstallScene& s) { s.slots.install.parent_binding = other; },
         ns_error("managed request is not bound to the admitted reservation")},
        {"parent retained under another binding",
         [&](InstallScene& s) {
             // The parent is placed again under a foreign digest, which also drops the source, so
             // the staged directory is retained once more on the next line.
             s.ns.place_managed_parent(s.parent, other);
             s.source = s.retain_staged().value();
             // The source goes back to the admitted binding and the destination takes the foreign
             // one, so that the two earlier binding checks do not stop the call. What is left to
             // refuse is the binding the parent itself was placed with.
             s.source.binding = s.w.reservation_digest();
             s.slots.install.parent_binding = other;
         },
         CheckedFsError::ambiguous("managed component", "managed parent binding does not match the admitted reservation")},
        {"parent no longer named",
         [](InstallScene& s) {
             // The retained parent still refers to the moved directory, while the name now leads
             // to an empty new one.
             fsys::rename(s.w.root / ".qov", s.w.root / ".qov-moved");
             fsys::create_directory(s.w.root / ".qov");
             // The staged component moved along with its parent, so the path is updated to let the
             // loop compare its tree before and after.
             s.staging = s.w.root / ".qov-moved" / s.staging.filename();
         },
         CheckedFsError::ambiguous("managed component", "retained managed parent is no longer the named managed parent")},
        {"final name occupied",
         [](InstallScene& s) { fsys::create_directory(s.final_path()); },
         CheckedFsError::ambiguous("install managed component", "managed destination row is already occupied")},
        {"final name occupied is judged before a changed staging interior",
         [](InstallScene& s) {
             // The occupied name and the stray file would each be refused on their own. The
             // expected error shows that the destination is looked at first.
             fsys::create_directory(s.final_path());
             catalog_layout::write(s.staging / "stray", "x");
         },
         CheckedFsError::ambiguous("install managed component", "managed destination row is already occupied")},
        {"parent gone",
         [](InstallScene& s) {
             // Nothing takes the old name this time. The reopen by name itself fails with ENOENT,
             // where the case with a replacement fails on the comparison of identities.
             fsys::rename(s.w.root / ".qov", s.w.root / ".qov-moved");
             s.staging = s.w.root / ".qov-moved" / s.staging.filename();
         },
         CheckedFsError::io("reopen named managed parent", qov_core::filesystem::IoError::from_errno(ENOENT))},
        {"stray file beside the marker",
         [](InstallScene& s) { catalog_layout::write(s.staging / "stray", "x"); },
         CheckedFsError::ambiguous("install managed component",
                                   "publication source interior changed inside the acquisition window")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallScene s;
        c.arrange(s);
        // Taken after `arrange`, so what a case added, such as the stray file, belongs to the
        // state that must be kept.
        const auto before = s.w.tree(s.staging);
        const auto result = s.install();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(s.w.tree(s.staging), before) << "the staged component stays as it was";
        // Most cases leave the final name free. Where it exists, `arrange` made it as an empty
        // directory, and it must still be empty after the refusal.
        if (!fsys::exists(s.final_path())) continue;
        EXPECT_TRUE(fsys::is_empty(s.final_path())) << "an occupant is left alone";
    }
}

TEST(ManagedEdges, BindingARequestRefusesAnIntentInTheOtherPhase) {
    InstallScene s;
    const auto& admitted = s.w.admitted;
    const auto binding = s.w.reservation_digest();
    // The intent is still in its installing phase, so a retirement request cannot be bound to it,
    // even with the slots that were made for it.
    EXPECT_EQ(cns::ManagedMarkerRetirementRequestV1::bind(binding, admitted, s.intent, s.slots).error(),
              ns_error("managed intent and namespace slots do not match"));
    RetireScene r;
    // The reverse case. The slots belong to the retiring intent, so they fit it; the phase is what
    // an install request cannot accept.
    EXPECT_EQ(cns::ManagedInstallRequestV1::bind(binding, r.w.admitted, r.retiring, r.slots).error(),
              ns_error("managed intent and namespace slots do not match"));
    // A complete intent has no component left to work on, so the refusal is a different one from
    // the phase mismatch.
    const auto complete = records::successor_after_marker_retirement(r.retiring, r.retire().value()).value();
    EXPECT_EQ(cns::ManagedMarkerRetirementRequestV1::bind(binding, r.w.admitted, complete, r.slots).error(),
              ns_error("managed intent has no current component"));
}

TEST(ManagedEdges, MarkerRetirementRefusalsMoveNothing) {
    struct Case {
        const char* name;
        // Same scheme as for the install: spoil one thing, then call `retire()` with the members
        // as they stand.
        std::function<void(RetireScene&)> arrange;
        CheckedFsError expected;
    };
    // The first three cases change just the source record and are refused on its name, its
    // directory and its identity in turn. The next three change the disk. The last places the
    // parent again and so loses the retained marker.
    const std::vector<Case> cases = {
        {"marker source named otherwise",
         [](RetireScene& s) { s.marker.name = s.slots.final_name; },
         ns_error("bootstrap marker source role mismatch")},
        {"marker source outside the parent",
         [](RetireScene& s) { s.marker.directory_path = s.ns.directory().path_identity().components(); },
         ns_error("bootstrap marker parent changed")},
        {"marker source of another object",
         [](RetireScene& s) { s.marker.identity = s.installed.installed_identity; },
         ns_error("managed marker retained facts changed")},
        {"marker replaced before the edge",
         [](RetireScene& s) {
             // The new file has the same bytes at the same name. It is refused because the
             // retained marker is an object, and equal content does not stand in for it.
             const auto bytes = s.w.fs->read(s.marker_path()).value();
             fsys::remove(s.marker_path());
             catalog_layout::write(s.marker_path(), bytes);
         },
         CheckedFsError::ambiguous("retire managed ownership marker", "retained ownership marker changed before the edge")},
        {"retirement row occupied",
         [](RetireScene& s) { catalog_layout::write(s.row_path(), "resident"); },
         CheckedFsError::ambiguous("retire managed ownership marker", "managed destination row is already occupied")},
        {"retirement row occupied is judged before a replaced marker",
         [](RetireScene& s) {
             // Two things are wrong at once, the occupied row and the replaced marker. As with the
             // install, the destination is judged first.
             catalog_layout::write(s.row_path(), "resident");
             const auto bytes = s.w.fs->read(s.marker_path()).value();
             fsys::remove(s.marker_path());
             catalog_layout::write(s.marker_path(), bytes);
         },
         CheckedFsError::ambiguous("retire managed ownership marker", "managed destination row is already occupied")},
        {"no marker retained",
         [](RetireScene& s) { s.ns.place_managed_parent(s.parent, s.w.reservation_digest()); },
         ns_error("managed edge has no retained source capability")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetireScene s;
        c.arrange(s);
        // For the cases that replace the marker, this records the new file, so the check is that
        // the refused edge left the arranged state alone.
        const auto before = s.w.tree(s.final_path());
        const auto result = s.retire();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(s.w.tree(s.final_path()), before) << "the marker stays in the component";
    }

    // From here the backend is called directly with a request bound by the test. `retire()` takes
    // its destination from the slots, so this is the way to hand over a destination that differs
    // from the request.
    RetireScene s;
    const auto request = cns::ManagedMarkerRetirementRequestV1::bind(s.w.reservation_digest(), s.w.admitted, s.retiring,
                                                                     s.slots)
                             .value();
    auto elsewhere = s.slots.retirement_row;
    // Only the name changes; the rest of the destination remains that of the scheduled row.
    elsewhere.name = AsciiComponent::parse("elsewhere").value();
    cns::HostActionNamespaceV1 host;
    EXPECT_EQ(host.retire_managed_marker(s.ns, s.marker, elsewhere, request).error(),
              ns_error("managed marker destination is not the scheduled retirement row"));
    EXPECT_TRUE(fsys::exists(s.marker_path()));
}

TEST(ManagedEdges, ObservationsCompleteOnlyWhenExactAndEvidenceOnlyForTheRequest) {
    RetireScene s;
    // The scene's own slots already belong to the retiring intent, so slots for the first intent
    // are made again to bind an install request.
    const auto request = cns::ManagedInstallRequestV1::bind(s.w.reservation_digest(), s.w.admitted, s.intent,
                                                            s.w.component_slots(s.intent, *s.parent))
                             .value();
    const auto seen = s.parent->observe_installed("merge", request.marker).value();
    // The untouched observation is accepted first. Each refusal below is then due to the one
    // change made to a copy of it.
    ASSERT_TRUE(HostActionNamespaceV1::installed(s.ns, request, seen));

    // The observation with its installed path changed by `change`.
    const auto repath = [](cns::ManagedComponentObservationV1& o, auto&& change) {
        auto components = o.installed_path.components();
        change(components);
        o.installed_path =
            qov_core::checked_artifact::capability::path::CanonicalPathIdentityV1::make(std::move(components)).value();
    };
    struct Case {
        const char* name;
        std::function<void(cns::ManagedComponentObservationV1&)> change;
        std::string_view detail;
    };
    const std::vector<Case> cases = {
        {"another marker", [](auto& o) { o.marker.content = catalog_layout::bytes_of("not a marker"); },
         "managed install observation binding mismatch"},
        {"another root",
         [&](auto& o) {
             // The first component is replaced by the entry `ws` bound below the temporary
             // directory. The rest of the path stays the same, and the root check answers before
             // the one for exactness.
             repath(o, [&](auto& path) { path.front() = bind_child(s.w.fs->open_directory(s.w.tmp.path()).value(), "ws"); });
         },
         "managed install observation changed root"},
        {"one component deeper", [&](auto& o) { repath(o, [](auto& path) { path.push_back(path.back()); }); },
         "managed install observation is not exact"},
        {"another final name",
         [&](auto& o) { repath(o, [&](auto& path) { path.back() = bind_child(s.parent->parent(), "other"); }); },
         "managed install observation is not exact"},
        {"component of another profile", [](auto& o) { o.installed.identity = catalog_records_fixture::mac_identity(); },
         "managed install observation is not exact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy per case, so that the changes do not add up.
        auto changed = seen;
        c.change(changed);
        EXPECT_EQ(HostActionNamespaceV1::installed(s.ns, request, changed).error(), ns_error(c.detail));
    }

    const auto observation = HostActionNamespaceV1::installed(s.ns, request, seen).value();
    auto foreign = observation;
    // Just the intent id in the observation's binding is changed. It then disagrees with the
    // request's binding, which is compared before the intent is advanced.
    foreign.binding.intent_id = s.retiring.intent_id();
    EXPECT_EQ(s.ns.installed_evidence(s.intent, request.binding, foreign).error(),
              CheckedFsError::ambiguous("managed component evidence", "operation observation binding mismatch"));
    // Here the observation and the request agree with each other, and it is the intent that does
    // not belong to them.
    EXPECT_EQ(s.ns.installed_evidence(s.retiring, request.binding, observation).error(),
              ns_error("managed install observation does not close intent"))
        << "evidence of an older generation closes nothing";

    // Bound to the successor and its slots, which is what the scene holds now.
    const auto retirement =
        cns::ManagedMarkerRetirementRequestV1::bind(s.w.reservation_digest(), s.w.admitted, s.retiring, s.slots).value();
    auto garbled = seen;
    garbled.marker.content = catalog_layout::bytes_of("not a marker");
    EXPECT_EQ(HostActionNamespaceV1::retired_marker(s.ns, retirement, garbled).error(),
              ns_error("retired ownership marker does not bind to the intent"));
    auto other_handle = retirement;
    // The observation stays as it was and the request changes, so the mismatch is found from the
    // request's side. The install request gets the same treatment below.
    other_handle.binding.handle_binding = catalog_layout::filled(0xee);
    EXPECT_EQ(HostActionNamespaceV1::retired_marker(s.ns, other_handle, seen).error(),
              ns_error("managed marker retirement observation binding mismatch"));
    auto other_install = request;
    other_install.binding.handle_binding = catalog_layout::filled(0xee);
    EXPECT_EQ(HostActionNamespaceV1::installed(s.ns, other_install, seen).error(),
              ns_error("managed install observation binding mismatch"));

    // No marker is moved in this test, and `seen` was taken from the installed component. This
    // function judges the observation it is given against the request and does not perform the
    // edge.
    const auto retired = HostActionNamespaceV1::retired_marker(s.ns, retirement, seen).value();
    EXPECT_EQ(s.ns.retired_marker_evidence(s.intent, retirement.binding, retired).error(),
              ns_error("managed retirement observation does not close intent"))
        << "retirement evidence closes no generation that still installs";
    auto moved = retired;
    // The scene's component has global ordinal 0, so 1 makes the observation speak of another
    // component than the request.
    moved.binding.global_ordinal = 1;
    EXPECT_EQ(s.ns.retired_marker_evidence(s.retiring, retirement.binding, moved).error(),
              CheckedFsError::ambiguous("retired marker evidence", "operation observation binding mismatch"));
}

// A backend whose install reports another directory than the one staged.
class SwappingBackend : public HostActionNamespaceV1 {
public:
    CheckedResult<cns::ManagedInstallObservationV1> install_managed_component(
        ActionNamespace& ns, const RetainedSourceV1& staged, const cns::InstallDestinationV1& destination,
        const cns::ManagedInstallRequestV1& request) override {
        // The real install runs first, and if it fails its error is returned as it is. On success
        // the directory is already at its final name, and only the reported identity is altered.
        auto observed = QOV_TRY(HostActionNamespaceV1::install_managed_component(ns, staged, destination, request));
        observed.component_identity = catalog_records_fixture::linux_identity(0x42);
        return observed;
    }
};

TEST(ManagedEdges, AnInstallThatReportsAnotherDirectoryIsRefused) {
    // Declared before the scene so that it outlives the namespace, which is given a pointer to it.
    SwappingBackend backend;
    InstallScene s;
    // The scene's own namespace was made without this backend and is replaced. The placed parent
    // and the retained source went with the old one, so both are set up again on the next two
    // lines.
    s.ns = s.w.make_namespace(&backend);
    s.ns.place_managed_parent(s.parent, s.w.reservation_digest());
    s.source = s.retain_staged().value();
    // The backend reported success, so this refusal comes from the namespace, which compares the
    // reported identity with the one it retained.
    EXPECT_EQ(s.install().error(), ns_error("managed install changed the retained directory identity"));
}

TEST(Evidence, BuildersMoveTheObservationAndKeepOnlyTheBindingFacts) {
    RetireScene s;
    const auto request = cns::ManagedInstallRequestV1::bind(s.w.reservation_digest(), s.w.admitted, s.intent,
                                                            s.w.component_slots(s.intent, *s.parent))
                             .value();
    const auto observation =
        HostActionNamespaceV1::installed(s.ns, request, s.parent->observe_installed("merge", request.marker).value())
            .value();
    // The conversion works on a copy of the binding, because the original is still read in the
    // comparisons below and passed on to the builders.
    const auto facts = cns::ManagedBindingV1(observation.binding).into_facts();
    EXPECT_EQ(facts.staging_name, observation.binding.staging_name);
    EXPECT_EQ(facts.final_name, observation.binding.final_name);
    EXPECT_EQ(facts.retirement_row_name, observation.binding.retirement_row_name);
    EXPECT_EQ(facts.handle_binding, observation.binding.handle_binding);
    EXPECT_EQ(facts.intent_id, s.intent.intent_id());
    EXPECT_EQ(facts.global_ordinal, 0);

    // `observation` is const, so it is intact after this call and can be given to the second
    // builder too.
    const auto installed = cns::evidence::installed(observation);
    // The expected record is filled by position: facts, marker, path, marker identity, component
    // identity, lookup mode. Comparing it whole covers all six fields at once.
    EXPECT_EQ(installed, (records::InstalledManagedComponentV1{facts, observation.marker, observation.path,
                                                               observation.marker_identity,
                                                               observation.component_identity, observation.lookup_mode}));
    // Both builders take the same observation and fill the same six fields. The type of the record
    // is what tells install evidence from retirement evidence, so one cannot be passed where the
    // other is expected.
    const auto retired = cns::evidence::retired_marker(observation);
    EXPECT_EQ(retired, (records::RetiredManagedMarkerV1{facts, observation.marker, observation.path,
                                                        observation.marker_identity, observation.component_identity,
                                                        observation.lookup_mode}));
}

}  // namespace
