// Every record a commit's read-back takes from what it serialized, in every run of a crash
// binary's matrices (the interrupted children's and the recoveries'), is decoded once more the full
// way beside it and must be the decoder's snapshot of the same bytes; its tree written whole must
// give those bytes (the commit writes unchanged participants as the previous bytes held them), and
// its record must pass the whole validation (the commit's left out the rows it had accepted
// before). Otherwise the binary fails, naming the record. A child reports through a file, since it
// is killed or ends before any check of its own runs.

#include "support/read_back_reuse_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "yaml/emit.hpp"

namespace read_back_reuse_check {
namespace {

namespace lifecycle = qov_core::workspace_ops::merge::v1_lifecycle;

std::optional<qov_test::TempDir> report_dir;
std::string report_path;
// Made by the first comparison of each process: a binary whose tests run every command in
// children (the random kills and their recoveries) compares nothing in its own process.
std::string compared_path;
std::atomic<std::uint64_t> compared_here{0};

void append(std::string_view line) {
    const int fd = ::open(report_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text(line);
    text += '\n';
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void compare_with_the_decoder(const lifecycle::StoredV1Record& reused, std::string_view bytes) {
    if (compared_here.fetch_add(1) == 0) {
        const int fd = ::open(compared_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    const auto decoded = lifecycle::StoredV1Record::from_open_bytes_in(reused.services, reused.root, reused.record_path, bytes);
    if (!decoded) {
        append("the decoder refuses a reused record: " + decoded.error().message + "\n" + std::string(bytes));
    } else if (!reused.same_source_as(*decoded)) {
        append("a reused record is not the decoder's snapshot of its bytes:\n" + std::string(bytes));
    }
    const auto whole = qov_core::yaml::emit(reused.value);
    if (!whole || *whole != bytes) {
        append("the record written whole differs from the bytes its commit wrote:\n" + std::string(bytes));
    }
    if (const auto validated = qov_core::workspace_ops::merge::v1_validate::validate_v1_record(reused.record); !validated) {
        append("the whole validation refuses a committed record: " + validated.error().message);
    }
}

class ReadBackReuseCheck : public ::testing::Environment {
  public:
    void SetUp() override {
        report_dir.emplace();
        report_path = (report_dir->path() / "mismatches.txt").string();
        compared_path = (report_dir->path() / "compared").string();
        lifecycle::store::READ_BACK_REUSED = &compare_with_the_decoder;
    }
    void TearDown() override {
        lifecycle::store::READ_BACK_REUSED = nullptr;
        std::error_code error;
        if (std::filesystem::exists(report_path, error)) {
            ADD_FAILURE() << "read-back reuse differs from the decoder:\n" << qov_test::read_file(report_path);
        }
        // Every binary's tests commit the record, in this process or in the children it runs.
        EXPECT_TRUE(compared_here.load() > 0 || std::filesystem::exists(compared_path, error))
            << "no commit took its read-back from its serialization";
        report_dir.reset();
    }

};

}  // namespace
}  // namespace read_back_reuse_check

namespace qov_test {

::testing::Environment* read_back_reuse_check() { return new read_back_reuse_check::ReadBackReuseCheck; }

}  // namespace qov_test
