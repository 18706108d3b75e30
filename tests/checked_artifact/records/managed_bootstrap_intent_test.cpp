// The managed-parent bootstrap intent: its rules in their order, its stored form and reader, its
// staging names, and its bindings to the admitted action, the plan and the parent directories.

#include <gtest/gtest.h>

#include <functional>

#include "cbor/cbor.hpp"
#include "managed_intent_fixture.hpp"
#include "model/sha256.hpp"

namespace {

using namespace managed_intent_fixture;
namespace bounded = qov_core::checked_artifact::protocol::bounded;

// Takes the fields by value and moves them on, so a caller can hand over its edited copy and the
// whole result comes back as one comparable string: "accepted" or the text of the refusal.
std::string built(Intent::Fields f) { return outcome(Intent::from_fields(std::move(f))); }

std::string intent_decoded(const Bytes& bytes) { return outcome(Intent::decode_record(bytes)); }

// Encodes the message before decoding it, so an edited message reaches the reader as well-formed
// canonical bytes. What the reader then refuses is the content of a field, not the encoding.
std::string intent_decoded(const msg::CheckedManagedParentBootstrapIntentV1& message) {
    return intent_decoded(msg::encode_canonical(message));
}

// Each row starts from fields that satisfy the rules, breaks something and expects the exact text.
// The rows that break two rules at once pin the order: a foreign parent profile is reported before
// a zero token, a zero token before a wrong install name, and a wrong install name before a
// missing marker id. Swapping two checks in from_fields would show up here even though the same
// inputs were still refused.
TEST(ManagedBootstrapIntent, FromFieldsRefusesTheFirstBrokenRuleInItsOrder) {
    using Edit = std::function<void(Intent::Fields&)>;
    // Lifts an edit of one component to an edit of the whole field set. The returned lambda holds
    // copies of the index and the edit, because both parameters are gone by the time the loop runs
    // it; capturing them by reference would dangle. The index is not checked, so it must be below
    // the row's n.
    const auto component = [](std::size_t i, std::function<void(Component&)> edit) -> Edit {
        return [i, edit](Intent::Fields& f) { edit(f.components[i]); };
    };
    const struct {
        const char* name;
        std::uint64_t n;
        Phase phase;
        // Installing and retiring need a cursor below n, complete needs exactly n. The generation
        // follows from it: first + cursor while installing, first + n + cursor afterwards. With n
        // = 2 and first = 0, retiring at cursor 1 is generation 3, which is why the row that sets
        // 2 is refused. The wrap-round row sets first to the largest 64-bit value, where first + 1
        // becomes 0 and would equal its generation of 0 in a plain unsigned sum.
        std::uint64_t cursor;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"valid first generation", 2, Phase::InstallComponents, 0, [](auto&) {}, "accepted"},
        {"valid with one installed", 2, Phase::InstallComponents, 1, [](auto&) {}, "accepted"},
        {"valid retiring", 2, Phase::RetireMarkers, 1, [](auto&) {}, "accepted"},
        {"valid complete", 2, Phase::Complete, 2, [](auto&) {}, "accepted"},

        {"parent of another profile", 2, Phase::InstallComponents, 0,
         [](auto& f) { f.parent_identity = mac_identity(); },
         "managed bootstrap parent identities use different support profiles"},
        {"profile before bounds", 2, Phase::InstallComponents, 0,
         [](auto& f) { f.parent_identity = mac_identity(); f.ownership_token = {}; },
         "managed bootstrap parent identities use different support profiles"},

        {"no component", 1, Phase::InstallComponents, 0, [](auto& f) { f.components.clear(); },
         "invalid managed bootstrap bounds"},
        {"nine components", 8, Phase::InstallComponents, 0, [](auto& f) { f.components.push_back(f.components[0]); },
         "invalid managed bootstrap bounds"},
        {"first ordinal 7 with two components", 2, Phase::InstallComponents, 0,
         [](auto& f) { f.first_component_ordinal = 7; }, "invalid managed bootstrap bounds"},
        {"zero token", 2, Phase::InstallComponents, 0, [](auto& f) { f.ownership_token = {}; },
         "invalid managed bootstrap bounds"},
        {"bounds before components", 2, Phase::InstallComponents, 0,
         [](auto& f) { f.ownership_token = {}; f.components[0].install_name = ascii("other"); },
         "invalid managed bootstrap bounds"},

        {"final name not the name", 2, Phase::InstallComponents, 0,
         component(1, [](auto& c) { c.install_name = ascii("other"); }), "managed component binding mismatch"},
        {"ordinal not first + index", 2, Phase::InstallComponents, 0,
         component(0, [](auto& c) { c.global_component_ordinal = 1; }), "managed component binding mismatch"},
        {"staging name of another ordinal", 2, Phase::InstallComponents, 0,
         component(0, [](auto& c) { c.staging_name = records::managed_staging_name(action, 1).value(); }),
         "managed component binding mismatch"},
        {"staging name of another action", 2, Phase::InstallComponents, 0,
         component(0, [](auto& c) { c.staging_name = records::managed_staging_name({filled(0x12)}, 0).value(); }),
         "managed component binding mismatch"},
        {"another marker name", 2, Phase::InstallComponents, 0,
         component(0, [](auto& c) { c.marker_name = ascii("qov-bootstrap-owner-v2"); }),
         "managed component binding mismatch"},
        {"binding before the marker", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.install_name = ascii("other"); c.marker_id.reset(); }),
         "managed component binding mismatch"},

        {"pending with only a mode", 2, Phase::InstallComponents, 0,
         component(1, [](auto& c) { c.installed_mode = Mode::Exact; }), "managed component marker binding mismatch"},
        {"installed without marker identity", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.marker_identity.reset(); }), "managed component marker binding mismatch"},
        {"installed without mode", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.installed_mode.reset(); }), "managed component marker binding mismatch"},
        {"another marker id", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.marker_id = filled(0x01); }), "managed component marker binding mismatch"},
        {"another installing generation", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.marker_intent_id = filled(0x01); }), "managed component marker binding mismatch"},
        {"marker of another profile", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.marker_identity = mac_identity(); }), "managed component marker binding mismatch"},

        {"installed path named otherwise", 2, Phase::InstallComponents, 1,
         component(0, [](auto& c) { c.installed_path = path_of("other", initial_identity()); }),
         "installed component path leaf mismatch"},

        {"installed after a pending one", 2, Phase::InstallComponents, 0,
         [](auto& f) {
             // Component 1 installed as if component 0 were: a well-formed component, out of order.
             auto whole = fields_at(2, Phase::RetireMarkers, 0);
             // Only component 1 is copied over; component 0 stays pending. The copied component
             // satisfies the binding, marker and leaf rules by itself, so the refusal can come
             // only from its position after a gap.
             f.components[1] = whole.components[1];
         },
         "installed component chain is not a prefix"},
        {"path not below the previous one", 2, Phase::RetireMarkers, 0,
         component(1, [](auto& c) { c.installed_path = path_of("done", installed_identity(0)); }),
         "installed component chain binding mismatch"},
        {"looked up in another directory", 2, Phase::RetireMarkers, 0,
         [](auto& f) {
             // Keeps the leaf name "done", so the leaf rule still passes, and changes only the
             // parent identity of the last step: 5 where component 1 really hangs below installed
             // identity 0.
             auto steps = f.components[1].installed_path->components();
             steps.back() = DurablePathComponentV1::bound(ascii("done"), installed_identity(5), Mode::Exact);
             f.components[1].installed_path = DurablePathV1::try_new(steps).value();
             // The retained parent moves along with the edited path, so it still equals the end of
             // the chain and the step's parent identity is the only thing left to refuse.
             f.parent_path = *f.components[1].installed_path;
         },
         "installed component chain binding mismatch"},
        {"looked up under another mode", 2, Phase::RetireMarkers, 0,
         [](auto& f) {
             // The counterpart of the row above: here the parent identity is the right one and
             // only the lookup mode of the last step differs, which shows that the chain rule
             // compares the mode as well as the identity.
             auto steps = f.components[1].installed_path->components();
             steps.back() = DurablePathComponentV1::bound(ascii("done"), installed_identity(0), Mode::AsciiCaseFold);
             f.components[1].installed_path = DurablePathV1::try_new(steps).value();
             f.parent_path = *f.components[1].installed_path;
         },
         "installed component chain binding mismatch"},

        {"complete with cursor below n", 2, Phase::Complete, 2, [](auto& f) { f.cursor = 1; },
         "invalid bootstrap phase cursor"},
        {"installing with cursor n", 2, Phase::InstallComponents, 1, [](auto& f) { f.cursor = 2; },
         "invalid bootstrap phase cursor"},
        {"retiring with cursor n", 2, Phase::RetireMarkers, 1, [](auto& f) { f.cursor = 2; },
         "invalid bootstrap phase cursor"},

        {"first generation with a predecessor", 2, Phase::InstallComponents, 0,
         [](auto& f) { f.predecessor_id = filled(0x99); }, "managed bootstrap transition mismatch"},
        {"later generation without one", 2, Phase::InstallComponents, 1, [](auto& f) { f.predecessor_id.reset(); },
         "managed bootstrap transition mismatch"},
        {"generation not the phase's", 2, Phase::RetireMarkers, 1, [](auto& f) { f.generation = 2; },
         "managed bootstrap transition mismatch"},
        {"cursor ahead of the installed components", 2, Phase::InstallComponents, 1,
         [](auto& f) { f.cursor = 0; f.generation = 0; f.predecessor_id.reset(); },
         "managed bootstrap transition mismatch"},
        {"a first generation the generation wraps round from", 2, Phase::InstallComponents, 1,
         [](auto& f) { f.first_generation = std::numeric_limits<std::uint64_t>::max(); f.generation = 0; },
         "managed bootstrap transition mismatch"},
        {"retiring with a pending component", 2, Phase::RetireMarkers, 0,
         [](auto& f) {
             // Component 1 goes back to pending, and the retained parent is moved back to
             // component 0 to agree with the shorter chain. What remains wrong is the phase:
             // retiring markers requires every component to be installed. Both dereferences rely
             // on component 0 being installed in the starting fields.
             f.components[1] = pending(1);
             f.parent_identity = *f.components[0].installed_identity;
             f.parent_path = *f.components[0].installed_path;
         },
         "managed bootstrap transition mismatch"},

        {"retained parent still the initial one", 2, Phase::InstallComponents, 1,
         [](auto& f) { f.parent_identity = initial_identity(); f.parent_path = initial_path(); },
         "retained parent does not equal the installed component chain"},
        {"retained parent of another mode", 2, Phase::Complete, 2,
         [](auto& f) { f.parent_mode = Mode::AsciiCaseFold; },
         "retained parent does not equal the installed component chain"},
        {"retained parent one component short", 2, Phase::Complete, 2,
         [](auto& f) { f.parent_path = *f.components[0].installed_path; },
         "retained parent does not equal the installed component chain"},
    };
    // Fields are built afresh for each row because the edit changes them and the call consumes
    // them. The check is an EXPECT, so a failing row is reported by name and the remaining rows
    // still run.
    for (const auto& c : cases) {
        auto f = fields_at(c.n, c.phase, c.cursor);
        c.edit(f);
        EXPECT_EQ(built(std::move(f)), c.expected) << c.name;
    }
}

