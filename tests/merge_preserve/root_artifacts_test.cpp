// Root preservation descriptions derived from a record and an owner plan, checked against the live
// workspace root laid out as each publication hand-off leaves it, and the blob ids of the managed
// index facts checked against Git's own.

#include <functional>

#include "git/blob_id.hpp"
#include "preserve_support.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/preserve/artifacts.hpp"

namespace preserve_test {
namespace {

namespace artifacts = merge::preserve::artifacts;
using qov_core::git::GitRootManagedIndexFact;
using Prefix = journal::PublicationPrefixV1;
using IndexForm = journal::PublicationIndexFormV1;
using Handoff = journal::PreservationPublicationHandoffV1;

// Both paths are relative to the workspace root. They serve as index paths, as the path half of
// `<commit>:<path>` for rev-parse, and joined to the root directory when files are written.
const std::string lock_path = "qov.conf/qov.lock.yml";
const std::string integrity_path = "qov.conf/markers/conf-integrity.yml";

// Copies by length and not up to a terminator, so a NUL inside the text survives as long as the
// caller passes a string or view that knows its size.
qov_core::git::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Flattens a fact to one line, so a failed comparison shows each field. A present entry reads
// `path id mode stage`, with the mode in octal as Git prints it (`100644`); an absent one reads
// `path -`, which no present entry can equal.
std::string fact_text(const GitRootManagedIndexFact& fact) {
    if (const auto* absent = std::get_if<GitRootManagedIndexFact::Absent>(&fact.fact)) return absent->path + " -";
    const auto& present = std::get<GitRootManagedIndexFact::Present>(fact.fact);
    return fmt::format("{} {} {:o} {}", present.path, present.object_id, present.mode, present.stage);
}

class ManagedFact : public qov_test::GitTest {};

TEST_F(ManagedFact, IsTheBlobIdOfTheBytesInTheCommitsObjectFormat) {
    const fs::path sha1 = dir("sha1");
    const fs::path sha256 = dir("sha256");
    git_ok(tmp_.path(), {"init", "-q", sha1.string()});
    git_ok(tmp_.path(), {"init", "-q", "--object-format=sha256", sha256.string()});
    // The three contents are plain text, an empty file, and four bytes with a NUL in the middle.
    // The explicit length 4 is needed: without it the string would stop after `a` and the NUL
    // would go untested.
    for (const std::string& content : {std::string("lock: x\n"), std::string(), std::string("a\0b\n", 4)}) {
        write_file(dir("blob"), content);
        const std::string path = dir("blob").string();
        // The commit id names no object and no repository is passed; only its width matters. 40
        // hex digits must select SHA-1, so the result has to match hash-object in the
        // default-format repository.
        const auto one = artifacts::managed_fact(std::string(40, 'a'), lock_path, bytes(content));
        ASSERT_TRUE(one) << one.error().message;
        EXPECT_EQ(fact_text(*one), fmt::format("{} {} 100644 0", lock_path, git_ok(sha1, {"hash-object", path})));

        // The same bytes with a 64-digit commit id must give a SHA-256 blob id.
        const auto two = artifacts::managed_fact(std::string(64, 'a'), lock_path, bytes(content));
        ASSERT_TRUE(two) << two.error().message;
        qov_core::model::Sha256 digest;
        const std::string header = fmt::format("blob {}", content.size());
        // Git hashes `blob <size>`, a NUL, then the contents. `size() + 1` takes in the string's
        // own terminator as that NUL: for `lock: x\n` the header is `blob 8` plus NUL, seven
        // bytes.
        digest.update(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size() + 1));
        digest.update(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        const std::string computed = qov_core::model::hex_digest(digest.finish());
        EXPECT_EQ(fact_text(*two), fmt::format("{} {} 100644 0", lock_path, computed));
        // Ties the hand-computed digest to real Git, so the check above cannot pass on a shared
        // mistake in the header.
        EXPECT_EQ(computed, git_ok(sha256, {"hash-object", path}));
    }
    // No contents means no index entry, which differs from the empty file above: that one is
    // present and has a blob id.
    const auto none = artifacts::managed_fact(std::string(40, 'a'), "qov.conf/markers/m.yaml", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(fact_text(*none), "qov.conf/markers/m.yaml -");
    // Takes no id at all, one digit short of SHA-1, a width between the two formats, and one digit
    // past SHA-256. Each must be refused and not rounded to a nearby format.
    for (const std::size_t width : {0UL, 39UL, 50UL, 65UL}) {
        EXPECT_EQ(outcome(artifacts::managed_fact(std::string(width, 'a'), lock_path, bytes("x"))),
                  plain_refusal("root preservation commit has an unsupported object-id width"))
            << width;
    }
}

// A workspace whose root published a composition commit (its HEAD stands in for it) with the
// candidate prepared, the root not selected: the publication root is the last owner.
struct RootOwner {
    MergeWorkspace ws{{{"app", SourceShape::FastForward}}};
    Record record;
    Plan member;
    Plan root;

    explicit RootOwner(std::optional<Handoff> handoff) {
        record = ws.with_candidate(integrated(ws, {"mem_app"}));
        // Set again after `with_candidate`, so the owners are planned from a preserving record
        // whatever state that call leaves.
        record.state = lifecycle::OperationState::Preserving;
        record.publication->composition_commit = ws.root_head();
        record.preservation_publication_handoff = handoff;
        auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
        EXPECT_TRUE(plans) << plans.error().message;
        // A failed EXPECT does not end a constructor, and gtest's fatal assertions cannot be used
        // in one. The throw stops the test before `front()` and `back()` read a missing plan.
        if (!plans || plans->size() != 2) throw std::logic_error("no root owner");
        member = plans->front();
        root = plans->back();
    }

    // This and `marker_path` dereference optionals, so they hold only while the record still has
    // its publication, candidate and marker path. The refusal cases that reset those do not call
    // them afterwards.
    const merge::model::common::PublicationCandidate& candidate() const { return *record.publication->candidate; }
    const std::string& marker_path() const { return *record.publication->candidate_marker_path; }

    // The root's files and index as the publication left them at the hand-off.
    void lay_out(Prefix prefix, IndexForm index) const {
        const fs::path root_path = ws.root();
        // The prefixes add up: Marker writes the marker, Lock the marker and the lock, Boundary
        // those two and the exclude file. Baseline leaves all three as the workspace had them.
        if (prefix != Prefix::Baseline) write_file(root_path / marker_path(), candidate().marker_yaml);
        if (prefix == Prefix::Lock || prefix == Prefix::Boundary) write_file(root_path / lock_path, candidate().lock_yaml);
        if (prefix == Prefix::Boundary) {
            write_file(qov_core::workspace::workspace_exclude_path(root_path), candidate().boundary_text);
        }
        if (index == IndexForm::Staged) {
            // The integrity marker is written with the staged index.
            write_file(root_path / integrity_path, candidate().conf_integrity.value().yaml);
            // `-f` stages the paths even where an ignore rule covers them. The lock is staged as
            // it stands on disk, so with Baseline or Marker the index keeps the baseline lock.
            git_ok(root_path, {"add", "-f", lock_path, integrity_path});
            // With Baseline the marker was not written, and `git add` fails on a path that matches
            // nothing.
            if (prefix != Prefix::Baseline) git_ok(root_path, {"add", "-f", marker_path()});
        }
    }
};

struct HandoffCase {
    std::string name;
    Prefix prefix;
    IndexForm index;
};

// The instantiated cases run under `Artifacts/RootSpec`, so the plain `TEST(RootSpec, ...)` cases
// below form a separate suite and take no parameter.
class RootSpec : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(RootSpec, DescribesTheHandoffTheLiveRootHoldsAndCapturesItsImage) {
    const auto [name, prefix, index] = GetParam();
    // The record and the files on disk must be given the same prefix and index form, since the
    // description comes from the record and is later checked against the live root.
    RootOwner owner(Handoff::candidate(prefix, index));
    owner.lay_out(prefix, index);
    const fs::path root = owner.ws.root();
    const std::string head = owner.ws.root_head();
    const auto& candidate = owner.candidate();
    const bool marker_written = prefix != Prefix::Baseline;
    const bool lock_written = prefix == Prefix::Lock || prefix == Prefix::Boundary;
    const std::string handoff_lock = lock_written ? candidate.lock_yaml : candidate.baseline_lock_yaml;
    const auto blob = [](const std::string& text) {
        return qov_core::git::blob_object_id(qov_core::git::GitObjectFormat::Sha1,
                                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };

    const auto spec = artifacts::v1_root_preservation_spec(*backend(), owner.record, owner.root, head);
    ASSERT_TRUE(spec) << spec.error().message;
    // Two layers: the result says whether the derivation worked, the optional inside it whether
    // this owner needs a root description at all.
    ASSERT_TRUE(spec->has_value());
    const auto& s = **spec;
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.head_commit, head);
    EXPECT_EQ(s.restore_commit, head);
    EXPECT_EQ(s.marker_path, owner.marker_path());
    EXPECT_EQ(s.excluded_paths, (std::vector<std::string>{"app", ".qov"}));
    EXPECT_EQ(s.boundary, bytes(prefix == Prefix::Boundary ? candidate.boundary_text : candidate.baseline_boundary_text));

    // The clean forms are the commit's own tree: its lock, no marker.
    for (const auto& clean : {s.forms[0], s.forms[1]}) {
        // Git's blob id for the path in the commit. Hashing the described bytes to the same id
        // proves them equal to the committed file, byte for byte.
        const std::string committed = git_ok(root, {"rev-parse", head + ":" + lock_path});
        EXPECT_EQ(blob(std::string(clean.lock.contents.begin(), clean.lock.contents.end())), committed);
        EXPECT_FALSE(clean.marker);
        EXPECT_EQ(fact_text(clean.lock_index), fmt::format("{} {} 100644 0", lock_path, committed));
        EXPECT_EQ(fact_text(clean.marker_index), owner.marker_path() + " -");
        const std::string integrity = git_ok(root, {"rev-parse", head + ":" + integrity_path});
        ASSERT_TRUE(clean.integrity);
        EXPECT_EQ(blob(std::string(clean.integrity->contents.begin(), clean.integrity->contents.end())), integrity);
        EXPECT_EQ(fact_text(clean.integrity_index), fmt::format("{} {} 100644 0", integrity_path, integrity));
    }

    // The third form is the hand-off state, which may differ between worktree and index; the first
    // two are the clean ones checked above.
    const auto& handoff = s.forms[2];
    EXPECT_EQ(handoff.lock.contents, bytes(handoff_lock));
    EXPECT_EQ(handoff.marker.has_value(), marker_written);
    if (marker_written) {
        EXPECT_EQ(handoff.marker->contents, bytes(candidate.marker_yaml));
    }
    // The integrity marker stands at the frozen baseline until the index is staged.
    const auto& integrity = candidate.conf_integrity.value();
    const std::string handoff_integrity = index == IndexForm::Staged
                                              ? integrity.yaml
                                              : std::string(integrity.baseline.value().begin(), integrity.baseline.value().end());
    ASSERT_TRUE(handoff.integrity);
    EXPECT_EQ(handoff.integrity->contents, bytes(handoff_integrity));
    // One check serves both index forms because the integrity marker is written and staged
    // together, so its file and its index entry agree.
    EXPECT_EQ(fact_text(handoff.integrity_index),
              fmt::format("{} {} 100644 0", integrity_path, blob(handoff_integrity)));
    if (index == IndexForm::Staged) {
        EXPECT_EQ(fact_text(handoff.lock_index), fmt::format("{} {} 100644 0", lock_path, blob(handoff_lock)));
        EXPECT_EQ(fact_text(handoff.marker_index),
                  marker_written ? fmt::format("{} {} 100644 0", owner.marker_path(), blob(candidate.marker_yaml))
                                 : owner.marker_path() + " -");
    } else {
        // Before staging, the index still holds the baseline even where the file has moved on. In
        // LockPre the worktree lock is the candidate's while its index entry is the baseline blob,
        // and the marker is on disk but not in the index.
        EXPECT_EQ(fact_text(handoff.lock_index),
                  fmt::format("{} {} 100644 0", lock_path, blob(candidate.baseline_lock_yaml)));
        EXPECT_EQ(fact_text(handoff.marker_index), owner.marker_path() + " -");
    }

    // The Git layer takes the description as the truth of the live root, and the owner's image is
    // the one it prepares.
    const auto prepared = backend()->prepare_root_preservation_stash(root, s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    const auto image = artifacts::v1_preservation_image(*backend(), owner.record, owner.root, head);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(*image, *prepared);
}

// Four prefixes by two index forms. The names become part of the test names, so they must be
// unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Artifacts, RootSpec,
                         ::testing::Values(HandoffCase{"BaselinePre", Prefix::Baseline, IndexForm::Pre},
                                           HandoffCase{"BaselineStaged", Prefix::Baseline, IndexForm::Staged},
                                           HandoffCase{"MarkerPre", Prefix::Marker, IndexForm::Pre},
                                           HandoffCase{"MarkerStaged", Prefix::Marker, IndexForm::Staged},
                                           HandoffCase{"LockPre", Prefix::Lock, IndexForm::Pre},
                                           HandoffCase{"LockStaged", Prefix::Lock, IndexForm::Staged},
                                           HandoffCase{"BoundaryPre", Prefix::Boundary, IndexForm::Pre},
                                           HandoffCase{"BoundaryStaged", Prefix::Boundary, IndexForm::Staged}),
                         [](const auto& info) { return info.param.name; });

TEST(RootSpec, IsNoneWithoutACandidateHandoffAndTheImageIsThePlainOne) {
    const std::vector<std::optional<Handoff>> handoffs = {std::nullopt, Handoff{Handoff::EvidencePending{}},
                                                          Handoff{Handoff::NoCandidate{}},
                                                          Handoff::candidate(Prefix::Lock, IndexForm::Staged)};
    for (const auto& handoff : handoffs) {
        RootOwner owner(handoff);
        // Untracked work in both repositories gives the plain images something to capture, which
        // the `untracked` check below relies on.
        write_file(owner.ws.root() / "notes.txt", "user work\n");
        write_file(owner.ws.member("mem_app").repo / "notes.txt", "user work\n");
        // A member owner never carries the hand-off, whatever the record holds.
        std::vector<const Plan*> plain = {&owner.member};
        // With a candidate hand-off the root does get a description, so only the member is checked
        // then. The other three hand-offs check both owners.
        if (!handoff || !handoff->candidate_part()) plain.push_back(&owner.root);
        for (const Plan* p : plain) {
            const auto spec = artifacts::v1_root_preservation_spec(*backend(), owner.record, *p, p->head_commit);
            ASSERT_TRUE(spec) << spec.error().message;
            EXPECT_FALSE(spec->has_value()) << p->owner_id;
            const auto image = artifacts::v1_preservation_image(*backend(), owner.record, *p, p->head_commit);
            ASSERT_TRUE(image) << image.error().message;
            const auto expected = backend()->preservation_image(p->repository_path, true);
            ASSERT_TRUE(expected);
            EXPECT_EQ(*image, *expected);
            EXPECT_TRUE(image->untracked) << p->owner_id;
        }
    }
}

struct SpecRefusal {
    std::string name;
    std::function<std::string(RootOwner&)> change;  // gives the commit to describe
    std::string text;
};

TEST(RootSpec, RefusalsNameTheRootOwner) {
    const std::vector<SpecRefusal> cases = {
        {"NoPublication", [](RootOwner& o) { o.record.publication.reset(); return o.ws.root_head(); },
         "root handoff has no publication progress"},
        {"NoCandidate", [](RootOwner& o) { o.record.publication->candidate.reset(); return o.ws.root_head(); },
         "root handoff has no publication candidate"},
        {"NoMarkerPath",
         [](RootOwner& o) { o.record.publication->candidate_marker_path.reset(); return o.ws.root_head(); },
         "root handoff has no managed marker path"},
        {"NoManifestBytes", [](RootOwner& o) { o.record.baseline.manifest_yaml.reset(); return o.ws.root_head(); },
         "root preservation baseline has no manifest bytes"},
        {"CommitWithoutLock",
         [](RootOwner& o) {
             // Builds a commit without the lock on a side branch, then returns to main. The live
             // root and its HEAD end as they were, and only the commit passed for description
             // lacks the file.
             const fs::path root = o.ws.root();
             git_ok(root, {"checkout", "-q", "-b", "no-lock"});
             git_ok(root, {"rm", "-q", lock_path});
             git_ok(root, {"commit", "-q", "-m", "no lock"});
             const std::string commit = rev_parse(root, "HEAD");
             git_ok(root, {"checkout", "-q", "main"});
             return commit;
         },
         "root clean commit has no managed lock file"},
    };
    for (const auto& c : cases) {
        // A new owner for each case, because every change damages the record or adds to the
        // repository. The hand-off carries a candidate, as without one the result would be an
        // empty description and not a refusal.
        RootOwner owner(Handoff::candidate(Prefix::Marker, IndexForm::Pre));
        const std::string commit = c.change(owner);
        EXPECT_EQ(outcome(artifacts::v1_root_preservation_spec(*backend(), owner.record, owner.root, commit)),
                  owner_refusal("@root", ".", c.text))
            << c.name;
        // The image must pass on the same refusal and not fall back to the plain image, which
        // would leave out the root's managed files.
        EXPECT_EQ(outcome(artifacts::v1_preservation_image(*backend(), owner.record, owner.root, commit)),
                  owner_refusal("@root", ".", c.text))
            << c.name;
    }
}

TEST(RootSpec, AManifestTheReaderRefusesComesBackWithTheRootOwner) {
    RootOwner owner(Handoff::candidate(Prefix::Baseline, IndexForm::Pre));
    owner.record.baseline.manifest_yaml = "schema: [unclosed\n";
    const auto spec = artifacts::v1_root_preservation_spec(*backend(), owner.record, owner.root, owner.ws.root_head());
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().member_id, "@root");
    EXPECT_EQ(spec.error().member_path, ".");
    // Only the owner label is compared, because the rest of the message is the manifest reader's
    // own wording.
    EXPECT_TRUE(spec.error().message.starts_with("workspace root '@root' at '.': ")) << spec.error().message;
}

}  // namespace
}  // namespace preserve_test
