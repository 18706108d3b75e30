// The plain file side of the merge store and the one error each way of failing to read a record
// gets: listing, existence, archived records, and every kind of decode failure, open and archived,
// with its record context.

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/native/native_file_system.hpp"
#include "model/sha256.hpp"
#include "open_merge_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/merge/store/archived_record.hpp"
#include "workspace_ops/merge/store/decode_error.hpp"
#include "workspace_ops/merge/v1_lifecycle/archive.hpp"
#include "workspace_runtime/merge_record/store.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace merge_store_test {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace wire = qov_core::workspace_ops::merge::record_wire;
namespace store = qov_core::workspace_ops::merge::store;
namespace compatibility_errors = store::compatibility_errors;
namespace archive = qov_core::workspace_ops::merge::v1_lifecycle::archive;
using namespace qov_open_merge_test;
using qov_core::ErrorCode;
using wire::RecordDecodeError;
using wire::header::MergeRecordHeader;


// Archived records that fail on syntax, header, body, validation or unknown fields all report this
// one detail in place of the cause. An unsupported version is the exception and keeps its own
// message.
const std::string contradictory = "archive envelope or terminal state is contradictory";


// What an error must look like from outside. An empty context is an expectation too: the error
// must then carry none.
struct Outcome {
    ErrorCode code;
    std::string message;
    std::optional<msg::MergeRecordCompatibilityContext> context;
};

// Copies the context out by value, so that two errors are compared by what their contexts hold and
// a missing one becomes nullopt.
std::optional<msg::MergeRecordCompatibilityContext> context_of(const qov_core::ModelError& error) {
    if (!error.record_context) return std::nullopt;
    return *error.record_context;
}

// Uses the non-fatal checks throughout, so a wrong code still lets the message and the context be
// reported for the same case.
void expect_outcome(const qov_core::ModelError& error, const Outcome& expected) {
    EXPECT_EQ(error.code, expected.code) << error.debug();
    EXPECT_EQ(error.message, expected.message);
    EXPECT_EQ(context_of(error), expected.context);
}