// The list holds one to eight components, and first ordinal plus count may not pass 8. The three
// accepted cases sit on that edge: 7 + 1, 0 + 8 and 6 + 2.
TEST(ManagedBootstrapIntent, BoundsOfTheComponentList) {
    EXPECT_EQ(built(first_fields(1, 7)), "accepted");
    EXPECT_EQ(built(first_fields(8, 0)), "accepted");
    EXPECT_EQ(built(first_fields(2, 6)), "accepted");
    auto past_the_end = first_fields(1, 7);
    // Gives 8 + 1 = 9. The ordinal is edited afterwards because no staging name exists for ordinal
    // 8. The component still carries ordinal 7, but the bounds are checked before the component
    // bindings, so that difference is not what gets reported.
    past_the_end.first_component_ordinal = 8;
    EXPECT_EQ(built(std::move(past_the_end)), "invalid managed bootstrap bounds");
    auto huge = first_fields(1, 0);
    // The largest 64-bit value plus one component wraps to 0, so a bound written as a plain sum
    // compared with 8 would let this through. The check has to hold without relying on that sum.
    huge.first_component_ordinal = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(built(std::move(huge)), "invalid managed bootstrap bounds");
}

// Installing, retiring and completing each take a generation: starting at 5, one component gives
// 5, 6 and 7. In general n components use 2n + 1 generations, since each is installed once and
// retired once after the first record.
TEST(ManagedBootstrapIntent, OneComponentPassesThroughThreeGenerations) {
    const struct {
        Phase phase;
        std::uint64_t cursor;
        std::uint8_t generation;
    } table[] = {{Phase::InstallComponents, 0, 5}, {Phase::RetireMarkers, 0, 6}, {Phase::Complete, 1, 7}};
    for (const auto& row : table) {
        const auto intent = intent_at(1, row.phase, row.cursor, 5);
        EXPECT_EQ(intent.fields().generation, row.generation);
        // Only the record at the first generation goes without a predecessor; the two later ones
        // must name one.
        EXPECT_EQ(intent.fields().predecessor_id.has_value(), row.generation != 5);
        EXPECT_EQ(Intent::decode_record(intent.encode_canonical()), intent);
    }
}

