/*
 * Pins the text rules that records are checked against: schema ids, prefixed ids, slugs, UUIDs and
 * non-blank text. Each rule is fed accepted values and near misses, and refusals go through one
 * helper that compares code and message exactly. The label passed to a rule comes back in its
 * message, so callers can tell which key was refused. The schema rules are run as a table because
 * their error code depends on which of the two ids is at fault.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "artifact/record_rules.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::Result;
using namespace qov_core::artifact;

// A refusal must carry exactly the code and message, and nothing else.
void expect_refusal(const Result<void>& r, ErrorCode code, const std::string& message) {
    // A failed ASSERT leaves only this helper, not the calling test, so a loop over bad values
    // goes on. It also keeps error() from being read on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << "accepted, expected: " << message;
    EXPECT_EQ(r.error(), qov_core::ModelError(code, message)) << r.error().debug();
}

TEST(SchemaMajor, ReadsTheNumberAfterTheLastVersionMark) {
    EXPECT_EQ(schema_major("qov.workspace/v0"), 0u);
    // Two marks are present and the last one counts: the result is 12, not 1.
    EXPECT_EQ(schema_major("x/v1/v12"), 12u);
    // One leading plus sign and leading zeros are tolerated, while a minus or a second plus below
    // is not.
    EXPECT_EQ(schema_major("qov.lock/v+3"), 3u);
    EXPECT_EQ(schema_major("qov.lock/v007"), 7u);
    // 4294967295 is the largest 32-bit unsigned value. One more, in the list below, gives no
    // number instead of wrapping to 0.
    EXPECT_EQ(schema_major("qov.lock/v4294967295"), 4294967295u);
    for (const char* none : {"qov.lock/v", "qov.lock/v1a", "qov.lock/v+", "qov.lock/v-1", "qov.lock/v++1",
                             "qov.lock/v4294967296", "qov.workspace", "qov.lock/v 1", ""}) {
        EXPECT_FALSE(schema_major(none).has_value()) << none;
    }
}

struct SchemaCase {
    const char* name;
    const char* actual;
    const char* expected;
    std::optional<ErrorCode> code;  // none: accepted
    const char* message;
};

class RequireSchema : public testing::TestWithParam<SchemaCase> {};

TEST_P(RequireSchema, Table) {
    const auto& c = GetParam();
    const auto r = require_schema(c.actual, c.expected);
    // For an accepted case the message in the table is ignored.
    if (!c.code) EXPECT_TRUE(r.has_value()) << r.error().debug();
    else expect_refusal(r, *c.code, c.message);
}

// Equal version numbers are not enough: v00 and v0 both read as 0, but the ids differ as text and
// are refused. Nor is equal text enough, since an expected id without a version is refused even
// when the actual id matches it. The case names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, RequireSchema,
    testing::Values(
        SchemaCase{"same", "qov.workspace/v0", "qov.workspace/v0", std::nullopt, ""},
        SchemaCase{"other_version", "qov.workspace/v1", "qov.workspace/v0", ErrorCode::SchemaUnsupported,
                   "unsupported schema qov.workspace/v1; expected qov.workspace/v0"},
        SchemaCase{"version_with_leading_zero", "qov.workspace/v00", "qov.workspace/v0", ErrorCode::SchemaUnsupported,
                   "unsupported schema qov.workspace/v00; expected qov.workspace/v0"},
        SchemaCase{"other_record", "qov.lock/v0", "qov.workspace/v0", ErrorCode::SchemaUnsupported,
                   "unsupported schema qov.lock/v0; expected qov.workspace/v0"},
        SchemaCase{"no_version", "qov.workspace", "qov.workspace/v0", ErrorCode::ManifestInvalid,
                   "invalid schema qov.workspace"},
        SchemaCase{"empty", "", "qov.workspace/v0", ErrorCode::ManifestInvalid, "invalid schema "},
        // the expected id is checked first: a caller's fault, whatever the file says
        SchemaCase{"expected_without_version", "qov.workspace", "qov.workspace", ErrorCode::InvalidRequest,
                   "invalid expected schema"},
        SchemaCase{"expected_version_not_a_number", "qov.workspace/v0", "qov.workspace/vx", ErrorCode::InvalidRequest,
                   "invalid expected schema"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseId, PrefixThenPortableCharacters) {
    // At least one character must follow the prefix, and a lone underscore will do: "mem__" passes
    // where "mem_" fails.
    for (const char* ok : {"mem_a", "mem_a.b-c_D", "mem_0", "mem__"}) EXPECT_TRUE(parse_id("member.id", "mem_", ok)) << ok;
    EXPECT_TRUE(parse_id("workspace.id", "ws_", "ws_a.b-c_D"));
    // Portable means ASCII here, so the two UTF-8 bytes of an accented letter are refused, and so
    // is a trailing newline.
    for (const char* bad : {"mem_", "mem", "", "MEM_a", "mem_a b", "mem_\xc3\xa9", "mem_a+b", "xmem_a", " mem_a",
                            "mem_a\n"}) {
        expect_refusal(parse_id("member id", "mem_", bad), ErrorCode::InvalidRequest,
                       "member id must start with mem_ and contain only portable characters");
    }
    expect_refusal(parse_id("workspace_id", "ws_", "WS_a"), ErrorCode::InvalidRequest,
                   "workspace_id must start with ws_ and contain only portable characters");
}

TEST(RequireSlug, NotBlankAndPortableAsGiven) {
    EXPECT_TRUE(require_slug("release-1.2_rc"));
    EXPECT_TRUE(require_slug("a..b"));  // the creation rules for ids are stricter; reading is not
    // Blanks are not slug characters either, but the emptiness rule comes first and gives the
    // message.
    for (const char* blank : {"", "   ", "\t\n"}) {
        expect_refusal(require_slug(blank), ErrorCode::InvalidRequest, "snapshot_id must not be empty");
    }
    // Nothing is trimmed before the character check, so " a" is refused and not read as "a".
    for (const char* bad : {" a", "a b", "a/b", "caf\xc3\xa9", "a\xc2\xa0"}) {
        expect_refusal(require_slug(bad), ErrorCode::InvalidRequest,
                       "snapshot_id must contain only portable slug characters");
    }
}

TEST(RequireUuidV7, CanonicalLowerCaseTextOnly) {
    EXPECT_TRUE(require_uuid_v7("qov_commit_id", "01890a5d-ac96-774b-bcce-b302099a8057"));
    EXPECT_TRUE(require_uuid_v7("qov_commit_id", "01890a5d-ac96-7000-0000-000000000000"));  // variant unchecked
    // Each value breaks one thing: letter case, the version digit, the length by one either way, a
    // hyphen position, a hex digit. The braced one has the right length of 36, so a length check
    // alone would let it through.
    for (const char* bad : {"01890A5D-AC96-774B-BCCE-B302099A8057", "01890a5d-ac96-474b-bcce-b302099a8057",
                            "01890a5d-ac96-774b-bcce-b302099a805", "01890a5d-ac96-774b-bcce-b302099a80571",
                            "01890a5dxac96-774b-bcce-b302099a8057", "01890a5d-ac96-774b-bcce-b302099a805g",
                            "{1890a5d-ac96-774b-bcce-b302099a805}", ""}) {
        expect_refusal(require_uuid_v7("qov_commit_id", bad), ErrorCode::InvalidRequest,
                       "qov_commit_id must be a canonical UUIDv7");
    }
}

TEST(NonEmpty, BlankIsEmptyAfterTrimmingUnicodeWhiteSpace) {
    // Trimming only decides whether the text is blank; blanks around other characters are no
    // reason to refuse.
    EXPECT_TRUE(require_non_empty("commit", " a "));
    EXPECT_TRUE(require_non_empty("commit", "\xe2\x80\x8b"));  // zero-width space is not white space
    // These include the no-break space, the ideographic space and the line separator, so an
    // ASCII-only trim would fail here.
    for (const char* blank : {"", " \t\n\r", "\xc2\xa0", "\xe3\x80\x80 \xe2\x80\xa8"}) {
        expect_refusal(require_non_empty("commit", blank), ErrorCode::InvalidRequest, "commit must not be empty");
    }
    // An absent value passes, but one that is present must not be blank.
    EXPECT_TRUE(validate_optional_text("merge.root_merge_commit", std::nullopt));
    EXPECT_TRUE(validate_optional_text("merge.root_merge_commit", std::string("abc")));
    expect_refusal(validate_optional_text("merge.root_merge_commit", std::string("  ")), ErrorCode::InvalidRequest,
                   "merge.root_merge_commit must not be empty");
}

}  // namespace
