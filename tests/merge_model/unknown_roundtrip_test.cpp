// Property: unknown keys sprinkled over every kind of container survive writing, reading and
// a rewrite through re-application.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest_text.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/overlay.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace uf = qov_core::workspace_ops::merge::record_wire::unknown_fields;
using merge_model_test::locator_text;
using merge_model_test::strict_tree;
using merge_model_test::text_of;
using merge_model_test::tree;

// Every container kind once, each marked with a `probe` key that tells the test where the
// containers are.
const char* const probed_record = R"({
  schema: s, probe: 0,
  baseline: {lock_sha256: l, probe: 0},
  participants: {
    mem_a: {
      path: apps/a, target_kind: member, probe: 0,
      conflict_snapshot: [{path: f, sha256: h, probe: 0}, {path: g, sha256: h, probe: 0}],
      error: {code: GitFailed, message: m, probe: 0},
      pending_action: {kind: merge, target_branch: main, before_commit: b, source_commit: s,
        commit_message: m, probe: 0,
        commit_spec: {tree_oid: t, probe: 0,
          author: {name: n, email: e, time_seconds: 1, timezone_offset_minutes: 0, probe: 0},
          committer: {name: n, email: e, time_seconds: 1, timezone_offset_minutes: 0, probe: 0}}},
      preservation: [{backup_commit: c, probe: 0}],
      drift: [{kind: k, message: m, probe: 0}, {kind: j, message: m, probe: 0}, {kind: k, message: m2, probe: 0}]},
    mem_b: {path: apps/b, target_kind: member, probe: 0, drift: [{kind: k, message: m, probe: 0}]}},
  publication: {step: s, probe: 0, candidate_hashes: [{path: p, sha256: h, probe: 0}, {path: 1, sha256: h, probe: 0}],
    candidate: {marker_id: m, probe: 0, conf_integrity: {yaml: y, probe: 0}},
    root_preservation: [{backup_ref: r, probe: 0}]},
  operation_drift: [{kind: o, message: m, probe: 0}],
  accepted_workspace: {probe: 0,
    metadata_base: {probe: 0, source: {kind: selected_root_result, commit: c, probe: 0}},
    lock: {exact_yaml: y, probe: 0},
    member_audit: {
      mem_a: {kind: selected, probe: 0, integration: {branch: b, probe: 0}, final_checkout: {branch: b, probe: 0},
        lock_member: {path: a, probe: 0}},
      mem_b: {kind: absent, probe: 0}},
    root: {probe: 0, base: {kind: born_attached, commit: c, symbolic_branch: main, probe: 0},
      baseline_artifact_hashes: {lock_worktree_sha256: l, probe: 0}}},
  recovery_context: {origin_state: preserving, probe: 0},
  pending_rollback: {kind: participant, member_id: mem_a, action: a, terminal_state: t, probe: 0},
  pending_preservation: {kind: stash, owner: {kind: participant, member_id: mem_a, probe: 0}, phase: p,
    message: m, head_commit: h, preimage_sha256: i, stash_object_id: {algorithm: sha1, digest_hex: d, probe: 0},
    root_publication_handoff: {prefix: marker, index: 1, probe: 0}, probe: 0},
  preservation_publication_handoff: {kind: candidate, prefix: marker, index: 1, probe: 0}})";

// Finds the container afresh on each call. Adding or erasing a key may move the mappings nested in
// the changed one, so callers resolve a path right before each change and hold no reference across
// changes.
yaml::Mapping& container_in(yaml::Value& record, const uf::ContainerPath& path) {
    auto found = uf::overlay::resolve_container(record, path);
    EXPECT_TRUE(found.has_value() && *found != nullptr);
    // The container lies inside `record`, which this test owns.
    return *const_cast<yaml::Mapping*>(*found);
}

void erase_key(yaml::Mapping& mapping, const std::string& key) {
    std::erase_if(mapping.entries, [&](const yaml::Mapping::Entry& e) { return e.first == yaml::Value(key); });
}

yaml::Value random_value(std::mt19937& rng, int depth, bool tags) {
    // From depth 2 on the choice stops at 6, which leaves out lists and mappings, so the recursion
    // ends: a mapping at depth 0 can hold a list at depth 1, whose items are then scalars or
    // tagged scalars.
    switch (std::uniform_int_distribution<int>(0, depth > 1 ? 6 : 8)(rng)) {
        case 0: return yaml::Value();
        case 1: return yaml::Value(rng() % 2 == 0);
        // The unsigned draw is cast before the subtraction, which would otherwise wrap around; the
        // range is -1000 to 999.
        case 2: return yaml::Value(static_cast<std::int64_t>(rng() % 2000) - 1000);
        // Quarters from 0 to 24.75 are exact in binary, so no rounding enters the values before
        // they are written.
        case 3: return yaml::Value(static_cast<double>(rng() % 100) / 4.0);
        case 4: {
            // Texts such as "1", "null" and "0012" look like other types when written bare, yet
            // they must come back as strings.
            static const char* const texts[] = {"x", "1", "yes", "a b", "", "line\nbreak", "null", "0012"};
            return yaml::Value(texts[rng() % std::size(texts)]);
        }
        case 5:
        case 6:
            if (!tags) return yaml::Value("plain");
            return yaml::Value::tagged("!later", yaml::Value("tagged"));
        case 7: {
            yaml::Sequence s;
            for (unsigned i = rng() % 3; i > 0; --i) s.push_back(random_value(rng, depth + 1, tags));
            return yaml::Value(std::move(s));
        }
        default: {
            yaml::Mapping m;
            // Known-looking keys inside an unknown value are the value's own business.
            for (const char* key : {"kind", "path", "extra"}) {
                if (rng() % 2 == 0) m.push_back(yaml::Value(key), random_value(rng, depth + 1, tags));
            }
            return yaml::Value(std::move(m));
        }
    }
}

