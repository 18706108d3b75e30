// Checked action identity, schedules and reservations, and the managed-parent request values they
// are built from.

#include <gtest/gtest.h>

#include "../records/catalog_records_fixture.hpp"
#include "checked_artifact/bootstrap/managed/request.hpp"
#include "checked_artifact/bootstrap/managed/identity.hpp"
#include "checked_artifact/coordinator/schedule.hpp"
#include "checked_artifact/labels.hpp"
#include "checked_artifact/residue.hpp"
#include "model/sha256.hpp"

namespace {

using namespace catalog_records_fixture;
namespace labels = qov_core::checked_artifact::labels;
namespace managed = qov_core::checked_artifact::bootstrap::managed;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::PlatformCapability;
using qov_core::checked_artifact::coordinator::identity::CheckedActionOwnerV1;
using qov_core::checked_artifact::coordinator::identity::CheckedActionRequestV1;
using qov_core::checked_artifact::coordinator::identity::CheckedManagedActionV1;
using qov_core::checked_artifact::coordinator::schedule::derive_new_reservation;
using qov_core::checked_artifact::protocol::schedule::ActionDigestV1;
using qov_core::checked_artifact::protocol::schedule::ActionScheduleV1;
using qov_core::checked_artifact::protocol::schedule::digest_schedule_rows;
using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapInputV1;
using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapRowV1;
using qov_core::checked_artifact::protocol::schedule::ScheduleErrorV1;
using Purpose = managed::ManagedParentPurpose;

// Writes the number with its highest byte first: the shift starts at 56 and falls by 8 each round,
// so 9 becomes seven zero bytes and then 0x09. The hand-built expectations below use it for
// lengths as well as values, so a change of byte order here would break each framing test at once.
void put_u64(Bytes& out, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * k)));
}

// Appends the bytes with no length in front, so a caller that needs one writes it first. A label
// passed here keeps its closing zero byte, because the view carries its own size and is not read
// as a C string.
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Turns a result into one string, so a single comparison checks both that a call was refused and
// the exact refusal text. The fixed word "accepted" stands for success, whatever the value type.
template <class T>
std::string refusal(const qov_core::checked_artifact::capability::CheckedResult<T>& result) {
    return result ? "accepted" : result.error().debug();
}

std::string identity_ambiguous(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(fact, detail).debug();
}

// The sizes are written as text length plus one to show that the closing zero byte belongs to the
// label and is hashed with it.
TEST(CheckedActionIdentity, LabelsHaveTheirStoredLengths) {
    EXPECT_EQ(labels::action_owner_binding_v1.size(), 20u + 1);
    // The length 22 has to be given: built from the bare literal, the view would stop at the zero
    // byte and hold 21 characters.
    EXPECT_EQ(labels::checked_action_v1, std::string_view("qov-checked-action-v1\0", 22));
    EXPECT_EQ(labels::managed_parent_spec_v1.size(), 26u + 1);
    EXPECT_EQ(labels::managed_parent_observations_v1.size(), 34u + 1);
    EXPECT_EQ(labels::managed_parent_plan_v1.size(), 26u + 1);
    // Checks that the first zero in a label is also its last byte. With that, no label can be the
    // beginning of a different one, so material hashed under one label cannot be read as material
    // under another.
    for (const auto label : {labels::action_owner_binding_v1, labels::checked_action_v1, labels::managed_parent_spec_v1,
                             labels::managed_parent_observations_v1, labels::managed_parent_plan_v1}) {
        EXPECT_EQ(label.back(), '\0');
        EXPECT_EQ(label.find('\0'), label.size() - 1) << "one terminating zero byte";
    }
}

