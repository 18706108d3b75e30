#pragma once

// Trees to copy, laid down in a temporary directory, and what a copy made of them read back with
// directory handles (so neither a link nor a path longer than PATH_MAX gets in the way).

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "call_seam.hpp"
#include "copy_contract.hpp"
#include "refcopy.hpp"
#include "support/temp_dir.hpp"

namespace qov_refcopy_test {

namespace fs = std::filesystem;
using qov_copy_contract::CopyError;
using qov_copy_contract::CopyErrorCategory;
using qov_copy_contract::CopyReport;
using qov_copy_contract::CopyRequest;
using qov_copy_contract::CopyResult;
using qov_copy_contract::CopyWarningKind;
using qov_copy_contract::Exclusion;
using qov_copy_contract::NeverCancelled;

// One entry as read back: its type and mode, and its contents or link target.
struct Entry {
    char type = '?';  // 'd', 'f', 'l', or '?' for anything else
    mode_t mode = 0;  // permission bits; none for a link
    std::string bytes;
    friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;  // relative path ("/" between names) to entry

// Every entry below `root`, read without following a link.
Tree read_tree(const fs::path& root);

void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644);
std::string read_file(const fs::path& path);
void make_dir(const fs::path& path, mode_t mode = 0755);
void make_link(const fs::path& path, std::string_view target);

// Bytes that differ from position to position.
std::string pattern(std::size_t size, char seed = 'a');

// The names of the copier's temporary files anywhere below `root`.
std::vector<std::string> temporaries_below(const fs::path& root);

// A chain of `depth` directories named `name` below `root`, with a file "leaf" holding `bytes` at
// the bottom, made relative to handles so that its paths may exceed PATH_MAX.
void make_deep_chain(const fs::path& root, std::size_t depth, std::string_view name, std::string_view bytes);
// How many directories named `name` nest below `root`, and the bytes of the "leaf" at the bottom.
std::pair<std::size_t, std::string> read_deep_chain(const fs::path& root, std::string_view name);
// Removes everything below and including `path` through handles, whatever the depth.
void remove_deep(const fs::path& path);

// A temporary directory with a source tree "src" and a destination "dst" not yet made.
class TreeCopy : public ::testing::Test {
  protected:
    qov_test::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path src = base / "src";
    fs::path dst = base / "dst";
    NeverCancelled never;

    void SetUp() override { make_dir(src); }

    CopyRequest request(std::uint8_t strategy = 1) const { return CopyRequest{src, dst, {}, strategy}; }
    CopyResult copy(const CopyRequest& r) const { return qov_refcopy::SystemTreeCopier().copy_tree(r, never); }
    CopyResult copy(std::uint8_t strategy = 1) const { return copy(request(strategy)); }
};

// Runs an action before (or after) the first call of a name at a place; fails calls of chosen names
// with chosen errors; counts the calls it sees by name.
class RaceSeam final : public qov_call_seam::Seam {
  public:
    std::string name;
    std::string place;
    bool after = false;
    std::function<void()> action;
    std::map<std::string, int> failing;  // call name to error number
    std::map<std::string, int> seen;     // call name to the calls made or failed

    std::optional<int> before_call(const qov_call_seam::Call& call) override {
        ++seen[std::string(call.name)];
        if (!after) fire(call);
        if (const auto found = failing.find(std::string(call.name)); found != failing.end()) return found->second;
        return std::nullopt;
    }
    void after_call(const qov_call_seam::Call& call) override {
        if (after) fire(call);
    }

  private:
    void fire(const qov_call_seam::Call& call) {
        if (action && call.name == name && call.path == place) std::exchange(action, nullptr)();
    }
};

class Installed {
  public:
    explicit Installed(qov_call_seam::Seam& seam) : previous_(qov_call_seam::install(&seam)) {}
    ~Installed() { qov_call_seam::install(previous_); }

  private:
    qov_call_seam::Seam* previous_;
};

// An operating-system error as the copier's messages show it.
inline std::string os_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The copy's error text, or "ok".
inline std::string outcome(const CopyResult& result) { return result ? "ok" : result.error().display(); }

}  // namespace qov_refcopy_test
