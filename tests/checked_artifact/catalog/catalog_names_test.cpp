// The catalog's reserved names, the scratch-name grammar and the bounded scan of the private
// parent.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "checked_artifact/catalog/enumeration.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "support/forwarding_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qov_core::checked_artifact;
using catalog::enumeration::CatalogNameBudgetV1;
using catalog::enumeration::CatalogParentScannerV1;
using catalog::enumeration::CatalogRecognizedNameV1;
using catalog::scratch::CatalogScratchNameV1;
using catalog_names::CatalogPrivateNameV1;

// The refusal texts are compared whole with the error's debug() output, so any change in wording,
// quoting or field order there must be repeated here.
const std::string grammar_refusal =
    "Ambiguous { fact: \"catalog scratch name\", detail: \"scratch name is not the exact lowercase v1 grammar\" }";
const std::string lookalike_refusal =
    "Ambiguous { fact: \"catalog parent grammar\", detail: \"platform-equivalent reserved name is noncanonical\" }";
const std::string duplicate_refusal =
    "Ambiguous { fact: \"catalog parent grammar\", detail: \"duplicate reserved catalog role\" }";
// One refusal stands for several limits: too many entries, a name too long for one entry, an empty
// name, and a native byte size out of range.
const std::string capacity_refusal =
    "Ambiguous { fact: \"catalog parent capacity\", detail: \"parent entry count or native-name budget exceeded\" }";

// Each digest byte differs from its neighbours, the target running 00 to 1f and the recovery a0 to
// bf, so a shifted, swapped or truncated field shows in the spelled name. The token repeats one
// byte: callers pass another value for a second valid name, or 0 for the token the grammar
// refuses.
CatalogScratchNameV1 sample_scratch(std::uint8_t token_byte = 0x0f) {
    CatalogScratchNameV1 out;
    for (std::size_t k = 0; k < 32; ++k) {
        out.target_digest[k] = static_cast<std::uint8_t>(k);
        out.recovery_digest[k] = static_cast<std::uint8_t>(0xa0 + k);
    }
    out.ownership_token.fill(token_byte);
    return out;
}

// Reduces a result to comparable text. An accepted value is dropped, so tests that care about the
// value check it separately.
template <class T>
std::string names_outcome(const capability::CheckedResult<T>& result) {
    return result ? "accepted" : result.error().debug();
}

// What one scan says of each name in turn: the role, "unrelated", or the refusal.
std::vector<std::string> scan(CatalogParentScannerV1 scanner, const std::vector<std::string>& names) {
    // The scanner is taken by value, so the caller's copy stays as it was, while within one call
    // the budget and the roles already seen build up from name to name. A refusal is recorded and
    // the loop goes on, which lets one list show several refusals.
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto seen = scanner.observe_os_str(name);
        if (!seen) {
            out.push_back(seen.error().debug());
        } else if (!*seen) {
            out.push_back("unrelated");
        } else {
            // Indexed by the variant's alternative, so the order must match its declaration: index
            // 0 is Scratch and index 3 is Final. Reordering or adding an alternative means
            // changing this table too.
            constexpr const char* roles[] = {"Scratch", "Active", "Staging", "Final"};
            out.push_back(roles[(*seen)->value.index()]);
        }
    }
    return out;
}

TEST(CatalogNamesReserved, FiveNamesUnderEitherPrivateParent) {
    EXPECT_EQ(catalog_names::name(CatalogPrivateNameV1::CatalogFinal), "catalog-final");
    EXPECT_EQ(catalog_names::name(CatalogPrivateNameV1::CheckedArtifacts), "checked-artifacts");
    EXPECT_EQ(catalog_names::name(CatalogPrivateNameV1::BootstrapScratch), "checked-artifacts-catalog-bootstrap-v1.scratch");
    EXPECT_EQ(catalog_names::name(CatalogPrivateNameV1::BootstrapActive), "checked-artifacts-catalog-bootstrap-v1.active");
    EXPECT_EQ(catalog_names::name(CatalogPrivateNameV1::BootstrapStaging), "checked-artifacts-catalog-bootstrap-v1.staging");
    // Taking the vector by value gives begin() and end() the same object, though relative_bytes is
    // called in place.
    const auto text = [](std::vector<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); };
    // The flag picks the parent directory: false gives .qov, true gives qov without the dot.
    EXPECT_EQ(text(catalog_names::relative_bytes(CatalogPrivateNameV1::CatalogFinal, false)), ".qov/catalog-final");
    EXPECT_EQ(text(catalog_names::relative_bytes(CatalogPrivateNameV1::CatalogFinal, true)), "qov/catalog-final");
    EXPECT_EQ(catalog_names::relative_path(CatalogPrivateNameV1::CheckedArtifacts, false), ".qov/checked-artifacts");
}

