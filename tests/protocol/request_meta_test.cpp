/*
 * Checks how a request's meta, given as a CBOR value tree, is read into RequestMeta, and which
 * error stops the read. Small builders make a valid map and then fill or spoil one place in it,
 * nested maps included, so that the expected error points at that place. They take maps by value
 * and return the changed copy, so cases do not affect each other. The refusals run through one
 * parameterized test; the others cover accepted input, the helpers that judge transport options
 * and selections, attribution written back, and enum names and numbers.
 */
#include <gtest/gtest.h>

#include "protocol/messages/request_meta.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::DecodeError;
using qov_core::cbor::Map;
using qov_core::cbor::Null;

// All nine keys must be there: an absent optional field is given as null, and leaving its key out
// is refused, as missing_3_with_later_keys and missing_9 show.
Map minimal_meta() {
    Map m{{1, Cbor("req-1")}, {2, Cbor("v0")}};
    for (std::int64_t k = 3; k <= 9; ++k) m.emplace_back(k, Cbor(Null{}));
    return m;
}

// Replaces the first entry with this key in its place, or appends one when there is none. `value`
// is moved from inside the loop, which works only because the function returns at once.
Map with(Map m, std::int64_t key, Cbor value) {
    for (auto& [k, v] : m) {
        if (k == key) {
            v = std::move(value);
            return m;
        }
    }
    m.emplace_back(key, std::move(value));
    return m;
}

Map without(Map m, std::int64_t key) {
    std::erase_if(m, [&](const auto& e) { return e.first == key; });
    return m;
}

// Eight null settings with one replaced. A key outside 1 to 8 would be appended as a ninth entry.
Map policy(std::int64_t key, Cbor value) {
    Map p;
    for (std::int64_t k = 1; k <= 8; ++k) p.emplace_back(k, Cbor(Null{}));
    return with(std::move(p), key, std::move(value));
}

Map transport(Cbor identity, Cbor list, Cbor scheme) {
    return Map{{1, std::move(identity)}, {2, std::move(list)}, {3, std::move(scheme)}};
}

// The four lists are empty arrays since a null list is refused, as selection_members_null shows
// for key 2, while `all` may be null.
Map selection(Cbor all) {
    return Map{{1, std::move(all)}, {2, Cbor(Array{})}, {3, Cbor(Array{})}, {4, Cbor(Array{})}, {5, Cbor(Array{})}};
}

TEST(RequestMeta, MinimalMetaReadsWithOnlyIdAndVersion) {
    auto meta = RequestMeta::from_cbor(Cbor(minimal_meta()));
    ASSERT_TRUE(meta.has_value()) << meta.error().debug();
    EXPECT_EQ(meta->request_id, "req-1");
    EXPECT_EQ(meta->schema_version, "v0");
    // Each operand tests whether the optional holds something, not its value: a dry_run read as
    // false in place of absent would fail here.
    EXPECT_FALSE(meta->workspace || meta->selection || meta->policy || meta->dry_run || meta->attribution ||
                 meta->transport || meta->invocation);
}

TEST(RequestMeta, UnknownKeysAndKeyOrderDoNotMatter) {
    Map m = minimal_meta();
    std::reverse(m.begin(), m.end());
    m.emplace_back(10, Cbor("ignored"));
    auto meta = RequestMeta::from_cbor(Cbor(m));
    ASSERT_TRUE(meta.has_value()) << meta.error().debug();
    EXPECT_EQ(*meta, *RequestMeta::from_cbor(Cbor(minimal_meta())));
}

struct MetaRefusalCase {
    const char* name;
    Cbor input;
    DecodeError error;
};

void PrintTo(const MetaRefusalCase& r, std::ostream* os) { *os << r.name; }

class RequestMetaRefusal : public testing::TestWithParam<MetaRefusalCase> {};

TEST_P(RequestMetaRefusal, FirstFailingFieldEndsTheRead) {
    auto r = RequestMeta::from_cbor(GetParam().input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error) << r.error().debug();
}

// Entry of the remote identity list that has key 1 alone. The meta and transport maps around it
// both have key 2, so the expected missing_key(2) can come only from this innermost map.
const Map rsi_missing_key2 = Map{{1, Cbor("origin")}};

