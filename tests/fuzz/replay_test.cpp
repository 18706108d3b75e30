// The fuzz targets' checks, run in the normal build over each target's seeds and every input that
// once broke it (fuzz/regressions/<target>/), so that a mended fault stays mended without a
// fuzzing toolchain.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_target.hpp"
#include "support/git_fixture.hpp"
#include "support/source_tree.hpp"

namespace qov_fuzz {
// The targets share one signature, so that the table below can hold them as plain function
// pointers. The replay expects 0 from a run.
int cbor_decode_fuzz(const std::uint8_t* data, std::size_t size);
int yaml_read_fuzz(const std::uint8_t* data, std::size_t size);
int strict_yaml_fuzz(const std::uint8_t* data, std::size_t size);
int record_read_fuzz(const std::uint8_t* data, std::size_t size);
int request_decode_fuzz(const std::uint8_t* data, std::size_t size);
int settings_json_fuzz(const std::uint8_t* data, std::size_t size);
int family_files_fuzz(const std::uint8_t* data, std::size_t size);
}  // namespace qov_fuzz

namespace {

// The name serves three purposes: it labels failures, picks the folder under fuzz/regressions and
// becomes the test's name, so it must be made of letters, digits and underscores.
struct Target {
    std::string_view name;
    int (*run)(const std::uint8_t*, std::size_t);
    std::string_view seeds;  // the folder under fuzz/seeds
};

// Both YAML targets read the same seeds, but their regressions stay apart because those folders go
// by target name.
constexpr Target targets[] = {
    {"cbor_decode_fuzz", qov_fuzz::cbor_decode_fuzz, "cbor"},
    {"yaml_read_fuzz", qov_fuzz::yaml_read_fuzz, "yaml"},
    {"strict_yaml_fuzz", qov_fuzz::strict_yaml_fuzz, "yaml"},
    {"record_read_fuzz", qov_fuzz::record_read_fuzz, "records"},
    {"request_decode_fuzz", qov_fuzz::request_decode_fuzz, "requests"},
    {"settings_json_fuzz", qov_fuzz::settings_json_fuzz, "settings"},
    {"family_files_fuzz", qov_fuzz::family_files_fuzz, "family"},
};

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    // A missing folder counts as empty, so a target without regressions needs no folder.
    // Subfolders are not searched.
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting makes the replay order the same from run to
    // run.
    std::ranges::sort(files);
    return files;
}

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndRegressionsKeepEveryProperty) {
    const Target& target = GetParam();
    const auto fuzz_dir = qov_test::source_file("fuzz");
    std::vector<std::filesystem::path> inputs = files_in(fuzz_dir / "seeds" / target.seeds);
    // A target with no seeds would pass here without running.
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << target.name;
    // Unlike the seeds, this list may be empty.
    std::ranges::copy(files_in(fuzz_dir / "regressions" / target.name), std::back_inserter(inputs));

    for (const auto& input : inputs) {
        const std::string bytes = qov_test::read_file(input);
        // The catch lies inside the loop, so one broken property is reported with its input and
        // the remaining inputs still run. An exception of another type leaves the loop and ends
        // the test as a failure.
        try {
            EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
                << input.lexically_relative(fuzz_dir).string();
        } catch (const qov_fuzz::BrokenProperty& broken) {
            ADD_FAILURE() << input.lexically_relative(fuzz_dir).string() << ": " << broken.what();
        }
    }
}

// Makes one test for each row of the table, so that a failure names its target and a single target
// can be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