TEST(CatalogNamesScratch, ExactLowerCaseGrammar) {
    const std::string good = sample_scratch().spelled();
    // The stem is 46 bytes, followed by three fields of one dot and 64 hex digits each: 46 + 3 *
    // 65 = 241. The first digest therefore starts at 47, the second dot is at 111 and the token's
    // digits run from 177 to 240.
    ASSERT_EQ(good.size(), 241u);
    EXPECT_EQ(good.substr(0, 47 + 8), "checked-artifacts-catalog-bootstrap-v1.scratch.00010203");
    EXPECT_EQ(good.substr(111, 3), ".a0");
    EXPECT_EQ(CatalogScratchNameV1::parse(good).value(), sample_scratch());

    std::string upper = sample_scratch(0xab).spelled();
    // Index 200 is 23 digits into the token, the low half of an ab byte, so this turns a 'b' into
    // 'B' and changes nothing but case.
    upper[200] = 'B';
    std::string dash = good;
    // Replaces the separator between the two digests and keeps the length at 241, so only the
    // check of the dot itself can refuse it.
    dash[111] = '-';
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"upper-case digit", upper},
        {"dash for dot", dash},
        {"zero token", sample_scratch(0).spelled()},
        {"240 bytes", good.substr(0, 240)},
        {"242 bytes", good + "0"},
        {"not a digit", good.substr(0, 240) + "g"},
    };
    // Each row breaks one rule, and all give the same refusal; the row's name tells which one
    // failed.
    for (const auto& c : refused) {
        EXPECT_EQ(names_outcome(CatalogScratchNameV1::parse(c.text)), grammar_refusal) << c.name;
    }
}

TEST(CatalogNamesScan, RolesLookAlikesAndUnrelatedNamesPerFoldMode) {
    const std::string scratch = sample_scratch().spelled();
    const std::string stem = "checked-artifacts-catalog-bootstrap-v1.scratch";
    const std::string malformed =
        "Ambiguous { fact: \"catalog scratch grammar\", detail: \"recognized scratch-family name is malformed\" }";
    // Order matters, since one scanner sees the whole list. "Catalog-Final" comes after the exact
    // name and must still be reported as a look-alike, not as a duplicate.
    const std::vector<std::string> names = {
        "catalog-final",
        "Catalog-Final",
        "checked-artifacts-catalog-bootstrap-v1.active",
        "checked-artifacts-catalog-bootstrap-v1.STAGING",
        "caf\xc3\xa9",
        stem + "x",
        "Checked-artifacts-catalog-bootstrap-v1.scratch.anything",
        "CHECKED-ARTIFACTS-CATALOG-BOOTSTRAP-V1.SCRATCH",
        "unrelated.txt",
    };
    // With exact lookups, another case is simply another name. The stem followed by "x" is
    // unrelated in both modes, because the scratch family needs the bare stem or a dot after it.
    EXPECT_EQ(scan(CatalogParentScannerV1(false), names),
              (std::vector<std::string>{"Final", "unrelated", "Active", "unrelated", "unrelated", "unrelated", "unrelated",
                                        "unrelated", "unrelated"}));
    // With folding lookups, a different spelling could reach the reserved entry, so it is refused.
    // So is the non-ASCII name, although it resembles no reserved one.
    EXPECT_EQ(scan(CatalogParentScannerV1(true), names),
              (std::vector<std::string>{"Final", lookalike_refusal, "Active", lookalike_refusal, lookalike_refusal,
                                        "unrelated", lookalike_refusal, lookalike_refusal, "unrelated"}));

    // The bare stem and a stem with a bad tail get different refusals. The last name follows an
    // accepted scratch yet reports its grammar, so a name is parsed before it is checked for a
    // duplicate role.
    EXPECT_EQ(scan(CatalogParentScannerV1(false), {stem, scratch, stem + ".00"}),
              (std::vector<std::string>{malformed, "Scratch", grammar_refusal}));
    // A second name of one role is refused, two valid scratch names included.
    EXPECT_EQ(scan(CatalogParentScannerV1(false), {scratch, sample_scratch(0x01).spelled()}),
              (std::vector<std::string>{"Scratch", duplicate_refusal}));
    EXPECT_EQ(scan(CatalogParentScannerV1(true), {"catalog-final", "catalog-final"}),
              (std::vector<std::string>{"Final", duplicate_refusal}));
}

