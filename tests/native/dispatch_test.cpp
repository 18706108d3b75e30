/*
 * Checks the native boundary: which methods can be called, how a call is refused, and how errors
 * are put into text for the caller. A CallInput carries the method, request and response names
 * together with the encoded request. Dispatch matches the names against the method table before it
 * decodes the bytes, and returns either encoded response bytes or a BoundaryError. The last test
 * covers how a model error becomes such a BoundaryError.
 */
#include <set>

#include <gtest/gtest.h>

#include "boundary_error.hpp"
#include "model/result.hpp"
#include "dispatch.hpp"
#include "methods.hpp"
#include "protocol/messages/qov_error.hpp"

namespace {

using qov_core::native::BoundaryError;
using qov_core::native::Family;
using qov_core::native::find_method;
using qov_core::native::methods;
using qov_core::native::dispatch::CallInput;

// Pins the table's size and the exact submittable set, so adding a method or making one
// submittable means changing this test too.
TEST(MethodTable, ThirtyTwoExactNamesAndNineSubmittable) {
    std::set<std::string_view> names;
    std::set<std::string_view> submittable;
    for (const auto& spec : methods) {
        // The set's insert reports a repeat, so a duplicate name is shown by name and not just as
        // a wrong total below.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        if (spec.submittable) {
            submittable.insert(spec.name);
            EXPECT_TRUE(spec.backend && spec.recorder) << spec.name << ": a submitted method reports through a record";
        }
    }
    EXPECT_EQ(names.size(), 32u);
    EXPECT_EQ(submittable, (std::set<std::string_view>{"merge", "clone_workspace", "materialize", "init_from_sources",
                                                       "clone_repo_member", "push", "pull_snapshot", "pull_head",
                                                       "clone_local_workspace"}));
    EXPECT_EQ(find_method("resolve_forall_targets")->request, "LsRequest");
    EXPECT_EQ(find_method("diff")->response, "DiffManifestResponse");
    EXPECT_EQ(find_method("stash")->family, Family::branch_stash);
    // Lookup is exact: upper case, a trailing space and the empty string all give a null pointer,
    // not a nearby match.
    for (const char* unknown : {"LS", "Status", "ls ", ""}) EXPECT_EQ(find_method(unknown), nullptr) << unknown;
}

// The defaults are an empty request body and the root directory, which suits calls meant to be
// refused; a test that needs another directory sets it afterwards.
CallInput input(std::string method, std::string request, std::string response, qov_core::cbor::Bytes bytes = {}) {
    return CallInput{std::move(method), std::move(request), std::move(response), std::move(bytes), "/"};
}

// The cases follow the order of the checks, each getting one step further than the last: method,
// request name, response name, CBOR, then the message's fields. The name cases carry the byte
// 0xff, which is no valid CBOR, so decoding too early would give a different text.
TEST(Dispatch, NameChecksComeBeforeDecodingAndRequestBeforeResponse) {
    struct Case {
        CallInput in;
        BoundaryError::Class cls;
        std::string text;
    };
    const Case cases[] = {
        {input("", "LsRequest", "LsResponse"), BoundaryError::Class::Value, "unsupported qov-core method: "},
        {input("stash", "X", "Y", {0xff}), BoundaryError::Class::Value, "stash expects StashRequest, got X"},
        {input("stash", "StashRequest", "Y", {0xff}), BoundaryError::Class::Value,
         "stash returns StashResponse, got Y"},
        {input("stash", "StashRequest", "StashResponse"), BoundaryError::Class::Value, "decode CBOR failed"},
        {input("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse"),
         BoundaryError::Class::Value, "decode CBOR failed"},
        {input("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", {0xa1, 0x01, 0x01}),
         BoundaryError::Class::Value,
         "decode TransportCapabilitiesRequest failed: WrongType { expected: \"text\" } at protocol_version: key 1 of "
         "TransportCapabilitiesRequest"},
    };
    for (const auto& c : cases) {
        auto r = qov_core::native::dispatch::call(c.in);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().cls, c.cls) << c.text;
        EXPECT_EQ(r.error().text, c.text);
        // Refusals made before a method runs have no model error attached, so a caller gets just
        // the class and the text.
        EXPECT_FALSE(r.error().model);
    }
}

TEST(Dispatch, TransportCapabilitiesAnswersFromAnyDirectory) {
    // {1: "qov.protocol/v0"}
    qov_core::cbor::Bytes request{0xa1, 0x01, 0x6f};
    // The head byte 0x6f above announces a text of 15 bytes, the length of this string. A longer
    // or shorter version text needs another head byte.
    for (char c : std::string("qov.protocol/v0")) request.push_back(static_cast<std::uint8_t>(c));
    CallInput in = input("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse",
                         request);
    // A directory that does not exist shows that this method answers without opening a workspace
    // there.
    in.invocation_dir = "/nonexistent/directory";
    auto r = qov_core::native::dispatch::call(in);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, (qov_core::cbor::Bytes{0xa2, 0x01, 0xf5, 0x02, 0xf4}));
}

TEST(BoundaryError, ModelErrorsKeepTheirFieldsAndTargetKind) {
    using qov_core::ErrorCode;
    using qov_core::ModelError;
    const BoundaryError member =
        BoundaryError::from_model(ModelError(ErrorCode::MemberNotFound, "gone").with_member("mem_a", "libs/a"));
    // An error from the model is a Runtime one, unlike the Value class of the refused calls above,
    // and its text starts with the code's name.
    EXPECT_EQ(member.cls, BoundaryError::Class::Runtime);
    EXPECT_EQ(member.text, "MemberNotFound: member 'mem_a' at 'libs/a': gone");
    ASSERT_TRUE(member.model);
    EXPECT_EQ(qov_core::native::target_kind_attribute(*member.model), "Member");
    EXPECT_EQ(member.type_and_text(), "RuntimeError: MemberNotFound: member 'mem_a' at 'libs/a': gone");

    // The fields are set by hand to take the kind through its steps: @root alone gives Member,
    // adding the path "." gives Root, and an error with neither field has no kind.
    ModelError root_only(ErrorCode::IoError, "x");
    root_only.member_id = "@root";
    EXPECT_EQ(qov_core::native::target_kind_attribute(root_only), "Member") << "@root without its path is a member";
    root_only.member_path = ".";
    EXPECT_EQ(qov_core::native::target_kind_attribute(root_only), "Root");
    EXPECT_EQ(qov_core::native::target_kind_attribute(ModelError(ErrorCode::IoError, "x")), std::nullopt);
    EXPECT_EQ(BoundaryError::protocol("bad").type_and_text(), "ValueError: bad");
}

}  // namespace
