#pragma once

// The first two durable edges of a catalog's birth in its private parent: the bootstrap record
// written to its scratch file, and the scratch published under the active name; and the creation
// of `qov` inside a Git directory. Each edge opens names relative to a retained handle without
// following links, proves the file it touches against what the caller's fresh observation read
// (identity and exact bytes, read one byte past their length), renames only without replacing,
// and flushes the file and then the directory holding the changed entry.
//
// A crash between steps leaves no scratch, a scratch holding a proper prefix of the record (which
// the next pass rewrites from offset 0), the whole scratch, or the active record; nothing already
// done is undone after a refusal.

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/observation.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::mutation {

using filesystem::Bytes;

// A file as an observation saw it: its encoded identity fact and its exact content.
struct ExpectedSource {
    Bytes identity;
    Bytes content;
    friend bool operator==(const ExpectedSource&, const ExpectedSource&) = default;
};

// Fills the bytes from a random source; the operating system's cryptographic one is system_random.
using RandomSource = std::function<filesystem::IoResult<void>(std::span<std::uint8_t> into)>;
filesystem::IoResult<void> system_random(std::span<std::uint8_t> into);

// The ownership token of a new catalog attempt, drawn before its scratch is written; the all-zero
// value is reserved and refused rather than used.
CheckedResult<catalog::scratch::Value32> draw_ownership_token(const RandomSource& random);

// The one observed row of the expected scratch, when there is one.
CheckedResult<std::optional<ExpectedSource>> observed_scratch(std::span<const roles::RawCatalogRoleRowV1> rows,
                                                              const catalog::scratch::CatalogScratchNameV1& expected);

// The refusal and failure texts of a verification: a scratch being published speaks of its
// "source", the infrastructure files of the catalog directories of a "file".
struct VerificationTexts {
    std::string_view identity_differs;
    std::string_view bytes_differ;
    std::string_view read_failed;
    std::string_view allocation_failed;
    std::string_view reopen_failed;
};
inline constexpr VerificationTexts source_texts{
    "opened source identity does not match the fresh aggregate observation",
    "opened source bytes do not match the fresh aggregate observation", "read catalog source",
    "catalog source verification allocation failed", "reopen named catalog source"};
inline constexpr VerificationTexts catalog_file_texts{"opened file identity does not match the fresh aggregate",
                                                      "opened file bytes do not match the fresh aggregate",
                                                      "read catalog file", "catalog file verification allocation failed",
                                                      "reopen named catalog file"};

// The file's bytes from offset 0, read through a limit of the expected length plus one byte, so
// that a longer file shows as longer rather than as the expected bytes.
CheckedResult<Bytes> read_expected_length(const filesystem::FsFile& file, std::size_t expected_length,
                                          const VerificationTexts& texts);

// The open file is the expected object and holds exactly the expected bytes.
CheckedResult<void> verify_open_file(const filesystem::FsFile& file, const ExpectedSource& expected,
                                     std::string_view fact, const VerificationTexts& texts = source_texts);
// The same for the object the name denotes now.
CheckedResult<void> verify_named_file(const filesystem::FsDirectory& directory, std::string_view name,
                                      const ExpectedSource& expected, std::string_view fact,
                                      const VerificationTexts& texts = source_texts);

// Writes the record into the scratch file: creates it when `fresh` (the caller found no scratch),
// else rewrites the observed one from offset 0 once it is proved to be the observed file.
CheckedResult<void> write_or_rewrite_scratch(const observation::Observed& context,
                                             std::span<const roles::RawCatalogRoleRowV1> rows,
                                             const catalog::scratch::CatalogScratchNameV1& expected,
                                             const records::CatalogBootstrapRecordV1& record, bool fresh);

// Publishes the observed scratch, which must hold exactly the record, under the active name.
CheckedResult<void> publish_active_record(const observation::Observed& context,
                                          std::span<const roles::RawCatalogRoleRowV1> rows,
                                          const catalog::scratch::CatalogScratchNameV1& expected,
                                          const records::CatalogBootstrapRecordV1& record);

// Creates `qov` in the retained Git directory, or accepts whatever entry already holds the name
// (the caller's next observation judges it), and flushes the Git directory.
CheckedResult<void> create_git_private_parent(const filesystem::FsDirectory& git_directory);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::mutation
