/*
 * Runs the functions that write, read, list and remove stash bundles against a real directory
 * tree. The fixture holds a temporary workspace root; tests fill its bundle directory through
 * write_bundle or by writing files directly, then compare results and errors with expected values.
 * Direct writing serves the cases where the writer would refuse the content or choose another
 * name. Bundles start from saved_bundle, with a field or two changed. A refused bundle must leave
 * the disk as it was, and one bad file must fail a whole listing.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "stash/bundle_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_stash_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_test::write_file;


// A workspace root whose bundle directory is filled by hand or by write_bundle.
class BundleFiles : public testing::Test {
  protected:
    fs::path dir() const { return tmp_ / ".qov/stash/bundles"; }
    // The file name is given apart from the bundle, so a test can store a bundle under a name that
    // does not match its stash_id. The rendering is dereferenced unchecked, so the bundle must be
    // valid.
    void put(std::string_view name, const StashBundle& bundle) const {
        fs::create_directories(dir());
        write_file(dir() / name, *bundle.to_yaml());
    }
    // Flattens a listing into strings such as stash_1@unix-ms:1700000000000/wip, so one comparison
    // shows order and sort keys. ASSERT_TRUE cannot be used in a function that returns a value;
    // after a failed EXPECT_TRUE, value_or supplies an empty list.
    std::vector<std::string> listed_suffixes() const {
        const auto listed = list_bundles(tmp_.path());
        EXPECT_TRUE(listed) << listed.error().debug();
        std::vector<std::string> out;
        for (const StashBundle& b : listed.value_or(std::vector<StashBundle>{})) {
            out.push_back(b.stash_id + "@" + b.created_at + "/" + b.message_suffix);
        }
        return out;
    }
    qov_test::TempDir tmp_;
};

TEST_F(BundleFiles, WritesCreatingTheDirectoriesAndReadsBackEqual) {
    EXPECT_EQ(bundle_path(tmp_.path(), "stash_1"), tmp_ / ".qov/stash/bundles/stash_1.yaml");
    ASSERT_TRUE(write_bundle(tmp_.path(), saved_bundle()));
    EXPECT_EQ(qov_test::read_file(dir() / "stash_1.yaml"), golden("bundle_saved.yaml"));
    EXPECT_EQ(read_bundle(tmp_.path(), "stash_1"), saved_bundle());

    // The second write has the same id and must replace the file: the directory still holds one
    // entry, which also rules out a leftover temporary file.
    StashBundle restored = saved_bundle();
    restored.members[0].restore_state = StashRestoreState::Applied;
    ASSERT_TRUE(write_bundle(tmp_.path(), restored));
    EXPECT_EQ(read_bundle(tmp_.path(), "stash_1"), restored);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(BundleFiles, AnInvalidBundleWritesNothing) {
    StashBundle invalid = saved_bundle();
    invalid.members[0].participation = StashParticipation::Skipped;
    const ModelError skipped(ErrorCode::InvalidRequest, "persisted stash members must not be skipped");
    EXPECT_EQ(write_bundle(tmp_.path(), invalid).error(), skipped);
    EXPECT_FALSE(fs::exists(tmp_ / ".qov"));

    ASSERT_TRUE(write_bundle(tmp_.path(), saved_bundle()));
    EXPECT_EQ(write_bundle(tmp_.path(), invalid).error(), skipped);
    EXPECT_EQ(qov_test::read_file(dir() / "stash_1.yaml"), golden("bundle_saved.yaml"));

    // An id that would lead out of the bundle directory is refused by validation before any path
    // is used.
    StashBundle escaping = saved_bundle("stash_/../../x");
    EXPECT_EQ(write_bundle(tmp_.path(), escaping).error(),
              ModelError(ErrorCode::InvalidRequest, "stash_id must start with stash_ and contain only portable characters"));
    EXPECT_FALSE(fs::exists(tmp_ / "x.yaml"));
}

// States written one after another: the file ends with the last, each write either made or not
// begun, and no temporary file outlives the writes, whether they all succeed or one fails.
TEST_F(BundleFiles, SeveralStatesWrittenInTurnStopAtTheFirstFailure) {
    StashBundle applied = saved_bundle();
    applied.members[0].restore_state = StashRestoreState::Applied;
    StashBundle invalid = saved_bundle();
    invalid.members[0].participation = StashParticipation::Skipped;
    const ModelError skipped(ErrorCode::InvalidRequest, "persisted stash members must not be skipped");
    // Directory iteration has no fixed order, hence the sort. The directory is read anew at each
    // call, so the names are those after the latest writes.
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    };

    ASSERT_TRUE(write_bundles_in(*qov_core::filesystem::native::NativeFileSystem::shared(), tmp_.path(),
                                 std::vector{saved_bundle(), applied, saved_bundle(), applied}));
    EXPECT_EQ(read_bundle(tmp_.path(), "stash_1"), applied);
    EXPECT_EQ(files(), std::vector<std::string>{"stash_1.yaml"});

    struct Case {
        std::string name;
        std::vector<StashBundle> bundles;
        ModelError error;
        StashBundle left;  // stash_1's bundle after the writes
    };
    StashBundle second = saved_bundle("stash_2");
    StashBundle third = saved_bundle("stash_3");
    const Case cases[] = {
        {"unrenderable second", {saved_bundle(), invalid, applied}, skipped, saved_bundle()},
        {"unrenderable first", {invalid, saved_bundle(), applied}, skipped, applied},
        // stash_2's file is a directory with something in it, which no rename replaces.
        {"unpublishable second", {saved_bundle(), second, third, applied},
         ModelError(ErrorCode::IoError, "Is a directory (os error 21): " + (dir() / "stash_2.yaml").native()),
         saved_bundle()},
    };
    // Made after the checks above, which expect stash_1.yaml to be the single entry. From here on
    // files() also reports this directory.
    fs::create_directories(dir() / "stash_2.yaml/held");
    for (const Case& c : cases) {
        // Puts stash_1 back to applied before each case, so that left tells the outcomes apart:
        // saved_bundle() means the first write was made and the later ones were not, applied means
        // that nothing was written.
        ASSERT_TRUE(write_bundle(tmp_.path(), applied)) << c.name;
        const auto written =
            write_bundles_in(*qov_core::filesystem::native::NativeFileSystem::shared(), tmp_.path(), c.bundles);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), c.error) << c.name;
        EXPECT_EQ(read_bundle(tmp_.path(), "stash_1"), c.left) << c.name;
        // stash_3.yaml must be absent: in the last case the failure at stash_2 ends the run before
        // third is reached.
        EXPECT_EQ(files(), (std::vector<std::string>{"stash_1.yaml", "stash_2.yaml"})) << c.name;
    }

    // Nothing rendered writes nothing, not even the directories.
    fs::remove_all(tmp_ / ".qov");
    EXPECT_EQ(write_bundles_in(*qov_core::filesystem::native::NativeFileSystem::shared(), tmp_.path(),
                               std::vector{invalid, saved_bundle()})
                  .error(),
              skipped);
    EXPECT_FALSE(fs::exists(tmp_ / ".qov"));
}

TEST_F(BundleFiles, ReadChecksTheIdBeforeAnyIo) {
    // The root is a regular file: any file access would fail with an I/O error.
    write_file(tmp_ / "file", "");
    const fs::path root = tmp_ / "file";
    const ModelError malformed(ErrorCode::InvalidRequest, "stash_id must start with stash_ and contain only portable characters");
    // Since this root cannot be entered, getting the malformed-id error for these ids instead of
    // an I/O error proves that the id is checked first. The well-formed stash_1 below does reach
    // the file system.
    for (const char* id : {"stash_", "stash_a b", "stash_\xc3\xa9", "stash_/../x", "mem_1", ""}) {
        EXPECT_EQ(read_bundle(root, id).error(), malformed) << id;
    }
    EXPECT_EQ(read_bundle(root, "stash_1").error(),
              ModelError(ErrorCode::IoError,
                         "Not a directory (os error 20): " + (root / ".qov/stash/bundles/stash_1.yaml").native()));
    EXPECT_EQ(read_bundle(tmp_.path(), "stash_1").error(),
              ModelError(ErrorCode::IoError,
                         "No such file or directory (os error 2): " + (dir() / "stash_1.yaml").native()));
}

TEST_F(BundleFiles, ReadRefusesABundleOfAnotherId) {
    // The content is a valid bundle, and just its id disagrees with the file name, so the
    // comparison of ids is the check that fails.
    put("stash_1.yaml", saved_bundle("stash_2"));
    EXPECT_EQ(read_bundle(tmp_.path(), "stash_1").error(),
              ModelError(ErrorCode::InvalidRequest, "stash bundle id 'stash_2' does not match requested id 'stash_1'"));
    // Listing does not compare: the bundle is listed under its own id.
    EXPECT_EQ(list_bundles(tmp_.path()), std::vector<StashBundle>{saved_bundle("stash_2")});
}

TEST_F(BundleFiles, AMissingDirectoryListsNothing) {
    EXPECT_EQ(list_bundles(tmp_.path()), std::vector<StashBundle>{});
    // Before this line even .qov is absent; after it the parent exists without the bundle
    // directory. Both count as no bundles, not as an error.
    fs::create_directories(tmp_ / ".qov/stash");
    EXPECT_EQ(list_bundles(tmp_.path()), std::vector<StashBundle>{});
}

TEST_F(BundleFiles, ListsNewestFirstComparingBytes) {
    // The order expected below is created_at descending, then stash_id descending, then file name
    // ascending. So under unix-ms:10 stash_c comes before stash_a, although a.yaml is the earlier
    // file name.
    put("a.yaml", saved_bundle("stash_a", "unix-ms:10"));
    put("b.yaml", saved_bundle("stash_b", "unix-ms:9"));
    put("c.yaml", saved_bundle("stash_c", "unix-ms:10"));
    put("d.yaml", saved_bundle("stash_d", "unix-ms:1"));
    // Equal in both keys: file-name order decides.
    StashBundle first = saved_bundle("stash_e", "unix-ms:9");
    first.message_suffix = "first";
    StashBundle second = first;
    second.message_suffix = "second";
    // e2.yaml is written before e1.yaml, so the order of creation would give second before first.
    put("e2.yaml", second);
    put("e1.yaml", first);
    // "unix-ms:9" sorts above "unix-ms:10" as bytes although it is the earlier time; "unix-ms:1"
    // is a prefix of "unix-ms:10" and sorts below it.
    EXPECT_EQ(listed_suffixes(), (std::vector<std::string>{"stash_e@unix-ms:9/first", "stash_e@unix-ms:9/second",
                                                           "stash_b@unix-ms:9/wip", "stash_c@unix-ms:10/wip",
                                                           "stash_a@unix-ms:10/wip", "stash_d@unix-ms:1/wip"}));
}

TEST_F(BundleFiles, ListingTakesOnlyYamlFiles) {
    put("stash_1.yaml", saved_bundle());
    // The content is not valid YAML, so reading one of these files as a bundle would fail the
    // listing. The extension is matched by case, and .yaml alone has none: std::filesystem treats
    // a leading dot as part of the name.
    for (const char* name : {"x.yml", "x.YAML", "x.Yaml", "noext", ".yaml", "stash_1.yaml.5.0.tmp"}) {
        write_file(dir() / name, "not: [a bundle");
    }
    EXPECT_EQ(listed_suffixes(), std::vector<std::string>{"stash_1@unix-ms:1700000000000/wip"});

    // Entries are not filtered by kind: a directory with a record name fails the listing.
    fs::create_directory(dir() / "sub.yaml");
    const auto listed = list_bundles(tmp_.path());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, ErrorCode::IoError);
}

TEST_F(BundleFiles, OneBadBundleFailsTheWholeListing) {
    put("a.yaml", saved_bundle("stash_a"));
    put("c.yaml", saved_bundle("stash_c"));
    // The version is changed in the rendered text because to_yaml refuses a bundle with another
    // schema. The first /v0 is in the schema line, which comes first. The valid files on either
    // side do not lead to a partial list.
    std::string broken = *saved_bundle("stash_b").to_yaml();
    broken.replace(broken.find("/v0"), 3, "/v2");
    write_file(dir() / "b.yaml", broken);
    EXPECT_EQ(list_bundles(tmp_.path()).error(),
              ModelError(ErrorCode::SchemaUnsupported, "unsupported schema qov.stash-bundle/v2; expected qov.stash-bundle/v0"));
}

TEST_F(BundleFiles, ADirectoryThatIsAFileIsAnIoError) {
    fs::create_directories(tmp_ / ".qov/stash");
    // A regular file takes the place of the bundle directory. Unlike a missing directory this is
    // reported, and the message has no path, in contrast to the errors of read_bundle.
    write_file(dir(), "");
    EXPECT_EQ(list_bundles(tmp_.path()).error(), ModelError(ErrorCode::IoError, "Not a directory (os error 20)"));
}

// A failed removal names the bundle file, as a failed read of it does.
TEST_F(BundleFiles, ARemovalThatFailsNamesTheBundle) {
    write_file(tmp_ / "file", "");
    // The roots fail for different reasons: under the first the bundle does not exist, and the
    // second is itself a regular file. The system's wording differs with them, so the test
    // compares the code and the path at the end of the message.
    for (const fs::path& root : {tmp_.path(), tmp_ / "file"}) {
        const auto removed =
            qov_core::stash::remove_bundle_in(*qov_core::filesystem::native::NativeFileSystem::shared(), root, "stash_9");
        ASSERT_FALSE(removed) << root;
        EXPECT_EQ(removed.error().code, ErrorCode::IoError) << root;
        EXPECT_TRUE(removed.error().message.ends_with(": " + (root / ".qov/stash/bundles/stash_9.yaml").native()))
            << removed.error().message;
    }
}

}  // namespace
