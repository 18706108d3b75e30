// The successor rules of a bootstrap intent: whole chains of generations, and evidence that does
// not prove the current step.

#include <gtest/gtest.h>

#include <functional>

#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/managed_bootstrap_successor.hpp"
#include "managed_intent_fixture.hpp"

namespace {

using namespace managed_intent_fixture;
using qov_core::checked_artifact::protocol::slots::ActionSlotV1;
using qov_core::checked_artifact::protocol::slots::IndexedSlotKindV1;
using records::InstalledManagedComponentV1;
using records::RetiredManagedMarkerV1;

// Evidence is derived from an intent's own fields, handed to one of the two successor functions,
// and the outcome text is compared with an expected string. The helpers build on one another: the
// binding facts go into the installed or retired evidence, and `advance` picks the evidence and
// the function by phase. The chain test starts from a first generation and feeds each successor
// back in, while the other tests mostly start from intents made directly at a phase and cursor.
// The refusal tables change one part of evidence that is otherwise accepted, so a refusal can be
// traced to that one edit.
const std::string install_refusal = "installed-component evidence does not close current component";
const std::string retirement_refusal = "retired-marker evidence does not close current component";

// The live steps a stored path was observed as.
std::vector<CanonicalComponent> live(const DurablePathV1& path) {
    std::vector<CanonicalComponent> out;
    for (const auto& step : path.components()) {
        // The last two byte arguments are the same as in `step`, so steps built by either helper
        // differ only in name, lookup mode and parent identity.
        out.push_back(
            CanonicalComponent::try_bound(step.name(), step.parent_mode(), step.parent_identity(), Bytes{1}, Bytes{2}).value());
    }
    return out;
}

// The identity is that of the directory holding the name, not of the object the name leads to. The
// mode is likewise the one under which the parent looks the name up.
CanonicalComponent step(std::string_view name, Mode mode, DurableObjectIdentityV1 parent) {
    return CanonicalComponent::try_bound(ascii(name), mode, std::move(parent), Bytes{1}, Bytes{2}).value();
}

std::string retirement_row(std::uint64_t ordinal) {
    // The name depends on both the ordinal and the action, so the same ordinal under another
    // action digest gives a different row.
    return ActionSlotV1::indexed(IndexedSlotKindV1::RetiredBootstrapMarker, static_cast<std::uint8_t>(ordinal))
        .name(action);
}

// The facts of a request made under this generation for its current component.
records::ManagedBindingFactsV1 facts_for(const Intent& record) {
    const auto& f = record.fields();
    // The cursor must be below the component count. A Complete intent has its cursor at the count,
    // so no facts can be built from it.
    const auto& c = f.components[f.cursor];
    // The row name and `global_ordinal` use the component's global ordinal, not the cursor. A
    // bootstrap of one component starting at ordinal 7 has cursor 0 but names row 7.
    return {
        .staging_name = c.staging_name,
        .final_name = c.install_name,
        .retirement_row_name = ascii(retirement_row(c.global_component_ordinal)),
        .handle_binding = f.reservation_digest,
        .action_digest = f.action_digest,
        .reservation_digest = f.reservation_digest,
        .intent_id = record.intent_id(),
        .bootstrap_ordinal = f.bootstrap_ordinal,
        .global_ordinal = c.global_component_ordinal,
    };
}

// What the namespace observes once the current component is installed below the retained parent.
InstalledManagedComponentV1 installed_evidence(const Intent& record) {
    const auto& f = record.fields();
    // With a cursor above 0 this reads the installed path and identity of the component before it,
    // so that component must already be installed in the record.
    auto path = live(installed_path_of(f, f.cursor));
    // `installed_path_of` writes its last step with Exact mode whatever the parent's mode is.
    // Replacing the leaf takes mode and identity from the retained parent, without which evidence
    // below a case-folding parent would be refused.
    path.back() = step(f.components[f.cursor].install_name.text(), f.parent_mode, f.parent_identity);
    const std::uint64_t ordinal = f.components[f.cursor].global_component_ordinal;
    // The marker file's identity comes before the directory's. Both have the same type, so
    // swapping them would still compile. The closing mode is the one observed for the new
    // directory itself, separate from the parent's mode in the leaf step.
    return {facts_for(record), Marker::for_current_component(record).value(), std::move(path), marker_identity(ordinal),
            installed_identity(ordinal), Mode::Exact};
}

// The marker component i carries, as its installing generation placed it.
Marker carried(const Intent& record, std::size_t i) {
    const auto& f = record.fields();
    const auto& c = f.components[i];
    // The intent id comes from the component's record and names the generation that installed it,
    // not the one now retiring the marker. Component i must therefore be installed, or the
    // optional is empty.
    return Marker::from_fields({f.action_digest, f.owner_binding, f.schedule_digest, *c.marker_intent_id,
                                f.bootstrap_ordinal, static_cast<std::uint8_t>(i), c.global_component_ordinal,
                                c.install_name, c.staging_name, c.install_name, f.ownership_token})
        .value();
}

// What the namespace observes once the current component's marker lies in its retirement row.
RetiredManagedMarkerV1 retired_evidence(const Intent& record) {
    // The component at the cursor must be installed, because its path, identities and mode are all
    // read from optionals that an install fills.
    const auto& f = record.fields();
    const auto& c = f.components[f.cursor];
    return {facts_for(record), carried(record, f.cursor), live(*c.installed_path), *c.marker_identity,
            *c.installed_identity, *c.installed_mode};
}

qov_core::checked_artifact::protocol::codec::CodecResult<Intent> advance(const Intent& record) {
    // Anything other than InstallComponents is treated as retirement, so callers must stop at
    // Complete, where the cursor points past the last component.
    if (record.fields().phase == Phase::InstallComponents) {
        return records::successor_after_component(record, installed_evidence(record));
    }
    return records::successor_after_marker_retirement(record, retired_evidence(record));
}

TEST(ManagedBootstrapSuccessor, WholeChainsForOneAndForThreeComponents) {
    for (const std::uint64_t n : {1u, 3u}) {
        const std::uint64_t b = 4;
        // Starting at ordinal 8 - n makes the last component ordinal 7 for both sizes: one
        // component covers 7, three cover 5 to 7. The non-zero first generation b shows that
        // generations are counted from b and not from zero.
        std::vector<Intent> chain{Intent::from_fields(first_fields(n, 8 - n, b)).value()};
        while (chain.back().fields().phase != Phase::Complete) {
            // This reference points into the vector and may dangle once `push_back` reallocates,
            // so it must not be used after the push at the end of the loop body.
            const auto& previous = chain.back();
            auto next = advance(previous);
            ASSERT_TRUE(next.has_value()) << n << ": " << outcome(next);
            EXPECT_EQ(next->fields().generation, previous.fields().generation + 1);
            EXPECT_EQ(next->fields().predecessor_id, previous.intent_id());
            EXPECT_EQ(Intent::decode_record(next->encode_canonical()), *next);
            chain.push_back(std::move(*next));
            // Bounds the loop should the phase never reach Complete. A full chain is the first
            // record, n installs and n retirements, which gives 3 records for n = 1 and 7 for n =
            // 3.
            ASSERT_LE(chain.size(), 2 * n + 1);
        }
        ASSERT_EQ(chain.size(), 2 * n + 1) << n;
        for (std::uint64_t g = 0; g < chain.size(); ++g) {
            const auto& f = chain[g].fields();
            // For n = 3, records 0 to 2 install at cursors 0 to 2, records 3 to 5 retire at
            // cursors 0 to 2, and record 6 is Complete at cursor 3.
            const Phase phase = g < n ? Phase::InstallComponents : g < 2 * n ? Phase::RetireMarkers : Phase::Complete;
            const std::uint64_t cursor = g < n ? g : g < 2 * n ? g - n : n;
            EXPECT_EQ(f.phase, phase) << n << " " << g;
            EXPECT_EQ(f.cursor, cursor) << n << " " << g;
            EXPECT_EQ(f.generation, b + g);
            // Components installed in phase 0 record the generation that installed them.
            for (std::uint64_t i = 0; i < n; ++i) {
                // Record g has seen g installs, capped at n. With n = 3, record 1 has only
                // component 0 installed, while records 3 to 6 have all three.
                EXPECT_EQ(f.components[i].marker_intent_id.has_value(), i < std::min(g, n));
                if (i < std::min(g, n)) {
                    EXPECT_EQ(*f.components[i].marker_intent_id, chain[i].intent_id());
                }
            }
        }
        // From the last install on, the retained parent is the last component and never moves.
        const auto& last = chain[n].fields().components.back();
        for (std::uint64_t g = n; g < chain.size(); ++g) {
            const auto& f = chain[g].fields();
            // Ordinal 7 is the last component for either n, so one constant serves both chain
            // sizes.
            EXPECT_EQ(f.parent_identity, installed_identity(7));
            EXPECT_EQ(f.parent_identity, *last.installed_identity);
            EXPECT_EQ(f.parent_mode, *last.installed_mode);
            EXPECT_EQ(f.parent_path, *last.installed_path);
            // Retiring a marker leaves the component records unchanged; progress shows only in the
            // phase and cursor.
            EXPECT_EQ(f.components, chain[n].fields().components);
        }
        EXPECT_EQ(chain.back().fields().generation, b + 2 * n);
        // Evidence cannot be built from the Complete record itself, so it is borrowed from the
        // first install and the first retirement of the same chain.
        EXPECT_EQ(outcome(records::successor_after_component(chain.back(), installed_evidence(chain[0]))), install_refusal);
        EXPECT_EQ(outcome(records::successor_after_marker_retirement(chain.back(), retired_evidence(chain[n]))),
                  retirement_refusal);
    }
}

TEST(ManagedBootstrapSuccessor, EvidenceOfTheOtherPhaseOrAnEarlierGenerationIsRefused) {
    const auto first = intent_at(3, Phase::InstallComponents, 0);
    const auto second = advance(first).value();
    const auto retiring = intent_at(3, Phase::RetireMarkers, 0);

    // Each call gets evidence of the kind its function takes, but the record is in the other
    // phase.
    EXPECT_EQ(outcome(records::successor_after_component(retiring, installed_evidence(first))), install_refusal);
    EXPECT_EQ(outcome(records::successor_after_marker_retirement(first, retired_evidence(retiring))), retirement_refusal);
    // Evidence of the step the previous generation took proves nothing about this one.
    EXPECT_EQ(outcome(records::successor_after_component(second, installed_evidence(first))), install_refusal);
    // The record has moved on to cursor 1, while the evidence still carries ordinal 0 and the id
    // of the generation before.
    const auto retired_once = advance(retiring).value();
    EXPECT_EQ(outcome(records::successor_after_marker_retirement(retired_once, retired_evidence(retiring))),
              retirement_refusal);
}

TEST(ManagedBootstrapSuccessor, InstalledEvidenceMustProveTheCurrentComponent) {
    // Cursor 1 of 3 picks a middle component, "done", so there is a component before it and one
    // after it to borrow wrong values from.
    const auto record = intent_at(3, Phase::InstallComponents, 1);
    using Edit = std::function<void(InstalledManagedComponentV1&)>;
    // The accepted path is .qov, merge, done. Erasing the second to last step leaves .qov, done,
    // whose leaf still names merge's identity as its parent, so the leaf alone looks right and the
    // chain above it is what fails.
    const struct {
        const char* name;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"as observed", [](auto&) {}, "accepted"},
        {"another action", [](auto& e) { e.facts.action_digest = filled(0x12); }, install_refusal},
        {"another generation", [](auto& e) { e.facts.intent_id = filled(0x12); }, install_refusal},
        {"another reservation", [](auto& e) { e.facts.reservation_digest = filled(0x12); }, install_refusal},
        {"another row", [](auto& e) { e.facts.bootstrap_ordinal = 1; }, install_refusal},
        {"another component ordinal", [](auto& e) { e.facts.global_ordinal = 2; }, install_refusal},
        {"another staging name",
         [](auto& e) { e.facts.staging_name = records::managed_staging_name(action, 2).value(); }, install_refusal},
        {"another final name", [](auto& e) { e.facts.final_name = ascii("stash"); }, install_refusal},
        {"a marker of the previous component",
         [&](auto& e) { e.marker = Marker::for_current_component(intent_at(3, Phase::InstallComponents, 0)).value(); },
         install_refusal},
        {"installed identity of another profile", [](auto& e) { e.installed_identity = mac_identity(); }, install_refusal},
        {"marker identity of another profile", [](auto& e) { e.marker_identity = mac_identity(); }, install_refusal},
        {"installed beside the parent", [](auto& e) { e.path.erase(e.path.end() - 2); }, install_refusal},
        {"installed one level deeper",
         [](auto& e) { e.path.push_back(step("done", Mode::Exact, installed_identity(1))); }, install_refusal},
        {"leaf of another name", [](auto& e) { e.path.back() = step("dono", Mode::Exact, installed_identity(0)); },
         install_refusal},
        {"leaf below another directory", [](auto& e) { e.path.back() = step("done", Mode::Exact, installed_identity(2)); },
         install_refusal},
        {"leaf looked up under another mode",
         [](auto& e) { e.path.back() = step("done", Mode::AsciiCaseFold, installed_identity(0)); }, install_refusal},
        {"no durable path", [](auto& e) { e.path.clear(); }, install_refusal},
    };
    for (const auto& c : cases) {
        // Built afresh for each case so that edits do not pile up. The unedited first case shows
        // that the starting evidence is accepted.
        auto evidence = installed_evidence(record);
        c.edit(evidence);
        EXPECT_EQ(outcome(records::successor_after_component(record, evidence)), c.expected) << c.name;
    }
}

