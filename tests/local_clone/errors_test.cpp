// Store errors and family refusals become the system's errors by variant, never by text.

#include <gmock/gmock.h>

#include "family_store_contract.hpp"
#include "local_clone/errors.hpp"
#include "model/error_code.hpp"

namespace {

namespace errors = qov_core::local_clone::errors;
namespace se = qov_family_store_contract::store_error;
using qov_core::ErrorCode;
using qov_family_model::RowState;
using qov_family_model::transition::Refusal;
using qov_family_store_contract::StoreError;
using qov_family_store_contract::StoreOperation;

// `text` must parse as a member name, because the optional that parse returns is dereferenced
// directly.
qov_family_model::MemberName nm(std::string_view text) { return *qov_family_model::MemberName::parse(text); }

// Fills every text field whatever the kind, so one helper serves all the refusal rows and the
// wording for a kind can draw on whichever fields it needs. The exact-text test below relies on
// the name being "b".
Refusal refusal(Refusal::Kind kind) {
    Refusal r;
    r.kind = kind;
    r.name = "b";
    r.path = "../ws-b";
    r.other = "../ws";
    r.holder = "c";
    r.detail = "bad";
    return r;
}

// One row of the table: an error, the code it must map to, and a name that becomes part of the
// generated test's name. The name is a view, which is fine for the string literals used here
// because they live as long as the program.
struct StoreCase {
    std::string_view name;
    StoreError error;
    ErrorCode code;
};

// A refusal is wrapped in a single store variant, so its code has to come from the refusal kind
// inside it. Names, paths or allocations that clash give PathCollision, a missing member gives
// MemberNotFound, and the other kinds give InvalidRequest. A new variant or kind needs its own row
// here, since nothing in this table notices that one is absent.
const StoreCase store_cases[] = {
    {"LockHeld", se::LockHeld{"/w/.qov/local-family.lock"}, ErrorCode::OpenOperation},
    {"LockUnsupported", se::LockUnsupported{"no locks"}, ErrorCode::UnsupportedOperation},
    {"Malformed", se::Malformed{"/w/.qov/local-family.yml", "bad"}, ErrorCode::ManifestInvalid},
    {"Oversized", se::Oversized{"/w/.qov/family-root", 2, 1}, ErrorCode::ManifestInvalid},
    {"IndexAndPointer", se::IndexAndPointer{"/w"}, ErrorCode::ManifestInvalid},
    {"DanglingPointer", se::DanglingPointer{"/m/.qov/family-root", "/w", "why"}, ErrorCode::ManifestInvalid},
    {"NotInFamily", se::NotInFamily{"/w"}, ErrorCode::MemberNotFound},
    {"Io", se::Io{StoreOperation::WriteIndex, "/w/.qov/local-family.yml", "disk"}, ErrorCode::IoError},
    {"PartiallyApplied", se::PartiallyApplied{StoreOperation::WritePointer, "/m/.qov/family-root", {}, "disk"},
     ErrorCode::IoError},
    {"PointerStillInstalled", se::PointerStillInstalled{nm("b"), "/m"}, ErrorCode::InvalidRequest},
    {"MemberPathMismatch", se::MemberPathMismatch{nm("b"), "/m", "/x"}, ErrorCode::InvalidRequest},
    {"NotImplemented", se::NotImplemented{StoreOperation::Lock}, ErrorCode::UnsupportedOperation},
    {"RefusedNameTaken", se::Refused{refusal(Refusal::Kind::NameTaken)}, ErrorCode::PathCollision},
    {"RefusedPathNotNormalised", se::Refused{refusal(Refusal::Kind::PathNotNormalised)}, ErrorCode::InvalidRequest},
    {"RefusedAllocationHeld", se::Refused{refusal(Refusal::Kind::AllocationHeld)}, ErrorCode::PathCollision},
    {"RefusedPathTaken", se::Refused{refusal(Refusal::Kind::PathTaken)}, ErrorCode::PathCollision},
    {"RefusedPathNested", se::Refused{refusal(Refusal::Kind::PathNested)}, ErrorCode::PathCollision},
    {"RefusedRowInvalid", se::Refused{refusal(Refusal::Kind::RowInvalid)}, ErrorCode::InvalidRequest},
    {"RefusedNoSuchMember", se::Refused{refusal(Refusal::Kind::NoSuchMember)}, ErrorCode::MemberNotFound},
    {"RefusedWrongState", se::Refused{refusal(Refusal::Kind::WrongState)}, ErrorCode::InvalidRequest},
    {"RefusedAllocationMismatch", se::Refused{refusal(Refusal::Kind::AllocationMismatch)}, ErrorCode::InvalidRequest},
    {"RefusedNotDisposing", se::Refused{refusal(Refusal::Kind::NotDisposing)}, ErrorCode::InvalidRequest},
};

class LocalErrors : public ::testing::TestWithParam<StoreCase> {};

// Runs once per row. The expected message is built from the store's own display text, so this test
// pins the code and the prefix while the wording itself is pinned by the literal texts further
// down.
TEST_P(LocalErrors, EachStoreErrorHasItsCodeAndText) {
    const StoreCase& c = GetParam();
    const auto error = errors::store(c.error);
    EXPECT_EQ(error.code, c.code) << qov_core::model::error_code_name(error.code);
    const std::string text = qov_family_store_contract::display(c.error);
    // A refusal is passed on word for word, while any other store error gains the "local family: "
    // prefix.
    const bool refused = std::holds_alternative<se::Refused>(c.error);
    EXPECT_EQ(error.message, refused ? text : "local family: " + text);
    // The member fields stay empty even for errors that carry a member name or path; those details
    // reach the caller through the message alone.
    EXPECT_FALSE(error.member_id);
    EXPECT_FALSE(error.member_path);

    // The label goes in front of the finished message and leaves the code alone. A LockHeld error
    // therefore carries two prefixes, "local family list: local family: ...", and a refusal only
    // the label.
    const auto labelled = errors::store_in("local family list", c.error);
    EXPECT_EQ(labelled.code, c.code);
    EXPECT_EQ(labelled.message, "local family list: " + error.message);
}

// The row's name becomes the test's suffix. GoogleTest requires these suffixes to be unique and
// made of letters, digits and underscores, so row names must follow that too.
INSTANTIATE_TEST_SUITE_P(Variants, LocalErrors, ::testing::ValuesIn(store_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole messages are spelled out here, so a change in the store's display text fails this test
// even though the table test would follow it.
TEST(LocalErrorTexts, ComposeLabelPrefixAndStoreText) {
    EXPECT_EQ(errors::store_in("local disband", se::LockHeld{"/w/.qov/local-family.lock"}).message,
              "local disband: local family: family lock /w/.qov/local-family.lock is held by another operation");
    EXPECT_EQ(errors::store(se::Refused{refusal(Refusal::Kind::NoSuchMember)}).message, "no family member named `b`");
    EXPECT_EQ(errors::store_in("local family list", se::Malformed{"/w/.qov/local-family.yml", "bad"}).message,
              "local family list: local family: /w/.qov/local-family.yml is malformed: bad");
    // The list of effects holds one entry, and the message reports it as a count, "after 1
    // effect(s)", not by naming what was written.
    EXPECT_EQ(errors::store(se::PartiallyApplied{StoreOperation::WriteIndex, "/w/.qov/local-family.yml",
                                                 {qov_family_store_contract::MetadataEffect::index_written()},
                                                 "Input/output error (os error 5)"})
                  .message,
              "local family: WriteIndex /w/.qov/local-family.yml failed after 1 effect(s): Input/output error (os "
              "error 5)");
}

TEST(LocalErrorTexts, UnsupportedAndUnknownLocal) {
    const auto unsupported = errors::unsupported("local create with dry_run");
    EXPECT_EQ(unsupported.code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(unsupported.message, "local create with dry_run is not supported by this qov-core build");

    // No state means that no row has this name at all. The message then explains that the name is
    // not looked up as a Git remote either.
    const auto unknown = errors::unknown_local("feat", std::nullopt);
    EXPECT_EQ(unknown.code, ErrorCode::UnknownLocal);
    EXPECT_EQ(unknown.message,
              "local family merge: no ready family member is named `feat`; `merge --remote` resolves family names "
              "only and never falls back to a Git remote");
    // With a state, the row exists but cannot be a source, and the text says which state it is in.
    // Ready is passed as well, which shows that the function words whatever state it is given and
    // does not itself judge readiness.
    for (const auto& [state, text] : {std::pair{RowState::Creating, "creating"}, std::pair{RowState::Ready, "ready"},
                                      std::pair{RowState::Disposing, "disposing"}}) {
        const auto not_ready = errors::unknown_local("feat", state);
        EXPECT_EQ(not_ready.code, ErrorCode::UnknownLocal);
        EXPECT_EQ(not_ready.message, fmt::format("local family merge: `feat` is a family member whose row is {}, "
                                                 "not ready; only a ready member is a merge source",
                                                 text));
    }
}

}  // namespace
