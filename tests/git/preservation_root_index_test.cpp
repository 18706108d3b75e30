/*
 * Checks how the marker, lock and integrity marker entries of a root repository's index are
 * derived from commits, validated in a preservation spec, compared with the index and rewritten.
 * The fixture builds real repositories with git commands, and the tests call either the free
 * functions of preservation_root_index or the Git2Repository backend on them. A fact states what
 * one path should hold in the index, and a clean form pairs such facts with the file contents
 * found in a commit. Results are compared as text: outcome gives "ok" or the same text that
 * refusal builds from a code and a message. Git itself and the raw index reader then confirm what
 * the backend wrote.
 */
#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/index_format.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"
#include "support/case_name.hpp"
#include "support/git_fixture.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using namespace qov_core::git::preservation_root_index;
using qov_core::ErrorCode;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::write_file;
using Fact = GitRootManagedIndexFact;

// The extension matters: validation accepts this .yaml path as a managed marker, while the "yml
// marker" case below shows the same name with .yml refused. The integrity marker therefore cannot
// pass for a managed marker.
constexpr char marker_path[] = "qov.conf/markers/m1.yaml";
constexpr char integrity_path[] = "qov.conf/markers/conf-integrity.yml";

using qov_git_test::outcome;
using qov_git_test::refusal;

// The fact carries its path although nothing is expected there, so a derived absent fact can be
// compared with the path that was asked for.
Fact absent(std::string path) { return Fact{Fact::Absent{std::move(path)}}; }
// Mode 0100644 is git's octal mode for a regular, non-executable file. Tests that need an
// executable or flagged fact edit the result of this helper or of a derived form.
Fact present(std::string path, std::string id) {
    Fact::Present p;
    p.path = std::move(path);
    p.object_id = std::move(id);
    p.mode = 0100644;
    return Fact{p};
}

const qov_core::filesystem::FileSystem& native_file_system() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

class RootManagedIndex : public qov_test::GitTest {
protected:
    // The caller owns the returned handle. The check is an EXPECT because the ASSERT macros can
    // only be used in functions that return void.
    RepoPtr open(const std::filesystem::path& path) {
        auto repo = open_repo(path);
        EXPECT_TRUE(repo.has_value());
        return std::move(*repo);
    }

    // A workspace root whose marker directory keeps, besides the managed marker, the integrity
    // marker and an earlier commit marker, as every real workspace does.
    std::filesystem::path workspace(const std::string& name) {
        // This first commit stays below the "workspace" commit, so HEAD~1 is a commit made before
        // any of the qov.conf files written here. Tests build their commits without a marker on
        // it.
        const auto repo = repo_with_commit(name);
        write_file(repo / "qov.conf/qov.yml", "members: []\n");
        write_file(repo / "qov.conf/qov.lock.yml", "lock: 1\n");
        write_file(repo / "qov.conf/markers/conf-integrity.yml", "integrity\n");
        write_file(repo / "qov.conf/markers/earlier.yaml", "earlier\n");
        write_file(repo / marker_path, "marker\n");
        write_file(repo / "src/a.txt", "a\n");
        git_ok(repo, {"add", "-A"});
        // After this commit the index and HEAD hold the same entries, and git has stored a cache
        // tree with valid counts. The clean form and rewrite tests rely on both.
        git_ok(repo, {"commit", "-q", "-m", "workspace"});
        return repo;
    }

    // With -w the content becomes an object in the repository without being staged. Tests can so
    // name a blob that exists but is not yet in the index, which is what a rewrite to new content
    // needs.
    std::string blob(const std::filesystem::path& repo, const std::string& content) {
        const auto file = dir("blob-input");
        write_file(file, content);
        return git_ok(repo, {"hash-object", "-w", file.string()});
    }

    // The ":path" form asks git for the staged entry, not for the working file or the one in HEAD,
    // so the id reflects the index at the moment of the call.
    std::string index_blob(const std::filesystem::path& repo, const std::string& path) {
        return git_ok(repo, {"rev-parse", ":" + path});
    }

