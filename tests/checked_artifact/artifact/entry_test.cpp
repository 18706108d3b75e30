// The words of the checked-artifact door: the crash-recovery decision in its three renderings,
// catalog refusals, and the comparison of an observed artifact with expected bytes.

#include <gtest/gtest.h>

#include <cerrno>

#include "checked_artifact/artifact/entry.hpp"
#include "checked_artifact/artifact/explanations.hpp"

namespace {

using namespace qov_core::checked_artifact::entry;
using qov_core::ErrorCode;
using qov_core::checked_artifact::CheckedArtifactFact;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::PlatformCapability;
namespace explanations = qov_core::checked_artifact::explanations;

// Spelled out here, whereas the refusal text below is taken from explanations, so a reworded
// warning fails until this literal is changed too.
const std::string warning_continues = ". Merge will continue. Use --filesystem-strict to refuse.";
const std::string warning_handles =
    " Selected-root and --preserve abort may refuse until the workspace is on a handle-capable volume.";

TEST(CrashRecoveryText, EachUnsupportedDecisionIsWordedThreeWays) {
    using Reason = CrashRecoveryReason;
    // Each of the three reasons appears once with a volume name and once without, and once with
    // each value of handle_capable. A missing name is worded as "unknown".
    const struct {
        std::optional<std::string> volume;
        Reason reason;
        bool handle_capable;
        std::string base;
    } cases[] = {
        {"ext4", Reason::NoDurableIdentity, true, "crash recovery is unsupported on ext4 (no durable filesystem identity)"},
        {std::nullopt, Reason::NoDurableIdentity, false,
         "crash recovery is unsupported on unknown (no durable filesystem identity)"},
        {"nfs4", Reason::RemoteFilesystem, false, "crash recovery is unsupported on nfs4 (remote filesystem)"},
        {std::nullopt, Reason::RemoteFilesystem, true, "crash recovery is unsupported on unknown (remote filesystem)"},
        {"tmpfs", Reason::VolatileFilesystem, true, "crash recovery is unsupported on tmpfs (volatile filesystem)"},
        {std::nullopt, Reason::VolatileFilesystem, false, "crash recovery is unsupported on unknown (volatile filesystem)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // The initialiser takes handle_capable before reason, while the rows above list reason
        // first.
        const CrashRecoveryDecision decision{CrashRecoveryDecision::Unsupported{c.volume, c.handle_capable, c.reason}};

        // For tmpfs with handles the expected text is the base plus the first tail; for nfs4
        // without handles the second tail follows as well.
        EXPECT_EQ(decision.crash_recovery_warning(),
                  c.base + warning_continues + (c.handle_capable ? "" : warning_handles));

        const auto wire = decision.crash_recovery_protocol();
        EXPECT_FALSE(wire.supported);
        // The protocol keeps an absent name absent. The word "unknown" belongs to the texts for
        // people and must not reach this field, where it would look like a volume name.
        EXPECT_EQ(wire.volume, c.volume);
        EXPECT_EQ(wire.reason, static_cast<std::int64_t>(c.reason));
        EXPECT_EQ(wire.handle_capable, c.handle_capable);

        // The strict refusal shares its base sentence with the warning but replaces the "Merge
        // will continue" tail with the explanation, since here the merge does not go on.
        const auto refusal = decision.crash_recovery_strict_refusal();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, ErrorCode::UnsupportedOperation);
        EXPECT_EQ(refusal->message, "checked catalog: " + c.base + "; " + std::string(explanations::unsupported_filesystem));
        EXPECT_EQ(refusal->member_id, std::nullopt);
    }
    // The loop above casts the same enumerator on both sides of its comparison, so renumbering the
    // enum would pass there. These literals hold the numbers that cross the protocol.
    EXPECT_EQ(static_cast<int>(CrashRecoveryReason::RemoteFilesystem), 1);
    EXPECT_EQ(static_cast<int>(CrashRecoveryReason::VolatileFilesystem), 2);
}

TEST(CrashRecoveryText, ASupportedDecisionHasNoWarningAndNoRefusal) {
    const CrashRecoveryDecision decision{CrashRecoveryDecision::Supported{}};
    EXPECT_EQ(decision.crash_recovery_warning(), std::nullopt);
    EXPECT_EQ(decision.crash_recovery_strict_refusal(), std::nullopt);
    const auto wire = decision.crash_recovery_protocol();
    EXPECT_TRUE(wire.supported);
    EXPECT_EQ(wire.volume, std::nullopt);
    // An empty reason matters here: a plain 0 would read as NoDurableIdentity.
    EXPECT_EQ(wire.reason, std::nullopt);
    EXPECT_EQ(wire.handle_capable, std::nullopt);
}

TEST(CrashRecoveryText, CatalogRefusalsHaveTheirFourForms) {
    // A missing PersistentFilesystemIdentity gets the long explanation, with its detail moved to a
    // second line; another missing capability gets the short "is unsupported" form. An I/O failure
    // and an ambiguous entry share the code IoError, so the message alone tells them apart: the
    // first names the step and the system error, the second starts a new line with "rejected".
    const struct {
        CheckedFsError error;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity, "zero uuid"),
         ErrorCode::UnsupportedOperation,
         "checked merge artifact catalog: " + std::string(explanations::unsupported_filesystem) + "\n (detail: zero uuid)"},
        {CheckedFsError::unsupported(PlatformCapability::AtomicRenameDomain, "no mount id"), ErrorCode::UnsupportedOperation,
         "checked merge artifact catalog is unsupported: no mount id"},
        {CheckedFsError::io("open catalog parent", qov_core::filesystem::IoError::from_errno(EIO)), ErrorCode::IoError,
         "checked merge artifact catalog open catalog parent: Input/output error (os error 5)"},
        {CheckedFsError::ambiguous("catalog root", "entry changed"), ErrorCode::IoError,
         "checked merge artifact catalog\n rejected catalog root: entry changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The label is passed without the word "checked", which the renderer puts in front.
        const auto rendered = render_catalog_refusal("merge artifact catalog", c.error);
        EXPECT_EQ(rendered.code, c.code);
        EXPECT_EQ(rendered.message, c.message);
    }
}

