// The managed-parent preflight: the plan rows, the three digests and every refusal.

#include <gtest/gtest.h>

#include "../records/catalog_records_fixture.hpp"
#include "checked_artifact/bootstrap/managed/plan.hpp"
#include "checked_artifact/coordinator/schedule.hpp"
#include "checked_artifact/labels.hpp"

namespace {

using namespace catalog_records_fixture;
namespace managed = qov_core::checked_artifact::bootstrap::managed;
namespace labels = qov_core::checked_artifact::labels;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::CheckedResult;
using qov_core::checked_artifact::capability::path::CanonicalComponent;
using qov_core::checked_artifact::capability::path::CanonicalPathIdentityV1;
using qov_core::checked_artifact::coordinator::identity::CheckedManagedActionV1;
using Purpose = managed::ManagedParentPurpose;
using Observations = std::vector<managed::ManagedParentObservationV1>;
using Mode = qov_core::checked_artifact::messages::CheckedPathComponentMode;

// Returns the scripted answer whatever specs it is asked about, so a test can hand the owner
// observations that do not match the request. The other two overrides are fixed successes that
// complete the interface.
class ScriptedProvider final : public managed::ManagedParentBootstrap {
public:
    CheckedResult<std::vector<managed::ManagedParentObservationV1>> answer;