// Rebuilds the hashed bytes by hand in two stages, first the owner binding and then the request
// stream that contains it. Just the labels and the hash function are shared with the code under
// test, so a change in field order, tag or length width shows up here even if the encoder stays
// consistent with itself.
TEST(CheckedActionIdentity, MergeStartDigestsItsFramingByteForByte) {
    const auto action = CheckedManagedActionV1::for_merge_start("ws_team-1");
    ASSERT_TRUE(action) << refusal(action);

    Bytes owner_material;
    put_text(owner_material, labels::action_owner_binding_v1);
    // The fifth byte is the tag of the first field, which goes on with the length 9 and the nine
    // characters of "ws_team-1". The second field is tag 1, length 1, value 0. The 0x02 before the
    // first tag agrees with the two fields that follow.
    owner_material.insert(owner_material.end(), {0x01, 0x00, 0x00, 0x02, 0x00});
    put_u64(owner_material, 9);
    put_text(owner_material, "ws_team-1");
    owner_material.push_back(0x01);
    put_u64(owner_material, 1);
    owner_material.push_back(0x00);
    const auto owner_binding = qov_core::model::sha256(owner_material);
    // The binding is checked in both places that hold it: the owner computes it, and the request
    // carries a copy that goes into its own digest. If the two differed, the action digest would
    // name another owner.
    EXPECT_EQ(action->owner.request_owner_binding(), owner_binding);
    EXPECT_EQ(action->request.owner_binding, owner_binding);

    // The same layout with seven fields, tags 0 to 6, in agreement with the 0x07 here. Tag 0 is
    // the 32-byte owner binding, so the owner enters the action digest as a hash and not as the
    // workspace ID itself.
    Bytes stream{0x01, 0x00, 0x00, 0x07, 0x00};
    put_u64(stream, 32);
    stream.insert(stream.end(), owner_binding.begin(), owner_binding.end());
    // Each remaining field is one byte long. Tag 1 carries the action kind 3 and tag 6 the
    // purposes value 5; the zeros under tags 2 to 5 are still framed with a tag and a length, so a
    // field that is not set keeps its place in the stream.
    for (const auto& [tag, value] : {std::pair{1, 3}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 5}}) {
        stream.push_back(static_cast<std::uint8_t>(tag));
        put_u64(stream, 1);
        stream.push_back(static_cast<std::uint8_t>(value));
    }
    const auto material = action->request.digest_material();
    // This has to be a fatal check, because the next two lines cut the material at offset 22 and
    // would run past its end if it were shorter.
    ASSERT_EQ(material.size(), 22 + stream.size());
    EXPECT_EQ(Bytes(material.begin(), material.begin() + 22), Bytes(labels::checked_action_v1.begin(), labels::checked_action_v1.end()));
    EXPECT_EQ(Bytes(material.begin() + 22, material.end()), stream);
    EXPECT_EQ(action->request.action_digest().bytes, qov_core::model::sha256(material));

    const std::string hex = action->request.action_digest().hex();
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex, qov_core::model::hex_digest(qov_core::model::sha256(material)));
}

// Covers the optional fields that a merge start leaves unset. A field that is present begins with
// the byte 0x01 inside its length, where an absent one is the single byte 0x00.
TEST(CheckedActionIdentity, FramesOptionalFieldsByPresence) {
    CheckedActionRequestV1 request;
    request.owner_binding = filled(1);
    request.action_kind = 1;
    request.subject_path = std::vector<std::string>{"ab", "c"};
    request.source_state = std::pair{std::uint64_t{0x0102}, filled(0xee)};
    const auto material = request.digest_material();

    Bytes expected_subject{0x03};
    // The length is the sum of three parts: 3 bytes for the presence byte and a two-byte component
    // count, 4 for a two-byte length and "ab", and 3 for a two-byte length and "c". That makes 10,
    // the number of bytes added on the next line. Giving each component its own length keeps
    // {"ab", "c"} apart from {"a", "bc"}.
    put_u64(expected_subject, 3 + 4 + 3);
    expected_subject.insert(expected_subject.end(), {0x01, 0x00, 0x02, 0x00, 0x02, 'a', 'b', 0x00, 0x01, 'c'});
    Bytes expected_source{0x04};
    // 41 is one presence byte, an eight-byte number and a 32-byte digest.
    put_u64(expected_source, 41);
    expected_source.push_back(0x01);
    put_u64(expected_source, 0x0102);
    expected_source.insert(expected_source.end(), 32, 0xee);
    // Searches for the framed field instead of comparing the whole material, so this test does not
    // depend on the fields around it. The tag and length are part of the searched bytes, which
    // ties the value to its own field.
    EXPECT_NE(std::search(material.begin(), material.end(), expected_subject.begin(), expected_subject.end()), material.end());
    EXPECT_NE(std::search(material.begin(), material.end(), expected_source.begin(), expected_source.end()), material.end());

    auto absent = request;
    absent.source_state.reset();
    auto other_goal = request;
    // The state is present although its number and digest are all zeros. It must still change the
    // digest, because presence is encoded separately: 0x01 and 40 zero bytes here, against a lone
    // 0x00 when the field is absent.
    other_goal.goal_state = std::pair{std::uint64_t{0}, filled(0)};
    EXPECT_NE(absent.action_digest(), request.action_digest());
    EXPECT_NE(other_goal.action_digest(), request.action_digest());
}