TEST(CrashRecoveryText, MatchesExpectedTellsAbsentFromEmpty) {
    // Expected holds spans, which own nothing, so these vectors are declared before the table and
    // outlive every row that views them.
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    const std::vector<std::uint8_t> abd{'a', 'b', 'd'};
    using Expected = std::optional<std::span<const std::uint8_t>>;
    // A nullopt expectation means that no file should exist, while a set but empty span means a
    // file of zero bytes. The two must not be merged, or a deleted file would pass for an empty
    // one. An invalid observation matches neither. The prefix row compares "abc" with "ab", so a
    // comparison that stops at the shorter length would wrongly agree.
    const struct {
        const char* what;
        CheckedArtifactFact observed;
        Expected expected;
        bool agrees;
    } cases[] = {
        {"absent, none expected", CheckedArtifactFact::missing(), std::nullopt, true},
        {"absent, empty expected", CheckedArtifactFact::missing(), Expected(empty), false},
        {"empty file, empty expected", CheckedArtifactFact::bytes({}), Expected(empty), true},
        {"empty file, none expected", CheckedArtifactFact::bytes({}), std::nullopt, false},
        {"same bytes", CheckedArtifactFact::bytes(abc), Expected(abc), true},
        {"other bytes", CheckedArtifactFact::bytes(abc), Expected(abd), false},
        {"a prefix", CheckedArtifactFact::bytes(abc), Expected(std::span(abc).first(2)), false},
        {"invalid, none expected", CheckedArtifactFact::invalid(), std::nullopt, false},
        {"invalid, empty expected", CheckedArtifactFact::invalid(), Expected(empty), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matches_expected(c.observed, c.expected), c.agrees);
    }
}

TEST(CrashRecoveryText, ArtifactErrorBuildersNameLabelAndStep) {
    // The caller chooses the error code for an I/O failure, and the message is built as label,
    // step, then system error.
    const auto io = artifact_io(ErrorCode::MergeRecoveryRequired, "preservation bundle 's'", "read artifact bytes",
                                qov_core::filesystem::IoError::from_errno(EIO));
    EXPECT_EQ(io.code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(io.message, "checked preservation bundle 's': read artifact bytes: Input/output error (os error 5)");
    // Takes no code: a missing identity is reported as UnsupportedOperation whatever the artifact,
    // with the label as the one variable part.
    const auto escape = unsupported_identity("root manifest");
    EXPECT_EQ(escape.code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(escape.message, "checked root manifest: " + std::string(explanations::reverse_escape));
}

}  // namespace