    CheckedResult<std::vector<managed::ManagedParentObservationV1>> observe_preflight(
        std::span<const managed::ManagedParentSpec>) override {
        return answer;
    }
    CheckedResult<bool> revalidate_plan(const managed::ManagedParentPlanV1&) override { return true; }
    CheckedResult<std::vector<managed::RetainedManagedParentRowV1>> execute_bound(const managed::BoundManagedParentPlanV1&) override {
        return std::vector<managed::RetainedManagedParentRowV1>{};
    }
};

// The first `depth` of `names` as observed, the deepest one having the identity of `handle`.
managed::ManagedParentObservationV1 observed(Purpose purpose, std::vector<std::string_view> names, std::uint64_t depth,
                                             std::uint8_t handle = 1, std::uint8_t mode = 0) {
    // The names are not cut to the depth here, so a test can build an observation whose path and
    // depth disagree. Component identities depend on position alone (20, 21, 22), which gives two
    // paths the same identity for a shared first component. Changing the handle therefore moves
    // only the separately stored identity.
    std::vector<CanonicalComponent> components;
    for (std::size_t k = 0; k < names.size(); ++k) {
        components.push_back(CanonicalComponent::try_bound(AsciiComponent::parse(names[k]).value(), Mode::Exact,
                                                           linux_identity(static_cast<std::uint8_t>(20 + k)), Bytes{1},
                                                           Bytes{2})
                                 .value());
    }
    return managed::ManagedParentObservationV1::make(purpose, depth, linux_identity(handle), mode,
                                                     CanonicalPathIdentityV1::make(std::move(components)).value())
        .value();
}

CheckedManagedActionV1 merge_start(std::string_view workspace = "ws_main") {
    return CheckedManagedActionV1::for_merge_start(workspace).value();
}

// A merge start whose request declares these specs instead (the preflight does not re-validate).
CheckedManagedActionV1 declaring(std::vector<managed::ManagedParentSpec> specs) {
    // Only the bootstrap specs are swapped. The request part keeps what for_merge_start built, so
    // its action digest and owner binding do not follow the new specs.
    auto action = merge_start();
    action.bootstrap.specs = std::move(specs);
    return action;
}

// Pairs a purpose with an arbitrary path, where for_purpose would give the purpose's own. The
// overlap and bound tests need paths that the real purposes do not have.
managed::ManagedParentSpec spec_of(Purpose purpose, std::vector<std::string_view> names) {
    managed::ManagedParentSpec spec{{}, purpose};
    for (const auto name : names) spec.components.push_back(AsciiComponent::parse(name).value());
    return spec;
}

CheckedResult<managed::ManagedParentPlanV1> preflight(const CheckedManagedActionV1& action,
                                                      CheckedResult<std::vector<managed::ManagedParentObservationV1>> observations,
                                                      Digest32 instance = filled(0x42)) {
    // Each call gets its own provider and owner, so no state passes from one table entry to the
    // next. The instance digest is what later appears as the plan's provider binding.
    ScriptedProvider provider;
    provider.answer = std::move(observations);
    return managed::ManagedParentBootstrapOwnerV1(provider, instance).preflight_checked(action);
}

std::vector<managed::ManagedParentObservationV1> merge_start_observations(std::uint64_t merge_depth = 1,
                                                                         std::uint64_t bundles_depth = 1,
                                                                         std::uint8_t handle = 1, std::uint8_t mode = 0) {
    // The depths cut the declared paths down to the part that exists: depths 1 and 2 give .qov and
    // .qov/stash. Keep them within 2 and 3, because resize beyond that would append empty names
    // instead of cutting.
    std::vector<std::string_view> merge{".qov", "merge"};
    std::vector<std::string_view> bundles{".qov", "stash", "bundles"};
    merge.resize(merge_depth);
    bundles.resize(bundles_depth);
    return {observed(Purpose::QovMerge, merge, merge_depth, handle, mode),
            observed(Purpose::QovStashBundles, bundles, bundles_depth, handle, mode)};
}

// Writes eight bytes, most significant first, so 2 becomes seven zero bytes and then 2. Expected
// digests are built from these local helpers so that the encoding is checked against a separate
// spelling of it.
void put_u64(Bytes& out, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * k)));
}
// The length in front keeps neighbouring items apart: "ab", "c" and "a", "bc" give different bytes
// although their joined text is equal.
void put_item(Bytes& out, std::span<const std::uint8_t> bytes) {
    put_u64(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_item(Bytes& out, std::string_view text) {
    put_item(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The count comes before the items. For .qov and merge that makes 8 + (8 + 4) + (8 + 5) = 33
// bytes.
void put_components(Bytes& out, std::initializer_list<std::string_view> names) {
    put_u64(out, names.size());
    for (const auto name : names) put_item(out, name);
}

// Turns success and refusal into one string, so a table can compare both kinds of outcome with the
// same check and a failure prints the actual reason.
std::string plan_refusal(const CheckedResult<managed::ManagedParentPlanV1>& plan) {
    return plan ? "accepted" : plan.error().debug();
}

// Goes through the library's own error builder, so the tests pin the detail text and leave the
// wording around it to plan_mismatch.
std::string mismatch(std::string_view detail) { return managed::plan_mismatch(detail).debug(); }

// With only .qov present, the merge row lacks one component and the bundles row two. The test then
// rebuilds two of the digests byte by byte, so a change in field order or length prefixes shows up
// here even if the planner stays consistent with itself.
TEST(ManagedParentPlan, MergeStartPlansTheMissingComponentsOfBothPurposes) {
    const auto action = merge_start();
    const auto plan = preflight(action, merge_start_observations());
    ASSERT_TRUE(plan) << plan_refusal(plan);
    EXPECT_EQ(plan->declared_purposes, (std::vector<std::uint8_t>{0, 2}));
    // Purposes are numbered 0 and 2, and the bit set holds one bit for each: (1 << 0) + (1 << 2) =
    // 5.
    EXPECT_EQ(plan->purpose_bits, 5);
    EXPECT_EQ(plan->action_digest, action.request.action_digest().bytes);
    EXPECT_EQ(plan->owner_binding, action.request.owner_binding);
    EXPECT_EQ(plan->provider_binding, filled(0x42));
    ASSERT_EQ(plan->rows.size(), 2u);
    const auto texts = [](const std::vector<AsciiComponent>& components) {
        std::vector<std::string> out;
        for (const auto& c : components) out.push_back(c.text());
        return out;
    };
    EXPECT_EQ(plan->rows[0].purpose, Purpose::QovMerge);
    EXPECT_EQ(texts(plan->rows[0].declared_components), (std::vector<std::string>{".qov", "merge"}));
    EXPECT_EQ(texts(plan->rows[0].missing_components), (std::vector<std::string>{"merge"}));
    EXPECT_EQ(plan->rows[1].purpose, Purpose::QovStashBundles);
    EXPECT_EQ(texts(plan->rows[1].declared_components), (std::vector<std::string>{".qov", "stash", "bundles"}));
    EXPECT_EQ(texts(plan->rows[1].missing_components), (std::vector<std::string>{"stash", "bundles"}));
    EXPECT_EQ(plan->rows[1].spec_index, 1u);
    EXPECT_EQ(plan->rows[1].existing_depth, 1u);

    // The declared parent's digest: its label, the purpose byte and the components, length-prefixed.
    Bytes spec_material(labels::managed_parent_spec_v1.begin(), labels::managed_parent_spec_v1.end());
    // The purpose is a single byte without a length, and the label in front of it has none either.
    // The whole declared path is hashed, not just its missing part, so the digest does not depend
    // on what already exists.
    spec_material.push_back(0);
    put_components(spec_material, {".qov", "merge"});
    EXPECT_EQ(plan->rows[0].spec_digest, qov_core::model::sha256(spec_material));
    EXPECT_NE(plan->rows[0].spec_digest, plan->rows[1].spec_digest);
    ASSERT_EQ(plan->inputs.size(), 2u);
    // Each input carries its row's spec digest as key and the number of missing components as
    // count: 2 - 1 = 1 for merge and 3 - 1 = 2 for bundles.
    EXPECT_EQ(plan->inputs[0].key, plan->rows[0].spec_digest);
    EXPECT_EQ(plan->inputs[0].component_count, 1u);
    EXPECT_EQ(plan->inputs[1].component_count, 2u);

    // The observations digest, written out by hand.
    Bytes observed_material(labels::managed_parent_observations_v1.begin(), labels::managed_parent_observations_v1.end());
    put_u64(observed_material, 2);
    const auto observations = merge_start_observations();
    // The names listed here are the declared paths, while the observed path is only .qov. Both
    // enter the digest, the observed one last in its durable form.
    for (const auto& [purpose, names] : {std::pair{std::uint8_t{0}, std::initializer_list<std::string_view>{".qov", "merge"}},
                                         std::pair{std::uint8_t{2}, std::initializer_list<std::string_view>{".qov", "stash", "bundles"}}}) {
        // Purposes 0 and 2 map to positions 0 and 1 of the observations.
        const auto& o = observations[purpose / 2];
        observed_material.push_back(purpose);
        put_components(observed_material, names);
        // From here the fields are the existing depth 1, the length-prefixed identity of the
        // deepest directory, the lookup mode as a bare byte 0, and the length-prefixed path.
        // Reordering them changes the digest.
        put_u64(observed_material, 1);
        put_item(observed_material, o.identity.encode_canonical());
        observed_material.push_back(0);
        put_item(observed_material, DurablePathV1::from_live(o.path).value().encode_canonical());
    }
    EXPECT_EQ(plan->observations_digest, qov_core::model::sha256(observed_material));

    const auto reservation = qov_core::checked_artifact::coordinator::schedule::derive_new_reservation(action.request, &*plan);
    // Two layers are checked: the call must succeed, and it must also hold a reservation. Success
    // with an empty reservation is a valid result when nothing is missing.
    ASSERT_TRUE(reservation && *reservation);
    const auto& schedule = (*reservation)->schedule;
    // The schedule takes over the plan digest and the row keys unchanged, which ties a reservation
    // to exactly this plan.
    EXPECT_EQ(schedule.rows_digest, plan->plan_digest);
    ASSERT_EQ(schedule.rows.size(), 2u);
    EXPECT_EQ(schedule.rows[0].key, plan->rows[0].spec_digest);
    EXPECT_EQ(schedule.ordinal_total, 3u + 5u);
}

// Depths 2 and 3 equal the full lengths of the declared paths, so nothing is missing and both rows
// disappear. The plan digest must still cover the provider, the action, the owner, the purposes
// and the observations.
TEST(ManagedParentPlan, CompletePathsGiveNoRowsButADigestOverEverythingElse) {
    const auto action = merge_start();
    const auto plan = preflight(action, merge_start_observations(2, 3));
    ASSERT_TRUE(plan) << plan_refusal(plan);
    EXPECT_TRUE(plan->rows.empty());
    EXPECT_TRUE(plan->inputs.empty());

    Bytes material(labels::managed_parent_plan_v1.begin(), labels::managed_parent_plan_v1.end());
    for (const Digest32* value : {&plan->provider_binding, &plan->action_digest, &plan->owner_binding}) {
        material.insert(material.end(), value->begin(), value->end());
    }
    // Two purposes are counted and then written as bare bytes 0 and 2. The final zero is the row
    // count, which is hashed even when there are no rows.
    put_u64(material, 2);
    material.insert(material.end(), {0, 2});
    material.insert(material.end(), plan->observations_digest.begin(), plan->observations_digest.end());
    put_u64(material, 0);
    EXPECT_EQ(plan->plan_digest, qov_core::model::sha256(material));

    const auto reservation = qov_core::checked_artifact::coordinator::schedule::derive_new_reservation(action.request, &*plan);
    ASSERT_TRUE(reservation);
    EXPECT_FALSE(*reservation) << "nothing to create reserves nothing";
}

TEST(ManagedParentPlan, DigestsAreStableAndMoveWithEveryObservedFact) {
    const auto base = preflight(merge_start(), merge_start_observations()).value();
    // A second run from freshly built inputs must compare equal as a whole plan, not only in its
    // digests.
    EXPECT_EQ(preflight(merge_start(), merge_start_observations()).value(), base);

    // The first three variants change what was observed, so both digests must move. The provider
    // instance and the workspace are not observed facts: they may move the plan digest only, and
    // the flag records which behaviour is expected.
    const struct {
        std::string name;
        CheckedResult<managed::ManagedParentPlanV1> plan;
        bool observations_move;
    } variants[] = {
        {"identity", preflight(merge_start(), merge_start_observations(1, 1, 2)), true},
        {"lookup mode", preflight(merge_start(), merge_start_observations(1, 1, 1, 1)), true},
        {"existing depth", preflight(merge_start(), merge_start_observations(1, 2)), true},
        {"provider", preflight(merge_start(), merge_start_observations(), filled(0x43)), false},
        {"workspace", preflight(merge_start("ws_other"), merge_start_observations()), false},
    };
    for (const auto& v : variants) {
        ASSERT_TRUE(v.plan) << v.name << " " << plan_refusal(v.plan);
        EXPECT_NE(v.plan->plan_digest, base.plan_digest) << v.name;
        // Compares two booleans, so it also fails when the observations digest moves although it
        // should have stayed the same.
        EXPECT_EQ(v.plan->observations_digest != base.observations_digest, v.observations_move) << v.name;
    }
}

TEST(ManagedParentPlan, RefusesProviderAnswersOutsideThePolicy) {
    // Each variable starts from a valid answer and breaks one thing. Depth 3 exceeds the two
    // declared merge components, depth 0 retains nothing, .qox differs from the declared .qov, and
    // a two-component path contradicts its depth of 1.
    auto reordered = merge_start_observations();
    std::swap(reordered[0], reordered[1]);
    auto partial = merge_start_observations();
    partial.pop_back();
    auto too_deep = merge_start_observations();
    too_deep[0] = observed(Purpose::QovMerge, {".qov", "merge"}, 3);
    auto shallow = merge_start_observations();
    shallow[0] = observed(Purpose::QovMerge, {".qov"}, 0);
    auto foreign_prefix = merge_start_observations();
    foreign_prefix[1] = observed(Purpose::QovStashBundles, {".qox"}, 1);
    auto longer_path = merge_start_observations();
    longer_path[1] = observed(Purpose::QovStashBundles, {".qov", "stash"}, 1);

    // The authority is an owner followed by a prerequisite digest. A foreign owner and an all-zero
    // prerequisite under the right owner give the same refusal; the right owner with a nonzero
    // prerequisite passes.
    auto archive = merge_start();
    archive.bootstrap.archive_source = managed::ArchiveSourceAuthority{filled(9), filled(1)};
    auto archive_zero = merge_start();
    archive_zero.bootstrap.archive_source = managed::ArchiveSourceAuthority{archive_zero.request.owner_binding, filled(0)};
    auto archive_own = merge_start();
    archive_own.bootstrap.archive_source = managed::ArchiveSourceAuthority{archive_own.request.owner_binding, filled(1)};
    const auto archive_refusal =
        CheckedFsError::ambiguous("managed-parent request", "archive source prerequisite belongs to another durable merge owner")
            .debug();

    const auto policy = mismatch("provider retained prefix violates the purpose ownership policy");
    const auto different = mismatch("provider plan is reordered, different, or exceeds the fixed path");
    // A wrong order and an excessive depth share one message, while a wrong prefix gets the policy
    // message. QovMergeDone is stricter than QovMerge: its observation must already contain
    // .qov/merge, so depth 1 is refused and depth 2 accepted, whereas QovMerge itself may start
    // from .qov alone.
    const struct {
        std::string name;
        CheckedResult<managed::ManagedParentPlanV1> plan;
        std::string expected;
    } cases[] = {
        {"reordered", preflight(merge_start(), reordered), different},
        {"partial", preflight(merge_start(), partial), mismatch("provider returned a partial managed-parent plan")},
        {"deeper than the path", preflight(merge_start(), too_deep), different},
        {"nothing retained", preflight(merge_start(), shallow), policy},
        {"another prefix", preflight(merge_start(), foreign_prefix), policy},
        {"path longer than depth", preflight(merge_start(), longer_path), policy},
        {"archive below a missing merge directory",
         preflight(declaring({managed::ManagedParentSpec::for_purpose(Purpose::QovMergeDone)}),
                   Observations{observed(Purpose::QovMergeDone, {".qov"}, 1)}),
         policy},
        {"archive below the merge directory",
         preflight(declaring({managed::ManagedParentSpec::for_purpose(Purpose::QovMergeDone)}),
                   Observations{observed(Purpose::QovMergeDone, {".qov", "merge"}, 2)}),
         "accepted"},
        {"zero provider instance", preflight(merge_start(), merge_start_observations(), filled(0)),
         CheckedFsError::ambiguous("managed-parent provider", "provider instance binding must be nonzero").debug()},
        {"provider refusal", preflight(merge_start(), std::unexpected(CheckedFsError::ambiguous("managed parent", "gone"))),
         CheckedFsError::ambiguous("managed parent", "gone").debug()},
        {"archive of another owner", preflight(archive, merge_start_observations()), archive_refusal},
        {"archive without prerequisite", preflight(archive_zero, merge_start_observations()), archive_refusal},
        {"archive of this owner", preflight(archive_own, merge_start_observations()), "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_refusal(c.plan), c.expected) << c.name;
}

TEST(ManagedParentPlan, RowsMayNeitherShareAComponentNorExceedEightInAll) {
    const auto overlap = mismatch("managed-parent rows claim overlapping physical components");
    const auto aggregate = mismatch("managed-parent plan exceeds the aggregate component bound");
    const auto two = [](std::vector<std::string_view> a, std::uint64_t a_depth, std::vector<std::string_view> b,
                        std::uint64_t b_depth) {
        // The observed paths are cut to exactly their depth, because a longer path would already
        // be refused by the prefix policy and never reach the overlap or bound check.
        auto a_seen = a;
        a_seen.resize(a_depth);
        auto b_seen = b;
        b_seen.resize(b_depth);
        return preflight(declaring({spec_of(Purpose::QovMerge, a), spec_of(Purpose::QovStashBundles, b)}),
                         Observations{observed(Purpose::QovMerge, a_seen, a_depth),
                                      observed(Purpose::QovStashBundles, b_seen, b_depth)});
    };
    // Only missing components can collide. At depth 1 both rows would create .qov/stash; at depth
    // 2 it exists, and they create the separate children a and b. For the bound, 6 - 1 = 5 plus 5
    // - 1 = 4 gives nine and is refused, while 5 + 3 = 8 is just accepted.
    const struct {
        std::string name;
        CheckedResult<managed::ManagedParentPlanV1> plan;
        std::string expected;
    } cases[] = {
        {"below a missing .qov/stash", two({".qov", "stash", "a"}, 1, {".qov", "stash", "b"}, 1), overlap},
        {"below an existing .qov/stash", two({".qov", "stash", "a"}, 2, {".qov", "stash", "b"}, 2), "accepted"},
        {"one path inside the other", two({".qov", "x"}, 1, {".qov", "x", "y"}, 1), overlap},
        {"nine missing", two({"a", "b", "c", "d", "e", "f"}, 1, {"v", "w", "x", "y", "z"}, 1), aggregate},
        {"eight missing", two({"a", "b", "c", "d", "e", "f"}, 1, {"w", "x", "y", "z"}, 1), "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_refusal(c.plan), c.expected) << c.name;
    // Without rows there is nothing to compare, so the answer is no overlap.
    EXPECT_FALSE(managed::rows_have_overlapping_missing_edges({}));
}

// Ties the library's streaming helper to the put_item used above. SHA-256 does not depend on how
// its input is split, so equal digests mean the same bytes: an eight-byte length of 3, then abc.
TEST(ManagedParentPlan, AppendBytesPrefixesTheLength) {
    qov_core::model::Sha256 state;
    managed::append_bytes(state, std::string_view("abc"));
    Bytes expected;
    put_item(expected, std::string_view("abc"));
    EXPECT_EQ(state.finish(), qov_core::model::sha256(expected));
}

}  // namespace