// The length limit counts the prefix: "ws_" with 252 characters is 255 bytes and passes, one more
// is refused. The suffixes "." and ".." are refused while "..." passes, so dots as such are
// allowed. The prefix must be lower case, though capitals may follow it, and the slash, the space
// and the non-ASCII bytes are refused. Every refusal carries the same text, so the message does
// not tell which rule failed.
TEST(CheckedActionIdentity, AcceptsOnlyWorkspaceIdsOfTheGrammar) {
    const auto refused = identity_ambiguous("checked action identity", "workspace ID");
    const struct {
        std::string id;
        bool accepted;
    } cases[] = {
        {"ws_.", false},  {"ws_..", false}, {"ws_...", true},          {"ws_a.b", true},
        {"ws_", false},   {"ws_a", true},   {"ws_" + std::string(252, 'x'), true},
        {"ws_" + std::string(253, 'x'), false}, {"ws_a/b", false}, {"ws_a b", false},
        {"WS_abc", false}, {"ws_A-Z_09", true}, {"ws_\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        const auto action = CheckedManagedActionV1::for_merge_start(c.id);
        EXPECT_EQ(refusal(action), c.accepted ? "accepted" : refused) << c.id.size() << " " << c.id;
    }
}

// Pins the directory components behind four purposes, of which the merge start declares two. These
// names decide where directories get created, so changing one moves data on disk.
TEST(ManagedParentRequest, MergeStartDeclaresTheRecordAndBundleDirectories) {
    const auto request = managed::ManagedParentBootstrapRequest::for_merge_start();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->specs.size(), 2u);
    const auto names = [](const managed::ManagedParentSpec& spec) {
        std::vector<std::string> out;
        for (const auto& c : spec.components) out.push_back(c.text());
        return out;
    };
    EXPECT_EQ(request->specs[0].purpose, Purpose::QovMerge);
    EXPECT_EQ(names(request->specs[0]), (std::vector<std::string>{".qov", "merge"}));
    EXPECT_EQ(request->specs[1].purpose, Purpose::QovStashBundles);
    EXPECT_EQ(names(request->specs[1]), (std::vector<std::string>{".qov", "stash", "bundles"}));
    EXPECT_EQ(names(managed::ManagedParentSpec::for_purpose(Purpose::QovMergeDone)), (std::vector<std::string>{".qov", "merge", "done"}));
    EXPECT_EQ(names(managed::ManagedParentSpec::for_purpose(Purpose::QovConfMarkers)), (std::vector<std::string>{"qov.conf", "markers"}));

    const auto action = CheckedManagedActionV1::for_merge_start("ws_a");
    ASSERT_TRUE(action);
    // 5 has two bits set, in step with the two declared purposes. The comparison of the bootstrap
    // value two lines down makes sure that the action was built from this same request, so its
    // digest and the directories it creates cannot drift apart.
    EXPECT_EQ(action->request.purposes, 5);
    EXPECT_EQ(action->request.action_kind, 3);
    EXPECT_EQ(action->bootstrap, *request);
}

