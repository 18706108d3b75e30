// The wire form of the checked catalog's records: every key written in order with null for an
// absent optional field, and reads that stop at the first failing key in ascending order.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checked_artifact/messages/catalog.hpp"
#include "support/hex.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::checked_artifact::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::DecodeError;
using qov_core::cbor::Map;
using qov_core::cbor::Null;

TEST(CheckedWireLayout, MessagesAndEnumsHaveTheirKeysInOrder) {
    EXPECT_EQ(qov_test::describe_fields<CheckedDurableObjectIdentityV1>(),
              "kind:CheckedDurableIdentityKind, external_uuid:bytes?, handle_type:int?, handle_bytes:bytes?, "
              "volume_id:bytes?, object_id:bytes?, volume_guid:bytes?, file_id:bytes?");
    EXPECT_EQ(qov_test::describe_fields<CheckedDurablePathComponentV1>(),
              "name:bytes, parent_mode:CheckedPathComponentMode, bound_name:bytes, "
              "parent_identity:CheckedDurableObjectIdentityV1");
    EXPECT_EQ(qov_test::describe_fields<CheckedDurablePathV1>(), "components:[CheckedDurablePathComponentV1]");
    EXPECT_EQ(qov_test::describe_fields<CheckedActionScheduleV1>(),
              "capacity:int, inputs:[CheckedManagedBootstrapInputV1], cleanup_aliases:[CheckedCleanupAlias], "
              "digest:bytes, rows_digest:bytes");
    EXPECT_EQ(qov_test::describe_fields<CheckedActionCapacityReservationV1>(),
              "action_digest:bytes, owner_binding:bytes, schedule:CheckedActionScheduleV1, reservation_digest:bytes");
    EXPECT_EQ(qov_test::describe_fields<CheckedActionDirectoryAdmissionV1>(),
              "state:CheckedAdmissionState, action_digest:bytes?, owner_binding:bytes?, schedule_digest:bytes?, "
              "staging_name:bytes?, action_directory_name:bytes?, reservation_digest:bytes?, admission_digest:bytes");
    EXPECT_EQ(qov_test::describe_fields<CheckedCatalogBootstrapV1>(),
              "root_kind:CheckedCatalogRootKind, profile:CheckedFilesystemProfile, target_digest:bytes, "
              "recovery_digest:bytes, private_parent_identity:CheckedDurableObjectIdentityV1, "
              "private_parent_path:CheckedDurablePathV1, staging_name:bytes, final_name:bytes, anchor_a_name:bytes, "
              "anchor_b_name:bytes, record_id:bytes, ownership_token:bytes");
    EXPECT_EQ(qov_test::describe_fields<CheckedInfrastructureV1>(),
              "format_version:int, staging_identity:CheckedDurableObjectIdentityV1, "
              "anchor_identity:CheckedDurableObjectIdentityV1, roaming_anchor_identity:CheckedDurableObjectIdentityV1, "
              "retired_actions_identity:CheckedDurableObjectIdentityV1, catalog_record_id:bytes, "
              "admission_active_name:bytes, admission_scratch_name:bytes, admission_staging_name:bytes, "
              "infrastructure_digest:bytes, ownership_token:bytes, final_identity:CheckedDurableObjectIdentityV1");
    EXPECT_EQ(qov_test::describe_fields<CheckedManagedBootstrapComponentV1>(),
              "component_name:bytes, staging_name:bytes, install_name:bytes, marker_name:bytes, "
              "global_component_ordinal:int, marker_id:bytes?, marker_intent_id:bytes?, "
              "installed_identity:CheckedDurableObjectIdentityV1?, installed_mode:CheckedPathComponentMode?, "
              "installed_path:CheckedDurablePathV1?, marker_identity:CheckedDurableObjectIdentityV1?");
    EXPECT_EQ(qov_test::describe_fields<CheckedManagedParentBootstrapIntentV1>(),
              "action_digest:bytes, owner_binding:bytes, reservation_digest:bytes, schedule_digest:bytes, row_key:bytes, "
              "bootstrap_ordinal:int, generation_ordinal:int, first_generation_ordinal:int, first_component_index:int, "
              "parent_identity:CheckedDurableObjectIdentityV1, parent_mode:CheckedPathComponentMode, "
              "parent_path:CheckedDurablePathV1, components:[CheckedManagedBootstrapComponentV1], "
              "ownership_token:bytes, predecessor_id:bytes?, phase:CheckedManagedBootstrapPhase, phase_cursor:int, "
              "intent_id:bytes, purpose:CheckedManagedParentPurpose, rows_digest:bytes");
    EXPECT_EQ(qov_test::describe_fields<CheckedOwnershipMarkerV1>(),
              "action_digest:bytes, owner_binding:bytes, intent_binding:bytes, intent_id:bytes, bootstrap_ordinal:int, "
              "local_component_ordinal:int, global_component_ordinal:int, component_name:bytes, staging_name:bytes, "
              "install_name:bytes, ownership_token:bytes, marker_id:bytes");

    EXPECT_EQ(qov_test::describe_enum<CheckedPathComponentMode>(), "0 Exact, 1 AsciiCaseFold");
    EXPECT_EQ(qov_test::describe_enum<CheckedDurableIdentityKind>(), "0 LinuxExt4, 1 Mac, 2 WindowsNtfs");
    EXPECT_EQ(qov_test::describe_enum<CheckedFilesystemProfile>(), "0 LinuxExt4, 1 Mac, 2 WindowsNtfs");
    EXPECT_EQ(qov_test::describe_enum<CheckedCatalogRootKind>(), "0 WorkspaceRoot, 1 GitDirectory");
    EXPECT_EQ(qov_test::describe_enum<CheckedAdmissionState>(), "0 Idle, 1 Preparing");
    EXPECT_EQ(qov_test::describe_enum<CheckedManagedBootstrapPhase>(), "0 InstallComponents, 1 RetireMarkers, 2 Complete");
    EXPECT_EQ(qov_test::describe_enum<CheckedManagedParentPurpose>(),
              "0 QovMerge, 1 QovMergeDone, 2 QovStashBundles, 3 QovConfMarkers");
}