TEST(CatalogNamesScan, EveryNameIsChargedAgainstTheBudget) {
    // 255 is the longest name accepted, and an unrelated name is held to that limit as well.
    EXPECT_EQ(scan(CatalogParentScannerV1(false), {std::string(255, 'x'), std::string(256, 'x')}),
              (std::vector<std::string>{"unrelated", capacity_refusal}));
    EXPECT_EQ(scan(CatalogParentScannerV1(false), {""}), (std::vector<std::string>{capacity_refusal}));

    CatalogParentScannerV1 scanner(false);
    // The result is true for an unrelated name too, so this checks only that each of the 4096
    // entries was admitted. The next one is refused even though it is a reserved name.
    for (int k = 0; k < 4096; ++k) ASSERT_TRUE(scanner.observe_os_str("entry-" + std::to_string(k))) << k;
    EXPECT_EQ(names_outcome(scanner.observe_os_str("catalog-final")), capacity_refusal);

    // The native byte budget: 4096 names of 510 bytes fill it exactly; one byte more is refused.
    CatalogNameBudgetV1 budget;
    // Stops one short of the limit so that the last charge can be checked by itself: 4096 * 510 =
    // 2,088,960.
    for (int k = 0; k < 4095; ++k) ASSERT_TRUE(budget.charge(255, 510)) << k;
    EXPECT_EQ(names_outcome(budget.charge(255, 510)), "accepted");
    EXPECT_EQ(budget.native_bytes(), 2'088'960u);
    CatalogNameBudgetV1 over;
    for (int k = 0; k < 4095; ++k) ASSERT_TRUE(over.charge(255, 510)) << k;
    EXPECT_EQ(names_outcome(over.charge(1, 511)), capacity_refusal);
    CatalogNameBudgetV1 wide;
    // The budget is still empty here, so 511 bytes are refused by the limit on a single name, not
    // by the total.
    EXPECT_EQ(names_outcome(wide.charge(1, 511)), capacity_refusal);
    // The largest 64-bit size must be refused as well; added to a running total it could wrap
    // round to a small number.
    EXPECT_EQ(names_outcome(wide.charge(1, UINT64_MAX)), capacity_refusal);
}

TEST(CatalogNamesScan, NativeNamesMatchAsciiNamesPerFoldMode) {
    using catalog::enumeration::native_name_matches_ascii;
    EXPECT_EQ(native_name_matches_ascii("Catalog-Final", "catalog-final", true).value(), true);
    EXPECT_EQ(native_name_matches_ascii("Catalog-Final", "catalog-final", false).value(), false);
    EXPECT_EQ(native_name_matches_ascii("catalog-final", "catalog-final", false).value(), true);
    EXPECT_EQ(native_name_matches_ascii("catalog-finals", "catalog-final", true).value(), false);
    // Without folding a non-ASCII name is just no match; with folding the same question is an
    // error, not false. The overlong name below is likewise refused under folding, although its
    // length alone rules out a match.
    EXPECT_EQ(native_name_matches_ascii("caf\xc3\xa9", "catalog-final", false).value(), false);
    EXPECT_EQ(names_outcome(native_name_matches_ascii("caf\xc3\xa9", "catalog-final", true)), lookalike_refusal);
    EXPECT_EQ(names_outcome(native_name_matches_ascii(std::string(256, 'a'), "a", true)), lookalike_refusal);
}

// A real directory whose file system reports case-folding lookups.
class FoldingFileSystem final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    // Only the reported mode changes. Listing and opening still go to the real disk, so names come
    // back as they were created.
    qov_core::filesystem::FactResult<qov_core::filesystem::FsLookupMode> lookup_mode(
        const qov_test::FsDirectory&) const override {
        return qov_core::filesystem::FsLookupMode::CaseInsensitive;
    }
};

TEST(CatalogNamesScan, APrivateParentThatFoldsCaseRefusesLookAlikesFoundOnDisk) {
    qov_test::TempDir tmp;
    std::ofstream(tmp / "Catalog-Final").put('x');
    std::ofstream(tmp / "notes").put('x');
    const auto scan_with = [&](std::shared_ptr<const qov_core::filesystem::FileSystem> fs) {
        const auto dir = fs->open_directory(tmp.path()).value();
        // The mode is asked of a directory opened through the given file system, so the override
        // above decides how the scanner folds.
        auto scanner = CatalogParentScannerV1::for_mode(capability::HostPlatform::parent_mode(dir).value());
        std::vector<std::string> names;
        const auto entries = fs->read_directory_at(dir).value();
        for (const auto& entry : entries) names.push_back(entry.name);
        // Directory order is not fixed. Sorting puts "Catalog-Final" before "notes", as upper-case
        // letters come first in byte order, and the expected lists rely on that.
        std::ranges::sort(names);
        return scan(scanner, names);
    };
    EXPECT_EQ(scan_with(qov_test::ForwardingFileSystem::make<FoldingFileSystem>()),
              (std::vector<std::string>{lookalike_refusal, "unrelated"}));
    // Expects the temporary directory to lie on a case-sensitive file system; on a folding one the
    // first name would be refused here too.
    EXPECT_EQ(scan_with(qov_core::filesystem::native::NativeFileSystem::shared()),
              (std::vector<std::string>{"unrelated", "unrelated"}));
}

}  // namespace
