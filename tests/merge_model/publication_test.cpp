// The publication block, its candidate, the configuration-integrity part and candidate hashes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using namespace qov_core::workspace_ops::merge::model::common;
using merge_model_test::keys_of;
using merge_model_test::text_of;
using merge_model_test::tree;

// A filled candidate with conf_integrity left unset. The boundary text begins with `#` and several
// texts hold line breaks, so they come back unchanged only if the writer puts them in a quoted or
// block form.
PublicationCandidate candidate() {
    PublicationCandidate c;
    c.marker_id = "mk_1";
    c.root_branch = "main";
    c.actor_id = "actor";
    c.baseline_lock_yaml = "schema: qov.lock/v0\n";
    c.lock_yaml = "schema: qov.lock/v0\nmembers: {}\n";
    c.marker_yaml = "schema: qov.marker/v0\n";
    c.baseline_boundary_text = "";
    c.boundary_text = "# BEGIN QOV managed member repositories\n/a\n# END QOV managed member repositories\n";
    c.baseline_boundary_sha256 = "";      // digests are not checked here
    c.marker_sha256 = "not hex at all";
    c.boundary_sha256 = "00ff";
    return c;
}

TEST(Publication, ProgressWithOnlyItsStepWritesOneKey) {
    PublicationProgress p;
    p.step = lifecycle::PublicationStep::PreparingCandidate;
    EXPECT_EQ(text_of(yaml::encode(p)), "step: preparing_candidate\n");
    // Here the defaults are spelled out as false, an empty list and nulls. They must read as the
    // untouched fields of p and vanish again on the next write.
    auto read = yaml::decode<PublicationProgress>(
        tree("{step: preparing_candidate, evidence_rolled_back: false, candidate_hashes: [], candidate: ~, "
             "root_preservation: ~, root_merge_commit: ~}"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, p);
    EXPECT_EQ(text_of(yaml::encode(*read)), "step: preparing_candidate\n");
}

TEST(Publication, FullProgressWritesItsKeysInOrder) {
    // Fields left at their defaults are not written, so each one gets a value here to make its key
    // show up.
    PublicationProgress p;
    p.step = lifecycle::PublicationStep::Complete;
    p.candidate_lock_sha256 = "l";
    p.candidate_marker_path = "qov.conf/markers/mk_1.yaml";
    p.root_merge_commit = "r";
    p.composition_commit = "c";
    p.composition_tree = "t";
    p.candidate_hashes = {{"qov.conf/markers/mk_1.yaml", "h2"}, {"qov.conf/qov.lock.yml", "h1"}};
    p.candidate = candidate();
    p.evidence_rolled_back = true;
    PreservationEvidence root_row;
    root_row.reset_commit = "rc";
    p.root_preservation = {root_row};
    p.preservation_prefix = "marker";
    const yaml::Value written = yaml::encode(p);
    EXPECT_EQ(keys_of(written),
              (std::vector<std::string>{"step", "candidate_lock_sha256", "candidate_marker_path", "root_merge_commit",
                                        "composition_commit", "composition_tree", "candidate_hashes", "candidate",
                                        "evidence_rolled_back", "root_preservation", "preservation_prefix"}));
    EXPECT_EQ(*written.get_if<yaml::Mapping>()->find("evidence_rolled_back"), yaml::Value(true));
    // Through text and back, exact texts included.
    auto back = yaml::decode<PublicationProgress>(tree(text_of(written)));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->candidate->boundary_text, p.candidate->boundary_text);

    // The order of the hash rows is part of the value.
    PublicationProgress swapped = p;
    // The same two rows the other way round must make a different progress, so nothing may sort or
    // regroup them before comparing.
    std::swap(swapped.candidate_hashes[0], swapped.candidate_hashes[1]);
    EXPECT_NE(swapped, p);
}