// The errors name no path, so the nested cases keep the outer maps valid. In actor_id_missing the
// meta and the attribution both have key 1 and only the actor lacks it. sync_6 lies just past 5,
// the number that reads as ff_only, and partial_neg shows that a negative number reaches the error
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestMetaRefusal,
    testing::Values(
        MetaRefusalCase{"not_a_map", Cbor(Array{}), DecodeError::wrong_type("map")},
        MetaRefusalCase{"missing_3_with_later_keys", Cbor(without(minimal_meta(), 3)), DecodeError::missing_key(3)},
        MetaRefusalCase{"missing_9", Cbor(without(minimal_meta(), 9)), DecodeError::missing_key(9)},
        MetaRefusalCase{"request_id_null", Cbor(with(minimal_meta(), 1, Cbor(Null{}))), DecodeError::wrong_type("text")},
        MetaRefusalCase{"dry_run_int", Cbor(with(minimal_meta(), 6, Cbor(1))), DecodeError::wrong_type("bool")},
        MetaRefusalCase{"sync_6", Cbor(with(minimal_meta(), 5, Cbor(policy(3, Cbor(6))))),
                DecodeError::unknown_enum("SyncBehavior", 6)},
        MetaRefusalCase{"partial_2", Cbor(with(minimal_meta(), 5, Cbor(policy(1, Cbor(2))))),
                DecodeError::unknown_enum("PartialBehavior", 2)},
        MetaRefusalCase{"partial_neg", Cbor(with(minimal_meta(), 5, Cbor(policy(1, Cbor(-1))))),
                DecodeError::unknown_enum("PartialBehavior", -1)},
        MetaRefusalCase{"policy_enum_text", Cbor(with(minimal_meta(), 5, Cbor(policy(2, Cbor("allow"))))),
                DecodeError::wrong_type("int")},
        MetaRefusalCase{"concurrency_float", Cbor(with(minimal_meta(), 5, Cbor(policy(6, Cbor(1.0))))),
                DecodeError::wrong_type("int")},
        MetaRefusalCase{"selection_members_null",
                Cbor(with(minimal_meta(), 4, Cbor(with(selection(Cbor(Null{})), 2, Cbor(Null{}))))),
                DecodeError::wrong_type("array")},
        MetaRefusalCase{"selection_member_not_text",
                Cbor(with(minimal_meta(), 4, Cbor(with(selection(Cbor(Null{})), 3, Cbor(Array{Cbor(1)}))))),
                DecodeError::wrong_type("text")},
        MetaRefusalCase{"transport_list_null",
                Cbor(with(minimal_meta(), 8, Cbor(transport(Cbor(Null{}), Cbor(Null{}), Cbor(Null{}))))),
                DecodeError::wrong_type("array")},
        MetaRefusalCase{"url_scheme_3",
                Cbor(with(minimal_meta(), 8, Cbor(transport(Cbor(Null{}), Cbor(Array{}), Cbor(3))))),
                DecodeError::unknown_enum("UrlScheme", 3)},
        MetaRefusalCase{"remote_identity_missing_2",
                Cbor(with(minimal_meta(), 8,
                          Cbor(transport(Cbor(Null{}), Cbor(Array{Cbor(rsi_missing_key2)}), Cbor(Null{}))))),
                DecodeError::missing_key(2)},
        MetaRefusalCase{"invocation_not_map", Cbor(with(minimal_meta(), 9, Cbor("/tmp"))), DecodeError::wrong_type("map")},
        MetaRefusalCase{"actor_id_missing",
                Cbor(with(minimal_meta(), 7,
                          Cbor(Map{{1, Cbor(Map{{2, Cbor(Null{})}, {3, Cbor(Null{})}, {4, Cbor(Null{})}})},
                                   {2, Cbor(Null{})},
                                   {3, Cbor(Null{})},
                                   {4, Cbor(Null{})}}))),
                DecodeError::missing_key(1)}),
    [](const auto& info) { return info.param.name; });

