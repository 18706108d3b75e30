/*
 * Drives prepare_import over an in-memory transport and checks what it returns, which repositories
 * it touches and in what order. Family builds a request pairing a receiving workspace under /r
 * with a source one under /s; a test alters the request or the fake, runs it, then compares the
 * result, the error text or the call log. The order these tests pin is: check and pair the
 * request, resolve the selected sources, look for an existing import ref, and only then fetch. A
 * stop after fetching has begun must name the import refs already written, so the error cases
 * compare effects as well as messages.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_import.hpp"

namespace {

using namespace qov_local_import;
using qov_repo_contract::ObjectFormat;
namespace fs = std::filesystem;

// A SHA-1 id is 20 raw bytes, so repeating one character gives a valid id, and different
// characters give ids that compare unequal. The result is dereferenced unchecked, which holds
// because the length is fixed here.
ObjectId oid(char fill) { return *ObjectId::from_bytes(ObjectFormat::Sha1, std::string(20, fill)); }

const TransferId transfer = *TransferId::make("xfer_1");
const std::string import_ref = "refs/qov/local-imports/xfer_1";

// Repositories as maps of refs. Every call is logged, so tests can show what was never done; a
// push fails the test, since the import only ever fetches.
class FakeTransport : public LocalTransport {
  public:
    std::map<fs::path, std::map<std::string, ObjectId>> refs;  // "HEAD" is a ref like any other here
    // Keyed by source repository, unlike the two fetch maps, which go by the receiving one.
    std::map<fs::path, TransportError> unresolvable;
    std::map<fs::path, TransportError> fetch_fails;  // by receiving directory
    // Chooses between two failures for the directories in fetch_fails: false returns the error
    // with no ref written, true writes the ref first and then returns the same error.
    bool failing_fetch_writes = false;
    std::map<fs::path, ObjectId> fetch_writes_instead;  // a fetch that lands another commit
    std::vector<std::string> calls;

    // The call is logged before the failure is looked up, so a failed resolve still counts. A
    // repository or ref that was never seeded throws from at() rather than returning a
    // TransportError; an expected failure has to be put in unresolvable.
    std::expected<ObjectId, TransportError> resolve_source(const fs::path& repository,
                                                           const std::optional<std::string>& source_ref) override {
        calls.push_back("resolve " + repository.string());
        if (const auto bad = unresolvable.find(repository); bad != unresolvable.end()) return std::unexpected(bad->second);
        return refs.at(repository).at(source_ref.value_or("HEAD"));
    }
    std::expected<bool, TransportError> ref_exists(const fs::path& repository, const std::string& ref) override {
        calls.push_back("exists " + repository.string());
        // Indexing creates an empty entry for an unknown repository, so receiving repositories
        // need no seeding and simply hold no refs.
        return refs[repository].contains(ref);
    }
    // Handles exactly one refspec of the form +from:to. The refs/heads/ check fails a test whose
    // import would write to a branch of the receiving repository.
    std::expected<void, TransportError> fetch_anonymous(const fs::path& receiving, const fs::path& source,
                                                        const std::vector<std::string>& refspecs) override {
        calls.push_back("fetch " + receiving.string() + " " + refspecs.at(0));
        EXPECT_EQ(refspecs.size(), 1u);
        for (const std::string& spec : refspecs) {
            EXPECT_EQ(spec.find(":refs/heads/"), std::string::npos) << spec;
        }
        const auto fails = fetch_fails.find(receiving);
        if (fails != fetch_fails.end() && !failing_fetch_writes) return std::unexpected(fails->second);
        const std::string& spec = refspecs.at(0);
        // Drops the leading '+': in "+HEAD:refs/x" the colon is at 5, so four characters from
        // position 1 give HEAD.
        const std::string from = spec.substr(1, spec.find(':') - 1);
        const std::string to = spec.substr(spec.find(':') + 1);
        const auto instead = fetch_writes_instead.find(receiving);
        // Overwrites a ref already there, as a forced fetch does. With a replacement commit set,
        // the source is not read at all.
        refs[receiving].insert_or_assign(to, instead != fetch_writes_instead.end() ? instead->second
                                                                                   : refs.at(source).at(from));
        // Reached with a failure only when failing_fetch_writes is set: the ref is in place by
        // now, and the caller still gets an error.
        if (fails != fetch_fails.end()) return std::unexpected(fails->second);
        return {};
    }
    std::expected<void, TransportError> push_anonymous(const fs::path&, const fs::path&, const std::string&) override {
        ADD_FAILURE() << "the import pushed";
        return std::unexpected(transport_error::Other{"no push"});
    }
    // A missing ref is a successful answer holding nullopt, kept apart from a transport error.
    std::expected<std::optional<ObjectId>, TransportError> read_ref(const fs::path& repository,
                                                                    const std::string& ref) override {
        calls.push_back("read " + repository.string());
        const auto& held = refs[repository];
        if (const auto found = held.find(ref); found != held.end()) return found->second;
        return std::nullopt;
    }

    // Matches by prefix, so "fetch /r" would also count /r/sub/a and /r/b. Give the full directory
    // and the start of the refspec to count one repository.
    int count(std::string_view prefix) const {
        return static_cast<int>(std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with(prefix); }));
    }
};

Participant root_at(const std::string& dir) { return {".", dir, RepoKey::root()}; }
// Takes the id first, while Participant is filled as lock path, directory, key; both paths are
// plain strings, so a swap would compile.
Participant member(const std::string& id, const std::string& lock_path, const std::string& dir) {
    return {lock_path, dir, RepoKey::member(id)};
}

// Two workspaces of the root and members "a" (at sub/a) and "b" (at b), each source repository
// with its HEAD at a commit of its own.
struct Family {
    // The receiving workspace comes before the source one, then the selection, then the source
    // ref.
    ImportRequest request{transfer,
                          {root_at("/r"), member("a", "sub/a", "/r/sub/a"), member("b", "b", "/r/b")},
                          {root_at("/s"), member("a", "sub/a", "/s/sub/a"), member("b", "b", "/s/b")},
                          {RepoKey::root(), RepoKey::member("a"), RepoKey::member("b")},
                          std::nullopt};
    FakeTransport transport;
    // Only the source side gets refs, so the check for an existing import ref passes by default.
    // The topic branch exists in /s/b alone: a test naming it as source ref must select only b, or
    // the fake throws.
    Family() {
        transport.refs["/s"].insert_or_assign("HEAD", oid('1'));
        transport.refs["/s/sub/a"].insert_or_assign("HEAD", oid('2'));
        transport.refs["/s/b"].insert_or_assign("HEAD", oid('3'));
        transport.refs["/s/b"].insert_or_assign("refs/heads/topic", oid('4'));
    }
    std::expected<ImportedSource, ImportError> run() { return prepare_import(request, transport, NeverCancelled{}); }
};

// An unexpected success becomes a text no error equals, so the comparison fails readably instead
// of reading an error that is not there.
std::string error_text(const std::expected<ImportedSource, ImportError>& result) {
    return result ? "<imported>" : display(result.error());
}

TEST(LocalImport, ImportsEverySelectedRepositoryUnderTheImportRef) {
    Family family;
    const auto imported = family.run();
    ASSERT_TRUE(imported) << display(imported.error());
    EXPECT_EQ(*imported, (ImportedSource{import_ref,
                                         {{oid('1'), RepoKey::root()},
                                          {oid('2'), RepoKey::member("a")},
                                          {oid('3'), RepoKey::member("b")}}}));
    EXPECT_EQ(family.transport.refs["/r/sub/a"].at(import_ref), oid('2'));
    // Without a source ref the source side of the one refspec is HEAD, and the '+' forces it.
    EXPECT_EQ(family.transport.calls[6], "fetch /r +HEAD:" + import_ref);

    Family topic;
    topic.request.selected = {RepoKey::member("b")};
    topic.request.source_ref = "refs/heads/topic";
    ASSERT_TRUE(topic.run());
    EXPECT_EQ(topic.transport.refs["/r/b"].at(import_ref), oid('4'));
    EXPECT_EQ(topic.transport.count("fetch /r/b +refs/heads/topic:" + import_ref), 1);
    // Counts fetches into any directory, so together with the line above it shows that the two
    // unselected repositories were left alone.
    EXPECT_EQ(topic.transport.count("fetch"), 1);
}

// The change is a plain function pointer, so the lambdas in the cases cannot capture. The error is
// the whole displayed text, not a part of it.
struct RequestCase {
    std::string name;
    void (*change)(ImportRequest&);
    std::string error;
};

class LocalImportRefusal : public ::testing::TestWithParam<RequestCase> {};

// The empty log means the request is judged from its own data, before even a source is resolved.
TEST_P(LocalImportRefusal, RefusesBeforeTouchingAnyRepository) {
    Family family;
    GetParam().change(family.request);
    EXPECT_EQ(error_text(family.run()), GetParam().error);
    EXPECT_EQ(family.transport.calls, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalImportRefusal,
    ::testing::Values(
        RequestCase{"nothing_selected", [](ImportRequest& r) { r.selected.clear(); },
                    "invalid import request: an import needs at least one selected participant"},
        RequestCase{"receiving_twice", [](ImportRequest& r) { r.receiving.push_back(member("b", "c", "/r/c")); },
                    "invalid import request: the receiving workspace lists b twice"},
        RequestCase{"source_twice", [](ImportRequest& r) { r.source.push_back(root_at("/t")); },
                    "invalid import request: the source workspace lists @root twice"},
        RequestCase{"root_selected_twice", [](ImportRequest& r) { r.selected.push_back(RepoKey::root()); },
                    "invalid import request: @root is selected twice"},
        RequestCase{"selected_not_here", [](ImportRequest& r) { r.selected = {RepoKey::member("z")}; },
                    "invalid import request: z is selected but is not a repository of this workspace"},
        RequestCase{"moved_even_when_not_selected",
                    [](ImportRequest& r) {
                        // Only b is selected, yet the moved a still refuses the import: pairing
                        // covers the whole workspaces, not just the selection.
                        r.source[1].lock_path = "sub/b";
                        r.selected = {RepoKey::member("b")};
                    },
                    "import pairing is incomplete; a is at sub/a here and sub/b there"},
        RequestCase{"unpaired_and_moved",
                    [](ImportRequest& r) {
                        // Erasing the root shifts the list, so source[0] is then a. The result has
                        // the root and c only here, only-there only there, and a at two paths, and
                        // one message must report them all.
                        r.source.erase(r.source.begin());
                        r.source[0].lock_path = "elsewhere";
                        r.source.push_back(member("only-there", "x", "/s/x"));
                        r.receiving.push_back(member("c", "c", "/r/c"));
                    },
                    "import pairing is incomplete; unpaired: @root, c, only-there; a is at sub/a here and "
                    "elsewhere there"}),
    [](const auto& info) { return info.param.name; });

TEST(LocalImport, LockPathKeysMakeBackslashAndDotFormsPair) {
    EXPECT_EQ(lock_path_key("a/./b//c"), "a/b/c");
    EXPECT_EQ(lock_path_key("a\\b\\c"), "a/b/c");
    // Dot components, doubled and trailing slashes go, but ".." stays: this key is a/../b, not b,
    // so those two forms would not pair.
    EXPECT_EQ(lock_path_key("./a/../b/"), "a/../b");
    Family family;
    family.request.source[1].lock_path = "sub\\a";
    EXPECT_TRUE(family.run());
}

TEST(LocalImport, TransferIdsAreOneRefComponent) {
    EXPECT_EQ(TransferId::make("xfer_ab")->import_ref(), "refs/qov/local-imports/xfer_ab");
    // The no-break space lies outside ASCII, so it shows that refusing only the ASCII blanks is
    // not enough.
    for (const std::string bad : {"", "a/b", "a b", "a\u00a0b", "\t"}) {
        EXPECT_EQ(TransferId::make(bad).error(), "invalid transfer id `" + bad + "`");
    }
}

// The ref stands in b, the last repository selected. Checking each one just before its own fetch
// would already have written to the root and a; three checks and no fetch show that the checks
// come first.
TEST(LocalImport, ExistingImportRefRefusesBeforeAnyFetch) {
    Family family;
    family.transport.refs["/r/b"].insert_or_assign(import_ref, oid('9'));
    EXPECT_EQ(error_text(family.run()), "b: import ref " + import_ref + " already exists");
    EXPECT_EQ(family.transport.count("fetch"), 0);
    EXPECT_EQ(family.transport.count("exists"), 3);
}

// The root and b fail while a resolves between them. Both failures appear in one error, so
// resolving goes on past the first, and nothing later is attempted.
TEST(LocalImport, UnresolvableSourcesAreReportedTogether) {
    Family family;
    family.transport.unresolvable.emplace("/s", transport_error::Repository{"/s", "reference 'HEAD' not found"});
    family.transport.unresolvable.emplace("/s/b", transport_error::NotLocal{"/s/b"});
    EXPECT_EQ(error_text(family.run()),
              "source missing; @root: /s: reference 'HEAD' not found; b: not a local repository: /s/b");
    EXPECT_EQ(family.transport.count("exists") + family.transport.count("fetch"), 0);
}

TEST(LocalImport, FailedFetchReportsTheImportRefsItLeft) {
    for (const bool wrote : {false, true}) {
        Family family;
        family.transport.fetch_fails.emplace("/r/sub/a", transport_error::Other{"connection reset"});
        family.transport.failing_fetch_writes = wrote;
        // Matters only in the round that writes. The ref then holds 7 while the captured commit is
        // 2, so the expected effect can only come from looking at what the failed fetch really
        // left.
        family.transport.fetch_writes_instead.emplace("/r/sub/a", oid('7'));
        const auto result = family.run();
        std::vector<ImportEffect> effects{{import_ref, oid('1'), RepoKey::root()}};
        if (wrote) effects.push_back({import_ref, oid('7'), RepoKey::member("a")});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ImportError(import_error::TransferFailed{"connection reset", effects,
                                                                          RepoKey::member("a")}))
            << wrote;
        EXPECT_EQ(display(result.error()), "a: transfer failed: connection reset");
        EXPECT_EQ(family.transport.count("fetch /r/b"), 0);
    }
}

// The fetch into b succeeds but lands 8 where 3 was captured. The effect for b must carry 8, the
// commit now under the ref, while the root and a keep their own entries.
TEST(LocalImport, VerificationMismatchCorrectsTheEffect) {
    Family family;
    family.transport.fetch_writes_instead.emplace("/r/b", oid('8'));
    const auto result = family.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(display(result.error()), "b: received " + oid('8').to_hex() + " but captured " + oid('3').to_hex());
    EXPECT_EQ(result.error(), ImportError(import_error::ReceivedDiffers{
                                  oid('3'),
                                  {{import_ref, oid('1'), RepoKey::root()},
                                   {import_ref, oid('2'), RepoKey::member("a")},
                                   {import_ref, oid('8'), RepoKey::member("b")}},
                                  RepoKey::member("b"),
                                  oid('8')}));
}

// With no id given, a key that is absent changes nothing, and a key listed twice loses only its
// first entry: of 2 and 3 for a, 3 remains.
TEST(LocalImport, CorrectingWithNothingRemovesTheFirstEffectOfTheKey) {
    std::vector<ImportEffect> effects{{import_ref, oid('1'), RepoKey::root()},
                                      {import_ref, oid('2'), RepoKey::member("a")},
                                      {import_ref, oid('3'), RepoKey::member("a")}};
    correct_effect(effects, RepoKey::member("z"), std::nullopt);
    EXPECT_EQ(effects.size(), 3u);
    correct_effect(effects, RepoKey::member("a"), std::nullopt);
    EXPECT_EQ(effects, (std::vector<ImportEffect>{{import_ref, oid('1'), RepoKey::root()},
                                                  {import_ref, oid('3'), RepoKey::member("a")}}));
    EXPECT_EQ(display(ImportError(import_error::ReceivedDiffers{oid('3'), {}, RepoKey::root(), std::nullopt})),
              "@root: received nothing but captured " + oid('3').to_hex());
}

// Cancelled at the first question, or before the second fetch with the first ref reported.
class CancelAfter : public Cancellation {
  public:
    explicit CancelAfter(int after) : after_(after) {}
    // Counts the questions put to it: after 0 the first is answered yes, after 2 the third. Once
    // it has said yes it keeps saying so. The counter is mutable because the interface asks
    // through a const method.
    bool is_cancelled() const override { return asked_++ >= after_; }

  private:
    int after_;
    mutable int asked_ = 0;
};

TEST(LocalImport, CancellationReportsTheRefsWrittenSoFar) {
    Family first;
    EXPECT_EQ(prepare_import(first.request, first.transport, CancelAfter(0)).error(),
              ImportError(import_error::Cancelled{}));
    EXPECT_EQ(first.transport.calls, std::vector<std::string>{});

    Family second;
    // The first two questions pass, at the start and before the root's fetch; the third, before
    // a's, stops the import with only the root's ref written.
    EXPECT_EQ(prepare_import(second.request, second.transport, CancelAfter(2)).error(),
              ImportError(import_error::Cancelled{{{import_ref, oid('1'), RepoKey::root()}}}));
    EXPECT_EQ(second.transport.count("fetch"), 1);
}

}  // namespace