TEST(ManagedBootstrapIntent, StagingNamesCarryTheActionAndATwoDigitOrdinal) {
    const auto name = records::managed_staging_name(action, 3);
    ASSERT_TRUE(name.has_value());
    // The length is 14 for the prefix, 64 hex digits, 3 for the dash and the padded ordinal, and
    // 11 for the suffix, 92 in all. The digits are all '1' because the action digest is 32 bytes
    // of 0x11.
    EXPECT_EQ(name->text().size(), 92u);
    EXPECT_EQ(name->text(), "qov-bootstrap-" + std::string(64, '1') + "-03-staging-v1");
    EXPECT_EQ(records::managed_staging_name(action, 7)->text(), "qov-bootstrap-" + std::string(64, '1') + "-07-staging-v1");
    // Ordinals stop at 7, matching the limit of eight components. 255 is refused with the same
    // text, so a large value is neither wrapped nor printed with a third digit.
    EXPECT_EQ(outcome(records::managed_staging_name(action, 8)), "invalid component ordinal");
    EXPECT_EQ(outcome(records::managed_staging_name(action, 255)), "invalid component ordinal");
}

TEST(ManagedBootstrapIntent, IdIsTheDigestOfTheRecordWithAnEmptyId) {
    const auto intent = intent_at(3, Phase::RetireMarkers, 1);
    // A digest cannot cover itself, so the id is taken over the record with the id field left
    // empty. Whoever checks a stored record has to blank the field in the same way before hashing.
    EXPECT_EQ(intent.intent_id(), qov_core::model::sha256(msg::encode_canonical(intent.to_message_with_id({}))));
    const auto message = intent.to_message_with_id(intent.intent_id());
    EXPECT_EQ(intent.encode_canonical(), msg::encode_canonical(message));
    // The plan digest is stored in the message under the name rows_digest.
    EXPECT_EQ(message.rows_digest, Bytes(plan_digest.begin(), plan_digest.end()));
    // Three components use generations 0 to 2 for installing, retiring starts at 3, and cursor 1
    // makes it 4.
    EXPECT_EQ(message.generation_ordinal, 4);

    // Equal fields give equal records; any field changes the id.
    EXPECT_EQ(intent, intent_at(3, Phase::RetireMarkers, 1));
    // The purpose takes no part in the rules of from_fields, so this edit still gives a valid
    // intent and the difference can be seen in the id alone.
    auto other = fields_at(3, Phase::RetireMarkers, 1);
    other.purpose = Purpose::QovStashBundles;
    const auto changed = Intent::from_fields(other).value();
    EXPECT_NE(changed, intent);
    EXPECT_NE(changed.intent_id(), intent.intent_id());
}

