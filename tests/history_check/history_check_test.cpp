/*
 * Drives check_history and check_connectivity over tiny object graphs held in memory and compares
 * the outcomes, often down to reason texts and byte counts. A test fills a FakeReader with
 * numbered objects, names the protected roots and, for check_history, sets the retained roots from
 * which the witness walk starts. The walk pulls objects through read_object under the given limits
 * and polls the cancellation. The reader's counters add up over all calls on one reader, so a test
 * that checks exact counts needs a fresh reader or must look before the next call.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_check.hpp"
#include "repo_contract_diagnostic.hpp"

namespace {

using namespace qov_repo_contract;
using namespace qov_history_check;

// An id whose 20 bytes spell `n`, so that ids order like their numbers.
ObjectId oid(std::uint32_t n) {
    std::string bytes(20, '\0');
    // The lowest byte goes last, so 258 ends in the bytes 1, 2. With the lowest byte first, 256
    // would sort before 1 and ids would no longer order like their numbers.
    for (int i = 0; i < 4; ++i) bytes[19 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return *ObjectId::from_bytes(ObjectFormat::Sha1, bytes);
}

ProtectedRoot ref_root(std::uint32_t n, std::string name) { return {oid(n), source::Ref{std::move(name)}}; }

// An object store held in memory. It counts every read so that tests can show each object is read
// once, and that some answers come before any read.
class FakeReader : public ObjectReader {
  public:
    // Edges are stored in the order given, and the hand-computed peaks depend on that order. An
    // edge may name an object that is never added, which is how tests make a missing object.
    // Adding a number again replaces the earlier record.
    void add(std::uint32_t n, std::vector<std::uint32_t> edges, std::uint64_t size = 10,
             ObjectKind kind = ObjectKind::Commit) {
        ObjectRecord record{oid(n), {}, size, kind};
        for (std::uint32_t e : edges) record.edges.push_back(oid(e));
        objects_.insert_or_assign(oid(n), std::move(record));
    }
    std::vector<ProtectedRoot> retained;
    // When set, it wins over `retained`, and the failed call is still counted.
    std::optional<ReadError> retained_error;

    std::expected<std::vector<ProtectedRoot>, ReadError> retained_roots() const override {
        ++retained_calls;
        if (retained_error) return std::unexpected(*retained_error);
        return retained;
    }
    std::expected<ObjectRecord, ReadError> read_object(const ObjectId& id, std::uint64_t limit) const override {
        // Counted before the lookup, so a read that ends in Missing or TooLarge shows up in the
        // counters as well.
        ++reads[id];
        ++total_reads;
        const auto found = objects_.find(id);
        if (found == objects_.end()) return std::unexpected(read_error::Missing{id});
        // The limit is inclusive: an object of exactly `limit` bytes is returned.
        if (found->second.size > limit) return std::unexpected(read_error::TooLarge{id, found->second.size, limit});
        return found->second;
    }

    // Mutable because the overridden reader methods are const, and the checks take a const reader.
    mutable std::map<ObjectId, int> reads;
    mutable int total_reads = 0;
    mutable int retained_calls = 0;

  private:
    std::map<ObjectId, ObjectRecord> objects_;
};

// Answers yes once it has been asked `after` times.
class CancelAfter : public Cancellation {
  public:
    explicit CancelAfter(int after) : after_(after) {}
    // The old count is compared and then raised: with `after` 0 the first poll already says yes,
    // with 3 the fourth does. The count is never reset, so each check needs its own object.
    bool is_cancelled() const override { return asked_++ >= after_; }

  private:
    int after_;
    mutable int asked_ = 0;
};

// The fields are, in order, the number of roots, the bytes of bookkeeping and the size of a single
// object. These values are far above what the small graphs need, so no limit decides a test that
// uses them.
const HistoryLimits generous{1000, 1u << 30, 1u << 20};
const NeverCancelled never;

// Serves both outcome types, which works only while Unknown is the third alternative of each
// variant. The std::get sits inside decltype and is never run, so it can't throw. Any other
// outcome gives a marker text, which makes the caller's comparison fail with a readable message.
std::string detail_of_only_reason(const auto& outcome) {
    using Unknown = std::decay_t<decltype(std::get<2>(outcome))>;
    const auto* unknown = std::get_if<Unknown>(&outcome);
    if (unknown == nullptr || unknown->reasons.size() != 1) return "<not one unknown reason>";
    return unknown->reasons.front().detail;
}

// ------------------------------------------------------------------ eligibility

struct EligibilityCase {
    std::string name;
    RootSource source;
    bool eligible;
};

class HistoryCheckEligibility : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(HistoryCheckEligibility, DecidesBySource) {
    // The id is the same in every case, so only the source can change the answer.
    EXPECT_EQ(is_eligible_witness_root(ProtectedRoot{oid(1), GetParam().source}), GetParam().eligible);
}

// The near misses matter most: refs/qov/merge/ is refused while its neighbours
// refs/qov/local-imports/ and refs/qovx/ are accepted, and MERGE_HEAD is matched with its case.
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryCheckEligibility,
    ::testing::Values(EligibilityCase{"merge_head", source::Ref{"MERGE_HEAD"}, false},
                      EligibilityCase{"orig_head", source::Ref{"ORIG_HEAD"}, false},
                      EligibilityCase{"bisect", source::Ref{"refs/bisect/x"}, false},
                      EligibilityCase{"rewritten", source::Ref{"refs/rewritten/x"}, false},
                      EligibilityCase{"qov_merge", source::Ref{"refs/qov/merge/x"}, false},
                      EligibilityCase{"local_import", source::Ref{"refs/qov/local-imports/x"}, true},
                      EligibilityCase{"branch", source::Ref{"refs/heads/main"}, true},
                      EligibilityCase{"ref_named_like_a_prefix", source::Ref{"refs/qovx/y"}, true},
                      EligibilityCase{"merge_head_in_lower_case", source::Ref{"merge_head"}, true},
                      EligibilityCase{"head", source::Head{}, true},
                      EligibilityCase{"annotated_tag", source::AnnotatedTag{"refs/tags/v1"}, true},
                      EligibilityCase{"reflog", source::Reflog{"HEAD", 0}, false},
                      EligibilityCase{"stash", source::Stash{0}, false},
                      EligibilityCase{"coordination", source::CoordinationRecord{"r", "o"}, false},
                      EligibilityCase{"other", source::Other{"x"}, false}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------ bookkeeping

// Commit 1 (tree 3, parent 2), commit 2 (tree 3), tree 3 (blob 4), blob 4.
FakeReader small_graph() {
    FakeReader reader;
    // The tree stands before the parent, so a walk from 1 reads 3 and 4 before 2. Swapping the two
    // edges would change both hand-computed peaks. Tree 3 hangs below both commits and so shows
    // whether a shared object is read twice.
    reader.add(1, {3, 2});
    reader.add(2, {3});
    reader.add(3, {4}, 10, ObjectKind::Tree);
    reader.add(4, {}, 10, ObjectKind::Blob);
    return reader;
}

// The charges of a connectivity walk of small_graph from one root "refs/heads/main", by hand:
// ids are 20 bytes and the source text is 15 bytes.
constexpr std::uint64_t small_graph_peak = (20 + 80)            // protected root
                                           + (20 + 15 + 112)    // the same root as walk root
                                           + (20 + 81)          // read 1
                                           + (20 + 88)          // 1 attributed
                                           + (112 + 2 * 52)     // frame of 1 (two edges)
                                           + (20 + 81)          // read 3
                                           + (112 + 52)         // frame of 3
                                           + (20 + 81)          // read 4
                                           + 112;               // frame of 4: the peak
// Later: 4 and 3 are released (276), 2 is read (101) and framed (164): 1139 stays below the peak.

TEST(HistoryCheck, PeakIsTheHandComputedFigureAndTheLimitIsInclusive) {
    // Ties the sum to the literal 1150 in the message expected below, so that a changed charge
    // stops the test here first.
    ASSERT_EQ(small_graph_peak, 1150u);
    const ProtectedRoots roots{{ref_root(1, "refs/heads/main")}, {}};
    const FakeReader reader = small_graph();

    const HistoryLimits at_limit{10, small_graph_peak, 100};
    EXPECT_EQ(check_connectivity(roots, reader, at_limit, never),
              ConnectivityOutcome(connectivity_outcome::Connected{1, 4, small_graph_peak}));
    // Tree 3 is reached from commit 1 and again from commit 2, yet must be asked for once.
    for (const auto& [id, count] : reader.reads) EXPECT_EQ(count, 1) << id.to_hex();

    // One byte less fails at the very last charge of the peak: 1038 bytes are held when the frame
    // of 4 asks for 112 more, and 1150 is above 1149.
    const HistoryLimits below{10, small_graph_peak - 1, 100};
    const auto outcome = check_connectivity(roots, small_graph(), below, never);
    ASSERT_TRUE(std::holds_alternative<connectivity_outcome::Unknown>(outcome));
    EXPECT_EQ(std::get<connectivity_outcome::Unknown>(outcome).reasons,
              (std::vector<UnknownReason>{{UnknownKind::LimitExceeded, std::nullopt,
                                           "history verification bookkeeping reached 1150 bytes, above the 1149 "
                                           "byte limit"}}));
}

TEST(HistoryCheck, HistoryCheckCountsReadsAndPeak) {
    FakeReader reader = small_graph();
    // The walk starts from the witness root 1, not from the protected root 2, which is met on the
    // way down as the parent of 1. That is why all four objects are read for a single checked
    // root.
    reader.retained = {ref_root(1, "refs/heads/main")};
    const ProtectedRoots roots{{ref_root(2, "refs/heads/x")}, {}};
    const auto outcome = check_history(roots, {Witness{"w", RepoKey::member("m")}}, reader, generous, never);
    ASSERT_TRUE(std::holds_alternative<history_outcome::Preserved>(outcome));
    const auto& preserved = std::get<history_outcome::Preserved>(outcome);
    EXPECT_EQ(preserved.roots_checked, 1u);
    EXPECT_EQ(preserved.objects_read, 4u);
    // The walk from 1 reads 1, 3, 4 and releases the frames of 4 and 3 before it reads 2, which is
    // attributed then: the peak is reached with 2's frame on top of 1's.
    constexpr std::uint64_t peak = (20 + 80)           // protected root 2
                                   + (20 + 15 + 112)   // witness root 1
                                   + (20 + 81) + 216   // read and frame of 1
                                   + (20 + 81)         // read of 3 (its frame released)
                                   + (20 + 81)         // read of 4 (its frame released)
                                   + (20 + 81)         // read of 2
                                   + (20 + 88)         // 2 attributed
                                   + (112 + 52);       // frame of 2
    EXPECT_EQ(preserved.peak_bytes, peak);
    // With a single witness the coverage can name its key. The test with two witnesses below
    // expects none.
    EXPECT_EQ(preserved.coverage,
              (std::vector<RootCoverage>{{roots.roots[0], reader.retained[0], RepoKey::member("m")}}));
}

TEST(HistoryCheck, RootLimitsCountProtectedAndEligibleWitnessRoots) {
    FakeReader reader = small_graph();
    reader.retained = {ref_root(1, "refs/heads/main"), ref_root(1, "MERGE_HEAD")};
    const ProtectedRoots two{{ref_root(1, "refs/heads/a"), ref_root(2, "refs/heads/b")}, {}};
    const std::vector<Witness> witness{{"w", RepoKey::root()}};

    // The protected roots alone are over the limit, so the text doesn't mention witness roots
    // although one is retained.
    EXPECT_EQ(detail_of_only_reason(check_history(two, witness, reader, {1, 1u << 30, 100}, never)),
              "2 protected roots exceed the 1 root limit");
    EXPECT_EQ(detail_of_only_reason(check_connectivity(two, reader, {1, 1u << 30, 100}, never)),
              "2 protected roots exceed the 1 root limit");
    // MERGE_HEAD is no witness root, so it does not count.
    EXPECT_EQ(detail_of_only_reason(check_history(two, witness, reader, {2, 1u << 30, 100}, never)),
              "2 protected and 1 witness roots exceed the 2 root limit");
    // Two protected roots and one eligible witness root make three, which a limit of 3 still
    // admits. Connectivity has no witness roots, so 2 is enough for it below.
    EXPECT_TRUE(std::holds_alternative<history_outcome::Preserved>(
        check_history(two, witness, reader, {3, 1u << 30, 100}, never)));
    EXPECT_TRUE(std::holds_alternative<connectivity_outcome::Connected>(
        check_connectivity(two, reader, {2, 1u << 30, 100}, never)));
}

// ------------------------------------------------------------------ answers before the walk

TEST(HistoryCheck, OtherSourceIsUnsupportedEvidenceBeforeAnyRead) {
    FakeReader reader = small_graph();
    reader.retained = {ref_root(1, "refs/heads/main")};
    // The first root is ordinary and could be checked, but one root with an Other source is enough
    // to make the whole answer Unknown.
    const ProtectedRoots roots{{ref_root(1, "refs/heads/a"), {oid(2), source::Other{"a strange file"}}}, {}};
    const auto expected = std::vector<UnknownReason>{
        {UnknownKind::UnsupportedEvidence, std::nullopt,
         "protected root " + oid(2).to_hex() + " is evidence this verifier does not interpret: a strange file"}};
    EXPECT_EQ(check_history(roots, {Witness{"w", RepoKey::root()}}, reader, generous, never),
              HistoryOutcome(history_outcome::Unknown{expected}));
    EXPECT_EQ(check_connectivity(roots, reader, generous, never),
              ConnectivityOutcome(connectivity_outcome::Unknown{expected}));
    EXPECT_EQ(reader.total_reads, 0);
    // A usable witness root is on offer, yet the reader isn't even asked for its retained roots.
    EXPECT_EQ(reader.retained_calls, 0);
}

TEST(HistoryCheck, EmptyRootsAndMissingWitnesses) {
    FakeReader reader = small_graph();
    // With nothing to protect there is nothing to lose, so the answer is a default Preserved, not
    // an Unknown.
    EXPECT_EQ(check_history({}, {Witness{"w", RepoKey::root()}}, reader, generous, never),
              HistoryOutcome(history_outcome::Preserved{}));
    EXPECT_EQ(check_connectivity({}, reader, generous, never),
              ConnectivityOutcome(connectivity_outcome::Connected{}));

    const ProtectedRoots roots{{ref_root(1, "refs/heads/a")}, {}};
    // Offering no witness is a definite Unpreserved with a text for the root. The last field is
    // empty because no missing object was found.
    EXPECT_EQ(check_history(roots, {}, reader, generous, never),
              HistoryOutcome(history_outcome::Unpreserved{
                  {{roots.roots[0], "no surviving witness repository was offered for " + oid(1).to_hex(),
                    std::nullopt}}}));
    // Neither counter can be negative, so a sum of 0 means that none of the three checks touched
    // the reader.
    EXPECT_EQ(reader.total_reads + reader.retained_calls, 0);
}

TEST(HistoryCheck, ConnectivityAnswersTheInventorysUnknownList) {
    // The graph below root 1 is complete, so a walk alone would say Connected. A reason already in
    // the roots' unknown list must keep the check from claiming that, and it comes back unchanged.
    const UnknownReason unreadable{UnknownKind::Unreadable, "x", "could not read"};
    const ProtectedRoots roots{{ref_root(1, "refs/heads/a")}, {unreadable}};
    EXPECT_EQ(check_connectivity(roots, small_graph(), generous, never),
              ConnectivityOutcome(connectivity_outcome::Unknown{{unreadable}}));
}

// ------------------------------------------------------------------ reader failures and cancellation

TEST(HistoryCheck, ReaderErrorsBecomeOneReasonOfTheirKind) {
    FakeReader reader = small_graph();
    // Replaces the 10 byte blob with one of 500 bytes. Objects 1 and 3 still fit the 100 byte
    // limit, so the walk gets as far as 4 before it fails.
    reader.add(4, {}, 500, ObjectKind::Blob);
    const ProtectedRoots roots{{ref_root(1, "refs/heads/a")}, {}};
    const auto outcome = check_connectivity(roots, reader, HistoryLimits{10, 1u << 30, 100}, never);
    ASSERT_TRUE(std::holds_alternative<connectivity_outcome::Unknown>(outcome));
    const auto& reasons = std::get<connectivity_outcome::Unknown>(outcome).reasons;
    ASSERT_EQ(reasons.size(), 1u);
    // An object that is too large gives the same kind as a bookkeeping overrun. Only the detail
    // tells them apart.
    EXPECT_EQ(reasons[0].kind, UnknownKind::LimitExceeded);
    EXPECT_EQ(reasons[0].detail, display(ReadError(read_error::TooLarge{oid(4), 500, 100})));

    // From here the failure comes from asking for the retained roots, before any object could be
    // read. The generous limits also rule out the large blob as the cause.
    reader.retained_error = read_error::Unimplemented{"retained roots"};
    const auto history = check_history(roots, {Witness{"w", RepoKey::root()}}, reader, generous, never);
    ASSERT_TRUE(std::holds_alternative<history_outcome::Unknown>(history));
    EXPECT_EQ(std::get<history_outcome::Unknown>(history).reasons,
              (std::vector<UnknownReason>{{UnknownKind::Unimplemented, std::nullopt,
                                           display(ReadError(read_error::Unimplemented{"retained roots"}))}}));
}

TEST(HistoryCheck, CancellationEndsTheCheckBeforeItsNextRead) {
    const ProtectedRoots roots{{ref_root(1, "refs/heads/a")}, {}};
    const std::vector<UnknownReason> cancelled{
        {UnknownKind::Cancelled, std::nullopt, "history verification was cancelled before it completed"}};
    for (int after : {0, 1, 3}) {
        // A new reader for each round, because the exact read count is compared below.
        FakeReader reader = small_graph();
        reader.retained = {ref_root(1, "refs/heads/main")};
        EXPECT_EQ(check_connectivity(roots, reader, generous, CancelAfter(after)),
                  ConnectivityOutcome(connectivity_outcome::Unknown{cancelled}))
            << after;
        // One poll at the start, then one before each read.
        EXPECT_EQ(reader.total_reads, after == 0 ? 0 : after - 1) << after;
        EXPECT_EQ(check_history(roots, {Witness{"w", RepoKey::root()}}, reader, generous, CancelAfter(after)),
                  HistoryOutcome(history_outcome::Unknown{cancelled}))
            << after;
    }
}

// ------------------------------------------------------------------ conclusions

TEST(HistoryCheck, MissingParentMakesTheRootIncompleteAndNamesTheParent) {
    FakeReader reader;
    reader.add(1, {2});  // 2 is missing from the store
    // The witness root 5 does reach the protected commit 1, so the failure is the gap below 1 and
    // not an unreached root. The outcome must name 2, the absent object, and not the commit that
    // points to it.
    reader.add(5, {1});
    reader.retained = {ref_root(5, "refs/heads/main")};
    const ProtectedRoots roots{{ref_root(1, "refs/heads/a")}, {}};

    EXPECT_EQ(check_history(roots, {Witness{"w", RepoKey::root()}}, reader, generous, never),
              HistoryOutcome(history_outcome::Unpreserved{
                  {{roots.roots[0],
                    "the witness graph below " + oid(1).to_hex() +
                        " is incomplete; the history is not self-contained there",
                    oid(2)}}}));
    // This walk starts at 1 itself and ignores the retained roots, but finds the same gap.
    EXPECT_EQ(check_connectivity(roots, reader, generous, never),
              ConnectivityOutcome(connectivity_outcome::MissingObjects{{{roots.roots[0], oid(2)}}}));
}

TEST(HistoryCheck, MissingRootObjectIsNamedItself) {
    FakeReader reader;
    reader.add(1, {});
    // Root 1 has no edges and is complete, so only the second root may appear in the answer, with
    // its own id as the missing object.
    const ProtectedRoots roots{{ref_root(1, "refs/heads/a"), ref_root(9, "refs/heads/b")}, {}};
    EXPECT_EQ(check_connectivity(roots, reader, generous, never),
              ConnectivityOutcome(connectivity_outcome::MissingObjects{{{roots.roots[1], oid(9)}}}));
}

TEST(HistoryCheck, IncompletenessFoundEarlierReachesLaterParents) {
    // 3 -> 2 -> 1(missing 0); a second protected root 4 -> 2 meets 2 already incomplete.
    FakeReader reader;
    reader.add(2, {1});
    reader.add(1, {100});
    reader.add(3, {2});
    reader.add(4, {2});
    // The walk from 3 goes through 2 and 1 to the absent 100. The walk from 4 stops at 2, which is
    // already finished, so the missing id must have been kept with 2 to be reported for the second
    // root too.
    const ProtectedRoots roots{{ref_root(3, "refs/heads/a"), ref_root(4, "refs/heads/b")}, {}};
    EXPECT_EQ(check_connectivity(roots, reader, generous, never),
              ConnectivityOutcome(connectivity_outcome::MissingObjects{
                  {{roots.roots[0], oid(100)}, {roots.roots[1], oid(100)}}}));
    // The failed read of 100 is counted as well, so a missing object must be remembered and not
    // asked for again.
    for (const auto& [id, count] : reader.reads) EXPECT_EQ(count, 1) << id.to_hex();
}

TEST(HistoryCheck, UnreachedRootIsUnpreserved) {
    FakeReader reader = small_graph();
    reader.add(7, {});
    // Commit 7 exists and is even retained, but only under refs/bisect/, which is no eligible
    // source. The eligible root 2 reaches just 3 and 4. Nothing is missing from the store, so no
    // missing id is expected.
    reader.retained = {ref_root(2, "refs/heads/main"), ref_root(7, "refs/bisect/bad")};
    const ProtectedRoots roots{{ref_root(7, "refs/heads/a")}, {}};
    EXPECT_EQ(check_history(roots, {Witness{"w", RepoKey::root()}}, reader, generous, never),
              HistoryOutcome(history_outcome::Unpreserved{
                  {{roots.roots[0], "no eligible retained witness root reaches " + oid(7).to_hex(), std::nullopt}}}));
}

TEST(HistoryCheck, TwoWitnessRootsCoverageNamesTheFirstAndNoKeyWithTwoWitnesses) {
    FakeReader reader = small_graph();
    reader.add(6, {2});
    // Both reach 2; the reader's order makes 6 first.
    reader.retained = {ref_root(6, "refs/heads/a-first"), ref_root(1, "refs/heads/main")};
    const ProtectedRoots roots{{ref_root(2, "refs/heads/x")}, {}};
    const std::vector<Witness> witnesses{{"one", RepoKey::root()}, {"two", RepoKey::member("m")}};
    const auto outcome = check_history(roots, witnesses, reader, generous, never);
    ASSERT_TRUE(std::holds_alternative<history_outcome::Preserved>(outcome));
    const auto& preserved = std::get<history_outcome::Preserved>(outcome);
    EXPECT_EQ(preserved.witnesses, (std::vector<RepoKey>{RepoKey::root(), RepoKey::member("m")}));
    EXPECT_EQ(preserved.coverage, (std::vector<RootCoverage>{{roots.roots[0], reader.retained[0], std::nullopt}}));
    // The walk from 6 reads 6, 2, 3 and 4. The walk from 1 then adds only 1, because its tree and
    // parent are already read.
    EXPECT_EQ(preserved.objects_read, 5u);
}

// A walk that called itself for each parent would need 100,000 nested calls here and could
// overflow the stack.
TEST(HistoryCheck, LongLinearHistoryWalksWithoutRecursion) {
    constexpr std::uint32_t length = 100'000;
    FakeReader reader;
    reader.add(1, {});
    for (std::uint32_t n = 2; n <= length; ++n) reader.add(n, {n - 1});
    reader.retained = {ref_root(length, "refs/heads/main")};
    const ProtectedRoots roots{{ref_root(1, "refs/heads/old"), ref_root(length, "refs/heads/main")}, {}};
    // The shift needs the 64-bit literal, since 1u << 40 is undefined for a 32-bit type.
    const auto connectivity = check_connectivity(roots, reader, {10, 1ull << 40, 100}, never);
    ASSERT_TRUE(std::holds_alternative<connectivity_outcome::Connected>(connectivity));
    // Commit 1 is both a protected root and the far end of the chain, and still counts as one
    // read.
    EXPECT_EQ(std::get<connectivity_outcome::Connected>(connectivity).objects_read, length);

    const auto history = check_history(roots, {Witness{"w", RepoKey::root()}}, reader, {10, 1ull << 40, 100}, never);
    ASSERT_TRUE(std::holds_alternative<history_outcome::Preserved>(history));
    // The single witness root at the tip covers both ends of the chain.
    EXPECT_EQ(std::get<history_outcome::Preserved>(history).coverage.size(), 2u);
}

}  // namespace
