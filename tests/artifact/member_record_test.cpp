/*
 * Checks the small validators that the artifact records share, and the YAML forms of two of their
 * types. Most refusals are compared as whole errors, code and message together, so a changed
 * wording fails here. Order matters as much as outcome: several calls pass input that breaks two
 * rules at once, and the expected error shows which rule is tested first. The YAML tests pin the
 * exact text of parse errors, with a position where the display form is used.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/member_record.hpp"
#include "artifact/source_kind.hpp"
#include "records_fixture.hpp"

namespace {

using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
namespace yaml = qov_core::yaml;

ModelError id_error(const std::string& label) {
    return ModelError(ErrorCode::InvalidRequest, label + " must start with mem_ and contain only portable characters");
}

TEST(TargetRef, AcceptsTokensAndMemberIds) {
    // Anything that starts with "@" passes, even "@" alone or text with blanks; without it the
    // value must be a full mem_ id.
    for (const char* value : {"@root", "@default", "@all", "@", "@anything at all", "mem_a", "mem_a.b-c"}) {
        EXPECT_TRUE(validate_target_ref("selected target", value)) << value;
    }
    for (const char* value : {"", "a", "MEM_a", "mem_", " @root"}) {
        const auto refused = validate_target_ref("selected target", value);
        ASSERT_FALSE(refused) << value;
        EXPECT_EQ(refused.error(), id_error("selected target")) << value;
    }
}

TEST(MemberRecord, ChecksInOrderAndDoesNotRequireSourceIds) {
    ResolvedMemberArtifact row;
    row.path = "libs/a";
    row.source_kind = ArtifactSourceKind::Archive;
    std::map<std::string, ResolvedMemberArtifact> rows{{"mem_a", row}};
    // The second id has no row, and the row has no source id; neither is a reason to refuse.
    const std::vector<std::string> selected{"mem_a", "mem_not_in_rows"};
    EXPECT_TRUE(validate_member_record("2024-05-01T10:00:00Z", "actor", selected, rows));

    const ModelError blank_time(ErrorCode::InvalidRequest, "created_at must not be empty");
    // The actor is empty too, yet the time is reported, so created_at is checked first.
    EXPECT_EQ(validate_member_record(" ", "", selected, rows).error(), blank_time);
    EXPECT_EQ(validate_member_record("t", "\t", selected, rows).error(),
              ModelError(ErrorCode::InvalidRequest, "created_by.actor_id must not be empty"));
    const std::vector<std::string> bad_selected{"mem_a", "a"};
    // Both the selected id "a" and the row key "b" are malformed. The label in the error shows
    // that the selection is checked before the rows.
    EXPECT_EQ(validate_member_record("t", "x", bad_selected, {{"b", row}}).error(), id_error("selected member"));
    EXPECT_EQ(validate_member_record("t", "x", selected, {{"b", row}}).error(), id_error("member id"));

    // Rows are checked in id order; the row's own refusal comes back unchanged.
    ResolvedMemberArtifact escaping = row;
    escaping.path = "../x";
    ResolvedMemberArtifact blank_commit = row;
    blank_commit.commit = "  ";
    // mem_b is written first, but std::map iterates by key, so the blank commit of mem_a is met
    // before the escaping path.
    EXPECT_EQ(validate_member_record("t", "x", selected, {{"mem_b", escaping}, {"mem_a", blank_commit}}).error(),
              ModelError(ErrorCode::InvalidRequest, "commit must not be empty"));
    // Without the mem_a row the same mem_b row is refused, so above it was only hidden by the
    // earlier failure.
    EXPECT_EQ(validate_member_record("t", "x", selected, {{"mem_b", escaping}}).error(),
              ModelError(ErrorCode::PathEscape, "member path escapes the workspace"));
}

TEST(CreatedBy, IsANestedMappingWithOneKey) {
    EXPECT_EQ(yaml::to_text(CreatedByArtifact{"actor_1"}), "actor_id: actor_1\n");
    const auto missing = yaml::from_text<CreatedByArtifact>("{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `actor_id` at line 1 column 1");
    const auto shape = yaml::from_text<CreatedByArtifact>("[a]");
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, "invalid type: sequence, expected struct CreatedByArtifact");
}

TEST(SourceKind, WordsDisplayNamesAndBufferedForms) {
    const struct {
        ArtifactSourceKind kind;
        const char* word;
        const char* display;
    } kinds[] = {{ArtifactSourceKind::Git, "git", "Git"},
                 {ArtifactSourceKind::Archive, "archive", "Archive"},
                 {ArtifactSourceKind::Package, "package", "Package"},
                 {ArtifactSourceKind::Local, "local", "Local"},
                 {ArtifactSourceKind::Generated, "generated", "Generated"}};
    // The position n serves both as the enum's numeric value and as its index form in YAML, so the
    // table must stay in declaration order.
    for (std::size_t n = 0; n < std::size(kinds); ++n) {
        const auto& k = kinds[n];
        EXPECT_EQ(static_cast<std::size_t>(k.kind), n);
        EXPECT_EQ(yaml::enum_word(k.kind), k.word);
        EXPECT_EQ(display_name(k.kind), k.display);
        EXPECT_EQ(source_kind_from_value(yaml::Value(k.word)), k.kind);
        EXPECT_EQ(source_kind_from_value(yaml::Value(n)), k.kind);
    }
    // Words are case-sensitive: the display name "Git" is not accepted for "git".
    const auto word = source_kind_from_value(yaml::Value("Git"));
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().message,
              "unknown variant `Git`, expected one of `git`, `archive`, `package`, `local`, `generated`");
    // Five kinds have the indexes 0 to 4, so 5 is the first one out of range.
    const auto big = source_kind_from_value(yaml::Value(5));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "invalid value: integer `5`, expected variant index 0 <= i < 5");
    const auto negative = source_kind_from_value(yaml::Value(-1));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message, "invalid value: integer `-1`, expected variant index 0 <= i < 5");
    EXPECT_FALSE(source_kind_from_value(yaml::Value(true)));
}

}  // namespace