TEST(ManagedBootstrapIntent, DecodingChecksEachFieldAndTheStoredBinding) {
    using Edit = std::function<void(msg::CheckedManagedParentBootstrapIntentV1&)>;
    // With the cursor at 1, component 0 is installed and component 1 is pending. The edits below
    // depend on this: they dereference component 0's marker id, installed identity and path, and
    // the predecessor, which a first generation would not have.
    const auto intent = intent_at(2, Phase::InstallComponents, 1);
    const struct {
        const char* name;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"as stored", [](auto&) {}, "accepted"},
        {"short intent id", [](auto& m) { m.intent_id.pop_back(); }, "invalid fixed-size byte field"},
        {"component name not a component", [](auto& m) { m.components[0].component_name = Bytes{'.', '.'}; },
         "invalid ASCII protocol component"},
        {"negative component ordinal", [](auto& m) { m.components[0].global_component_ordinal = -1; },
         "invalid unsigned integer"},
        {"component ordinal 8", [](auto& m) { m.components[1].global_component_ordinal = 8; }, "invalid component ordinal"},
        {"short marker id", [](auto& m) { m.components[0].marker_id->pop_back(); }, "invalid fixed-size byte field"},
        {"installed identity unreadable", [](auto& m) { m.components[0].installed_identity->handle_type = 0; },
         "invalid durable identity"},
        {"installed path unreadable", [](auto& m) { m.components[0].installed_path->components.clear(); },
         "invalid durable path"},
        {"short plan digest", [](auto& m) { m.rows_digest.push_back(0); }, "invalid fixed-size byte field"},
        {"negative bootstrap ordinal", [](auto& m) { m.bootstrap_ordinal = -1; }, "invalid unsigned integer"},
        {"bootstrap ordinal 8", [](auto& m) { m.bootstrap_ordinal = 8; }, "invalid bootstrap ordinal"},
        {"negative generation", [](auto& m) { m.generation_ordinal = -1; }, "invalid unsigned integer"},
        {"generation 24", [](auto& m) { m.generation_ordinal = 24; }, "invalid generation ordinal"},
        {"negative first generation", [](auto& m) { m.first_generation_ordinal = -1; }, "invalid unsigned integer"},
        {"negative first component", [](auto& m) { m.first_component_index = -1; }, "invalid unsigned integer"},
        {"parent identity unreadable", [](auto& m) { m.parent_identity.handle_bytes = Bytes{}; },
         "invalid durable identity"},
        {"long token", [](auto& m) { m.ownership_token.push_back(1); }, "invalid fixed-size byte field"},
        {"short predecessor", [](auto& m) { m.predecessor_id->pop_back(); }, "invalid fixed-size byte field"},
        {"negative cursor", [](auto& m) { m.phase_cursor = -1; }, "invalid unsigned integer"},
        {"fields that break a rule", [](auto& m) { m.predecessor_id.reset(); }, "managed bootstrap transition mismatch"},
        {"another stored id", [](auto& m) { m.intent_id[0] ^= 1; }, "bootstrap intent binding mismatch"},
        {"an id over other fields", [](auto& m) { m.purpose = Purpose::QovMergeDone; }, "bootstrap intent binding mismatch"},
    };
    // The message keeps the id computed before the edit, so an edited field also makes that id
    // stale. That the specific texts still appear shows the field checks and the rules of
    // from_fields running before the id is compared. Only a changed id, or a change that breaks no
    // rule such as another purpose, gets as far as the binding mismatch.
    for (const auto& c : cases) {
        auto message = intent.to_message_with_id(intent.intent_id());
        c.edit(message);
        EXPECT_EQ(intent_decoded(message), c.expected) << c.name;
    }
}

