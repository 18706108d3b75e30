// The object census over synthetic object directories, and the limits it gives the history check.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "local_clone/adapters/object_census.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace census = qov_core::local_clone::adapters::object_census;

// A pack index header: version 2 carries the magic and the version before the fan-out table;
// version 1 starts with it. The table's last entry is the object count.
std::string pack_index(std::uint32_t count, std::optional<std::uint32_t> version = 2) {
    std::string bytes;
    const auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    if (version) {
        bytes += "\xff\x74\x4f\x63";
        be32(*version);
    }
    for (int i = 0; i < 255; ++i) be32(0);
    be32(count);
    return bytes;
}

class ObjectCensus : public ::testing::Test {
  protected:
    qov_test::TempDir temp;
    fs::path git_dir = temp.path() / "repo.git";
    fs::path objects = git_dir / "objects";

    void SetUp() override { fs::create_directories(objects); }
    void file(const fs::path& relative, const std::string& bytes = "x") { qov_test::write_file(objects / relative, bytes); }
};

TEST_F(ObjectCensus, CountsLooseObjectsAndPackIndexes) {
    EXPECT_EQ(census::census_of(git_dir), (census::ObjectCensus{0, 0, 0}));

    file("ab/" + std::string(38, 'c'));
    file("AB/" + std::string(38, 'C'));           // upper-case names count
    file("cd/" + std::string(62, '0'));           // a SHA-256 name
    file("cd/" + std::string(37, '0'));           // too short
    file("cd/" + std::string(38, 'g'));           // not hexadecimal
    fs::create_directories(objects / "ef" / std::string(38, '1'));  // a directory at an object's path
    file("zz/" + std::string(38, '1'));           // not a fan-out name
    file("12");                                   // a two-digit file, not a directory
    file("info/packs");
    file("pack/pack-1.idx", pack_index(7));
    file("pack/pack-2.idx", pack_index(5, std::nullopt));  // version 1
    file("pack/pack-3.IDX", pack_index(100));              // the extension's case counts
    file("pack/pack-1.pack", "PACK");
    EXPECT_EQ(census::census_of(git_dir), (census::ObjectCensus{3, 12, 2}));
}

TEST_F(ObjectCensus, PackIndexesThatCannotBeReadFailTheCensus) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    };
    const fs::path pack = objects / "pack";
    for (const Case& c : std::vector<Case>{
             {"v3.idx", pack_index(1, 3), (pack / "v3.idx").native() + ": pack index version 3 is not one this census reads"},
             {"short.idx", "\xff\x74\x4f\x63\x00\x00\x00\x02", (pack / "short.idx").native() + ": unexpected end of file"},
             {"tiny.idx", "ab", (pack / "tiny.idx").native() + ": unexpected end of file"},
         }) {
        fs::remove_all(pack);
        file("pack/" + c.name, c.bytes);
        EXPECT_EQ(census::census_of(git_dir), std::unexpected(c.text)) << c.name;
    }
    fs::remove_all(pack);
    fs::create_directories(pack / "dir.idx");  // its type is not checked: it is opened and read
    EXPECT_THAT(census::census_of(git_dir).error(), testing::StartsWith((pack / "dir.idx").native() + ": "));
    fs::remove_all(objects);
    EXPECT_EQ(census::census_of(git_dir).error(), objects.native() + ": No such file or directory (os error 2)");
}

TEST_F(ObjectCensus, PackCountsSaturate) {
    file("pack/a.idx", pack_index(0xffffffffu));
    EXPECT_EQ(census::census_of(git_dir), (census::ObjectCensus{0, 0xffffffffu, 1}));
    EXPECT_EQ(census::objects_in_store({~std::uint64_t{0}, 5, 1}), ~std::uint64_t{0});
}

TEST(ConnectivityLimits, GrowWithTheStoreUpToTheCeiling) {
    struct Case {
        std::uint64_t roots;
        census::ObjectCensus store;
        qov_history_check::HistoryLimits limits;
    };
    constexpr std::uint64_t big = ~std::uint64_t{0};
    for (const Case& c : std::vector<Case>{
             {0, {0, 0, 0}, {1, 4'194'304, 67'108'864}},
             {3, {10, 20, 1}, {3, 4'194'304 + 30 * 512, 67'108'864}},
             {2, {516'095, 0, 0}, {2, 268'435'456 - 512, 67'108'864}},
             {2, {516'000, 96, 1}, {2, 268'435'456, 67'108'864}},
             {2, {516'097, 0, 0}, {2, 268'435'456, 67'108'864}},
             {1, {big, big, 1}, {1, 268'435'456, 67'108'864}},
         }) {
        EXPECT_EQ(census::connectivity_limits(c.roots, c.store), c.limits) << c.store.loose_objects;
    }
}

}  // namespace