TEST(Publication, EvidenceRolledBackIsFalseOnlyWhenMissing) {
    // The default covers a missing key only. A null, which reads as absent for the optional keys,
    // is a wrong type here, as is the quoted 'true'.
    EXPECT_FALSE(yaml::decode<PublicationProgress>(tree("{step: complete}"))->evidence_rolled_back);
    for (const char* text : {"{step: complete, evidence_rolled_back: ~}", "{step: complete, evidence_rolled_back: 'true'}"}) {
        auto read = yaml::decode<PublicationProgress>(tree(text));
        ASSERT_FALSE(read.has_value()) << text;
        // Beginning and end are checked apart because the part between names the type found, which
        // differs between the two inputs.
        EXPECT_TRUE(read.error().message.starts_with("invalid type: ")) << read.error().message;
        EXPECT_TRUE(read.error().message.ends_with(", expected a boolean")) << read.error().message;
    }
    auto step = yaml::decode<PublicationProgress>(tree("{step: completed}"));
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message,
              "unknown variant `completed`, expected one of `not_started`, `validating_results`, "
              "`preparing_candidate`, `committing_evidence`, `publishing_candidate`, `verifying_publication`, "
              "`complete`");
}

TEST(Publication, CandidateWithoutConfIntegrityHasNoKeyForIt) {
    const yaml::Value written = yaml::encode(candidate());
    const auto keys = keys_of(written);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys[2], "actor_id");
    EXPECT_EQ(keys[3], "baseline_lock_yaml");
    EXPECT_EQ(written.get_if<yaml::Mapping>()->find("conf_integrity"), nullptr);

    PublicationCandidate with = candidate();
    with.conf_integrity = ConfIntegrityPublication{};
    // The new key goes between actor_id and baseline_lock_yaml, taking index 3 from the latter. An
    // otherwise unfilled ConfIntegrityPublication is enough to have it written.
    EXPECT_EQ(keys_of(yaml::encode(with))[3], "conf_integrity");
    // Null reads as absent.
    PublicationCandidate c = candidate();
    auto read = yaml::decode<PublicationCandidate>(tree(text_of(yaml::encode(c)) + "conf_integrity: ~\n"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, c);
}

TEST(Publication, ConfIntegrityBaselineIsAByteSequenceOrNull) {
    ConfIntegrityPublication none;
    none.yaml = "schema: qov.conf-integrity/v0\n";
    // An absent baseline is written as an explicit null, unlike the optional keys of
    // PublicationProgress, which are left out.
    EXPECT_EQ(text_of(yaml::encode(none)), "baseline: null\nyaml: |\n  schema: qov.conf-integrity/v0\n");

    ConfIntegrityPublication two = none;
    two.baseline = std::vector<std::uint8_t>{'a', ':'};
    // The bytes go out as numbers, 'a' as 97 and ':' as 58, so content that is not valid text can
    // be held as well.
    EXPECT_EQ(text_of(yaml::encode(two)), "baseline:\n- 97\n- 58\nyaml: |\n  schema: qov.conf-integrity/v0\n");
    EXPECT_EQ(yaml::decode<ConfIntegrityPublication>(tree(text_of(yaml::encode(two)))), two);

    // Present but empty stays present.
    auto empty = yaml::decode<ConfIntegrityPublication>(tree("{baseline: [], yaml: x}"));
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->baseline.has_value());
    EXPECT_EQ(text_of(yaml::encode(*empty)), "baseline: []\nyaml: x\n");
    // An empty baseline and a missing one are different values, and writing `[]` rather than null
    // keeps them apart.
    EXPECT_NE(*empty, *yaml::decode<ConfIntegrityPublication>(tree("{yaml: x}")));

    // Takes the error unchecked, so it suits only texts that must be refused.
    auto refused = [](const char* text) { return yaml::decode<ConfIntegrityPublication>(tree(text)).error().message; };
    EXPECT_EQ(refused("{baseline: 'a:', yaml: x}"), "invalid type: string \"a:\", expected a sequence");
    // One element out of range refuses the whole sequence: 97 fits, 256 is one above the largest
    // u8. The float further down is a wrong type even though its value is whole.
    EXPECT_EQ(refused("{baseline: [97, 256], yaml: x}"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(refused("{baseline: [-1], yaml: x}"), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(refused("{baseline: [1.0], yaml: x}"), "invalid type: floating point `1.0`, expected u8");
}

TEST(Publication, CandidateHashRowsDropExtraKeys) {
    // The tagged `extra` key is accepted on reading and lost on writing. The output order, path
    // before sha256, is the encoder's, as the input has the two reversed.
    auto row = yaml::decode<PublicationCandidateHash>(tree("{sha256: s, extra: !t 1, path: p}"));
    ASSERT_TRUE(row.has_value()) << row.error().message;
    EXPECT_EQ(text_of(yaml::encode(*row)), "path: p\nsha256: s\n");
}

}  // namespace