TEST(ManagedBootstrapIntent, DecodingRefusesAnythingButOneCanonicalMap) {
    const auto intent = intent_at(1, Phase::InstallComponents, 0);
    const Bytes stored = intent.encode_canonical();
    EXPECT_EQ(intent_decoded(stored), "accepted");

    // One extra byte after a complete record is enough to refuse it, and so is an empty input: the
    // bytes must hold exactly one item.
    Bytes trailing = stored;
    trailing.push_back(0x00);
    EXPECT_EQ(intent_decoded(trailing), "invalid bootstrap intent encoding");
    EXPECT_EQ(intent_decoded(Bytes{}), "invalid bootstrap intent encoding");

    // A map of 21 keys: the shape reader takes keys 1 to 20, and the re-encoding tells.
    auto value = intent.to_message_with_id(intent.intent_id()).to_cbor();
    // get_if returns a pointer into value, so the entry pushed below changes the document that is
    // encoded afterwards. The ASSERT ends the test before a null pointer could be used.
    auto* map = value.get_if<qov_core::cbor::Map>();
    ASSERT_NE(map, nullptr);
    map->push_back({21, qov_core::cbor::Cbor(std::int64_t{0})});
    EXPECT_EQ(intent_decoded(qov_core::cbor::encode(value)), "bootstrap intent binding mismatch");

    auto phase = intent.to_message_with_id(intent.intent_id()).to_cbor();
    for (auto& [key, field] : *phase.get_if<qov_core::cbor::Map>()) {
        // The encoding stays canonical and the set of keys is unchanged; only the value under key
        // 16 is one the shape reader does not take. This separates the shape error from the
        // encoding error.
        if (key == 16) field = qov_core::cbor::Cbor(std::int64_t{3});
    }
    EXPECT_EQ(intent_decoded(qov_core::cbor::encode(phase)), "invalid bootstrap intent shape");
    // A bare integer is valid CBOR but not a map, so it passes the encoding check and fails at the
    // shape.
    EXPECT_EQ(intent_decoded(qov_core::cbor::encode(qov_core::cbor::Cbor(std::int64_t{1}))),
              "invalid bootstrap intent shape");
}