// The cases also fix the order of the checks. Nine copies of one purpose break both the count and
// the uniqueness rule, yet the count refusal is expected, so the count comes first. A list that is
// well ordered but holds a purpose outside the owner's set reaches the last check. The owner may
// declare fewer than its two purposes: the bundles directory alone is accepted.
TEST(ManagedParentRequest, RefusesPurposeListsTheWorkspaceOwnerCannotDeclare) {
    using managed::ManagedParentSpec;
    const auto spec = [](Purpose p) { return ManagedParentSpec::for_purpose(p); };
    const auto count_refusal =
        CheckedFsError::unsupported(PlatformCapability::ManagedParentBootstrap,
                                    "managed-parent bootstrap requires 1..=8 declared purposes")
            .debug();
    const auto order_refusal =
        identity_ambiguous("managed-parent bootstrap", "managed-parent purposes must be unique and in canonical order");
    const auto owner_refusal = identity_ambiguous("managed-parent request", "managed-parent purposes do not match their sealed owner");
    const struct {
        std::vector<ManagedParentSpec> specs;
        std::string expected;
    } cases[] = {
        {{}, count_refusal},
        {std::vector<ManagedParentSpec>(9, spec(Purpose::QovMerge)), count_refusal},
        {{spec(Purpose::QovStashBundles), spec(Purpose::QovMerge)}, order_refusal},
        {{spec(Purpose::QovMerge), spec(Purpose::QovMerge)}, order_refusal},
        {{spec(Purpose::QovMerge), spec(Purpose::QovMergeDone)}, owner_refusal},
        {{spec(Purpose::QovConfMarkers)}, owner_refusal},
        {{spec(Purpose::QovStashBundles)}, "accepted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(managed::ManagedParentBootstrapRequest::for_workspace_owner(c.specs)), c.expected) << c.specs.size();
    }
}

TEST(ManagedParentRequest, ProviderBindingAndObservationBounds) {
    const auto zero = identity_ambiguous("managed-parent provider", "provider instance binding must be nonzero");
    EXPECT_EQ(refusal(managed::ManagedParentProviderBindingV1::try_new(filled(0))), zero);
    // One nonzero byte is enough, and it is tried at both ends of the 32 bytes. A check that
    // looked at just part of the binding would refuse one of the two.
    for (const std::size_t at : {0, 31}) {
        auto one = filled(0);
        one[at] = 1;
        const auto binding = managed::ManagedParentProviderBindingV1::try_new(one);
        ASSERT_TRUE(binding) << at;
        EXPECT_EQ(binding->bytes(), one);
    }

    const auto path = qov_core::checked_artifact::capability::path::CanonicalPathIdentityV1::make(
                          {qov_core::checked_artifact::capability::path::CanonicalComponent::try_bound(
                               AsciiComponent::parse(".qov").value(),
                               qov_core::checked_artifact::messages::CheckedPathComponentMode::Exact,
                               linux_identity(), Bytes{1}, Bytes{2})
                               .value()})
                          .value();
    // The bound is inclusive: nine retained parents are refused and eight accepted, with all the
    // other arguments equal.
    EXPECT_EQ(refusal(managed::ManagedParentObservationV1::make(Purpose::QovMerge, 9, linux_identity(), 0, path)),
              identity_ambiguous("managed-parent preflight", "retained parent count exceeds the managed-parent bound"));
    EXPECT_EQ(refusal(managed::ManagedParentObservationV1::make(Purpose::QovMerge, 8, linux_identity(), 0, path)), "accepted");
}

TEST(ManagedParentRequest, UnsupportedResidueNamesSubjectOperationAndError) {
    const auto error = qov_core::checked_artifact::residue::unsupported(
        "merge record", "staged goal identity", qov_core::filesystem::IoError::from_errno(EOPNOTSUPP));
    EXPECT_EQ(error.code, qov_core::ErrorCode::UnsupportedOperation);
    // The system's error text is taken from the same call and not spelled out, since its wording
    // differs between platforms.
    EXPECT_EQ(error.message, "checked merge record: staged goal identity is unsupported: " +
                                 qov_core::filesystem::IoError::from_errno(EOPNOTSUPP).text());
}

// Spreads each one-byte key over a full 32-byte key and keeps the rows in the order given. The
// schedule tests depend on that order to tell sorted from unsorted building.
std::vector<ManagedBootstrapInputV1> inputs(std::initializer_list<std::pair<std::uint8_t, std::uint64_t>> rows) {
    std::vector<ManagedBootstrapInputV1> out;
    for (const auto& [key, count] : rows) out.push_back({filled(key), count});
    return out;
}

// Success is reported by its two totals and failure by the number of the error kind, so reordering
// the error enum changes the expected strings below.
std::string schedule_outcome(const std::expected<ActionScheduleV1, ScheduleErrorV1>& built) {
    if (built) return "ordinals " + std::to_string(built->ordinal_total) + " components " + std::to_string(built->component_total);
    return "error " + std::to_string(static_cast<int>(built.error().kind));
}

// A row takes two ordinals for each component and one more, so eight rows of one component need 24
// ordinals and one row of eight needs 17. The components of all rows together may reach eight: 5
// and 4 are refused. A repeated key is an error even when its counts differ. The largest 64-bit
// count plus one has its own error, where a wrapped sum of 0 would have looked acceptable.
// Capacity is checked even with no rows: 65 fails, 64 gives an empty schedule.
TEST(ActionSchedule, BuildsRowsWithinTheV1Bounds) {
    const struct {
        std::uint64_t capacity;
        std::vector<ManagedBootstrapInputV1> inputs;
        std::string expected;
    } cases[] = {
        {64, inputs({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}), "ordinals 24 components 8"},
        {64, inputs({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}), "error 0"},
        {64, inputs({{1, 5}, {2, 4}}), "error 0"},
        {64, inputs({{1, 8}}), "ordinals 17 components 8"},
        {64, inputs({{1, 1}, {1, 2}}), "error 2"},
        {64, inputs({{1, UINT64_MAX}, {2, 1}}), "error 3"},
        {65, {}, "error 0"},
        {64, {}, "ordinals 0 components 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schedule_outcome(ActionScheduleV1::try_new_inner(c.capacity, c.inputs, 0, std::nullopt, true)), c.expected)
            << c.inputs.size();
    }

    // Building from inputs sorts by key, so key 3 comes first although it was given second. Ranges
    // are half open and follow each other without gaps: key 3 with one component takes ordinals 0
    // to 3 and component 0 to 1, then key 9 with two takes ordinals 3 to 8 and components 1 to 3.
    const auto built = ActionScheduleV1::try_new_inner(64, inputs({{9, 2}, {3, 1}}), 0, std::nullopt, true).value();
    EXPECT_EQ(built.rows, (std::vector<ManagedBootstrapRowV1>{{filled(3), 0, 3, 0, 1, 0}, {filled(9), 3, 8, 1, 3, 1}}));
    // Building from a plan keeps the plan's order instead, so key 9 stays first and takes ordinals
    // 0 to 5. Sorting here would separate the rows from the plan rows they correspond to.
    const auto planned = ActionScheduleV1::try_from_managed_plan(64, inputs({{9, 2}, {3, 1}}), filled(0xab), 0).value();
    EXPECT_EQ(planned.rows, (std::vector<ManagedBootstrapRowV1>{{filled(9), 0, 5, 0, 2, 0}, {filled(3), 5, 8, 2, 3, 1}}));
    EXPECT_EQ(planned.rows_digest, filled(0xab)) << "a plan's rows digest is carried, not recomputed";
}

TEST(ActionSchedule, DigestsCoverInputsCapacityAndAliases) {
    const auto base = ActionScheduleV1::try_new_inner(64, inputs({{1, 2}}), 0, std::nullopt, true).value();

    // The rows digest over the canonical array [{1: key, 2: count}], written out by hand.
    Bytes rows_cbor{0x81, 0xa2, 0x01, 0x58, 0x20};
    rows_cbor.insert(rows_cbor.end(), 32, 0x01);
    rows_cbor.insert(rows_cbor.end(), {0x02, 0x02});
    EXPECT_EQ(base.rows_digest, qov_core::model::sha256(rows_cbor));
    // Hashing the finished rows gives the same digest as the one stored while building, so a row's
    // key and the count implied by its component range are enough to check it later.
    EXPECT_EQ(digest_schedule_rows(base.rows), base.rows_digest);

    // The schedule digest: the wire form with an empty key 4.
    const auto wire = base.to_message_with_digest(base.digest);
    EXPECT_EQ(wire.capacity, 64);
    ASSERT_EQ(wire.inputs.size(), 1u);
    EXPECT_EQ(wire.inputs[0].component_count, 2);
    // The digest field is emptied before hashing because a digest cannot cover itself. Anyone
    // checking a stored schedule has to clear the field in the same way.
    auto emptied = wire;
    emptied.digest.clear();
    EXPECT_EQ(base.digest, qov_core::model::sha256(qov_core::checked_artifact::messages::encode_canonical(emptied)));

    // Bit n of the mask selects alias n, in ascending order: 0b101 gives aliases 0 and 2 and
    // leaves out 1.
    const auto aliased = ActionScheduleV1::try_new_inner(64, inputs({{1, 2}}), 0b101, std::nullopt, true).value();
    using Alias = qov_core::checked_artifact::messages::CheckedCleanupAlias;
    EXPECT_EQ(aliased.to_message_with_digest({}).cleanup_aliases, (std::vector<Alias>{Alias::Alias0, Alias::Alias2}));

    // Each variant changes a single argument of the base: the count, the key, the capacity, the
    // alias bits, or the optional digest. A field left out of the schedule digest would make its
    // variant equal to the base digest.
    const ActionScheduleV1 variants[] = {
        ActionScheduleV1::try_new_inner(64, inputs({{1, 3}}), 0, std::nullopt, true).value(),
        ActionScheduleV1::try_new_inner(64, inputs({{2, 2}}), 0, std::nullopt, true).value(),
        ActionScheduleV1::try_new_inner(63, inputs({{1, 2}}), 0, std::nullopt, true).value(),
        aliased,
        ActionScheduleV1::try_new_inner(64, inputs({{1, 2}}), 0, filled(7), true).value(),
    };
    for (const auto& variant : variants) {
        EXPECT_NE(variant.digest, base.digest);
        EXPECT_NE(variant, base);
    }
    // Building again from equal arguments gives an equal schedule, so the differences above come
    // from the changed arguments alone.
    EXPECT_EQ(ActionScheduleV1::try_new_inner(64, inputs({{1, 2}}), 0, std::nullopt, true).value(), base);
}

TEST(ActionSchedule, ChecksFixedSizeFields) {
    using qov_core::checked_artifact::protocol::schedule::checked_array;
    // One byte short and one byte long are both refused, so input is neither padded nor cut to
    // fit.
    EXPECT_EQ(outcome(checked_array<32>(Bytes(31, 0))), "invalid fixed-size byte field");
    EXPECT_EQ(outcome(checked_array<32>(Bytes(33, 0))), "invalid fixed-size byte field");
}

// Copies the action digest, owner binding and purposes from the request, which makes the plan
// belong to it. A test gets a foreign plan by changing one of these afterwards. The plan digest is
// a fixed marker value that can be recognised later in the reservation.
managed::ManagedParentPlanV1 plan_for(const CheckedActionRequestV1& request, std::vector<ManagedBootstrapInputV1> plan_inputs) {
    managed::ManagedParentPlanV1 plan;
    plan.action_digest = request.action_digest().bytes;
    plan.owner_binding = request.owner_binding;
    plan.purpose_bits = request.purposes;
    plan.plan_digest = filled(0x5e);
    plan.inputs = std::move(plan_inputs);
    // Adds one row for each input, with the row's spec digest equal to the input's key and its
    // index equal to the position. The loop reads the plan's own inputs because the parameter has
    // already been moved from.
    for (std::size_t k = 0; k < plan.inputs.size(); ++k) plan.rows.emplace_back(managed::ManagedParentPlanRowV1{
        .retained_components = {}, .declared_components = {}, .missing_components = {},
        .retained_identity = linux_identity(), .spec_index = k, .existing_depth = 1, .spec_digest = plan.inputs[k].key,
        .lookup_mode = 0, .purpose = Purpose::QovMerge});
    return plan;
}

TEST(CapacityReservation, DerivedByActionKind) {
    const auto schedule_refusal = [](std::string_view detail) {
        return identity_ambiguous("checked action schedule", detail);
    };
    const auto request = [](std::uint8_t kind) {
        CheckedActionRequestV1 out;
        out.owner_binding = filled(4);
        out.action_kind = kind;
        out.purposes = 5;
        return out;
    };
    const auto state = [](std::uint8_t value) { return std::optional{std::pair{std::uint64_t{1}, filled(value)}}; };
    // Keeps three outcomes apart: an error, a success with no reservation to make, and a
    // reservation shown by its alias bits. "none" and "bits 0" differ, since the second still
    // reserves rows.
    const auto bits = [](const auto& derived) -> std::string {
        if (!derived) return derived.error().debug();
        if (!*derived) return "none";
        return "bits " + std::to_string((*derived)->schedule.cleanup_alias_bits);
    };

    // Equal source and goal states mean there is nothing to change, so no reservation results.
    // Different states give 7, all three low bits. With a goal but no source the result is 6,
    // which lacks the lowest bit.
    auto same = request(1);
    same.source_state = same.goal_state = state(1);
    auto changed = request(1);
    changed.source_state = state(1);
    changed.goal_state = state(2);
    auto created = request(1);
    created.goal_state = state(2);
    const auto parent_only = request(3);
    const auto plan = plan_for(parent_only, inputs({{7, 2}}));
    const auto empty_plan = plan_for(parent_only, {});
    auto foreign_plan = plan;
    // The action digest still matches, so the refusal rests on the owner binding alone.
    foreign_plan.owner_binding = filled(5);
    // Five and four components exceed the limit of eight, and the derivation reports this as its
    // own refusal instead of passing on the schedule's error number.
    const auto unfit_plan = plan_for(parent_only, inputs({{1, 5}, {2, 4}}));

    const struct {
        const CheckedActionRequestV1* request;
        const managed::ManagedParentPlanV1* plan;
        std::string expected;
    } cases[] = {
        {&same, nullptr, "none"},
        {&changed, nullptr, "bits 7"},
        {&created, nullptr, "bits 6"},
        {&parent_only, nullptr, schedule_refusal("parent-only action has no immutable plan")},
        {&parent_only, &empty_plan, "none"},
        {&parent_only, &plan, "bits 0"},
        {&parent_only, &foreign_plan, schedule_refusal("managed-parent plan belongs to another checked action")},
        {&parent_only, &unfit_plan, schedule_refusal("coordinator request cannot fit the v1 schedule")},
    };
    for (const auto& c : cases) EXPECT_EQ(bits(derive_new_reservation(*c.request, c.plan)), c.expected) << c.expected;
    // Kinds 0 and 2 carry no states here, so the kind alone decides: 0 reserves nothing, and 2
    // takes bits 5, aliases 0 and 2.
    const auto kind0 = request(0);
    const auto kind2 = request(2);
    EXPECT_EQ(bits(derive_new_reservation(kind0, nullptr)), "none");
    EXPECT_EQ(bits(derive_new_reservation(kind2, nullptr)), "bits 5");

    // The first value() opens the checked result and the second the optional inside it. The rows
    // digest that comes out is the plan's marker, which shows that the plan digest is passed
    // through, while the capacity 64 is set by the derivation, as the plan helper gives none.
    const auto reservation = derive_new_reservation(parent_only, &plan).value().value();
    EXPECT_EQ(reservation.action_digest, parent_only.action_digest().bytes);
    EXPECT_EQ(reservation.owner_binding, filled(4));
    EXPECT_EQ(reservation.schedule.capacity, 64u);
    EXPECT_EQ(reservation.schedule.rows_digest, filled(0x5e));
    EXPECT_EQ(reservation.schedule.rows, (std::vector<ManagedBootstrapRowV1>{{filled(7), 0, 5, 0, 2, 0}}));
}

}  // namespace
