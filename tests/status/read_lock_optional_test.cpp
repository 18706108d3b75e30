/*
 * Checks that read_lock_optional keeps three outcomes apart: no lock file, a lock that was read,
 * and a lock that is there but cannot be used. The return value has two layers, an outer result
 * for failure and an inner optional for absence, and the tests look at them in that order.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "status/read_lock_optional.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::status::read_lock_optional;
using qov_test::write_file;

// The text ends inside the mem_a entry, so a further line indented by four spaces becomes another
// field of that row. The "fails validation" case uses this to add an empty commit.
const char* lock_text =
    "schema: qov.lock/v0\nworkspace_id: ws_a\nmanifest_schema: qov.workspace/v0\nmembers:\n"
    "  mem_a:\n    path: a\n    source_id: src_a\n    source_kind: git\n    branch: main\n";

TEST(ReadLockOptional, OnlyAMissingFileMeansNoLock) {
    qov_test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "qov.conf");

    // The directory exists but the file does not: the read succeeds and holds an empty optional.
    const auto missing = read_lock_optional(root);
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_FALSE(missing->has_value());

    write_file(root / "qov.conf/qov.lock.yml", lock_text);
    const auto present = read_lock_optional(root);
    ASSERT_TRUE(present) << present.error().debug();
    ASSERT_TRUE(present->has_value());
    EXPECT_EQ((*present)->members.at("mem_a").branch, "main");
}

// A dangling link counts as present. The link itself exists although its target does not, so it
// must give IoError and not pass for a missing lock.
TEST(ReadLockOptional, ALockThatIsThereButUnusableIsAnError) {
    const struct {
        const char* name;
        void (*make)(const fs::path& lock);
        ErrorCode code;
    } cases[] = {
        {"not yaml", [](const fs::path& p) { write_file(p, "schema: [unclosed\n"); }, ErrorCode::ManifestInvalid},
        {"fails validation",
         [](const fs::path& p) { write_file(p, std::string(lock_text) + "    commit: ''\n"); },
         ErrorCode::InvalidRequest},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, ErrorCode::IoError},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere.yml", p); }, ErrorCode::IoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qov_test::TempDir tmp;
        // Only the parent directory is made, which leaves the lock path free for each case to fill
        // with a file, a directory or a link.
        fs::create_directories(tmp.path() / "qov.conf");
        c.make(tmp.path() / "qov.conf/qov.lock.yml");
        const auto got = read_lock_optional(tmp.path());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_TRUE(got.error().message.starts_with("lock qov.conf/qov.lock.yml cannot be read: "))
            << got.error().message;
    }
}

}  // namespace