TEST(ManagedBootstrapIntent, GenerationTwentyThreeIsTheLastThatDecodes) {
    // One component starting at 21 completes at 21 + 2 = 23, the highest generation the reader
    // takes.
    const auto last = intent_at(1, Phase::Complete, 1, 21);
    EXPECT_EQ(last.fields().generation, 23);
    EXPECT_EQ(intent_decoded(last.encode_canonical()), "accepted");

    auto beyond = last.to_message_with_id(last.intent_id());
    beyond.generation_ordinal = 24;
    // Raising the first generation along with the generation keeps the distance of 2, so the
    // transition rule would still hold and the upper bound is what refuses the record.
    beyond.first_generation_ordinal = 22;
    EXPECT_EQ(intent_decoded(beyond), "invalid generation ordinal");
}

// Two rows with one and two components. Row 0 uses generations 0 to 2 and component ordinal 0, so
// row 1 starts at generation 3 and component ordinal 1. An intent must agree with the admitted
// action's digests and with its own row of the schedule.
TEST(ManagedBootstrapIntent, MatchesTheRowOfItsAdmittedAction) {
    const auto admitted = admitted_for({1, 2});
    const auto first_row = Intent::from_fields(row_fields(admitted, 0)).value();
    const auto second_row = Intent::from_fields(row_fields(admitted, 1)).value();
    EXPECT_TRUE(first_row.matches_reservation(admitted));
    EXPECT_TRUE(second_row.matches_reservation(admitted));
    EXPECT_EQ(second_row.fields().first_generation, 3u);
    EXPECT_EQ(second_row.fields().first_component_ordinal, 1u);

    using Edit = std::function<void(Intent::Fields&)>;
    const struct {
        const char* name;
        Edit edit;
    } mismatches[] = {
        {"another action", [](auto& f) {
             f.action_digest = filled(0x12);
             for (std::size_t i = 0; i < f.components.size(); ++i) {
                 // The staging names contain the action digest, so they have to be rebuilt for the
                 // new action; otherwise from_fields would refuse the intent before it could be
                 // matched. The 1 + i is the global ordinal, because row 1 begins at component 1.
                 f.components[i].staging_name = records::managed_staging_name({filled(0x12)}, 1 + i).value();
             }
         }},
        {"another owner", [](auto& f) { f.owner_binding = filled(0x01); }},
        {"another reservation", [](auto& f) { f.reservation_digest = filled(0x01); }},
        {"another schedule", [](auto& f) { f.schedule_digest = filled(0x01); }},
        {"another plan", [](auto& f) { f.plan_digest = filled(0x01); }},
        {"another row key", [](auto& f) { f.row_digest = filled(0xa0); }},
        {"a row the schedule lacks", [](auto& f) { f.bootstrap_ordinal = 2; }},
        {"another first generation", [](auto& f) { f.first_generation = 4; f.generation = 4; }},
        {"fewer components", [](auto& f) { f.components.pop_back(); }},
    };
    for (const auto& m : mismatches) {
        auto f = row_fields(admitted, 1);
        m.edit(f);
        const auto intent = Intent::from_fields(std::move(f));
        // Each edit must leave an intent that is valid by itself, so that the refusal below comes
        // from matching and not from building. It is an ASSERT because the next line dereferences
        // the result.
        ASSERT_TRUE(intent.has_value()) << m.name << ": " << outcome(intent);
        EXPECT_FALSE(intent->matches_reservation(admitted)) << m.name;
    }

    // The last generation of a row is still within it.
    auto complete = row_fields(admitted, 0);
    // Complete needs component 0 installed, the cursor at 1, a predecessor, and generation 0 + 1 +
    // 1 = 2.
    install(complete, 0, filled(0x60));
    complete.phase = Phase::Complete;
    complete.cursor = 1;
    complete.generation = 2;
    complete.predecessor_id = filled(0x99);
    // The end ordinal is exclusive: 3 is one past this row's last generation and is also where the
    // next row starts.
    EXPECT_EQ(admitted.reservation.schedule.rows[0].end_ordinal, 3u);
    EXPECT_TRUE(Intent::from_fields(complete).value().matches_reservation(admitted));
}

