/*
 * Checks the rules for ids and for who an operation is attributed to. Ids are parsed from text and
 * must carry their type's prefix. Attribution is validated in layers: actor and git identity each
 * have their own rules, and OperationAttribution runs them over the parts that are set and reports
 * the first failure. The last test converts an attribution from its protocol form and back.
 */
#include <gtest/gtest.h>

#include "model/attribution.hpp"
#include "model/ids.hpp"
#include "protocol/messages/request_meta.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::model::GitObjectIdentity;
using qov_core::model::MemberId;
using qov_core::model::OperationActor;
using qov_core::model::OperationAttribution;
using qov_core::model::SourceId;
using qov_core::model::WorkspaceId;

TEST(Ids, PortableTextAfterTheExactPrefix) {
    // At least one character must follow the prefix, and an underscore is enough: ws__ passes
    // where ws_ alone does not.
    for (const char* good : {"ws_a", "ws_A-1.b_2", "ws__"}) {
        auto id = WorkspaceId::parse_str(good);
        ASSERT_TRUE(id.has_value()) << good;
        EXPECT_EQ(id->str(), good);
    }
    // The prefix is case-sensitive and must open the text, so WS_a and xws_a fail. The rest
    // refuses spaces, slashes and non-ASCII letters. All of these share one message, which does
    // not say which rule was broken.
    for (const char* bad : {"ws_", "WS_a", "ws_a b", "ws_\xc3\xa9", "ws", "", "xws_a", "ws_a/b"}) {
        auto id = WorkspaceId::parse_str(bad);
        ASSERT_FALSE(id.has_value()) << bad;
        EXPECT_EQ(id.error().code, ErrorCode::InvalidRequest);
        EXPECT_EQ(id.error().message, "id must start with ws_ and contain only portable characters");
        EXPECT_FALSE(id.error().member_id);
    }
    // A well-formed workspace id is still no member id, and the message names the prefix that was
    // wanted, not the one that was given.
    EXPECT_EQ(MemberId::parse_str("ws_x").error().message,
              "id must start with mem_ and contain only portable characters");
    EXPECT_TRUE(MemberId::parse_str("mem_x").has_value());
    EXPECT_EQ(SourceId::parse_str("src_").error().message,
              "id must start with src_ and contain only portable characters");
}

// Turns a result into text so one comparison covers both outcomes; "ok" stands for success in the
// expected columns.
std::string failure(const qov_core::Result<void>& r) { return r ? std::string("ok") : r.error().message; }

// Absent and blank differ: an optional field left unset passes, but one that is set must hold more
// than white space.
TEST(Attribution, ActorRules) {
    EXPECT_EQ(failure(OperationActor{"   ", {}, {}, {}}.validate()), "actor.actor_id must not be empty");
    EXPECT_EQ(failure(OperationActor{"a", {}, {}, {}}.validate()), "ok");
    EXPECT_EQ(failure(OperationActor{"a", "", {}, {}}.validate()), "actor.display_name must not be empty");
    EXPECT_EQ(failure(OperationActor{"a", "A", "\xe2\x80\x83", {}}.validate()), "actor.email must not be empty")
        << "an em space is white space";
    EXPECT_EQ(failure(OperationActor{"a", {}, {}, "\t"}.validate()), "actor.authority must not be empty");
}

struct IdentityCase {
    const char* name;
    const char* email;
    // Minutes from UTC; unset is valid.
    std::optional<std::int64_t> tz;
    const char* expected;
};

// Three refusals are kept apart: blank text is empty, text made up solely of edge punctuation
// holds no signature value, and control characters or angle brackets cannot be represented. The
// offset limit is inclusive, 24 hours of 60 minutes either way, so 1440 passes and 1441 does not.
TEST(Attribution, GitIdentityRules) {
    const IdentityCase cases[] = {
        {"Jr.", "a@b", {}, "ok"},
        {",;", "a@b", {}, "git_identity.name does not contain a Git signature value"},
        {"A\tB", "a@b", {}, "git_identity.name contains characters Git signatures cannot represent"},
        {"   ", "a@b", {}, "git_identity.name must not be empty"},
        {"A <x>", "a@b", {}, "git_identity.name contains characters Git signatures cannot represent"},
        {"A\xc2\x85", "a@b", {}, "git_identity.name contains characters Git signatures cannot represent"},
        {"J\xc3\xb6rg", "a@b", {}, "ok"},
        {"\xc2\xa0\"x\"", "a@b", {}, "ok"},
        {"A", "", {}, "git_identity.email must not be empty"},
        {"A", "'\\'", {}, "git_identity.email does not contain a Git signature value"},
        {"A", "a@b", 1440, "ok"},
        {"A", "a@b", -1440, "ok"},
        {"A", "a@b", 1441, "git identity timezone offset is out of range"},
        {"A", "a@b", -1441, "git identity timezone offset is out of range"},
    };
    for (const auto& c : cases) {
        GitObjectIdentity id{c.name, c.email, std::nullopt, c.tz};
        const auto r = id.validate();
        EXPECT_EQ(failure(r), c.expected) << c.name << " / " << c.email;
        if (!r) {
            EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
        }
    }
    EXPECT_TRUE(qov_core::model::is_git_signature_edge_character(U' '));
    // A full stop is not trimmed as an edge character, in line with "Jr." being accepted above.
    EXPECT_FALSE(qov_core::model::is_git_signature_edge_character(U'.'));
    EXPECT_FALSE(qov_core::model::is_git_signature_edge_character(U'\u00a0'));
}

// Faults are cleared one at a time to expose the order. Actor and author are both bad at first,
// and the actor is reported; resetting it brings out the author's empty name. Committer and
// credential are then tried alone.
TEST(Attribution, FirstFailureWinsAndNullsValidate) {
    OperationAttribution a;
    a.actor = OperationActor{"", {}, {}, {}};
    a.git_author = GitObjectIdentity{"", "x", {}, {}};
    EXPECT_EQ(failure(a.validate()), "actor.actor_id must not be empty");
    a.actor.reset();
    EXPECT_EQ(failure(a.validate()), "git_identity.name must not be empty");
    a.git_author.reset();
    // The author is cleared first, so this failure can come only from the committer, whose offset
    // of 2000 is past 1440.
    a.git_committer = GitObjectIdentity{"C", "c@x", {}, 2000};
    EXPECT_EQ(failure(a.validate()), "git identity timezone offset is out of range");
    a.git_committer.reset();
    a.credential_ref = " ";
    EXPECT_EQ(failure(a.validate()), "credential_ref must not be empty");
    EXPECT_EQ(failure(OperationAttribution{}.validate()), "ok");
}

TEST(Attribution, ProtocolFormsConvertFieldByField) {
    qov_core::protocol::messages::OperationAttribution wire;
    wire.actor = qov_core::protocol::messages::OperationActor{"alice", {}, "a@x", {}};
    wire.git_committer = qov_core::protocol::messages::GitObjectIdentity{"A", "a@x", 5, 60};
    const OperationAttribution model = qov_core::model::from_protocol(wire);
    EXPECT_EQ(model.actor->email, "a@x");
    EXPECT_EQ(model.git_committer->timezone_offset_minutes, 60);
    EXPECT_FALSE(model.git_author);
    // Converting back must give an equal message, so a field dropped or swapped in one direction
    // shows up, and unset fields must stay unset.
    EXPECT_EQ(qov_core::model::to_protocol(model), wire);
}

}  // namespace