TEST(CheckedWireLayout, AbsentOptionalsAreWrittenAsNullAndKeysSortAscending) {
    // An idle admission record: all eight keys, 2 to 7 null.
    const CheckedActionDirectoryAdmissionV1 idle{.state = CheckedAdmissionState::Idle, .admission_digest = {0xab}};
    EXPECT_EQ(qov_test::to_hex(encode_canonical(idle)), "A8 01 00 02 F6 03 F6 04 F6 05 F6 06 F6 07 F6 08 41 AB");
    // A component not yet installed: all eleven keys, 6 to 11 null.
    const Cbor component = CheckedManagedBootstrapComponentV1{}.to_cbor();
    ASSERT_EQ(component.get_if<Map>()->size(), 11u);
    for (std::int64_t key = 1; key <= 11; ++key) {
        ASSERT_NE(component.find(key), nullptr) << key;
        EXPECT_EQ(component.find(key)->is_null(), key >= 6) << key;
    }

    // Written out of order, a map still encodes with its keys ascending.
    Map reversed = *idle.to_cbor().get_if<Map>();
    std::ranges::reverse(reversed);
    EXPECT_EQ(qov_core::cbor::encode(Cbor(reversed)), encode_canonical(idle));

    // Every filled message reads back as itself.
    const auto round_trip = [](const auto& message) {
        using M = std::remove_cvref_t<decltype(message)>;
        const auto back = M::from_cbor(qov_core::cbor::try_decode(encode_canonical(message)).value());
        return back && *back == message;
    };
    EXPECT_TRUE(round_trip(qov_test::full_sample<CheckedDurableObjectIdentityV1>()));
    EXPECT_TRUE(round_trip(qov_test::full_sample<CheckedDurablePathV1>()));
    EXPECT_TRUE(round_trip(qov_test::full_sample<CheckedActionDirectoryAdmissionV1>()));
    EXPECT_TRUE(round_trip(qov_test::full_sample<CheckedCatalogBootstrapV1>()));
    EXPECT_TRUE(round_trip(qov_test::full_sample<CheckedManagedParentBootstrapIntentV1>()));
    EXPECT_TRUE(round_trip(qov_test::full_sample<CheckedOwnershipMarkerV1>()));
}

// One change to a written map: a new value for a key, or the key removed.
struct Edit {
    std::int64_t key;
    std::optional<Cbor> value;
};
Edit set(std::int64_t key, Cbor value) { return {key, std::move(value)}; }
Edit drop(std::int64_t key) { return {key, std::nullopt}; }

template <class M>
Cbor edited(const std::vector<Edit>& edits) {
    Map map = *qov_test::full_sample<M>().to_cbor().template get_if<Map>();
    for (const Edit& edit : edits) {
        std::erase_if(map, [&](const auto& entry) { return entry.first == edit.key; });
        if (edit.value) map.emplace_back(edit.key, *edit.value);
    }
    return Cbor(std::move(map));
}