TEST(ManagedBootstrapIntent, MatchesItsInitialParentAndEachComponentParent) {
    const auto initial = initial_components();
    const auto first = intent_at(3, Phase::InstallComponents, 0);
    // Nothing is installed yet, so the retained parent is the initial parent itself, and identity,
    // mode and path all have to agree. An empty path is refused.
    EXPECT_TRUE(first.matches_initial_parent(initial_identity(), Mode::Exact, initial));
    EXPECT_FALSE(first.matches_initial_parent(initial_identity(), Mode::AsciiCaseFold, initial));
    EXPECT_FALSE(first.matches_initial_parent(linux_identity(9), Mode::Exact, initial));
    EXPECT_FALSE(first.matches_initial_parent(initial_identity(), Mode::Exact, {}));

    // Once the first component is installed, it must hang below the initial parent.
    const auto later = intent_at(3, Phase::InstallComponents, 2);
    // With two components installed, the retained parent has moved down to component 1 and can no
    // longer stand for the initial one. Another mode is now accepted, while another identity is
    // still refused.
    EXPECT_TRUE(later.matches_initial_parent(initial_identity(), Mode::Exact, initial));
    EXPECT_TRUE(later.matches_initial_parent(initial_identity(), Mode::AsciiCaseFold, initial));
    EXPECT_FALSE(later.matches_initial_parent(linux_identity(9), Mode::Exact, initial));

    // Builds the path of a component directly below the initial parent. below(0) is therefore the
    // directory that component 1 must hang from.
    const auto below = [](std::uint64_t ordinal) {
        return std::vector<CanonicalComponent>{
            initial_components()[0],
            CanonicalComponent::try_bound(ascii(component_name(ordinal)), Mode::Exact, initial_identity(), Bytes{1}, Bytes{2})
                .value()};
    };
    // Installed component 0 below the initial parent; component 1 installed below component 0;
    // component 2 pending and current below component 1.
    EXPECT_TRUE(later.matches_component_parent(0, initial_identity(), initial));
    EXPECT_TRUE(later.matches_component_parent(1, installed_identity(0), below(0)));
    // Identity and path are checked separately: first the right path with the wrong identity, then
    // the right identity with a path one step short. Ordinal 3 is past the three components, which
    // are 0 to 2.
    EXPECT_FALSE(later.matches_component_parent(1, installed_identity(1), below(0)));
    EXPECT_FALSE(later.matches_component_parent(1, installed_identity(0), initial));
    EXPECT_FALSE(later.matches_component_parent(3, initial_identity(), initial));
    EXPECT_FALSE(later.matches_component_parent(0, initial_identity(), {}));

    // Component 2 is pending, so it has no path of its own; its parent is the directory of
    // component 1, the last one installed. The loop turns that stored path into the live form with
    // the same names, modes and parent identities.
    const auto current_parent = *later.fields().components[1].installed_path;
    std::vector<CanonicalComponent> live;
    const auto& steps = current_parent.components();
    for (const auto& step : steps) {
        live.push_back(CanonicalComponent::try_bound(step.name(), step.parent_mode(), step.parent_identity(), Bytes{1},
                                                     Bytes{2})
                           .value());
    }
    EXPECT_TRUE(later.matches_component_parent(2, installed_identity(1), live));
    EXPECT_FALSE(later.matches_component_parent(2, installed_identity(0), live));
    // A pending component that is not the current one has no parent yet.
    const auto fresh = intent_at(3, Phase::InstallComponents, 0);
    EXPECT_TRUE(fresh.matches_component_parent(0, initial_identity(), initial));
    // Refused although the parent is the one just accepted for component 0: with the cursor at 0,
    // component 1 has to wait until component 0 exists.
    EXPECT_FALSE(fresh.matches_component_parent(1, initial_identity(), initial));
}