// Gives the same decode error to the open and the archived form and compares both outcomes. No
// record file is laid out: the errors are built by hand.
TEST(MergeStore, DecodeErrorOfEveryKindOpenAndArchived) {
    const fs::path path = "/ws/.qov/merge/m.yaml";
    // Open errors name the record by its path and go on with the precise cause; archived ones name
    // it by its id.
    const std::string at = "merge record at '/ws/.qov/merge/m.yaml' is unreadable: ";
    const std::string archived = "archived merge record 'm' is unreadable: " + contradictory;
    const MergeRecordHeader v1{"qov.merge-operation/v1", 1};
    const auto v1_context = context("m", v1.schema, 1);
    const auto raw = [](std::optional<std::uint64_t> line, std::optional<std::uint64_t> column) {
        return RecordDecodeError{RecordDecodeError::Raw{
            qov_core::yaml::StrictYamlError{qov_core::yaml::StrictYamlErrorKind::InvalidSyntax, line, column, "bad"}}};
    };
    // Wraps one header reason in the layers the decoder would put around it, so that a table row
    // needs to name just the reason.
    const auto malformed = [](wire::header::HeaderMalformedReason reason) {
        return RecordDecodeError{RecordDecodeError::Header{wire::header::Malformed{std::move(reason)}}};
    };
    // The code differs from MergeRecordUnreadable on purpose: for an open record a validation
    // error keeps its own code and message and merely gains a context, while the archived form
    // replaces both.
    const qov_core::ModelError invalid(ErrorCode::MergeRecoveryRequired, "participant 'x' is unknown");
    struct Case {
        std::string name;
        RecordDecodeError error;
        Outcome open;
        Outcome archived;
    };
    // The context follows how far decoding got. Bad syntax and a header without a usable schema
    // and version have none; body, validation and unknown-field failures come after a good header
    // and carry v1_context. The unsupported rows expect the same outcome for open and archived
    // records, and end in the required wave if one is known or in "unrecognized schema" if not.
    const std::vector<Case> cases = {
        {"raw", raw(std::nullopt, std::nullopt), {ErrorCode::MergeRecordUnreadable, at + "invalid YAML: bad", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"raw with line", raw(3, std::nullopt),
         {ErrorCode::MergeRecordUnreadable, at + "invalid YAML: bad at line 3", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"raw with line and column", raw(3, 7),
         {ErrorCode::MergeRecordUnreadable, at + "invalid YAML: bad at line 3, column 7", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"missing schema", malformed(wire::header::MissingSchema{}),
         {ErrorCode::MergeRecordUnreadable, at + "missing schema", {}}, {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"schema not text", malformed(wire::header::SchemaNotString{}),
         {ErrorCode::MergeRecordUnreadable, at + "schema is not a string", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"missing version", malformed(wire::header::MissingVersion{}),
         {ErrorCode::MergeRecordUnreadable, at + "missing record_schema_version", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"version not integer", malformed(wire::header::VersionNotInteger{}),
         {ErrorCode::MergeRecordUnreadable, at + "record_schema_version is not an integer", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"negative version", malformed(wire::header::VersionNegative{}),
         {ErrorCode::MergeRecordUnreadable, at + "record_schema_version is negative", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        {"version out of range", malformed(wire::header::VersionOutOfRange{}),
         {ErrorCode::MergeRecordUnreadable, at + "record_schema_version exceeds u32", {}},
         {ErrorCode::ArchivedRecordUnreadable, archived, {}}},
        // Only the mismatch names a schema, so only it carries a context.
        {"version mismatch", malformed(wire::header::RecognizedSchemaVersionMismatch{"qov.merge-operation/v1", 1, 4}),
         {ErrorCode::MergeRecordUnreadable, at + "recognized schema 'qov.merge-operation/v1' is allocated version 1, not 4",
          context("m", "qov.merge-operation/v1", 4)},
         {ErrorCode::ArchivedRecordUnreadable, archived, context("m", "qov.merge-operation/v1", 4)}},
        {"unsupported with a wave",
         RecordDecodeError{RecordDecodeError::Header{wire::header::Unsupported{
             {"qov.merge-operation/v3", 3}, msg::MergeRecordRequiredWave::A3}}},
         {ErrorCode::UnsupportedRecordVersion,
          "merge record 'm' uses schema 'qov.merge-operation/v3' version 3, which requires A3 (v3 snapshot source); use "
          "a compatible newer QOV",
          context("m", "qov.merge-operation/v3", 3, msg::MergeRecordRequiredWave::A3)},
         {ErrorCode::UnsupportedRecordVersion,
          "merge record 'm' uses schema 'qov.merge-operation/v3' version 3, which requires A3 (v3 snapshot source); use "
          "a compatible newer QOV",
          context("m", "qov.merge-operation/v3", 3, msg::MergeRecordRequiredWave::A3)}},
        {"unsupported without a wave",
         RecordDecodeError{RecordDecodeError::Header{wire::header::Unsupported{{"x/y", 7}, std::nullopt}}},
         {ErrorCode::UnsupportedRecordVersion,
          "merge record 'm' uses unrecognized schema 'x/y' version 7; use a compatible newer QOV", context("m", "x/y", 7)},
         {ErrorCode::UnsupportedRecordVersion,
          "merge record 'm' uses unrecognized schema 'x/y' version 7; use a compatible newer QOV", context("m", "x/y", 7)}},
        {"body", RecordDecodeError{RecordDecodeError::Body{v1, "missing field `merge_id`"}},
         {ErrorCode::MergeRecordUnreadable, at + "invalid record: missing field `merge_id`", v1_context},
         {ErrorCode::ArchivedRecordUnreadable, archived, v1_context}},
        {"validation", RecordDecodeError{RecordDecodeError::Validation{v1, invalid}},
         {invalid.code, invalid.message, v1_context}, {ErrorCode::ArchivedRecordUnreadable, archived, v1_context}},
        {"unknown fields",
         RecordDecodeError{RecordDecodeError::UnknownFields{v1, wire::unknown_fields::UnknownFieldManifestError{"dup"}}},
         {ErrorCode::MergeRecordUnreadable, at + "invalid unknown-field manifest: dup", v1_context},
         {ErrorCode::ArchivedRecordUnreadable, archived, v1_context}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The boolean argument selects the archived form; the id "m" is passed both times, since
        // the contexts of open errors name it as well.
        expect_outcome(compatibility_errors::decode_error(path, "m", false, c.error), c.open);
        expect_outcome(compatibility_errors::decode_error(path, "m", true, c.error), c.archived);
    }
}

// Gives each test a fresh workspace root. The merge directory below it is not made here, so a test
// starts without any record and writes those it needs.
class MergeStoreFiles : public qov_test::GitTest {
protected:
    void SetUp() override {
        root_ = dir("ws");
        fs::create_directories(root_);
    }
    // Only builds the path of an entry among the archived records; it neither creates nor checks
    // anything.
    fs::path done(const std::string& name) const { return merge_dir(root_) / "done" / name; }
    fs::path root_;
};

TEST_F(MergeStoreFiles, RecordFilesAndPathExists) {
    // No record has been written yet, and the answer is an empty list, not an error.
    EXPECT_EQ(store::record_files(native(), merge_dir(root_) / "done").value(), std::vector<fs::path>{});
    // Written out of order, b before a, so that the sorted result cannot be an accident of
    // creation. "x.YAML" and "notes" must be missing from the list: the extension is matched
    // exactly, including its case.
    write_record(root_, "done/b.yaml", "x");
    write_record(root_, "done/a.yaml", "x");
    write_record(root_, "done/x.YAML", "x");
    write_record(root_, "done/notes", "x");
    fs::create_directories(done("old.yaml"));  // listed: the entry's type is not looked at
    EXPECT_EQ(store::record_files(native(), merge_dir(root_) / "done").value(),
              (std::vector<fs::path>{done("a.yaml"), done("b.yaml"), done("old.yaml")}));

    const auto faulty = qov_test::FaultyFileSystem::make();
    // A directory that cannot be read must not look like one without records, which would hide the
    // archived merges. The failure is reported as an unreadable record whose path is the directory
    // itself.
    faulty->fail_calls(qov_test::FileSystemOperation::read_directory, EACCES);
    const auto refused = store::record_files(*faulty, merge_dir(root_) / "done");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(refused.error().message,
              "merge record at '" + (merge_dir(root_) / "done").native() + "' is unreadable: Permission denied (os error 13)")
        << "the error text is the I/O error's own";

    EXPECT_TRUE(store::path_exists(native(), done("a.yaml")).value());
    EXPECT_FALSE(store::path_exists(native(), done("zz.yaml")).value());
    // The link's target does not exist, so a lookup that followed it would answer false and the
    // name would seem free.
    fs::create_symlink(root_ / "nowhere", done("link.yaml"));
    EXPECT_TRUE(store::path_exists(native(), done("link.yaml")).value());  // the link itself is there
    // The record a.yaml is really there; the lookup fails for another reason than absence. The
    // answer has to be an error, because false would claim that no such record exists.
    faulty->fail_calls(qov_test::FileSystemOperation::metadata, EIO);
    const auto unknown = store::path_exists(*faulty, done("a.yaml"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, ErrorCode::MergeRecordUnreadable);

    // Pins the layout on disk, .qov/merge/done/<id>.yaml under the root. No record m_1 has been
    // written, so the path is formed without a lookup.
    EXPECT_EQ(store::done_path(root_, "m_1"), root_ / ".qov/merge/done/m_1.yaml");
}

// A legacy record in a terminal state: the executing fixture (none of the version 1 blocks) under
// the version 0 header, marked aborted.
std::string legacy_aborted(const std::string& merge_id) {
    // Relies on the fixture text containing "state: executing"; that one line is what separates an
    // unfinished record from an archivable one here.
    return replaced(legacy_text(merge_id, "executing"), "state: executing", "state: aborted");
}

TEST_F(MergeStoreFiles, ArchivedRecords) {
    // The fixture's own id: its frozen evidence names it.
    const auto completed = v1_text(fx::merge_id, "completed");
    // Decoded straight from the text, to serve as the reference for what reading the same text
    // from a file must give.
    const auto decoded = wire::decode_archived_common(completed);
    ASSERT_TRUE(decoded.has_value());
    const auto read = store::read_archived_record(native(), write_record(root_, "done/mrg_01.yaml", completed));
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(read->header, decoded->header);
    EXPECT_EQ(read->record.merge_id, fx::merge_id);
    EXPECT_EQ(read->record.participants, decoded->record.participants);
    // The version 0 record goes through the same reader and keeps its own schema in the header
    // instead of being presented as version 1. Its file name "l" agrees with the id inside, as the
    // reader demands.
    const auto legacy = store::read_archived_record(native(), write_record(root_, "done/l.yaml", legacy_aborted("l")));
    ASSERT_TRUE(legacy.has_value()) << legacy.error().debug();
    EXPECT_EQ(legacy->header.schema, "qov.merge-operation/v0");

    // The context names "x", the id in the file name, even where the record inside holds another
    // one.
    const auto v1 = context("x", "qov.merge-operation/v1", 1);
    const std::string archived_x = "archived merge record 'x' is unreadable: " + contradictory;
    struct Case {
        std::string name;
        // Deferred so that the file is written inside the loop, after the previous case's x.yaml
        // is gone. Writing while the table is built would leave just the last layout for all
        // cases.
        std::function<fs::path()> lay_out;
        Outcome expected;
    };
    // The first row reuses the text that was read without trouble as mrg_01.yaml; under the name
    // x.yaml it is refused, because the id inside no longer matches the file name. The id "." is
    // not merely a mismatch but invalid, and gets a different code and no context.
    const std::vector<Case> cases = {
        {"another valid id", [&] { return write_record(root_, "done/x.yaml", completed); },
         {ErrorCode::ArchivedRecordUnreadable, archived_x, v1}},
        {"the id '.'", [&] { return write_record(root_, "done/x.yaml", legacy_aborted(".")); },
         {ErrorCode::MergeRecoveryRequired, "invalid merge record id '.'", {}}},
        {"halted",
         [&] {
             // The record decodes and its id matches, but "halted" is not a terminal state, so it
             // has no place in the archive. The header was read, hence the version 0 context.
             return write_record(root_, "done/x.yaml",
                                 replaced(legacy_text("x", "executing"), "state: executing", "state: halted"));
         },
         {ErrorCode::ArchivedRecordUnreadable, archived_x, context("x", "qov.merge-operation/v0", 0)}},
        {"not strict YAML", [&] { return write_record(root_, "done/x.yaml", "a: [\n"); },
         {ErrorCode::ArchivedRecordUnreadable, archived_x, {}}},
        {"a directory",
         [&] {
             fs::remove_all(done("x.yaml"));
             // The name is right and the entry exists, but it cannot be read as a file. That
             // yields the archived error without a context, just as for broken YAML.
             fs::create_directories(done("x.yaml"));
             return done("x.yaml");
         },
         {ErrorCode::ArchivedRecordUnreadable, archived_x, {}}},
        {"schema v3", [&] { return write_record(root_, "done/x.yaml", header_text("qov.merge-operation/v3", "3")); },
         {ErrorCode::UnsupportedRecordVersion,
          "merge record 'x' uses schema 'qov.merge-operation/v3' version 3, which requires A3 (v3 snapshot source); use "
          "a compatible newer QOV",
          context("x", "qov.merge-operation/v3", 3, msg::MergeRecordRequiredWave::A3)}},
        {"a name that is not UTF-8", [&] { return write_record(root_, "done/\xfe.yaml", completed); },
         {ErrorCode::MergeRecordUnreadable,
          "merge record at '" + done("\xfe.yaml").native() + "' is unreadable: record file name is not valid UTF-8", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes recursively because one case leaves a directory under this name, where the next
        // one has to write a file. It must run before lay_out. The case whose name is not UTF-8
        // uses another file, and its error names the path, as no id can be taken from such a name.
        fs::remove_all(done("x.yaml"));
        const auto result = store::read_archived_record(native(), c.lay_out());
        ASSERT_FALSE(result.has_value());
        expect_outcome(result.error(), c.expected);
    }
}

TEST_F(MergeStoreFiles, OpenPresenceAndAcquiredArchive) {
    EXPECT_FALSE(archive::open_record_present(native(), root_, "m").value());
    write_record(root_, "m.yaml", v1_text("m"));
    EXPECT_TRUE(archive::open_record_present(native(), root_, "m").value());
    // Ids are case sensitive: the open record "m" does not answer for "M".
    EXPECT_FALSE(archive::open_record_present(native(), root_, "M").value());
    // An invalid id is an error and not simply "not present", so the caller can tell a bad request
    // from a missing record.
    EXPECT_EQ(archive::open_record_present(native(), root_, "..").error().message, "invalid merge record id '..'");

    // An open record "m" exists at this point. It must not be found, since acquiring looks among
    // the archived records alone.
    const auto absent = archive::acquire_archived(native(), root_, "m");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().code, ErrorCode::OperationNotFound);
    EXPECT_EQ(absent.error().message, "archived merge record 'm' was not found");

    // Valid YAML without a schema: the record is found but cannot be decoded, which has to stay
    // distinct from OperationNotFound above.
    write_record(root_, "done/m.yaml", "x: 1\n");
    const auto undecodable = archive::acquire_archived(native(), root_, "m");
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_EQ(undecodable.error().code, ErrorCode::ArchivedRecordUnreadable);

    const auto text = v1_text(fx::merge_id, "completed");
    write_record(root_, "done/mrg_01.yaml", text);
    const auto exact = archive::acquire_archived(native(), root_, fx::merge_id);
    ASSERT_TRUE(exact.has_value()) << exact.error().debug();
    // The bytes are those of the file, not a re-encoded record, and the digest is taken over
    // exactly these bytes; any normalising on the way would change both.
    EXPECT_EQ(exact->bytes, text);
    EXPECT_EQ(exact->digest, qov_core::model::sha256(text));
    // Decoding the same text directly gives the reference for the projection and the cleanup part.
    const auto direct = wire::archive::decode_archived(text, fx::merge_id);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(exact->record.projection, direct->projection);
    EXPECT_EQ(exact->record.cleanup, direct->cleanup);
}

}  // namespace merge_store_test