TEST(RequestMeta, PolicyAndTransportValuesReadBack) {
    Map m = with(minimal_meta(), 5, Cbor(policy(3, Cbor(5))));
    m = with(m, 8, Cbor(transport(Cbor(Null{}), Cbor(Array{}), Cbor(Null{}))));
    m = with(m, 6, Cbor(Null{}));
    auto meta = RequestMeta::from_cbor(Cbor(m));
    ASSERT_TRUE(meta.has_value()) << meta.error().debug();
    EXPECT_EQ(meta->policy->sync, SyncBehavior::ff_only);
    EXPECT_FALSE(has_ssh_identity_options(meta->transport));
    EXPECT_FALSE(meta->dry_run.value_or(false));

    TransportOptions with_identity;
    with_identity.remote_ssh_identities.push_back({"origin", "/k"});
    EXPECT_TRUE(has_ssh_identity_options(with_identity));
    // An identity entry is what counts: a URL scheme on its own, like the empty list read above,
    // gives false.
    TransportOptions scheme_only;
    scheme_only.url_scheme = UrlScheme::ssh;
    EXPECT_FALSE(has_ssh_identity_options(scheme_only));
}

TEST(Selection, ExplicitnessAndTokens) {
    Selection all;
    all.all = true;
    EXPECT_TRUE(is_explicit(all));
    EXPECT_EQ(selection_tokens(all), std::vector<std::string>{"@all"});

    Selection none;
    EXPECT_FALSE(is_explicit(none));
    EXPECT_EQ(selection_tokens(none), std::vector<std::string>{"@default"});
    EXPECT_EQ(selection_tokens(std::nullopt), std::vector<std::string>{"@default"});

    // The initializers are positional: the last list is `exclude`, and its mem_c yields no token.
    // The other tokens follow field order, after @all.
    Selection mixed{true, {"mem_a"}, {"libs/b"}, {"@root"}, {"mem_c"}};
    EXPECT_EQ(selection_tokens(mixed), (std::vector<std::string>{"@all", "mem_a", "libs/b", "@root"}));

    // Excluding something is an explicit choice, yet the tokens do not show it: they are the same
    // as for an empty selection. A caller that needs the exclusions has to look at `exclude`
    // itself.
    Selection only_exclude;
    only_exclude.exclude = {"mem_c"};
    EXPECT_TRUE(is_explicit(only_exclude));
    EXPECT_EQ(selection_tokens(only_exclude), std::vector<std::string>{"@default"});
}

TEST(Attribution, AllNullReadsAsEmptyAndWritesBackEveryKey) {
    Map all_null{{1, Cbor(Null{})}, {2, Cbor(Null{})}, {3, Cbor(Null{})}, {4, Cbor(Null{})}};
    auto a = OperationAttribution::from_cbor(Cbor(all_null));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, OperationAttribution{});
    // Equality with the input shows that unset fields are written as null under all four keys, not
    // left out.
    EXPECT_EQ(a->to_cbor(), Cbor(all_null));
}

TEST(Attribution, RoundTripAndDebugRendering) {
    OperationAttribution a;
    a.actor = OperationActor{"alice", "Alice \"A\"", std::nullopt, std::nullopt};
    a.git_author = GitObjectIdentity{"Alice", "a@example.com", 1700000000000, -60};
    auto back = OperationAttribution::from_cbor(a.to_cbor());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    // Set optionals print as Some(...), unset ones as None, and quotes inside a text are escaped.
    EXPECT_EQ(qov_core::protocol::debug_string(*a.actor),
              "OperationActor { actor_id: \"alice\", display_name: Some(\"Alice \\\"A\\\"\"), email: None, "
              "authority: None }");
}

TEST(WireEnums, NamesAndNumbersComeFromOneTable) {
    using qov_core::protocol::enum_from_number;
    using qov_core::protocol::enum_name;
    EXPECT_EQ(enum_name(ActionKind::RemoteIdentity), "RemoteIdentity");
    EXPECT_EQ(static_cast<int>(ActionKind::RemoteIdentity), 29);
    // 30 is the first number past RemoteIdentity's 29 and gives nothing, so an action added there
    // means moving this bound; the same goes for 7 and 8 of AggregateStatus.
    EXPECT_EQ(enum_from_number<ActionKind>(30), std::nullopt);
    EXPECT_EQ(enum_name(AggregateStatus::Conflicted), "Conflicted");
    EXPECT_EQ(enum_from_number<AggregateStatus>(7), AggregateStatus::Conflicted);
    EXPECT_EQ(enum_from_number<AggregateStatus>(8), std::nullopt);
    EXPECT_EQ(enum_name(SyncBehavior::ff_only), "ff_only");
}

}  // namespace