TEST(UnknownFieldRoundTrip, SprinkledKeysSurviveWritingReadingAndRewriting) {
    yaml::Value base = tree(probed_record);
    auto probes = uf::extract::extract_v1(base);
    ASSERT_TRUE(probes.has_value()) << probes.error().detail;
    std::vector<uf::ContainerPath> containers;
    // The addresses of the probes give the list of containers, so no path is written out by hand.
    for (const auto& [locator, value] : probes->entries) containers.push_back(locator.container);
    ASSERT_EQ(containers.size(), 42u);  // every probe found
    // The addresses still resolve with the probes gone, since `probe` is not an identity field.
    for (const auto& path : containers) erase_key(container_in(base, path), "probe");
    {
        // With the probes erased the base must hold no unknown key; a leftover would sit in the
        // replacement from the start, and its survival would prove nothing.
        auto clean = uf::extract::extract_v1(base);
        ASSERT_TRUE(clean.has_value() && clean->empty());
    }

    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Even seeds allow tags and multiples of three drop a participant, so seed 6 covers both
        // at once and seed 1 neither.
        const bool tags = seed % 2 == 0;
        yaml::Value record = base;
        for (const auto& path : containers) {
            // The count runs down, so with n at 2 `zz_later_2` is written before `zz_later_1`, the
            // reverse of address order. Re-applied keys come back the other way round, which is
            // why the final check ignores key order.
            for (unsigned n = rng() % 3; n > 0; --n) {
                container_in(record, path).push_back(yaml::Value("zz_later_" + std::to_string(n)),
                                                     random_value(rng, 0, tags));
            }
        }
        auto first = uf::extract::extract_v1(record);
        ASSERT_TRUE(first.has_value()) << first.error().detail;

        // Written and read back strictly: the same addresses and values.
        auto reread = uf::extract::extract_v1(strict_tree(text_of(record)));
        ASSERT_TRUE(reread.has_value()) << reread.error().detail;
        // One candidate hash has the number 1 as its path. If writing or reading turned it into
        // text, the address of its keys would change and this check would fail.
        EXPECT_EQ(*reread, *first);

        // A rewrite from a model that knows none of the keys, with one participant dropped: every
        // key whose container survives comes back, the dropped participant's do not.
        yaml::Value replacement = base;
        const bool drop = seed % 3 == 0;
        if (drop) {
            // Just the entry under `participants` goes; the member audit has a `mem_b` of its own,
            // which stays with its keys.
            erase_key(container_in(replacement, {{uf::ContainerSegment::Child{"participants"}}}), "mem_b");
        }
        auto applied = first->apply_surviving(replacement);
        ASSERT_TRUE(applied.has_value()) << applied.error().detail;
        std::size_t expected = 0;
        for (const auto& [locator, value] : first->entries) {
            // The length is tested first because shorter paths, such as the empty one of the root,
            // have no second segment.
            const bool dropped = drop && locator.container.size() >= 2 &&
                                 locator.container[1] == uf::ContainerSegment{uf::ContainerSegment::MapChild{"mem_b"}} &&
                                 locator.container[0] == uf::ContainerSegment{uf::ContainerSegment::Child{"participants"}};
            if (dropped) {
                EXPECT_FALSE(applied->entries.contains(locator)) << locator_text(locator);
                continue;
            }
            ++expected;
            auto kept = applied->entries.find(locator);
            // Stops the test here, because `kept` is dereferenced on the next line.
            ASSERT_NE(kept, applied->entries.end()) << locator_text(locator);
            EXPECT_TRUE(yaml::same_content(kept->second, value)) << locator_text(locator);
        }
        // The loop finds missing keys; the count finds surplus ones that match no sprinkled key.
        EXPECT_EQ(applied->entries.size(), expected);
        // Re-inserted keys come in address order, so only the key order inside a mapping may differ.
        if (!drop) {
            // With `mem_b` dropped the two trees differ by design, so this comparison is made for
            // the other seeds only.
            EXPECT_TRUE(yaml::same_content(replacement, record)) << text_of(replacement);
        }
    }
}

}  // namespace
