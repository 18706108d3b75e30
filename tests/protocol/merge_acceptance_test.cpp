// The acceptance projections carry exactly the parts that their kind has: member verdicts,
// root bases and the four acceptance shapes, with the gap list always an array.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/merge_acceptance.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;

// Keys of a written map whose value is null, ascending.
std::vector<std::int64_t> null_keys(const Cbor& written) {
    std::vector<std::int64_t> out;
    // The result of get_if is dereferenced without a check, so `written` must be a map. Keys come
    // out in the order written, with no sort here, so the ascending lists expected below also pin
    // the writer's key order.
    for (const auto& [key, value] : *written.get_if<qov_core::cbor::Map>()) {
        if (value.is_null()) out.push_back(key);
    }
    return out;
}

const MergeAcceptedLockMemberProjection lock_row{
    .path = "a", .source_id = "src_a", .source_kind = 0, .detached = false, .dirty = false, .materialized = true};

// Key 2 holds the kind: 0 selected, 1 unselected but present, 2 absent. Key 5 follows the lock
// row, as it is null only for the absent member, which is given none; keys 3 and 4 hold a value
// only for the selected member.
TEST(AcceptedMemberVerdict, EachKindCarriesItsParts) {
    const auto selected = selected_member("mem_a", {.branch = "main", .before_commit = "b", .resulting_commit = "r"},
                                          {.branch = "main", .commit = "r"}, lock_row);
    EXPECT_EQ(*selected.to_cbor().find(2), Cbor(0));
    EXPECT_EQ(null_keys(selected.to_cbor()), std::vector<std::int64_t>{});

    const auto unselected = unselected_present_member("mem_b", lock_row);
    EXPECT_EQ(*unselected.to_cbor().find(2), Cbor(1));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(null_keys(unselected.to_cbor()), (std::vector<std::int64_t>{3, 4}));

    const auto absent = absent_member("mem_c");
    EXPECT_EQ(*absent.to_cbor().find(2), Cbor(2));
    EXPECT_EQ(null_keys(absent.to_cbor()), (std::vector<std::int64_t>{3, 4, 5}));
}

// Key 1 holds the kind (0 born and attached, 1 born and detached, 2 unborn), key 2 the commit and
// key 3 the branch. The part a kind lacks is written as null, not left out.
TEST(AcceptedRootBase, EachKindCarriesItsCommitAndBranch) {
    const auto unborn = unborn_attached_root("main").to_cbor();
    EXPECT_EQ(*unborn.find(1), Cbor(2));
    EXPECT_TRUE(unborn.find(2)->is_null());
    EXPECT_EQ(*unborn.find(3), Cbor("main"));

    const auto detached = born_detached_root("c1").to_cbor();
    EXPECT_EQ(*detached.find(1), Cbor(1));
    EXPECT_EQ(*detached.find(2), Cbor("c1"));
    EXPECT_TRUE(detached.find(3)->is_null());

    const auto attached = born_attached_root("c1", "main").to_cbor();
    EXPECT_EQ(*attached.find(1), Cbor(0));
    EXPECT_EQ(*attached.find(2), Cbor("c1"));
    EXPECT_EQ(*attached.find(3), Cbor("main"));
}

TEST(AcceptanceProjection, InstalledWritesFormZeroAlsoWithoutAWorkspace) {
    const Cbor written = installed_acceptance(std::nullopt).to_cbor();
    EXPECT_EQ(*written.find(1), Cbor(0));
    // Even without a workspace, key 2 holds a map of its own, so it does not appear among the null
    // keys checked next.
    EXPECT_EQ(*written.find(2), Cbor(qov_core::cbor::Map{{1, Cbor(0)}, {2, Cbor()}}));
    EXPECT_EQ(null_keys(written), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(*written.find(6), Cbor(Array{}));
}

TEST(AcceptanceProjection, LegacyWorkspaceCarriesItsCode) {
    const Cbor written = legacy_workspace_acceptance({.root = born_detached_root("c1")}).to_cbor();
    EXPECT_EQ(*written.find(1), Cbor(1));
    EXPECT_EQ(*written.find(4), Cbor(1));
    EXPECT_EQ(null_keys(written), (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(*written.find(6), Cbor(Array{}));
}

TEST(AcceptanceProjection, LegacyEvidenceGapsAreAscendingDistinctAndNeverNull) {
    const std::vector<std::uint8_t> none;
    const Cbor without_gaps = legacy_evidence_acceptance({}, none).to_cbor();
    EXPECT_EQ(*without_gaps.find(1), Cbor(2));
    EXPECT_EQ(*without_gaps.find(6), Cbor(Array{}));
    // Key 5 is not listed: evidence built from `{}` still counts as a part that is present.
    EXPECT_EQ(null_keys(without_gaps), (std::vector<std::int64_t>{2, 3, 4}));

    const std::vector<std::uint8_t> gaps{3, 0, 3, 1};
    // The input 3, 0, 3, 1 comes out as 0, 1, 3: sorted, with the second 3 dropped, so a caller
    // need not prepare the list.
    EXPECT_EQ(*legacy_evidence_acceptance({}, gaps).to_cbor().find(6), Cbor(Array{Cbor(0), Cbor(1), Cbor(3)}));
}

TEST(AcceptanceProjection, NoneCarriesNothing) {
    const Cbor written = no_acceptance().to_cbor();
    EXPECT_EQ(*written.find(1), Cbor(3));
    EXPECT_EQ(null_keys(written), (std::vector<std::int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(*written.find(6), Cbor(Array{}));
}

}  // namespace
