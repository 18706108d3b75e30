/*
 * Checks how the marker directory under qov.conf is classified, how it is published through a
 * staging directory, and how the staging name follows from a spec. Most tests lay out real files
 * in a temporary root and then ask observe or directory_state for a state number. A PinnedConfig
 * is opened first and stays tied to the directory it opened, so its later calls refuse once the
 * path qov.conf leads elsewhere. Publishing renames an empty staging directory to markers, which
 * takes the observed state to 1. The name tests work on values in memory alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "filesystem/native/native_file_system.hpp"
#include "git/preservation_root_parent.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using namespace qov_core::git::preservation_root_parent;
using qov_core::ErrorCode;
using qov_test::write_file;
namespace fs = std::filesystem;

using qov_git_test::outcome;
using qov_git_test::mismatch;

// The layouts below write this leaf name, merge-1.yaml, out by hand, so the two must change
// together.
constexpr char merge_marker_path[] = "qov.conf/markers/merge-1.yaml";
// Has the shape that staging_name produces: prefix, hex digits, suffix. A fixed name keeps the
// directory tests independent of how the digits are computed.
constexpr char staging[] = ".qov-markers-0000000000000000000000000000000000000000000000000000000000000000.stage";

const qov_core::filesystem::FileSystem& native() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

// GoogleTest builds a new fixture object for each test, so every test has its own temporary root.
// It starts with an empty qov.conf and no markers directory.
class PinnedParent : public ::testing::Test {
protected:
    qov_test::TempDir tmp_;
    fs::path root() const { return tmp_.path(); }
    fs::path config() const { return root() / "qov.conf"; }

    void SetUp() override { fs::create_directories(config()); }

    // Looks up qov.conf from the root by path on each call, and so sees whatever directory is
    // there now. PinnedConfig::observe, in contrast, reports on the directory it opened.
    qov_core::Result<std::uint8_t> observed() const { return observe(native(), root(), merge_marker_path, staging); }
};

TEST_F(PinnedParent, MarkerParentStateIsJudgedOnTheManagedMarkerNameAlone) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        // 0 means neither markers nor staging exists; 1, markers is a directory without the
        // managed marker; 2, the marker is there as a regular file; 3, only an empty staging
        // directory exists; 4, any other layout tried here.
        int state;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, 0},
        {"empty markers", [](const fs::path& c) { fs::create_directory(c / "markers"); }, 1},
        {"earlier markers only",
         [](const fs::path& c) {
             // write_file creates missing parent directories, so this line also makes markers
             // itself.
             write_file(c / "markers/conf-integrity.yml", "i\n");
             write_file(c / "markers/commit-0.yaml", "m\n");
         },
         1},
        {"the marker beside earlier ones",
         [](const fs::path& c) {
             write_file(c / "markers/conf-integrity.yml", "i\n");
             write_file(c / "markers/merge-1.yaml", "m\n");
         },
         2},
        {"the marker name is a directory", [](const fs::path& c) { fs::create_directories(c / "markers/merge-1.yaml"); },
         4},
        {"the marker name is a link",
         [](const fs::path& c) {
             // The link leads to a regular file and the state is still 4, so the name is judged as
             // a link and not by its target.
             write_file(c / "markers/other", "x\n");
             fs::create_symlink("other", c / "markers/merge-1.yaml");
         },
         4},
        {"markers is a file", [](const fs::path& c) { write_file(c / "markers", "x\n"); }, 4},
        {"empty staging only", [](const fs::path& c) { fs::create_directory(c / staging); }, 3},
        {"staging not empty", [](const fs::path& c) { write_file(c / staging / "x", "x\n"); }, 4},
        {"staging beside markers",
         [](const fs::path& c) {
             // Each directory alone would be fine, giving 3 and 1. A completed rename leaves just
             // one of the two names, so finding both gives 4.
             fs::create_directory(c / staging);
             fs::create_directory(c / "markers");
         },
         4},
        {"foreign staging entry beside fine markers",
         [](const fs::path& c) {
             // The marker alone would give 2. A staging directory with a name other than the
             // expected one is enough to turn that into 4.
             write_file(c / "markers/merge-1.yaml", "m\n");
             fs::create_directory(c / ".qov-markers-other.stage");
         },
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so that the order of the cases does not matter.
        fs::remove_all(config());
        fs::create_directory(config());
        c.make(config());
        const auto state = observed();
        // State 4 is a successful answer too: an odd layout is reported as a number, not as an
        // error.
        ASSERT_TRUE(state) << state.error().message;
        EXPECT_EQ(*state, c.state);
    }
}

// These numbers differ from those of observe: 0 is missing, 1 an empty directory, 2 a directory
// holding just the named entry, and 3 anything else.
TEST_F(PinnedParent, DirectoryStateOfAChild) {
    // The parent is opened once, before its children exist, and the same handle shows each later
    // change.
    auto dir = native().open_directory(config());
    ASSERT_TRUE(dir);
    EXPECT_EQ(directory_state(native(), *dir, "d", std::nullopt).value(), 0);
    fs::create_directory(config() / "d");
    EXPECT_EQ(directory_state(native(), *dir, "d", "x").value(), 1);
    write_file(config() / "d/x", "x\n");
    EXPECT_EQ(directory_state(native(), *dir, "d", "x").value(), 2);
    // The directory is unchanged since the line above. With no name expected, its single entry x
    // counts as foreign, so 2 becomes 3.
    EXPECT_EQ(directory_state(native(), *dir, "d", std::nullopt).value(), 3);
    write_file(config() / "d/y", "y\n");
    // x is still present, but y beside it breaks the rule that the named entry must be the only
    // one.
    EXPECT_EQ(directory_state(native(), *dir, "d", "x").value(), 3);
    write_file(config() / "f", "f\n");
    EXPECT_EQ(directory_state(native(), *dir, "f", std::nullopt).value(), 3);
}

TEST_F(PinnedParent, PublishingMakesAnEmptyMarkersAndNeverReplacesOne) {
    auto pinned = PinnedConfig::open(native(), root());
    ASSERT_TRUE(pinned) << pinned.error().message;
    ASSERT_EQ(outcome(pinned->publish(staging)), "ok");
    EXPECT_TRUE(fs::is_directory(config() / "markers"));
    EXPECT_FALSE(fs::exists(config() / staging));
    EXPECT_EQ(observed().value(), 1);
    EXPECT_EQ(outcome(pinned->barrier()), "ok");

    // "markers" exists now, holding committed files: the rename fails and touches neither.
    write_file(config() / "markers/conf-integrity.yml", "integrity\n");
    const auto again = pinned->publish(staging);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::IoError);
    EXPECT_TRUE(fs::is_directory(config() / staging)) << "the staging directory is left in place";
    EXPECT_EQ(qov_test::read_file(config() / "markers/conf-integrity.yml"), "integrity\n");

    // A staging directory left by an interrupted publication is reused, but only while empty.
    fs::remove_all(config() / "markers");
    write_file(config() / staging / "x", "x\n");
    // Without this refusal the stray file would be renamed into place along with the directory and
    // end up in markers.
    EXPECT_EQ(outcome(pinned->publish(staging)), mismatch("marker-parent staging directory is not empty"));
    fs::remove(config() / staging / "x");
    EXPECT_EQ(observed().value(), 3);
    ASSERT_EQ(outcome(pinned->publish(staging)), "ok");
    EXPECT_EQ(observed().value(), 1);
}

TEST_F(PinnedParent, AReplacedQovConfIsReportedNotFollowed) {
    auto pinned = PinnedConfig::open(native(), root());
    ASSERT_TRUE(pinned) << pinned.error().message;
    // The opened directory lives on under another name while a new one takes over its path, so the
    // path alone no longer proves identity.
    fs::rename(config(), root() / "old.conf");
    fs::create_directory(config());

    EXPECT_FALSE(pinned->is_current().value());
    EXPECT_EQ(outcome(pinned->publish(staging)), mismatch("qov.conf parent changed before publication"));
    EXPECT_EQ(outcome(pinned->barrier()), mismatch("qov.conf parent changed before durability barrier"));
    EXPECT_EQ(pinned->observe(merge_marker_path, staging).value(), 4);
    // Neither the new directory nor the moved one gains a markers entry, so the refused publish
    // changed nothing under either name.
    EXPECT_FALSE(fs::exists(config() / "markers"));
    EXPECT_FALSE(fs::exists(root() / "old.conf/markers"));

    // Now nothing is at the path at all; a missing qov.conf is refused in the same words as a
    // replaced one.
    fs::remove(config());
    EXPECT_EQ(outcome(pinned->publish(staging)), mismatch("qov.conf parent changed before publication"));
}

TEST(PinnedParentNames, SplitRelativeManagedPaths) {
    struct Case {
        std::string path;
        std::string result;
    };
    // The second column holds either "parent + leaf" or the refusal text. "m.yaml" has an empty
    // parent, hence the leading space. A trailing slash leaves an empty leaf, which is refused
    // like "..", while a doubled slash or "." spoils the parent.
    const Case cases[] = {
        {"qov.conf/markers/m.yaml", "qov.conf/markers + m.yaml"},
        {"m.yaml", " + m.yaml"},
        {"/qov.conf/m.yaml", mismatch("managed path is not relative")},
        {"qov.conf/markers/", mismatch("managed leaf name is noncanonical")},
        {"qov.conf/markers/..", mismatch("managed leaf name is noncanonical")},
        {"qov.conf//m.yaml", mismatch("managed parent path is noncanonical")},
        {"qov.conf/./m.yaml", mismatch("managed parent path is noncanonical")},
    };
    for (const auto& c : cases) {
        const auto split = split_relative(c.path);
        EXPECT_EQ(split ? split->first + " + " + split->second : outcome(split), c.result) << c.path;
    }
}

// The commit and blob ids are made up and name no real objects. That is enough because
// staging_name works from the spec's values and is given no repository.
GitRootPreservationSpec sample_spec() {
    GitRootPreservationSpec spec;
    spec.branch = "main";
    spec.head_commit = std::string(40, 'a');
    spec.restore_commit = std::string(40, 'b');
    spec.marker_path = merge_marker_path;
    for (std::uint8_t k = 0; k < 3; ++k) {
        auto& form = spec.forms[k];
        // Gives the forms the lock bytes "l0", "l1" and "l2". They differ in one byte, so it
        // matters which forms a name is built from.
        form.lock = {"qov.conf/qov.lock.yml", {'l', static_cast<std::uint8_t>('0' + k)}};
        form.lock_index.fact = GitRootManagedIndexFact::Present{"qov.conf/qov.lock.yml", std::string(40, 'c'), 0100644};
        form.marker_index.fact = GitRootManagedIndexFact::Absent{merge_marker_path};
    }
    return spec;
}

TEST(PinnedParentNames, StagingNameIsStablePerSpecAndFormPairAndChangesWithAnyByte) {
    const auto spec = sample_spec();
    const std::string name = staging_name(spec, 0, 2);
    // The second spec is built anew, so equal content must give an equal name.
    EXPECT_EQ(name, staging_name(sample_spec(), 0, 2));
    EXPECT_TRUE(name.starts_with(".qov-markers-") && name.ends_with(".stage")) << name;
    // Stored names must never change: this one was worked out by hand from the byte layout.
    EXPECT_EQ(name, ".qov-markers-ebd7009bc75ad62609d561b798ee6ee014fb2faa8192b5a8516c4bbdd4ab2fb9.stage");
    // The pair is ordered: going from form 0 to form 2 has a different name from the way back.
    EXPECT_NE(name, staging_name(spec, 2, 0));
    EXPECT_NE(name, staging_name(spec, 0, 1));

    // In the labels, a is forms[0] and b is forms[2], the pair that is named. Each change touches
    // one value, and some break the rules for a valid spec, such as a marker path ending in
    // ".yamx", since naming does not validate. "marker of b" sets a marker with no bytes where
    // there was none, so an empty file and a missing one must differ.
    const std::vector<std::pair<std::string, std::function<void(GitRootPreservationSpec&)>>> changes = {
        {"marker path", [](auto& s) { s.marker_path.back() = 'x'; }},
        {"head", [](auto& s) { s.head_commit.back() = 'f'; }},
        {"restore", [](auto& s) { s.restore_commit.front() = 'c'; }},
        {"lock byte of a", [](auto& s) { s.forms[0].lock.contents.back() ^= 1; }},
        {"marker of b", [](auto& s) { s.forms[2].marker = GitCandidateFile{merge_marker_path, {}}; }},
        {"mode of a fact",
         [](auto& s) { std::get<GitRootManagedIndexFact::Present>(s.forms[2].lock_index.fact).mode = 0100755; }},
        {"flag of a fact",
         [](auto& s) {
             std::get<GitRootManagedIndexFact::Present>(s.forms[0].lock_index.fact).skip_worktree = true;
         }},
        {"absent fact path", [](auto& s) { std::get<0>(s.forms[0].marker_index.fact).path += "x"; }},
    };
    for (const auto& [what, change] : changes) {
        auto changed = sample_spec();
        change(changed);
        EXPECT_NE(staging_name(changed, 0, 2), name) << what;
    }
    // Form 1 lies outside the pair (0, 2), so its lock may grow from "l1" to "l1!" without
    // affecting the name.
    auto other_form = sample_spec();
    other_form.forms[1].lock.contents.push_back('!');
    EXPECT_EQ(staging_name(other_form, 0, 2), name) << "a form outside the pair does not count";
}

}  // namespace
