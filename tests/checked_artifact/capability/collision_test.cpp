// The catalog's reserved namespace against tracked paths, under each combination of case rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "checked_artifact/capability/collision.hpp"
#include "checked_artifact/labels.hpp"
#include "model/sha256.hpp"

namespace {

using namespace qov_core::checked_artifact::capability;
using collision::GitPathBytes;
using collision::PrivateControlDomain;
using Mode = CheckedPathComponentMode;

// One row of the table: a tracked path, the case rules it is judged under and the expected
// outcome. The defaults describe a workspace root with exact matching throughout and no collision.
struct CollisionCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and made of
    // letters and digits.
    const char* name;
    std::string path;
    // Governs the first path component. With Exact here, .QOV does not match .qov, whatever the
    // parent's rule is.
    Mode root = Mode::Exact;
    // Governs the components below the first. Under a folding root, .QOV/CATALOG-FINAL/x collides
    // when this folds too and passes when it is Exact. Without a value, the table expects a
    // first-component alias such as .QOV to be reported, but nothing deeper under it.
    std::optional<Mode> parent = Mode::Exact;
    // Selects the reserved prefix: qov/ when true, .qov/ when false. The same path
    // qov/catalog-final therefore collides in one domain and passes in the other.
    bool in_git_directory = false;
    std::optional<std::string> detail;  // none: no collision
};

class PrivateCollision : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(PrivateCollision, RefusesExactlyTheOverlappingPaths) {
    const auto& c = GetParam();
    const auto domain = PrivateControlDomain::for_root(c.in_git_directory);
    // README overlaps nothing and comes first, so every colliding row also shows that the scan
    // goes on past a harmless entry.
    const std::vector<GitPathBytes> paths{GitPathBytes::make("README").value(), GitPathBytes::make(c.path).value()};
    const auto result = collision::reject_private_collisions(paths, domain, c.root, c.parent);
    if (!c.detail) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds success.
        EXPECT_TRUE(result.has_value()) << result.error().debug();
    } else {
        // This has to be an ASSERT: it leaves the test before the next line reads an error that
        // would not exist.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CheckedFsError::ambiguous("private namespace collision", *c.detail));
    }
}

constexpr Mode fold = Mode::AsciiCaseFold;
// Serves as a reserved path in its own right and as the stem of a family of names. The stem needs
// a dot after it to match the family, so the suffix .x collides and a plain x does not.
const std::string bootstrap_scratch = ".qov/checked-artifacts-catalog-bootstrap-v1.scratch";

