#pragma once

// Real workspaces for the local-clone tests: a root made by the workspace command, members
// adopted by it, everything committed; and the small helpers the suites share.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family_model.hpp"
#include "git/backend.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/request_meta.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qov_local_clone_test {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;

msg::RequestMeta meta_at(const fs::path& caller);

qov_family_model::MemberName member_name(std::string_view text);

// The permission bits of what the path names, links followed; 0 when it cannot be read.
unsigned mode_of(const fs::path& path);

class CollectingSink final : public qov_core::operation::eventemitter::EventSink {
  public:
    void deliver(msg::OperationEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::int64_t> kinds() const;

  private:
    mutable std::mutex mutex_;
    std::vector<msg::OperationEvent> events_;
};

// A workspace at `root` whose members (ids "mem_" and the path with "/" as "_") each hold one
// commit; the root's configuration is committed.
void make_workspace(const fs::path& root, const std::vector<std::string>& members);

class LocalCloneTest : public ::testing::Test {
  protected:
    void SetUp() override;

    qov_test::TempDir temp;
    fs::path base;  // canonical
};

}  // namespace qov_local_clone_test