struct ReadCase {
    std::string name;
    std::optional<DecodeError> actual;    // none when the read succeeded
    std::optional<DecodeError> expected;  // none when the read must succeed
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

template <class M>
ReadCase read(std::string name, const Cbor& input, std::optional<DecodeError> expected) {
    auto result = M::from_cbor(input);
    return {std::move(name), result ? std::nullopt : std::optional<DecodeError>(result.error()), expected};
}

class CheckedWireRead : public testing::TestWithParam<ReadCase> {};

TEST_P(CheckedWireRead, StopsAtTheFirstFailingKey) {
    const ReadCase& c = GetParam();
    if (!c.expected) {
        EXPECT_FALSE(c.actual.has_value()) << c.actual->debug();
        return;
    }
    ASSERT_TRUE(c.actual.has_value()) << "the read succeeded";
    EXPECT_EQ(c.actual->debug(), c.expected->debug());
}

const Cbor null = Cbor(Null{});
const auto wrong = [](const char* expected) { return DecodeError::wrong_type(expected); };
const auto missing = [](std::int64_t key) { return DecodeError::missing_key(key); };
const auto unknown = [](const char* name, std::int64_t value) { return DecodeError::unknown_enum(name, value); };

Cbor idle_admission() {
    return CheckedActionDirectoryAdmissionV1{.state = CheckedAdmissionState::Idle, .admission_digest = {1}}.to_cbor();
}

Cbor without(Cbor map, std::int64_t key) {
    std::erase_if(*map.get_if<Map>(), [&](const auto& entry) { return entry.first == key; });
    return map;
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, CheckedWireRead,
    testing::Values(
        read<CheckedCatalogBootstrapV1>("NotAMap", Cbor(Array{}), wrong("map")),
        // Key 1 fails before the broken key 2 and the missing key 3 are looked at.
        read<CheckedCatalogBootstrapV1>("RootKindBeforeLaterKeys",
                                        edited<CheckedCatalogBootstrapV1>({set(1, 2), set(2, "x"), drop(3)}),
                                        unknown("CheckedCatalogRootKind", 2)),
        read<CheckedCatalogBootstrapV1>("ProfileOutOfRange", edited<CheckedCatalogBootstrapV1>({set(1, 0), set(2, 3)}),
                                        unknown("CheckedFilesystemProfile", 3)),
        read<CheckedCatalogBootstrapV1>("MissingKey", edited<CheckedCatalogBootstrapV1>({drop(7)}), missing(7)),
        read<CheckedCatalogBootstrapV1>("BytesGivenText", edited<CheckedCatalogBootstrapV1>({set(3, "digest")}),
                                        wrong("bytes")),
        read<CheckedCatalogBootstrapV1>("NestedIdentityErrorUnchanged",
                                        edited<CheckedCatalogBootstrapV1>(
                                            {set(5, edited<CheckedDurableObjectIdentityV1>({set(3, Cbor(Bytes{1}))}))}),
                                        wrong("int")),
        read<CheckedCatalogBootstrapV1>("ExtraKeyIgnored", edited<CheckedCatalogBootstrapV1>({set(99, 1)}),
                                        std::nullopt),
        read<CheckedActionDirectoryAdmissionV1>("IdleWithNullsReads", idle_admission(), std::nullopt),
        read<CheckedActionDirectoryAdmissionV1>("IdleWithoutKey7", without(idle_admission(), 7), missing(7)),
        read<CheckedDurablePathComponentV1>("NegativeMode", edited<CheckedDurablePathComponentV1>({set(2, -1)}),
                                            unknown("CheckedPathComponentMode", -1)),
        read<CheckedDurablePathV1>("ComponentsGivenMap", Cbor(Map{{1, Cbor(Map{})}}), wrong("array")),
        read<CheckedDurablePathV1>("EmptyComponentsRead", Cbor(Map{{1, Cbor(Array{})}}), std::nullopt),
        read<CheckedDurableObjectIdentityV1>("IdentityKindAboveTwo", edited<CheckedDurableObjectIdentityV1>({set(1, 3)}),
                                             unknown("CheckedDurableIdentityKind", 3)),
        read<CheckedManagedParentBootstrapIntentV1>("IntentPhase",
                                                    edited<CheckedManagedParentBootstrapIntentV1>({set(16, 3)}),
                                                    unknown("CheckedManagedBootstrapPhase", 3)),
        read<CheckedManagedParentBootstrapIntentV1>("IntentPurpose",
                                                    edited<CheckedManagedParentBootstrapIntentV1>({set(19, 4)}),
                                                    unknown("CheckedManagedParentPurpose", 4)),
        read<CheckedManagedParentBootstrapIntentV1>("IntentParentMode",
                                                    edited<CheckedManagedParentBootstrapIntentV1>({set(11, 2)}),
                                                    unknown("CheckedPathComponentMode", 2)),
        read<CheckedManagedParentBootstrapIntentV1>(
            "IntentSecondComponentError",
            edited<CheckedManagedParentBootstrapIntentV1>(
                {set(13, Cbor(Array{edited<CheckedManagedBootstrapComponentV1>({}),
                                    edited<CheckedManagedBootstrapComponentV1>({set(9, 5)})}))}),
            unknown("CheckedPathComponentMode", 5)),
        read<CheckedManagedBootstrapComponentV1>("ComponentOptionalsMayBeNull",
                                                 edited<CheckedManagedBootstrapComponentV1>(
                                                     {set(6, null), set(7, null), set(8, null), set(9, null),
                                                      set(10, null), set(11, null)}),
                                                 std::nullopt),
        read<CheckedOwnershipMarkerV1>("MarkerNullIsNotOptional", edited<CheckedOwnershipMarkerV1>({set(12, null)}),
                                       wrong("bytes"))),
    [](const auto& info) { return info.param.name; });

}  // namespace