// Overlap works in both directions and by whole components: .qov contains reserved paths,
// .qov/catalog-final/x lies inside one, and .qovx is unrelated. When several reserved paths
// overlap, as for .qov, the first in the domain's list is named. The control-byte literal is split
// in two because \x01b would be read as the single byte 0x1b. The closing lambda names each test
// after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, PrivateCollision,
    ::testing::Values(
        CollisionCase{"QovTrackedAsAFile", ".qov", Mode::Exact, Mode::Exact, false,
                      "Git index path .qov overlaps reserved path .qov/catalog-final"},
        CollisionCase{"BelowCatalogFinal", ".qov/catalog-final/x", Mode::Exact, Mode::Exact, false,
                      "Git index path .qov/catalog-final/x overlaps reserved path .qov/catalog-final"},
        CollisionCase{"CheckedArtifactsItself", ".qov/checked-artifacts", Mode::Exact, Mode::Exact, false,
                      "Git index path .qov/checked-artifacts overlaps reserved path .qov/checked-artifacts"},
        CollisionCase{"UnrelatedFileInQov", ".qov/notes.txt", Mode::Exact, Mode::Exact, false, std::nullopt},
        CollisionCase{"FirstComponentOnlyBeginsWithQov", ".qovx/catalog-final", Mode::Exact, Mode::Exact, false,
                      std::nullopt},
        CollisionCase{"QovWithoutTheDotInAWorkspaceRoot", "qov/catalog-final", Mode::Exact, Mode::Exact, false,
                      std::nullopt},
        CollisionCase{"QovWithoutTheDotInAGitDirectory", "qov/catalog-final", Mode::Exact, Mode::Exact, true,
                      "Git index path qov/catalog-final overlaps reserved path qov/catalog-final"},
        CollisionCase{"ScratchFamily", bootstrap_scratch + ".x", Mode::Exact, Mode::Exact, false,
                      "Git index path " + bootstrap_scratch + ".x overlaps reserved dynamic scratch family " +
                          bootstrap_scratch + ".<attempt>"},
        CollisionCase{"StemFollowedByALetter", bootstrap_scratch + "x", Mode::Exact, Mode::Exact, false, std::nullopt},
        CollisionCase{"ControlByteIsRendered", ".qov/catalog-final/a\x01" "b", Mode::Exact, Mode::Exact, false,
                      "Git index path .qov/catalog-final/a\\x01b overlaps reserved path .qov/catalog-final"},
        CollisionCase{"UpperCaseUnderFoldingRootAndParent", ".QOV/CATALOG-FINAL/x", fold, fold, false,
                      "Git index path .QOV/CATALOG-FINAL/x overlaps reserved path .qov/catalog-final"},
        CollisionCase{"UpperCaseUnderFoldingRootExactParent", ".QOV/CATALOG-FINAL/x", fold, Mode::Exact, false,
                      std::nullopt},
        CollisionCase{"UpperCaseUnderExactRoot", ".QOV/catalog-final/x", Mode::Exact, fold, false, std::nullopt},
        CollisionCase{"NonAsciiNeverFoldsEqual", ".q\xc3\xb6v/catalog-final", fold, fold, false, std::nullopt},
        CollisionCase{"ScratchUnderFoldingParent", ".qov/CHECKED-ARTIFACTS-CATALOG-BOOTSTRAP-V1.SCRATCH.7", fold,
                      fold, false,
                      "Git index path .qov/CHECKED-ARTIFACTS-CATALOG-BOOTSTRAP-V1.SCRATCH.7 overlaps reserved "
                      "dynamic scratch family " + bootstrap_scratch + ".<attempt>"},
        CollisionCase{"NoParentFirstComponentAlias", ".QOV", fold, std::nullopt, false,
                      "Git index path .QOV overlaps reserved path .qov/catalog-final"},
        CollisionCase{"NoParentDeeperAliasIsNotChecked", ".QOV/catalog-final", fold, std::nullopt, false,
                      std::nullopt},
        CollisionCase{"NoParentNoScratchFamily", ".QOV/checked-artifacts-catalog-bootstrap-v1.scratch.1", fold,
                      std::nullopt, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of the list is checked along with its content, because it decides which path a
// collision names and the order in which paths enter the version digest.
TEST(PrivateControlDomainTest, ReservedPathsAndGitPathRules) {
    const auto ws = PrivateControlDomain::for_root(false);
    std::vector<std::string> names;
    for (const auto& path : ws.reserved_paths) names.emplace_back(path.view());
    EXPECT_EQ(names, (std::vector<std::string>{".qov/catalog-final", ".qov/checked-artifacts", bootstrap_scratch,
                                               ".qov/checked-artifacts-catalog-bootstrap-v1.active",
                                               ".qov/checked-artifacts-catalog-bootstrap-v1.staging"}));
    // In a Git directory the prefix loses its leading dot. The family is stored as the bare stem,
    // without the dot that separates it from an attempt.
    EXPECT_EQ(PrivateControlDomain::for_root(true).scratch_family.view(),
              "qov/checked-artifacts-catalog-bootstrap-v1.scratch");

    const auto refused = CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                     "Git path is empty or contains NUL");
    EXPECT_EQ(GitPathBytes::make("").error(), refused);
    // The explicit length 3 is needed: a view made from the literal alone would end at the NUL and
    // hold just "a", leaving nothing to refuse.
    EXPECT_EQ(GitPathBytes::make(std::string_view("a\0b", 3)).error(), refused);
}

// Rebuilds the hashed bytes by hand: the label, then each reserved path in list order, then the
// scratch family, every path preceded by its length. A change to any of these gives a different
// version digest.
TEST(PrivateControlDomainTest, VersionDigestUsesLittleEndianLengths) {
    const auto domain = PrivateControlDomain::for_root(false);
    std::vector<std::uint8_t> material(qov_core::checked_artifact::labels::private_control_domain_v2.begin(),
                                       qov_core::checked_artifact::labels::private_control_domain_v2.end());
    // The offsets 53 and 60 used below rest on this label length, so the test stops here if it
    // differs.
    ASSERT_EQ(material.size(), 53u);
    const auto append = [&](std::string_view path) {
        // Widened to 64 bits because the loop shifts by up to 56, which would be undefined for a
        // 32-bit size.
        const std::uint64_t n = path.size();
        // Writes the lowest byte first and always eight bytes. The fixed-width length marks where
        // each path ends, so moving bytes from one path to its neighbour changes the material.
        for (int k = 0; k < 8; ++k) material.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
        material.insert(material.end(), path.begin(), path.end());
    };
    for (const auto& path : domain.reserved_paths) append(path.view());
    append(domain.scratch_family.view());
    // ".qov/catalog-final" is 18 bytes long: its prefix is 0x12 then seven zero bytes.
    EXPECT_EQ(material[53], 0x12);
    // Offset 60 is the last of the eight length bytes, 53 + 7. With the highest byte first, 0x12
    // would stand here instead.
    EXPECT_EQ(material[60], 0x00);
    EXPECT_EQ(domain.version_digest(), qov_core::model::sha256(material));
    // The two domains have the same label and differ by the leading dot of their paths, which is
    // enough to separate their digests.
    EXPECT_NE(domain.version_digest(), PrivateControlDomain::for_root(true).version_digest());
}

}  // namespace