TEST(ManagedBootstrapSuccessor, RetiredEvidenceMustProveTheCurrentMarker) {
    // In this phase all three components are installed and the marker of ordinal 1 is the current
    // one, so components 0 and 2 can supply wrong markers and rows.
    const auto record = intent_at(3, Phase::RetireMarkers, 1);
    using Edit = std::function<void(RetiredManagedMarkerV1&)>;
    const struct {
        const char* name;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"as observed", [](auto&) {}, "accepted"},
        {"another generation", [](auto& e) { e.facts.intent_id = filled(0x12); }, retirement_refusal},
        {"another reservation", [](auto& e) { e.facts.reservation_digest = filled(0x12); }, retirement_refusal},
        {"another component ordinal", [](auto& e) { e.facts.global_ordinal = 0; }, retirement_refusal},
        {"the row of another component", [](auto& e) { e.facts.retirement_row_name = ascii(retirement_row(2)); },
         retirement_refusal},
        {"the row of another action",
         [](auto& e) {
             // The ordinal is the right one, 1; only the action digest that goes into the name
             // differs.
             e.facts.retirement_row_name =
                 ascii(ActionSlotV1::indexed(IndexedSlotKindV1::RetiredBootstrapMarker, 1).name({filled(0x12)}));
         },
         retirement_refusal},
        {"a marker placed by another generation",
         [&](auto& e) {
             // The fixture has component 1 installed by the generation whose id is 32 bytes of
             // 0x61. Putting the retiring record's own id there still yields a valid marker, but
             // one that the installing generation did not place.
             auto f = e.marker.fields();
             f.intent_id = record.intent_id();
             e.marker = Marker::from_fields(f).value();
         },
         retirement_refusal},
        {"the marker of another component", [&](auto& e) { e.marker = carried(record, 0); }, retirement_refusal},
        {"another marker file", [](auto& e) { e.marker_identity = marker_identity(5); }, retirement_refusal},
        {"another component directory", [](auto& e) { e.component_identity = installed_identity(5); },
         retirement_refusal},
        {"another lookup mode", [](auto& e) { e.lookup_mode = Mode::AsciiCaseFold; }, retirement_refusal},
        {"another path", [](auto& e) { e.path.pop_back(); }, retirement_refusal},
        {"no durable path", [](auto& e) { e.path.clear(); }, retirement_refusal},
    };
    for (const auto& c : cases) {
        auto evidence = retired_evidence(record);
        c.edit(evidence);
        EXPECT_EQ(outcome(records::successor_after_marker_retirement(record, evidence)), c.expected) << c.name;
    }
}

