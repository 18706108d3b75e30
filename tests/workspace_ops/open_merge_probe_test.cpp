/*
 * Takes one workspace root through growing contents of `.qov/merge` and checks the probe's answer
 * at each step: no id, then the id of the single record, then a refusal once two records lie
 * there.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/handle_local.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::workspace_ops::handle_local::open_merge_probe;

// Classification reads a record's header only.
constexpr std::string_view v1_header = "schema: qov.merge-operation/v1\nrecord_schema_version: 1\n";

TEST(OpenMergeProbe, NoneOneOrRefusedWhenAmbiguous) {
    const auto& native_file_system = *qov_core::filesystem::native::NativeFileSystem::shared();
    qov_test::TempDir root;
    auto probe = open_merge_probe(native_file_system, root.path());
    ASSERT_TRUE(probe.has_value()) << probe.error().debug();
    EXPECT_EQ(*probe, std::nullopt);

    // Archived records and files that are not records do not make a merge open.
    std::filesystem::create_directories(root / ".qov/merge/done");
    // The text "x" has no schema header, so taking either file for a record could not give a merge
    // id.
    qov_test::write_file(root / ".qov/merge/done/merge_old.yaml", "x");
    qov_test::write_file(root / ".qov/merge/notes.txt", "x");
    probe = open_merge_probe(native_file_system, root.path());
    ASSERT_TRUE(probe.has_value()) << probe.error().debug();
    EXPECT_EQ(*probe, std::nullopt);

    // The header holds no merge id, so "merge_1" can only come from the file name without its
    // extension.
    qov_test::write_file(root / ".qov/merge/merge_1.yaml", v1_header);
    probe = open_merge_probe(native_file_system, root.path());
    ASSERT_TRUE(probe.has_value()) << probe.error().debug();
    EXPECT_EQ(*probe, "merge_1");

    qov_test::write_file(root / ".qov/merge/merge_2.yaml", v1_header);
    probe = open_merge_probe(native_file_system, root.path());
    // The streamed text is evaluated only when the assertion fails, which is when the probe holds
    // a value to dereference.
    ASSERT_FALSE(probe.has_value()) << probe->value_or("none");
    EXPECT_EQ(probe.error().code, ErrorCode::MergeRecoveryRequired);
}

}  // namespace
