/*
 * Checks which commits and tags of a repository are listed as protected roots, and how single
 * objects are read together with the objects they refer to. The repositories are made with git
 * commands, and their layout is inspected first, because both the inventory and the object reader
 * start from that result. Expected values for objects come from a second source, either git's own
 * output or libgit2's parsed objects, so that a quicker path in the reader cannot drift from them
 * unnoticed. Several tests compare a reader opened before a grafts file was written with one
 * opened after it, and there the order of steps matters.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <git2.h>
#include <gtest/gtest.h>

#include "inspect_fixture.hpp"
#include "repo_inspect_history.hpp"
#include "repo_inspect_objects.hpp"
#include "repo_inspect_oid.hpp"

namespace qov_repo_inspect_test {
namespace {

using namespace qov_repo_contract;
using qov_repo_inspect::CoordinationRoot;
using qov_repo_inspect::LocalObjectReader;
using qov_repo_inspect::LocalRepoInspector;
using qov_repo_inspect::environment::Environment;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

// The parse result is dereferenced directly, so callers must pass a full 40-digit SHA-1 id without
// trailing characters.
ObjectId id_of(const std::string& hex) { return *ObjectId::parse_hex(ObjectFormat::Sha1, hex); }

// Object tests derive from this fixture as well, to share info_of and id.
class HistoryInventory : public InspectTest {
  protected:
    RepositoryInfo info_of(const fs::path& repo) {
        const auto info = inspector().inspect_layout(repo);
        // EXPECT is used because gtest's ASSERT macros only work in functions that return nothing.
        EXPECT_TRUE(info.has_value()) << (info ? "" : display(info.error()));
        return *info;
    }

    Observation<ProtectedRoots> inventory(const fs::path& repo, std::vector<CoordinationRoot> coordination = {}) {
        // The inspector gets a fixed, empty environment. Coordination roots do not come from the
        // repository, so a test that wants them must hand them in.
        return LocalRepoInspector(Environment::fixed({}), std::move(coordination)).inventory_history(info_of(repo));
    }

    // For tests that expect a complete inventory. An unknown observation is recorded as a failure
    // and gives an empty list, so the caller's comparison fails too instead of reading a value
    // that is not there.
    std::vector<ProtectedRoot> known_roots(const fs::path& repo) {
        const auto observed = inventory(repo);
        if (!observed.is_known()) {
            ADD_FAILURE() << diagnostic(observed.reasons());
            return {};
        }
        // A known observation can still list unknown parts beside its roots, so being known is not
        // enough to call the inventory complete.
        EXPECT_TRUE(observed.value().unknown.empty());
        return observed.value().roots;
    }

    std::string id(const fs::path& repo, const std::string& revision) { return qov_test::rev_parse(repo, revision); }
};

TEST_F(HistoryInventory, UnbornRepositoryIsKnownAndEmpty) {
    const fs::path repo = made("unborn");
    qov_test::init_repo(repo);
    // HEAD names a branch that has no commit yet. That is a complete answer with no roots, and
    // must stay distinct from an inventory that could not be made.
    EXPECT_EQ(inventory(repo), Observation<ProtectedRoots>::known({}));
}

TEST_F(HistoryInventory, StaleLockFileMakesTheInventoryUnknown) {
    const fs::path repo = repo_with_commit();
    // The file holds a valid id, but Git does not allow a reference name ending in ".lock", so the
    // reference store does not report it. The walk over the loose files does see it, and that one
    // disagreement makes the whole inventory unknown instead of giving a list that might lack a
    // root.
    write_file(repo / ".git" / "refs" / "heads" / "x.lock", id(repo, "HEAD") + "\n");
    EXPECT_EQ(inventory(repo),
              Observation<ProtectedRoots>::unknown({UnknownReason{
                  UnknownKind::Unreadable, std::nullopt,
                  "a reference file could not be read: refs/heads/x.lock is present but was not reported by the "
                  "reference store"}}));
}

TEST_F(HistoryInventory, LooseReferenceWalkSkipsDotNamesAndLinks) {
    const fs::path refs = made("refs");
    write_file(refs / "heads" / "main", "x\n");
    write_file(refs / "heads" / ".hidden", "x\n");
    // The name "inside" has no dot of its own. It is left out because the walk does not enter a
    // directory whose name starts with one.
    write_file(refs / ".dot" / "inside", "x\n");
    write_file(refs / "tags" / "nested" / "v1", "x\n");
    fs::create_symlink(refs / "heads" / "main", refs / "heads" / "link");
    std::vector<std::string> names;
    qov_repo_inspect::history::loose_reference_names::walk(refs, refs, names);
    // The walk meets the entries in whatever order the file system gives them, so the names are
    // sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/main", "refs/tags/nested/v1"}));
}

TEST_F(HistoryInventory, DanglingSymbolicReferenceIsNoRootAndNoReason) {
    const fs::path repo = repo_with_commit();
    // Git sets a symbolic reference without checking that its target exists. Clones can be left in
    // this state when a remote branch goes away, so it must neither add a root nor make the
    // inventory unknown.
    git_ok(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
    const std::string tip = id(repo, "HEAD");
    EXPECT_EQ(known_roots(repo), (std::vector<ProtectedRoot>{{id_of(tip), source::Head{}},
                                                              {id_of(tip), source::Ref{"refs/heads/main"}}}));
}

TEST_F(HistoryInventory, StashEntriesAreRootsOfTheirOwn) {
    const fs::path repo = repo_with_commit();
    std::vector<std::string> stashes;
    for (const std::string content : {"one\n", "two\n", "three\n"}) {
        write_file(repo / "README", content);
        // Each stash puts README back to its committed content, so the next round's write is again
        // a change that can be stashed.
        git_ok(repo, {"stash", "-q"});
    }
    const std::string tip = id(repo, "HEAD");
    // The newest entry appears twice, once through refs/stash and once as entry 0, because a root
    // is an object together with its source. The older entries are held by the stash's reflog
    // alone and would be lost if only references were listed. "three" is entry 0 and "one" is
    // entry 2.
    const std::vector<ProtectedRoot> expected{
        {id_of(tip), source::Head{}},
        {id_of(tip), source::Ref{"refs/heads/main"}},
        {id_of(id(repo, "stash@{0}")), source::Ref{"refs/stash"}},
        {id_of(id(repo, "stash@{0}")), source::Stash{0}},
        {id_of(id(repo, "stash@{1}")), source::Stash{1}},
        {id_of(id(repo, "stash@{2}")), source::Stash{2}},
    };
    EXPECT_EQ(known_roots(repo), expected);
}

TEST_F(HistoryInventory, ReflogRootsOnlyForCommitsNoEarlierStepAdded) {
    const fs::path repo = repo_with_commit();
    const std::string first = id(repo, "HEAD");
    const std::string second = commit_file(repo, "a", "a\n", "second");
    // HEAD's reflog now reads third, second, first at indexes 0, 1 and 2. Index 0 gives no root
    // because HEAD itself already covers that commit, so the expected entries start at 1.
    const std::string third = commit_file(repo, "b", "b\n", "third");
    // "main"'s reflog holds the same three commits; HEAD's comes first and takes them.
    EXPECT_EQ(known_roots(repo), (std::vector<ProtectedRoot>{
                                     {id_of(third), source::Head{}},
                                     {id_of(third), source::Ref{"refs/heads/main"}},
                                     {id_of(second), source::Reflog{"HEAD", 1}},
                                     {id_of(first), source::Reflog{"HEAD", 2}},
                                 }));

    // A commit only a branch's reflog remembers is that reflog's.
    git_ok(repo, {"branch", "side", first});
    // The commit is on "main" only until the reset below. Afterwards no reference leads to it, and
    // just the reflogs remember it.
    const std::string lost = commit_file(repo, "c", "c\n", "lost");
    git_ok(repo, {"reflog", "expire", "--expire=all", "HEAD"});
    git_ok(repo, {"reset", "-q", "--hard", third});
    // The reset wrote a fresh entry to HEAD's reflog, so that log has to be emptied again. In the
    // log of "main" the reset is entry 0 and the lost commit entry 1, which is the index expected
    // below.
    git_ok(repo, {"reflog", "expire", "--expire=all", "HEAD"});
    const auto roots = known_roots(repo);
    EXPECT_NE(std::find(roots.begin(), roots.end(), ProtectedRoot{id_of(lost), source::Reflog{"refs/heads/main", 1}}),
              roots.end())
        << ::testing::PrintToString(roots);
}

TEST_F(HistoryInventory, SourcesComeOutInTheirOrder) {
    const fs::path repo = repo_with_commit();
    const std::string first = id(repo, "HEAD");
    const std::string second = commit_file(repo, "a", "a\n", "second");
    const std::string third = commit_file(repo, "b", "b\n", "third");
    // A lightweight tag is a plain reference to the commit. The annotated one below has an object
    // of its own, and its root is that tag object and not the commit it points to.
    git_ok(repo, {"tag", "light", second});
    git_ok(repo, {"tag", "-a", "-m", "annotated", "annotated", second});
    git_ok(repo, {"update-ref", "refs/qov/merge/m1/root/head", second});
    write_file(repo / "README", "dirty\n");
    git_ok(repo, {"stash", "-q"});
    const std::string stash = id(repo, "stash@{0}");
    const std::string tag_object = id(repo, "refs/tags/annotated");
    // If both ids were equal, the expected list could not tell a root for the tag object from a
    // root for its commit.
    ASSERT_NE(tag_object, second);
    // No such object exists in the repository. The id is expected back unchanged, so a
    // coordination root is not dropped for lacking its object.
    const ObjectId coordination = id_of(std::string(40, 'c'));

    // The stash's own reset is a HEAD reflog entry too, so find where "first" stands.
    const std::string head_log = git_ok(repo, {"log", "-g", "--format=%H", "HEAD"});
    // The log has one id per line, newest first, so the number of line ends before an id is its
    // reflog index. If the log reads third, third, second, first, three line ends come before
    // "first" and the index is 3.
    const std::uint64_t first_index =
        static_cast<std::uint64_t>(std::count(head_log.begin(), head_log.begin() + head_log.find(first), '\n'));

    const auto observed = inventory(repo, {CoordinationRoot{"merge m1", "base", coordination}});
    ASSERT_TRUE(observed.is_known()) << diagnostic(observed.reasons());
    // The second commit has no reflog entry here although HEAD's reflog holds it: references
    // already cover it, and a reflog adds only commits that no earlier step listed.
    const std::vector<ProtectedRoot> expected{
        {id_of(third), source::Head{}},
        {id_of(third), source::Ref{"refs/heads/main"}},
        {id_of(second), source::Ref{"refs/qov/merge/m1/root/head"}},
        {id_of(stash), source::Ref{"refs/stash"}},
        {id_of(second), source::Ref{"refs/tags/light"}},
        {id_of(tag_object), source::AnnotatedTag{"refs/tags/annotated"}},
        {id_of(stash), source::Stash{0}},
        {id_of(first), source::Reflog{"HEAD", first_index}},
        {coordination, source::CoordinationRecord{"merge m1", "base"}},
    };
    EXPECT_EQ(observed.value().roots, expected);

    // The strict form leaves out the merge engine's preservation refs and the coordination roots.
    std::vector<ProtectedRoot> strict = expected;
    // Position 2 is the refs/qov/merge entry and the last position is the coordination root, so a
    // change to the order of the list above must be carried over here. Leaving out the merge
    // reference brings no reflog root in its place, because the "light" tag still covers the same
    // commit.
    strict.erase(strict.begin() + 2);
    strict.pop_back();
    const auto reader = LocalObjectReader::open(info_of(repo));
    EXPECT_EQ(reader.retained_roots(), strict);
}

TEST_F(HistoryInventory, StrictRootsFailWithTheFirstReason) {
    const fs::path repo = repo_with_commit();
    const auto reader = LocalObjectReader::open(info_of(repo));
    // The reader is already open when this file appears, so the references are looked at when the
    // roots are asked for and not at opening. The file holds no id at all: its presence is what
    // counts.
    write_file(repo / ".git" / "refs" / "heads" / "x.lock", "\n");
    EXPECT_EQ(reader.retained_roots(),
              std::unexpected(ReadError(read_error::Failed{
                  "a reference file could not be read: refs/heads/x.lock is present but was not reported by the "
                  "reference store"})));
}

TEST(NormaliseRoots, SortsBySourceThenObjectAndDropsDuplicates) {
    const ObjectId a = *ObjectId::from_bytes(ObjectFormat::Sha1, std::string(20, '\x01'));
    const ObjectId b = *ObjectId::from_bytes(ObjectFormat::Sha1, std::string(20, '\x02'));
    // Its bytes are lower than those of the SHA-1 ids, so it would come first if bytes alone
    // decided. The expected order puts the SHA-1 id ahead of it, which shows that the object
    // format is compared before the bytes.
    const ObjectId wide = *ObjectId::from_bytes(ObjectFormat::Sha256, std::string(32, '\x00'));
    std::vector<ProtectedRoot> roots{
        {a, source::Other{"x"}},
        {b, source::CoordinationRecord{"r", "o"}},
        {a, source::CoordinationRecord{"r", "o"}},
        {b, source::Reflog{"refs/heads/b", 0}},
        {b, source::Reflog{"HEAD", 10}},
        {a, source::Reflog{"HEAD", 9}},
        {a, source::Stash{1}},
        {a, source::Stash{0}},
        {a, source::AnnotatedTag{"refs/tags/v"}},
        {a, source::Ref{"refs/heads/ab"}},
        {a, source::Ref{"refs/heads/a"}},
        {wide, source::Head{}},
        {a, source::Head{}},
        {a, source::Head{}},
    };
    // The kind of source decides first, then the source's own fields, then the object. Indexes
    // compare as numbers, so 9 stands before 10, which a comparison as text would reverse. Of the
    // two equal Head entries one remains, while the same object under different sources is kept
    // once for each.
    qov_repo_inspect::normalise_roots(roots);
    EXPECT_EQ(roots, (std::vector<ProtectedRoot>{
                         {a, source::Head{}},
                         {wide, source::Head{}},
                         {a, source::Ref{"refs/heads/a"}},
                         {a, source::Ref{"refs/heads/ab"}},
                         {a, source::AnnotatedTag{"refs/tags/v"}},
                         {a, source::Stash{0}},
                         {a, source::Stash{1}},
                         {a, source::Reflog{"HEAD", 9}},
                         {b, source::Reflog{"HEAD", 10}},
                         {b, source::Reflog{"refs/heads/b", 0}},
                         {a, source::CoordinationRecord{"r", "o"}},
                         {b, source::CoordinationRecord{"r", "o"}},
                         {a, source::Other{"x"}},
                     }));
}

TEST(ObjectIdConversion, FormatsMustAgree) {
    const ObjectId narrow = *ObjectId::from_bytes(ObjectFormat::Sha1, std::string(20, '\x5a'));
    const auto git_id = qov_repo_inspect::oid::to_git_oid(narrow);
    ASSERT_TRUE(git_id.has_value());
    // The format argument sets how long the digest must be: 20 bytes for SHA-1 and 32 for SHA-256.
    // With the matching format the id survives the round trip unchanged.
    EXPECT_EQ(qov_repo_inspect::oid::to_contract_oid(ObjectFormat::Sha1, *git_id), narrow);
    // A SHA-1 digest read as a SHA-256 repository's id is refused with the contract's text.
    EXPECT_EQ(qov_repo_inspect::oid::to_contract_oid(ObjectFormat::Sha256, *git_id),
              std::unexpected(std::string("object id length 20 does not match Sha256 (32 bytes)")));
#ifndef GIT_EXPERIMENTAL_SHA256
    // This libgit2 has no SHA-256 ids at all.
    EXPECT_FALSE(qov_repo_inspect::oid::to_git_oid(*ObjectId::from_bytes(ObjectFormat::Sha256, std::string(32, 'x')))
                     .has_value());
#endif
}

class ReadObject : public HistoryInventory {};

TEST_F(ReadObject, LimitIsInclusive) {
    const fs::path repo = repo_with_commit();
    const ObjectId blob = id_of(id(repo, "HEAD:README"));  // "hello\n", 6 bytes
    const auto reader = LocalObjectReader::open(info_of(repo));
    // The size is that of the content, not of the compressed file on disk, and a blob refers to no
    // other object. A limit of 6 lets the 6 bytes through and a limit of 5 refuses them, with both
    // numbers in the message.
    EXPECT_EQ(reader.read_object(blob, 6), (ObjectRecord{blob, {}, 6, ObjectKind::Blob}));
    const auto refused = reader.read_object(blob, 5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()), "object " + blob.to_hex() + " (6 bytes) exceeds the read limit 5");
}

TEST_F(ReadObject, EdgesOfCommitsTreesAndTags) {
    const fs::path repo = repo_with_commit();
    const std::string parent = id(repo, "HEAD");
    // A submodule's commit in the tree: it lives in another repository, so it is no edge.
    git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + parent + ",sub"});
    const std::string child = commit_file(repo, "a", "a\n", "with a gitlink");
    git_ok(repo, {"tag", "-a", "-m", "t", "t", child});
    const auto reader = LocalObjectReader::open(info_of(repo));

    const ObjectId tree = id_of(id(repo, "HEAD^{tree}"));
    const auto commit = reader.read_object(id_of(child), 1 << 20);
    ASSERT_TRUE(commit.has_value()) << display(commit.error());
    EXPECT_EQ(commit->kind, ObjectKind::Commit);
    // The order is part of the contract: the tree first, then the parents as the commit lists
    // them.
    EXPECT_EQ(commit->edges, (std::vector<ObjectId>{tree, id_of(parent)}));

    const auto tree_record = reader.read_object(tree, 1 << 20);
    ASSERT_TRUE(tree_record.has_value());
    EXPECT_EQ(tree_record->kind, ObjectKind::Tree);
    // Entries follow Git's byte order, in which the capital "R" sorts before "a". The submodule
    // entry "sub" leaves no trace.
    EXPECT_EQ(tree_record->edges, (std::vector<ObjectId>{id_of(id(repo, "HEAD:README")), id_of(id(repo, "HEAD:a"))}));

    const auto tag = reader.read_object(id_of(id(repo, "refs/tags/t")), 1 << 20);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->kind, ObjectKind::Tag);
    // The edge goes to the tagged commit only. What that commit leads to is found by reading it in
    // turn.
    EXPECT_EQ(tag->edges, std::vector<ObjectId>{id_of(child)});
}

// The edges git itself names for an object: a commit's tree and parents, a tree's entries other
// than submodule commits, a tag's target.
std::vector<ObjectId> edges_git_names(const fs::path& repo, const std::string& hex, const std::string& type) {
    std::vector<ObjectId> edges;
    // A tree's stored content is binary, so it is listed through ls-tree. Commits and tags are
    // text and can be read as they are.
    std::istringstream lines(type == "tree" ? git_ok(repo, {"ls-tree", hex}) : git_ok(repo, {"cat-file", type, hex}));
    // An empty line ends the header of a commit or tag. Stopping there keeps a message line that
    // happens to start with "parent " or "object " from being taken for an edge.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        if (type == "tree") {
            // A line reads "mode type id", a tab, then the name. The 40 characters before the tab
            // are the id, however long the mode and type are. Mode 160000 marks a submodule
            // commit.
            if (!line.starts_with("160000 ")) edges.push_back(id_of(line.substr(line.find('\t') - 40, 40)));
        } else if (line.starts_with("tree ") || line.starts_with("parent ") || line.starts_with("object ")) {
            edges.push_back(id_of(line.substr(line.find(' ') + 1)));
        }
    }
    return edges;
}

// Every object of the repository, as `git cat-file` lists them: id, kind.
std::vector<std::pair<std::string, std::string>> all_objects(const fs::path& repo) {
    std::vector<std::pair<std::string, std::string>> objects;
    std::istringstream lines(
        git_ok(repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"}));
    // The id takes the first 40 characters and a space the next, so the type starts at 41.
    for (std::string line; std::getline(lines, line);) objects.emplace_back(line.substr(0, 40), line.substr(41));
    return objects;
}

TEST_F(ReadObject, EveryObjectLooseOrPackedHasTheEdgesGitNames) {
    const fs::path repo = repo_with_commit();
    const std::string base = id(repo, "HEAD");
    // From here on the history gains each shape that edges can take: a submodule entry, a nested
    // directory, a merge with two parents, a tag on a commit and a tag on another tag.
    git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + base + ",sub"});
    commit_file(repo, "dir/a", "a\n", "main side");
    git_ok(repo, {"checkout", "-q", "-b", "side", base});
    commit_file(repo, "b", "b\n", "other side");
    git_ok(repo, {"checkout", "-q", "main"});
    git_ok(repo, {"merge", "-q", "--no-edit", "side"});
    git_ok(repo, {"tag", "-a", "-m", "t", "t", "HEAD"});
    git_ok(repo, {"tag", "-a", "-m", "tag of a tag", "tt", "t"});
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "loose");
        // The loose round has to come first, because repacking with -d removes the loose copies of
        // what it packs. A new reader is opened for each round.
        if (packed) git_ok(repo, {"repack", "-adq"});
        const auto reader = LocalObjectReader::open(info_of(repo));
        const auto objects = all_objects(repo);
        // Keeps the loop below from passing on an empty or shortened listing.
        ASSERT_GE(objects.size(), 12u);
        for (const auto& [hex, type] : objects) {
            const auto record = reader.read_object(id_of(hex), 1 << 20);
            ASSERT_TRUE(record.has_value()) << hex << ": " << display(record.error());
            EXPECT_EQ(record->edges, type == "blob" ? std::vector<ObjectId>{} : edges_git_names(repo, hex, type))
                << type << " " << hex;
        }
    }
}

// A shallow clone's boundary commit and a commit a grafts file rewrites keep the parents libgit2
// gives them, not the ones their content names.
TEST_F(ReadObject, GraftsAndShallowBoundariesKeepTheirRewrittenParents) {
    const fs::path source = repo_with_commit();
    commit_file(source, "a", "a\n", "second");
    const std::string third = commit_file(source, "b", "b\n", "third");
    const fs::path shallow = made("shallow");
    git_ok(source, {"clone", "-q", "--depth", "1", "file://" + source.native(), shallow.native()});
    const fs::path grafted = repo_with_commit("grafted");
    commit_file(grafted, "a", "a\n", "second");
    const std::string child = id(grafted, "HEAD");
    // A grafts line is a commit followed by the parents it shall have. With the commit alone it
    // has none, although its content still names one.
    write_file(grafted / ".git" / "info" / "grafts", child + "\n");

    for (const auto& [repo, commit] : {std::pair{shallow, third}, std::pair{grafted, child}}) {
        SCOPED_TRACE(repo.native());
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, repo.c_str()), 0);
        // Takes over the repository once opening has succeeded and closes it at the end of each
        // round, after the parsed commit has been freed.
        const std::unique_ptr<git_repository, decltype(&git_repository_free)> opened(raw, git_repository_free);
        git_commit* parsed = nullptr;
        const auto git_id = qov_repo_inspect::oid::to_git_oid(id_of(commit));
        ASSERT_EQ(git_commit_lookup(&parsed, raw, &*git_id), 0);
        // The expected edges are put together in the reader's order, the tree and then the
        // parents, but with the parents as libgit2 reports them after any rewrite.
        std::vector<ObjectId> expected{id_of(id(repo, commit + "^{tree}"))};
        for (unsigned i = 0; i < git_commit_parentcount(parsed); ++i) {
            expected.push_back(*qov_repo_inspect::oid::to_contract_oid(ObjectFormat::Sha1, *git_commit_parent_id(parsed, i)));
        }
        git_commit_free(parsed);
        // Without the rewrite the content's own parent would show.
        EXPECT_EQ(expected.size(), 1u);

        const auto record = LocalObjectReader::open(info_of(repo)).read_object(id_of(commit), 1 << 20);
        ASSERT_TRUE(record.has_value()) << display(record.error());
        EXPECT_EQ(record->edges, expected);
    }
}

// A stored object whose content does not hash to its name, or that the object parser refuses, is
// corrupt, never a record with whatever edges its bytes suggest; read through libgit2's parsed
// objects (as a repository with grafts is) it gives the same reason, word for word.
TEST_F(ReadObject, DamagedObjectsAreCorruptWithTheParsersReason) {
    const fs::path repo = repo_with_commit();
    const std::string tree = id(repo, "HEAD^{tree}");
    struct Case {
        std::string name;
        std::string type;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"commit without author", "commit", "tree " + tree + "\n\nmessage\n"},
        {"commit with a short tree id", "commit", "tree " + tree.substr(2) + "\nauthor A <a> 1 +0000\n\n"},
        {"tree entry cut short", "tree", std::string("100644 f\0abc", 12)},
        {"tag without its object", "tag", "type commit\ntag t\n\n"},
    };
    std::vector<ObjectId> damaged;
    for (const Case& c : cases) {
        const fs::path file = dir(c.name + ".raw");
        write_file(file, c.content);
        // Without --literally, git checks the content and refuses to store a malformed object. The
        // id is still the true hash of the bytes, so these cases fail in the parser and not in the
        // hash check.
        damaged.push_back(id_of(git_ok(repo, {"hash-object", "--literally", "-t", c.type, "-w", file.native()})));
    }
    // A loose commit stored under another commit's name.
    const std::string first = id(repo, "HEAD");
    const std::string second = commit_file(repo, "a", "a\n", "second");
    const fs::path objects = repo / ".git" / "objects";
    const fs::path target = objects / second.substr(0, 2) / second.substr(2);
    // Git writes loose objects read-only, and copying over one needs write permission.
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    // The file now unpacks to a well-formed commit, the first one, so only hashing its content can
    // show that it does not belong to this name.
    fs::copy_file(objects / first.substr(0, 2) / first.substr(2), target, fs::copy_options::overwrite_existing);
    damaged.push_back(id_of(second));

    std::vector<std::string> details;
    const auto direct = LocalObjectReader::open(info_of(repo));
    for (const ObjectId& object : damaged) {
        const auto record = direct.read_object(object, 1 << 20);
        ASSERT_FALSE(record.has_value()) << object.to_hex();
        const auto* corrupt = std::get_if<read_error::Corrupt>(&record.error());
        ASSERT_NE(corrupt, nullptr) << display(record.error());
        // Kept in the order of the damaged ids, since the second reader is compared with them
        // index by index.
        details.push_back(corrupt->detail);
    }
    // The first and last cases are checked for their wording, so that a malformed commit and a
    // wrong name are known to fail for different reasons. The rest are held only to agree between
    // the two readers.
    EXPECT_NE(details.front().find("signature"), std::string::npos) << details.front();
    EXPECT_NE(details.back().find("hash mismatch"), std::string::npos) << details.back();

    // The file is empty and rewrites no parent. Its presence is meant to send the reader opened
    // next through libgit2's parsed objects, so it must not be written before the direct reads are
    // done.
    write_file(repo / ".git" / "info" / "grafts", "");
    const auto parsed = LocalObjectReader::open(info_of(repo));
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        EXPECT_EQ(parsed.read_object(damaged[i], 1 << 20),
                  std::unexpected(ReadError(read_error::Corrupt{damaged[i], details[i]})));
    }
}

// Objects close to the layout Git writes, valid and damaged alike, read exactly as libgit2's parsed
// objects give them: the same edges for the valid ones, the same Corrupt reason for the others.
// Each damaged case differs from a valid one in one place that a quick check of the layout could
// let through.
TEST_F(ReadObject, LayoutsNearTheUsualReadAsTheParserReadsThem) {
    const fs::path repo = repo_with_commit();
    const std::string tree = id(repo, "HEAD^{tree}");
    const std::string raw_blob = id_of(id(repo, "HEAD:README")).bytes();
    const std::string sig = "A <a> 1700000000 +0100\n";
    // A tree entry is the mode, a space, the name, a zero byte and the 20 raw bytes of the id. The
    // zero byte is added as a single character because a string literal would end at it.
    const auto entry = [&](std::string mode, std::string name) { return mode + " " + name + '\0' + raw_blob; };
    struct Case {
        std::string name;
        std::string type;
        std::string content;
        bool valid;
    };
    std::string upper = tree;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The ids only need the right form: the tree's id serves as a parent too, since reading a
    // commit does not look its parents up. "A second author" ends right after the committer line
    // and is valid, so neither a blank line nor a message is required, but "committer line
    // unended" lacks the line end itself and is not. Octal 1777777 is 524287, above the 65535 that
    // sixteen bits hold. "Id cut short" keeps 20 of 29 bytes, which leaves 11 of the id's 20.
    const std::vector<Case> cases = {
        {"plain commit", "commit", "tree " + tree + "\nparent " + tree + "\nauthor " + sig + "committer " + sig + "\nm\n", true},
        {"upper-case tree id", "commit", "tree " + upper + "\nauthor " + sig + "committer " + sig + "\n", true},
        {"signatures without time", "commit", "tree " + tree + "\nauthor A <a>\ncommitter C <c>\n\n", true},
        {"a second author", "commit", "tree " + tree + "\nauthor " + sig + "author " + sig + "committer " + sig, true},
        {"zone without sign", "commit", "tree " + tree + "\nauthor A <a> 1 0100\ncommitter " + sig, true},
        {"brackets reversed", "commit", "tree " + tree + "\nauthor " + sig + "committer C >c< 1 +0000\n", false},
        {"no committer", "commit", "tree " + tree + "\nauthor " + sig + "\nm\n", false},
        {"time not a number", "commit", "tree " + tree + "\nauthor A <a> x1 +0000\ncommitter " + sig, false},
        {"short parent id", "commit", "tree " + tree + "\nparent " + tree.substr(1) + "\nauthor " + sig + "committer " + sig, false},
        {"committer line unended", "commit", "tree " + tree + "\nauthor " + sig + "committer C <c> 1 +0000", false},
        {"tree of many modes", "tree", entry("100644", "a") + entry("40000", "b") + entry("160000", "c") + entry("0", "d"), true},
        {"mode with a non-octal digit", "tree", entry("100648", "a"), false},
        {"mode above sixteen bits", "tree", entry("1777777", "a"), false},
        {"empty entry name", "tree", entry("100644", ""), false},
        {"id cut short", "tree", entry("100644", "a").substr(0, 20), false},
    };
    std::vector<ObjectId> objects;
    for (const Case& c : cases) {
        const fs::path file = dir(c.name + ".raw");
        write_file(file, c.content);
        objects.push_back(id_of(git_ok(repo, {"hash-object", "--literally", "-t", c.type, "-w", file.native()})));
    }
    const auto direct = LocalObjectReader::open(info_of(repo));
    std::vector<std::expected<ObjectRecord, ReadError>> read;
    // All direct reads are made and stored before the grafts file exists, so they cannot be
    // touched by it.
    for (const ObjectId& object : objects) read.push_back(direct.read_object(object, 1 << 20));

    write_file(repo / ".git" / "info" / "grafts", "");
    const auto parsed = LocalObjectReader::open(info_of(repo));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Checked against the table as well as against the other reader, because two readers that
        // are wrong in the same way would still agree.
        EXPECT_EQ(read[i].has_value(), cases[i].valid) << (read[i] ? "" : display(read[i].error()));
        if (!read[i]) {
            EXPECT_TRUE(std::holds_alternative<read_error::Corrupt>(read[i].error()));
        }
        EXPECT_EQ(read[i], parsed.read_object(objects[i], 1 << 20));
    }
}

// What libgit2 alone gives for each object: the reader without a look of its own into the packs.
std::vector<std::expected<ObjectRecord, ReadError>> read_by_libgit2(const fs::path& repo,
                                                                     const std::vector<ObjectId>& objects,
                                                                     std::uint64_t limit) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
    const std::unique_ptr<git_repository, decltype(&git_repository_free)> opened(raw, git_repository_free);
    std::vector<std::expected<ObjectRecord, ReadError>> read;
    for (const ObjectId& object : objects) {
        // The null argument withholds the packs, so that libgit2 finds each object by itself.
        // There is one result per id, in the order given, and callers match them by index.
        read.push_back(qov_repo_inspect::objects::read_object(raw, nullptr, ObjectFormat::Sha1, object, limit, false));
    }
    return read;
}

// Every object of a pack, whole or a delta, reads as libgit2 alone reads it: the same record or the
// same refusal, and an absent id beside each is missing there too. The objects are read twice, so
// that the pack's index is searched the quick way as well; and all again once a commit in the pack
// is damaged, or two names in its index are swapped.
TEST_F(ReadObject, PackedObjectsReadAsLibgit2AloneReadsThem) {
    const fs::path repo = repo_with_commit();
    std::string grown;
    // Each round adds one line to "grown", whose versions are alike enough to be stored as deltas,
    // and writes four numbers not used before, from 0 to 159 over all rounds. The small files give
    // blobs of their own and a new "d" tree per commit.
    for (int i = 0; i < 40; ++i) {
        grown += "line " + std::to_string(i) + " of a file that grows, so that its versions pack as deltas\n";
        write_file(repo / "grown", grown);
        for (int f = 0; f < 4; ++f) write_file(repo / "d" / std::to_string(f), std::to_string(i * 4 + f) + "\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "commit " + std::to_string(i)});
    }
    git_ok(repo, {"tag", "-a", "-m", "t", "t", "HEAD~3"});
    // Everything goes into a single pack with its deltas computed afresh, and the loose copies are
    // removed, so reads have to go through the pack.
    git_ok(repo, {"repack", "-adfq"});
    std::vector<ObjectId> objects;
    auto listed = all_objects(repo);
    // A pack's index is sorted by id, so after sorting, a position in this list is also the
    // position in the index. The swaps below depend on it.
    std::ranges::sort(listed);
    // Two neighbours in the index that are no blobs, whose content is read and hashed.
    std::size_t loaded = 0;
    while (loaded + 1 < listed.size() && (listed[loaded].second == "blob" || listed[loaded + 1].second == "blob")) {
        ++loaded;
    }
    ASSERT_LT(loaded + 1, listed.size());
    for (const auto& [hex, type] : listed) {
        objects.push_back(id_of(hex));
        std::string near = hex;
        // Changing only the last digit gives an id that sorts right beside the real one, so a
        // search has to compare the names to the very end before it can call the id absent.
        near.back() = near.back() == '0' ? '1' : '0';
        objects.push_back(id_of(near));
    }
    // The 40 rounds give 8 objects each, and the first commit and the tag add 4, so about 324 are
    // listed and twice as many ids are read.
    ASSERT_GE(objects.size(), 400u);

    fs::path pack;
    for (const auto& entry : fs::directory_iterator(repo / ".git" / "objects" / "pack")) {
        if (entry.path().extension() == ".pack") pack = entry.path();
    }
    ASSERT_FALSE(pack.empty());
    // "id type size size-in-pack offset", and "depth base" after them for a delta.
    std::istringstream listing(git_ok(repo, {"verify-pack", "-v", pack.native()}));
    std::size_t deltas = 0;
    std::uint64_t commit_end = 0;
    for (std::string line; std::getline(listing, line);) {
        std::istringstream fields(line);
        std::string hex, type, depth;
        std::uint64_t size = 0, packed = 0, offset = 0;
        // The summary lines at the end of the listing have words where the numbers should be, so
        // they fail to parse and are skipped.
        if (!(fields >> hex >> type >> size >> packed >> offset)) continue;
        // A depth is printed for deltas only, so the other branch sees whole objects. What stays
        // in commit_end is the end of the last whole commit listed, its offset plus the bytes it
        // takes up in the pack.
        if (fields >> depth) ++deltas;
        else if (type == "commit") commit_end = offset + packed;
    }
    EXPECT_GT(deltas, 0u);
    ASSERT_GT(commit_end, 0u);

    const auto same_as_libgit2 = [&](const fs::path& at) {
        // With 60 bytes the number files still fit, while a commit, whose tree line alone takes 46
        // bytes, is refused once its parent line is added. That compares refusals as well as
        // records.
        for (const std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{60}}) {
            SCOPED_TRACE(limit);
            const auto expected = read_by_libgit2(at, objects, limit);
            // One reader serves both rounds, since the second round is there to use what the first
            // left behind. The expected results are read afresh for each state of the repository.
            const auto reader = LocalObjectReader::open(info_of(at));
            for (int round = 0; round < 2; ++round) {
                for (std::size_t i = 0; i < objects.size(); ++i) {
                    EXPECT_EQ(reader.read_object(objects[i], limit), expected[i]) << objects[i].to_hex();
                }
            }
        }
    };
    {
        SCOPED_TRACE("as packed");
        same_as_libgit2(repo);
    }

    // A copy of the repository whose pack index has two neighbouring entries swapped.
    const auto index_swapped = [&](const std::string& name, std::size_t entry_size, std::size_t table) {
        // The damage is done to a copy so that the swaps do not add up and the repository stays
        // whole for the last step. Entries number loaded and loaded + 1 of the table that starts
        // at byte "table" change places.
        const fs::path copy = made(name);
        fs::copy(repo, copy, fs::copy_options::recursive);
        fs::path index = copy / ".git" / "objects" / "pack" / pack.filename();
        index.replace_extension(".idx");
        fs::permissions(index, fs::perms::owner_write, fs::perm_options::add);
        std::string bytes = qov_test::read_file(index);
        const auto entry = bytes.begin() + static_cast<std::ptrdiff_t>(table + entry_size * loaded);
        std::swap_ranges(entry, entry + static_cast<std::ptrdiff_t>(entry_size),
                         entry + static_cast<std::ptrdiff_t>(entry_size));
        // The checksum at the end of the index is not renewed, so it no longer matches. The
        // expected results come from libgit2 reading the very same file.
        write_file(index, bytes);
        return copy;
    };
    // In a version 2 index an 8-byte header and 256 counts of 4 bytes come before the names, so
    // the names start at byte 1032.
    const std::size_t names = 8 + 256 * 4;
    {
        SCOPED_TRACE("with two names of the index swapped");
        // The names are now out of order at one place, so a binary search may miss one that is
        // there. No outcome is fixed in advance: the reader has to find or miss the same ids as
        // libgit2.
        same_as_libgit2(index_swapped("names", 20, names));
    }
    {
        // Each of the two names leads to the other's content.
        SCOPED_TRACE("with two offsets of the index swapped");
        // The offsets follow 20 bytes of name and 4 of CRC per object. With 324 objects they start
        // at 1032 + 24 * 324, which is byte 8808.
        same_as_libgit2(index_swapped("offsets", 4, names + 24 * listed.size()));
    }

    std::string bytes;
    fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
    bytes = qov_test::read_file(pack);
    // The last 4 bytes of a packed object are the zlib checksum, so the sixth from the end still
    // belongs to the compressed data. This changes the repository itself and therefore comes after
    // the copies have been made from it.
    bytes[commit_end - 6] = static_cast<char>(bytes[commit_end - 6] ^ 0x5a);
    write_file(pack, bytes);
    {
        SCOPED_TRACE("with a commit of the pack damaged");
        same_as_libgit2(repo);
    }
}

TEST_F(ReadObject, RefusalsNameTheirObject) {
    const fs::path repo = repo_with_commit();
    const auto reader = LocalObjectReader::open(info_of(repo));
    // The digits are "ab" followed by 38 zeros, a well-formed id that no object here has. It must
    // come back as missing and not as a general failure.
    const ObjectId absent = id_of(std::string(40, '0').replace(0, 2, "ab"));
    EXPECT_EQ(reader.read_object(absent, 100), std::unexpected(ReadError(read_error::Missing{absent})));

    const ObjectId wide = *ObjectId::from_bytes(ObjectFormat::Sha256, std::string(32, '\xab'));
    const auto refused = reader.read_object(wide, 100);
    ASSERT_FALSE(refused.has_value());
    // The id is written with its format in front, because a bare run of digits would not show why
    // the repository cannot hold it.
    EXPECT_EQ(display(refused.error()),
              "Sha256:" + wide.to_hex() + " is not in this repository's Sha1 object format");
}

TEST_F(ReadObject, FailedOpenIsTriedAgain) {
    const fs::path repo = repo_with_commit();
    // The layout has to be inspected while the repository is still in place. The later steps use
    // this saved result and not a new inspection.
    RepositoryInfo info = info_of(repo);
    const fs::path moved = repo.parent_path() / "moved";
    fs::rename(repo, moved);
    const ObjectId blob = id_of(id(moved, "HEAD:README"));
    // Opening a reader succeeds although the directory is gone, so the repository is first needed
    // when an object is read. The failure shows up there, with the path of the Git directory in
    // front of its reason.
    const auto reader = LocalObjectReader::open(info);
    const auto failed = reader.read_object(blob, 100);
    ASSERT_FALSE(failed.has_value());
    const auto* detail = std::get_if<read_error::Failed>(&failed.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->detail.starts_with(info.git_dir.native() + ": ")) << detail->detail;

    fs::rename(moved, repo);
    // The same reader is used on purpose: it must not remember the failed attempt, or it would
    // stay useless after a passing fault.
    EXPECT_TRUE(reader.read_object(blob, 100).has_value());
}

}  // namespace
}  // namespace qov_repo_inspect_test