TEST(ManagedBootstrapSuccessor, TheObservedLookupModeBecomesTheRetainedParentsMode) {
    const auto first = intent_at(2, Phase::InstallComponents, 0);
    auto evidence = installed_evidence(first);
    // Only the mode observed for the new directory changes. The leaf step keeps the Exact mode of
    // its own parent, so this evidence is still accepted.
    evidence.lookup_mode = Mode::AsciiCaseFold;
    const auto second = records::successor_after_component(first, evidence).value();
    EXPECT_EQ(second.fields().parent_mode, Mode::AsciiCaseFold);
    EXPECT_EQ(second.fields().components[0].installed_mode, Mode::AsciiCaseFold);

    // The next component is looked up inside the first, so its step carries the folding mode.
    auto exact = installed_evidence(second);
    // `installed_evidence` would give this step the folding mode taken from the record's parent.
    // Forcing Exact while keeping the right name and parent identity leaves the mode as the only
    // difference.
    exact.path.back() = step("done", Mode::Exact, installed_identity(0));
    EXPECT_EQ(outcome(records::successor_after_component(second, exact)), install_refusal);
    const auto folded = records::successor_after_component(second, installed_evidence(second));
    ASSERT_TRUE(folded.has_value()) << outcome(folded);
    // The second of two components was the last to install, so the phase moves on to retirement.
    EXPECT_EQ(folded->fields().phase, Phase::RetireMarkers);
}