    // Opens a new handle on each call, so successive calls give separate snapshots to compare. A
    // failed read is recorded as a test failure and yields an empty index.
    index_format::RawIndex raw(const std::filesystem::path& repo) {
        RepoPtr handle = open(repo);
        auto index = index_format::read(native_file_system(), handle.get());
        EXPECT_TRUE(index) << index.error().message;
        return index ? *index : index_format::RawIndex{};
    }

    // Both commits must contain the lock file: a clean form cannot be derived without it, and the
    // results are dereferenced at once. The marker may be missing from either commit.
    GitRootPreservationSpec spec_for(const std::filesystem::path& repo, const std::string& head,
                                     const std::string& restore, const std::string& marker = marker_path) {
        RepoPtr handle = open(repo);
        GitRootPreservationSpec spec;
        spec.branch = "main";
        spec.head_commit = head;
        spec.restore_commit = restore;
        spec.marker_path = marker;
        // The order is fixed: forms[0] belongs to head_commit and forms[1] to restore_commit.
        // Validation derives both again from the commits, so swapping them is refused.
        spec.forms[0] = *derive_clean_form(handle.get(), head, marker);
        spec.forms[1] = *derive_clean_form(handle.get(), restore, marker);
        // The third form starts as a copy of the head form. The validation table edits this one to
        // reach the checks on paths, facts and blobs.
        spec.forms[2] = spec.forms[0];
        return spec;
    }
};

// ------------------------------------------------------------------ clean forms and preservation request validation

TEST_F(RootManagedIndex, CleanFormOfACommitToleratesOtherMarkerDirectoryFiles) {
    const auto repo = workspace("repo");
    const std::string head = qov_test::rev_parse(repo, "HEAD");
    RepoPtr handle = open(repo);
    const auto form = derive_clean_form(handle.get(), head, marker_path);
    ASSERT_TRUE(form) << form.error().message;
    ASSERT_TRUE(form->marker.has_value());
    EXPECT_EQ(form->marker->path, marker_path);
    EXPECT_EQ(std::string(form->marker->contents.begin(), form->marker->contents.end()), "marker\n");
    // The form is derived from the commit and the expected id is read from the index. They agree
    // because workspace() commits everything it stages.
    EXPECT_EQ(form->marker_index, present(marker_path, index_blob(repo, marker_path)));
    EXPECT_EQ(form->lock_index, present("qov.conf/qov.lock.yml", index_blob(repo, "qov.conf/qov.lock.yml")));

    // A commit without a marker directory has an absent marker and an absent marker fact.
    const auto before = qov_test::rev_parse(repo, "HEAD~1");
    // Starts from the commit below the workspace one, so the new commit has a lock but no marker
    // directory. The lock is added because a form without it would be refused, as the "lock
    // missing" case shows.
    git_ok(repo, {"checkout", "-q", "-b", "bare", before});
    qov_test::commit_file(repo, "qov.conf/qov.lock.yml", "lock: 0\n", "lock only");
    // The handle opened before the checkout still serves, since the form is taken from the commit
    // id passed in and not from the current branch.
    const auto bare = derive_clean_form(handle.get(), qov_test::rev_parse(repo, "HEAD"), marker_path);
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_FALSE(bare->marker.has_value());
    EXPECT_EQ(bare->marker_index, absent(marker_path));
}

