/*
 * Builds a family on disk by running the real clone-local command, so the tests that use it start
 * from rows and files the product itself wrote. SetUp makes the root workspace first, then clones
 * it once per name, and view reads the resulting index back from the root.
 */
#include "family_fixture.hpp"

#include "family_store.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "local_clone/create/create.hpp"
#include "support/run_command.hpp"

namespace qov_local_clone_test {

const qov_core::filesystem::FileSystem& native_fs() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

std::string clone_member(const fs::path& from, const std::string& name) {
    msg::CloneLocalWorkspaceRequest request;
    request.meta = meta_at(from);
    request.name = name;
    CollectingSink sink;
    const std::string operation_id = "op_" + request.meta.request_id;
    const auto made = qov_test::run_command(msg::ActionKind::CloneLocalWorkspace, qov_core::local_clone::create::clone_local,
                                            qov_test::with_events(qov_test::Grounds::native(true), sink), from,
                                            std::move(request), operation_id);
    // Success and failure come back as the same kind of string, so a caller has to look at the
    // text to tell them apart, as SetUp does with the "created local clone" prefix.
    return made ? made->envelope.meta.message.value_or("") : "failed: " + made.error().message;
}

void FamilyTest::SetUp() {
    LocalCloneTest::SetUp();
    root = base / "proj";
    make_workspace(root, {"a", "b/c"});
    for (const char* name : {"feat", "side"}) {
        const std::string made = clone_member(root, name);
        ASSERT_TRUE(made.starts_with("created local clone")) << made;
    }
}

qov_family_model::FamilyView FamilyTest::view() const {
    auto index = qov_family_store::read_index(root);
    EXPECT_TRUE(index && *index);
    return **index;
}

}  // namespace qov_local_clone_test