TEST(ManagedBootstrapSuccessor, NoSuccessorPastGenerationTwentyThree) {
    // Starting at generation 22, cursor 1 of the install phase is 22 + 1 = 23. In the next line
    // one install followed by retirement cursor 0 is 22 + 1 + 0 = 23, so both phases are tried at
    // the same limit.
    const auto installing = intent_at(2, Phase::InstallComponents, 1, 22);
    const auto retiring = intent_at(1, Phase::RetireMarkers, 0, 22);
    for (const auto* last : {&installing, &retiring}) {
        EXPECT_EQ(last->fields().generation, 23);
        // Generation 23 itself can still be encoded and decoded; the limit applies to stepping
        // beyond it.
        EXPECT_EQ(Intent::decode_record(last->encode_canonical()), *last);
        // `advance` supplies matching evidence, so the refusal comes from the generation and
        // carries its own message rather than an evidence refusal.
        EXPECT_EQ(outcome(advance(*last)), "generation range exhausted");
    }
    // One generation earlier the same step is taken.
    const auto earlier = intent_at(2, Phase::InstallComponents, 1, 21);
    // Here the start is 21, so the record is at 21 + 1 = 22 and its successor takes the last
    // generation, 23.
    EXPECT_EQ(advance(earlier)->fields().generation, 23);
}

}  // namespace