TEST(ManagedBootstrapIntent, BindsToTheBoundPlanRowOfItsPurpose) {
    const auto admitted = admitted_for({1, 2});
    const auto plan = bound_plan(admitted, {Purpose::QovMerge, Purpose::QovStashBundles});
    auto stash_fields = row_fields(admitted, 1);
    // Row 1 of the plan has this purpose, so the intent must carry it too. The merge intent below
    // needs no such line, since its fields already have the purpose of row 0.
    stash_fields.purpose = Purpose::QovStashBundles;
    const auto stash = Intent::from_fields(stash_fields).value();
    auto merge_fields = row_fields(admitted, 0);
    const auto merge = Intent::from_fields(merge_fields).value();

    EXPECT_TRUE(managed::matches_bound_plan(merge, plan, Purpose::QovMerge));
    EXPECT_TRUE(managed::matches_bound_plan(stash, plan, Purpose::QovStashBundles));
    // The purpose asked for has to be that of both the intent and its plan row. The last of these
    // three asks for a purpose that has no row in the plan.
    EXPECT_FALSE(managed::matches_bound_plan(stash, plan, Purpose::QovMerge));
    EXPECT_FALSE(managed::matches_bound_plan(merge, plan, Purpose::QovStashBundles));
    EXPECT_FALSE(managed::matches_bound_plan(merge, plan, Purpose::QovConfMarkers));

    // From here each case changes one thing in a fresh copy of the plan, so a refusal can be
    // traced to that change: the digest, the component names, the parent identity, the lookup mode
    // or the admission.
    auto other_plan = plan;
    other_plan.plan.plan_digest = filled(0x01);
    EXPECT_FALSE(managed::matches_bound_plan(merge, other_plan, Purpose::QovMerge));
    auto other_names = plan;
    other_names.rows[1].row.missing_components = {ascii("done"), ascii("other")};
    EXPECT_FALSE(managed::matches_bound_plan(stash, other_names, Purpose::QovStashBundles));
    auto other_parent = plan;
    other_parent.rows[0].row.retained_identity = linux_identity(9);
    EXPECT_FALSE(managed::matches_bound_plan(merge, other_parent, Purpose::QovMerge));
    auto other_mode = plan;
    other_mode.rows[0].row.lookup_mode = 1;
    EXPECT_FALSE(managed::matches_bound_plan(merge, other_mode, Purpose::QovMerge));
    auto other_admission = plan;
    // Row 0 has one component in both admissions; only row 1 grows from two to three. The merge
    // intent is refused all the same, so its binding reaches beyond the component count of its own
    // row.
    other_admission.admitted = admitted_for({1, 3});
    EXPECT_FALSE(managed::matches_bound_plan(merge, other_admission, Purpose::QovMerge));
}

TEST(ManagedBootstrapIntent, ReadsBackOnlyTheExpectedResidentGeneration) {
    const auto admitted = admitted_for({2});
    const auto plan = bound_plan(admitted, {Purpose::QovMerge});
    auto f = row_fields(admitted, 0);
    // Makes the second generation of the row: one of two components installed, hence cursor 1,
    // generation 0 + 1 and a predecessor. All of these have to change together or from_fields
    // refuses the result.
    install(f, 0, filled(0x60));
    f.generation = 1;
    f.cursor = 1;
    f.predecessor_id = filled(0x99);
    const auto intent = Intent::from_fields(f).value();
    const Bytes stored = intent.encode_canonical();

    const auto read = [&](const Bytes& bytes, std::uint8_t generation, std::optional<Digest32> predecessor,
                          Purpose purpose = Purpose::QovMerge) {
        // Each call makes its own source over the bytes, so no read depends on how far an earlier
        // one got.
        bounded::CursorSource source(bytes);
        return managed::read_and_bind_managed_bootstrap_intent(source, plan, purpose, generation, predecessor);
    };
    const auto accepted = read(stored, 1, filled(0x99));
    ASSERT_TRUE(accepted.has_value()) << outcome(accepted);
    EXPECT_EQ(*accepted, intent);

    // One text covers a wrong generation, predecessor or purpose, so the result does not tell a
    // caller which of them differed.
    const std::string mismatch = "bootstrap intent does not match resident schedule or predecessor";
    EXPECT_EQ(outcome(read(stored, 2, filled(0x99))), mismatch);
    EXPECT_EQ(outcome(read(stored, 1, std::nullopt)), mismatch);
    EXPECT_EQ(outcome(read(stored, 1, filled(0x98))), mismatch);
    EXPECT_EQ(outcome(read(stored, 1, filled(0x99), Purpose::QovStashBundles)), mismatch);
    const auto first = Intent::from_fields(row_fields(admitted, 0)).value();
    // The predecessor must match in both directions: generation 0 has none, and expecting one is
    // as much a mismatch as leaving it out for generation 1.
    EXPECT_EQ(outcome(read(first.encode_canonical(), 0, filled(0x99))), mismatch);
    EXPECT_EQ(outcome(read(first.encode_canonical(), 0, std::nullopt)), "accepted");

    Bytes trailing = stored;
    trailing.push_back(0);
    EXPECT_EQ(outcome(read(trailing, 1, filled(0x99))), "invalid bootstrap intent encoding");
    // One byte over the limit of 16384. The bytes are not a single valid record either, so getting
    // Oversize rather than the encoding error shows that the size is checked first.
    EXPECT_EQ(outcome(read(Bytes(16385, 0xa0), 1, filled(0x99))), "Oversize 16384");
}

}  // namespace