TEST_F(RootManagedIndex, CleanFormRefusesMisshapenManagedFiles) {
    struct Case {
        std::string name;
        // Stages one deformation of a complete workspace; the loop below commits it. Everything
        // else stays as workspace() left it, so the refusal can be put down to that one change.
        std::function<void(const std::filesystem::path&)> shape;
        std::string message;
    };
    // The --chmod=+x cases set mode 100755 in the index alone, so they also work on file systems
    // without an executable bit. A wrong mode on the marker and one on the lock give different
    // messages, as do a missing lock and a lock of the wrong kind.
    const std::vector<Case> cases = {
        {"executable marker",
         [](const auto& repo) { git_ok(repo, {"update-index", "--chmod=+x", marker_path}); },
         "commit marker directory contains an unexpected entry"},
        {"marker directory is a file",
         [](const auto& repo) {
             // git rm also deletes the working files and the emptied directory, which frees the
             // name for the plain file written next.
             git_ok(repo, {"rm", "-rq", "qov.conf/markers"});
             write_file(repo / "qov.conf/markers", "file\n");
             git_ok(repo, {"add", "qov.conf/markers"});
         },
         "commit marker directory is not a tree"},
        {"lock missing", [](const auto& repo) { git_ok(repo, {"rm", "-q", "qov.conf/qov.lock.yml"}); },
         "commit tree is missing managed path 'qov.conf/qov.lock.yml'"},
        {"lock executable",
         [](const auto& repo) { git_ok(repo, {"update-index", "--chmod=+x", "qov.conf/qov.lock.yml"}); },
         "commit tree managed path 'qov.conf/qov.lock.yml' is not a regular non-executable file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a repository named after it, since the commits of one case would
        // otherwise carry over into the next.
        const auto repo = workspace(qov_test::name_from_text(c.name));
        c.shape(repo);
        // Commits the index exactly as staged. With -a git would look at the working files again,
        // and the staged executable bit could be lost.
        git_ok(repo, {"commit", "-q", "-m", "shape"});
        RepoPtr handle = open(repo);
        EXPECT_EQ(outcome(derive_clean_form(handle.get(), qov_test::rev_parse(repo, "HEAD"), marker_path)),
                  refusal(ErrorCode::PreservationEvidenceMismatch, c.message));
    }
}

TEST_F(RootManagedIndex, SpecValidationRefusals) {
    const auto repo = workspace("repo");
    const std::string head = qov_test::rev_parse(repo, "HEAD");
    const std::string restore = qov_test::rev_parse(repo, "HEAD~1");
    git_ok(repo, {"checkout", "-q", "-b", "with-lock", restore});
    // HEAD~1 itself cannot serve as the restore commit, because it has no lock file and no clean
    // form could be derived. This adds a lock with other content and no marker, so the head and
    // restore forms differ.
    const std::string restore_with_lock = qov_test::commit_file(repo, "qov.conf/qov.lock.yml", "lock: 0\n", "lock");
    const GitRootPreservationSpec good = spec_for(repo, head, restore_with_lock);
    const Git2Repository backend = Git2Repository::make();
    // The unedited spec has to pass first. Each refusal below can then be traced to the single
    // edit made to a copy of it.
    EXPECT_EQ(outcome(backend.validate_root_preservation_spec(repo, good)), "ok");

    // In the four cases that expect this text the forms still name the old marker path. The shape
    // of the path must thus be judged before the forms are compared with it, or the answer would
    // be "second managed path".
    const std::string not_canonical_path = refusal(ErrorCode::InvalidRequest, "managed marker path is not canonical");
    using Edit = std::function<void(GitRootPreservationSpec&)>;
    // Edits to a single form go to forms[2], which need not match a commit. Malformed requests
    // give InvalidRequest, while a form or commit id that disagrees with the evidence gives
    // PreservationEvidenceMismatch. A well-formed id without an object behind it gives
    // GitCommandFailed, so the blobs are looked up and not just checked for spelling.
    const std::vector<std::tuple<std::string, Edit, std::string>> cases = {
        {"yml marker", [](auto& s) { s.marker_path = "qov.conf/markers/m1.yml"; }, not_canonical_path},
        {"nested marker", [](auto& s) { s.marker_path = "qov.conf/markers/a/m1.yaml"; }, not_canonical_path},
        {"bare directory", [](auto& s) { s.marker_path = "qov.conf/markers/"; }, not_canonical_path},
        {"outside directory", [](auto& s) { s.marker_path = "qov.conf/m1.yaml"; }, not_canonical_path},
        {"branch", [](auto& s) { s.branch = "bad..name"; },
         refusal(ErrorCode::InvalidRequest, "managed marker path or attached branch is invalid")},
        {"second lock path", [](auto& s) { s.forms[2].lock.path = "qov.conf/other.yml"; },
         refusal(ErrorCode::InvalidRequest, "managed form contains a second managed path")},
        {"second marker path", [](auto& s) { s.forms[2].marker->path = "qov.conf/markers/m2.yaml"; },
         refusal(ErrorCode::InvalidRequest, "managed form contains a second managed path")},
        {"fact path", [](auto& s) { std::get<Fact::Present>(s.forms[2].lock_index.fact).path = "qov.conf/x"; },
         refusal(ErrorCode::InvalidRequest, "managed index fact uses the wrong path")},
        {"upper-case object id",
         [](auto& s) {
             // Upper-case hex digits would name the same object, so the refusal is about spelling
             // alone: a fact's id has one accepted text.
             auto& id = std::get<Fact::Present>(s.forms[2].lock_index.fact).object_id;
             for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         refusal(ErrorCode::InvalidRequest, "managed index fact is not canonical stage zero")},
        {"executable fact", [](auto& s) { std::get<Fact::Present>(s.forms[2].lock_index.fact).mode = 0100755; },
         refusal(ErrorCode::InvalidRequest, "managed index fact is not canonical stage zero")},
        {"skip-worktree fact",
         [](auto& s) { std::get<Fact::Present>(s.forms[2].marker_index.fact).skip_worktree = true; },
         refusal(ErrorCode::InvalidRequest, "managed index fact is not canonical stage zero")},
        {"missing blob",
         [](auto& s) { std::get<Fact::Present>(s.forms[2].lock_index.fact).object_id = std::string(40, '1'); },
         refusal(ErrorCode::GitCommandFailed, "")},
        {"forms swapped", [](auto& s) { std::swap(s.forms[0], s.forms[1]); },
         refusal(ErrorCode::PreservationEvidenceMismatch, "supplied clean form does not match its exact commit tree")},
        {"upper-case head commit",
         [](auto& s) {
             // This message has the wording that check_exact_oid_text gives for the label
             // "commit", which is tested on its own below.
             for (char& c : s.head_commit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         refusal(ErrorCode::PreservationEvidenceMismatch, "commit id is not complete lowercase sha1")},
    };
    for (const auto& [name, edit, expected] : cases) {
        SCOPED_TRACE(name);
        // Every case edits a fresh copy, so edits do not add up.
        GitRootPreservationSpec spec = good;
        edit(spec);
        const std::string got = outcome(backend.validate_root_preservation_spec(repo, spec));
        // Only the start of the outcome is pinned for this case; the wording that follows may
        // vary.
        if (name == "missing blob") {
            EXPECT_TRUE(got.starts_with(expected)) << got;
        } else {
            EXPECT_EQ(got, expected);
        }
    }

    // A file name of exactly ".yaml" is a canonical marker path.
    EXPECT_EQ(outcome(backend.validate_root_preservation_spec(repo, spec_for(repo, head, restore_with_lock,
                                                                             "qov.conf/markers/.yaml"))),
              "ok");
}

// The length argument selects the hash: 40 digits for sha1 and 64 for sha256. A complete id of the
// other kind is refused too, so the two are not interchangeable.
TEST(RootManagedIndexIds, ExactObjectIdText) {
    const std::string sha1(40, 'a');
    const std::string sha256(64, 'b');
    // The bad texts miss in one respect each. "A" plus 39 letters has the right length but an
    // upper-case digit, substr(1) leaves 39 of 40 digits, and 63 digits plus "g" make 64
    // characters of which the last is not hex. The label "commit" opens each message.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {sha1, 40, "ok"},
        {sha256, 64, "ok"},
        {"A" + sha1.substr(1), 40, "commit id is not complete lowercase sha1"},
        {sha1.substr(1), 40, "commit id is not complete lowercase sha1"},
        {sha256, 40, "commit id is not complete lowercase sha1"},
        {sha1, 64, "commit id is not complete lowercase sha256"},
        {sha256.substr(0, 63) + "g", 64, "commit id is not complete lowercase sha256"},
    };
    for (const auto& [text, length, expected] : cases) {
        SCOPED_TRACE(text);
        const auto r = check_exact_oid_text(text, length, "commit");
        EXPECT_EQ(r ? "ok" : r.error().message, expected);
        if (!r) {
            EXPECT_EQ(r.error().code, ErrorCode::PreservationEvidenceMismatch);
        }
    }
}

// ------------------------------------------------------------------ observing and rewriting the index

TEST_F(RootManagedIndex, RewriteKeepsUnrelatedRowsAndInvalidatesTheManagedAncestors) {
    const auto repo = workspace("repo");
    const Git2Repository backend = Git2Repository::make();
    // These are the paths that unrelated_rows leaves out, so comparing its results shows whether a
    // rewrite disturbed any other entry.
    const std::vector<std::string> managed = {marker_path, "qov.conf/qov.lock.yml", integrity_path};
    const auto before = raw(repo);
    ASSERT_TRUE(before.cache_tree.has_value());
    // An entry count of -1 marks a cache-tree node as invalid. All nodes must be valid at the
    // start, or finding -1 after the rewrite would prove nothing.
    for (const auto& node : *before.cache_tree) EXPECT_GE(node.entry_count, 0) << node.path;

    // Rewriting with the facts already there still invalidates the managed paths' ancestors.
    const Fact marker = present(marker_path, index_blob(repo, marker_path));
    const Fact lock = present("qov.conf/qov.lock.yml", index_blob(repo, "qov.conf/qov.lock.yml"));
    const Fact integrity = present(integrity_path, index_blob(repo, integrity_path));
    EXPECT_EQ(outcome(backend.root_managed_index_matches(repo, marker, lock, integrity)), "ok");
    // A mismatch is an ordinary answer, not an error. The line above shows that the comparison
    // could be made, this one that it came out true, and the next that one wrong fact of the three
    // turns it false.
    EXPECT_TRUE(*backend.root_managed_index_matches(repo, marker, lock, integrity));
    EXPECT_FALSE(*backend.root_managed_index_matches(repo, marker, lock, absent(integrity_path)));
    ASSERT_EQ(outcome(backend.rewrite_root_managed_index_checked(repo, marker, lock, integrity)), "ok");
    const auto same = raw(repo);
    EXPECT_EQ(index_format::unrelated_rows(same, managed), index_format::unrelated_rows(before, managed));
    // Git reuses the tree id of a valid node when it writes a commit, so a node left valid above a
    // changed entry would bring back the old directory content. The root, qov.conf and
    // qov.conf/markers lie above the managed paths and must be -1; a sibling such as src keeps its
    // count.
    for (const auto& node : *same.cache_tree) {
        if (node.path == "" || node.path == "qov.conf" || node.path == "qov.conf/markers") {
            EXPECT_EQ(node.entry_count, -1) << node.path;
        } else {
            EXPECT_GE(node.entry_count, 0) << node.path;
        }
    }

    // An absent marker fact removes the marker's entry; new lock and integrity blobs replace
    // their entries.
    const Fact new_lock = present("qov.conf/qov.lock.yml", blob(repo, "lock: 2\n"));
    const Fact new_integrity = present(integrity_path, blob(repo, "integrity: 2\n"));
    ASSERT_EQ(outcome(backend.rewrite_root_managed_index_checked(repo, absent(marker_path), new_lock, new_integrity)),
              "ok");
    const auto after = raw(repo);
    EXPECT_TRUE(index_format::entries_at(after, marker_path).empty());
    EXPECT_EQ(index_format::unrelated_rows(after, managed), index_format::unrelated_rows(before, managed));
    EXPECT_TRUE(*backend.root_managed_index_matches(repo, absent(marker_path), new_lock, new_integrity));
    // The facts that matched before the rewrite must now fail; otherwise the check above could
    // pass without looking at the index.
    EXPECT_FALSE(*backend.root_managed_index_matches(repo, marker, lock, integrity));
    // Git itself reads the rewritten index and sees the earlier commit marker unchanged.
    EXPECT_EQ(git_ok(repo, {"ls-files", "qov.conf/markers"}),
              "qov.conf/markers/conf-integrity.yml\nqov.conf/markers/earlier.yaml");
    EXPECT_EQ(git_ok(repo, {"rev-parse", ":qov.conf/qov.lock.yml"}), std::get<Fact::Present>(new_lock.fact).object_id);
    EXPECT_EQ(git_ok(repo, {"rev-parse", ":" + std::string(integrity_path)}),
              std::get<Fact::Present>(new_integrity.fact).object_id);

    // An absent integrity fact takes the integrity marker's entry out, and nothing else.
    ASSERT_EQ(outcome(backend.rewrite_root_managed_index_checked(repo, absent(marker_path), new_lock,
                                                                 absent(integrity_path))),
              "ok");
    EXPECT_EQ(git_ok(repo, {"ls-files", "qov.conf/markers"}), "qov.conf/markers/earlier.yaml");
    // Compares with the very first snapshot, so a change to an unrelated row in any of the three
    // rewrites would show here.
    EXPECT_EQ(index_format::unrelated_rows(raw(repo), managed), index_format::unrelated_rows(before, managed));
}

TEST_F(RootManagedIndex, RefusedRewriteLeavesTheIndexUntouched) {
    const auto repo = workspace("repo");
    const Git2Repository backend = Git2Repository::make();
    const auto index_file = repo / ".git/index";
    // Keeps the raw bytes of the file, not its parsed rows, so even a rewrite that stored equal
    // entries with other metadata would be noticed.
    const std::string bytes = read_file(index_file);
    const Fact lock = present("qov.conf/qov.lock.yml", std::string(40, '1'));  // no such blob
    const Fact integrity = absent(integrity_path);
    // The marker is staged and its fact says absent, so this call has a real change to make. Had
    // it been applied before the lock's missing blob was found, the byte comparison below would
    // fail.
    EXPECT_EQ(backend.rewrite_root_managed_index_checked(repo, absent(marker_path), lock, integrity).error().code,
              ErrorCode::GitCommandFailed);
    // Forty times "A" is valid hex of the right length but upper case. The different error code
    // shows that the spelling is refused before the object is looked up.
    const Fact upper = present("qov.conf/qov.lock.yml", std::string(40, 'A'));
    EXPECT_EQ(outcome(backend.rewrite_root_managed_index_checked(repo, absent(marker_path), upper, integrity)),
              refusal(ErrorCode::PreservationEvidenceMismatch,
                      "managed index object id is not complete lowercase sha1"));
    // One comparison at the end covers both refused calls.
    EXPECT_EQ(read_file(index_file), bytes);
}

TEST_F(RootManagedIndex, MarkerNamespaceRefusesOnlyTheDirectoryItselfAndBelowTheMarker) {
    const std::string unowned =
        refusal(ErrorCode::PreservationEvidenceMismatch, "Git index contains an unowned marker-directory entry");
    const Git2Repository backend = Git2Repository::make();
    // Neither repository below commits a lock or an integrity marker, so these facts are no reason
    // for a mismatch. The refusal has to come from the entry in the marker namespace.
    const Fact lock_any = absent("qov.conf/qov.lock.yml");
    const Fact integrity_any = absent(integrity_path);

    // An entry at exactly "qov.conf/markers".
    const auto flat = repo_with_commit("flat");
    // The index lists files and not directories, so an entry at exactly this path means that a
    // file stands where the marker directory should be.
    qov_test::commit_file(flat, "qov.conf/markers", "not a directory\n", "markers file");
    EXPECT_EQ(outcome(backend.root_managed_index_matches(flat, absent(marker_path), lock_any, integrity_any)), unowned);
    EXPECT_EQ(outcome(backend.rewrite_root_managed_index_checked(flat, absent(marker_path), lock_any, integrity_any)), unowned);

    // An entry below the marker path.
    const auto nested = repo_with_commit("nested");
    // No entry sits at the marker path itself, so a lookup of that exact path would find the
    // marker absent. The entry below it turns the marker's name into a directory and is refused
    // for that.
    qov_test::commit_file(nested, std::string(marker_path) + "/inner", "x\n", "below the marker");
    EXPECT_EQ(outcome(backend.root_managed_index_matches(nested, absent(marker_path), lock_any, integrity_any)), unowned);

    // Other marker-directory files are unrelated entries.
    std::vector<index_format::RawEntry> entries = {{"qov.conf/markers/conf-integrity.yml", "11", 0100644, 0, 0, 0},
                                                   {"qov.conf/markers/earlier.yaml", "22", 0100644, 0, 0, 0},
                                                   {marker_path, "33", 0100644, 0, 0, 0}};
    // The ids in these rows are not complete object ids, yet the rows pass: this check goes by
    // where entries lie, not by what they point to.
    EXPECT_TRUE(validate_marker_namespace(entries, marker_path));
}

// Needs no repository: the entries are built by hand, and each is the matching one with a single
// property changed.
TEST(RootManagedIndexObserve, FactHoldsOnlyForOneExactEntry) {
    const std::string id(40, 'c');
    const index_format::RawEntry plain{"p", id, 0100644, 1, 0, 0};
    // Copies the matching entry, applies one edit and returns it as the only row, so each failure
    // below has one cause.
    auto with = [&](auto edit) {
        index_format::RawEntry e = plain;
        edit(e);
        return std::vector<index_format::RawEntry>{e};
    };
    const Fact fact = present("p", id);
    EXPECT_TRUE(observe_fact({plain}, fact));
    EXPECT_FALSE(observe_fact({}, fact));
    // Two identical rows do not count as a match, even though each alone would.
    EXPECT_FALSE(observe_fact({plain, plain}, fact));
    // The value 0x4000 has two roles here: in flags it says that extended flags are present, and
    // in extended_flags it is the skip-worktree bit. Both are set, as in a real index.
    EXPECT_FALSE(observe_fact(with([](auto& e) { e.extended_flags = 0x4000; e.flags |= 0x4000; }), fact));  // skip-worktree
    EXPECT_FALSE(observe_fact(with([](auto& e) { e.flags |= 0x8000; }), fact));  // assume-valid
    EXPECT_FALSE(observe_fact(with([](auto& e) { e.mode = 0100755; }), fact));
    EXPECT_FALSE(observe_fact(with([](auto& e) { e.oid_hex[0] = 'd'; }), fact));
    // Stages above zero belong to an unresolved merge, so only a stage-zero entry satisfies a
    // present fact.
    EXPECT_FALSE(observe_fact(with([](auto& e) { e.stage = 2; }), fact));
    EXPECT_TRUE(observe_fact({}, absent("p")));
    EXPECT_FALSE(observe_fact({plain}, absent("p")));
}

TEST_F(RootManagedIndex, SkipWorktreeOnAManagedPathIsNeverAMatch) {
    const auto repo = workspace("repo");
    // The flag leaves the entry's path, blob and mode alone. The facts read below are thus right
    // in those respects, and the flag is the only thing that can stop the match.
    git_ok(repo, {"update-index", "--skip-worktree", "qov.conf/qov.lock.yml"});
    const Git2Repository backend = Git2Repository::make();
    const Fact marker = present(marker_path, index_blob(repo, marker_path));
    const Fact lock = present("qov.conf/qov.lock.yml", index_blob(repo, "qov.conf/qov.lock.yml"));
    const Fact integrity = present(integrity_path, index_blob(repo, integrity_path));
    // The reader refuses the flagged entry before any fact is compared.
    EXPECT_EQ(outcome(backend.root_managed_index_matches(repo, marker, lock, integrity)),
              refusal(ErrorCode::PreservationEvidenceMismatch,
                      "Git index contains a conflicted, flagged, or noncanonical entry"));
}

}  // namespace
