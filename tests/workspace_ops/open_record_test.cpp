// Finding the open merge record and telling what it is: classification of every record file by
// its name and header (never its body), the decoded version 1 record on top of it, the upward
// search of a stage or recovery command, and what hostile files under `.qov/merge` get.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/native/native_file_system.hpp"
#include "open_merge_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/model_error_print.hpp"
#include "support/source_tree.hpp"
#include "workspace_ops/handle_local.hpp"
#include "workspace_ops/merge/open_record/open_v1_record.hpp"
#include "workspace_ops/merge/store/decode_error.hpp"
#include "workspace_runtime/dispatch.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace open_record_test {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace fx = qov_test::merge_fixture;
using namespace qov_open_merge_test;
using qov_core::ErrorCode;
using qov_core::workspace_ops::merge::open_record::classify_open_record_in;
using qov_core::workspace_ops::merge::open_record::discover_open_envelope_before_manifest_in;
using qov_core::workspace_ops::merge::open_record::discover_open_v1_record_in;
using qov_core::workspace_ops::merge::open_record::OpenMergeRecord;
using qov_core::workspace_ops::merge::open_record::OpenRecordEnvelope;
using qov_core::workspace_ops::merge::open_record::OpenRecordForm;
namespace compatibility_errors = qov_core::workspace_ops::merge::store::compatibility_errors;
namespace dispatch = qov_core::workspace_ops::merge::runtime::dispatch;


// What the native file system says when it reads `path`: the unreadable detail of a file that is
// not a regular one.
std::string read_failure(const fs::path& path) {
    // Doing the real read gives the detail in the native file system's own words, so the expected
    // text need not be spelled out for each kind of file.
    const auto read = native().read(path);
    EXPECT_FALSE(read.has_value()) << path;
    // The expectation above does not end the function, so an unexpected successful read must be
    // handled here. It gives an empty detail instead of asking for an error that is not there.
    return read ? std::string() : read.error().text();
}


// What an error has to carry. An unset `context` is a demand too: the error must then have no
// record context.
struct Expected {
    ErrorCode code = ErrorCode::Ok;
    std::string message;
    std::optional<msg::MergeRecordCompatibilityContext> context;
};

void expect_error(const qov_core::ModelError& error, const Expected& expected) {
    EXPECT_EQ(error.code, expected.code) << error.debug();
    EXPECT_EQ(error.message, expected.message);
    // Copies the context out, so that two optionals are compared by content and a missing context
    // on either side is a mismatch, not a bad dereference.
    const auto context = error.record_context ? std::optional(*error.record_context) : std::nullopt;
    EXPECT_EQ(context, expected.context);
}

class OpenRecordTest : public qov_test::GitTest {
protected:
    // Creates the root alone. `.qov/merge` is left to the tests, since its absence is a case of
    // its own.
    void SetUp() override {
        root_ = dir("ws");
        fs::create_directories(root_);
    }
    fs::path root_;
};

// Each case lays out `.qov/merge` and gives the envelope or the error classification answers.
struct ClassifyCase {
    std::string name;
    std::function<void(const fs::path& root)> lay_out;
    // A case sets either `envelope` or `error` and leaves the other an empty function; the test
    // picks the branch by whether `envelope` is set. Both take the root because each case gets its
    // own directory, which is not known while the table is built.
    std::function<std::optional<OpenRecordEnvelope>(const fs::path& root)> envelope;  // when it passes
    std::function<Expected(const fs::path& root)> error;                               // when it fails
};

std::vector<ClassifyCase> classify_cases() {
    // A callable that returns an empty optional, meaning that classification passes and finds
    // nothing. It differs from an empty function, written `{}`, which marks a case that must fail.
    const auto none = [](const fs::path&) { return std::optional<OpenRecordEnvelope>(); };
    // The message names the record by id when the file could be read and its content is at fault.
    // `at_path` serves the files whose name or read fails and names the path instead. Both capture
    // by copy, since the lambdas they return outlive their arguments.
    const auto unreadable = [](std::string id, std::string detail) {
        return [id, detail](const fs::path&) {
            return Expected{ErrorCode::MergeRecordUnreadable, "merge record '" + id + "' is unreadable: " + detail, {}};
        };
    };
    const auto at_path = [](std::string name, std::function<std::string(const fs::path&)> detail) {
        return [name, detail](const fs::path& root) {
            // The path is built when the case runs, and `detail` gets the same path, so
            // `read_failure` reads the very file that classification met.
            const auto path = merge_dir(root) / name;
            return Expected{ErrorCode::MergeRecordUnreadable,
                            "merge record at '" + path.native() + "' is unreadable: " + detail(path), {}};
        };
    };
    const auto header = [](std::string name, std::string text) {
        return [name, text](const fs::path& root) { write_record(root, name, text); };
    };
    // The layouts written as lambdas without captures cannot see this local, so they spell the
    // schema out again.
    const std::string v1 = "qov.merge-operation/v1";
    // The header cases each spoil one thing, so that each detail has a single cause. For example,
    // 4294967296 is 2 to the power 32, one above the largest unsigned 32-bit value, while version
    // 2 is in range but is not the version that belongs to the v1 schema.
    std::vector<ClassifyCase> cases = {
        {"no merge directory", [](const fs::path&) {}, none, {}},
        {"only done, a text file and names that are not records",
         [](const fs::path& root) {
             // Each name misses the record pattern in its own way: a subdirectory, another
             // extension, nothing before ".yaml", capital letters, and a further suffix. The text
             // "x" is no record, so taking one of these files for a record could not give the
             // expected empty answer.
             write_record(root, "done/old.yaml", "x");
             write_record(root, "notes.txt", "x");
             write_record(root, ".yaml", "x");
             write_record(root, "x.YAML", "x");
             write_record(root, "y.yaml.tmp", "x");
         },
         none, {}},
        {"a version 1 record", header("m.1_a.yaml", header_text(v1, "1")),
         [](const fs::path& root) { return std::optional(OpenRecordEnvelope{root, "m.1_a", OpenRecordForm::V1}); }, {}},
        {"a legacy record", header("m-0.yaml", header_text("qov.merge-operation/v0", "0")),
         [](const fs::path& root) { return std::optional(OpenRecordEnvelope{root, "m-0", OpenRecordForm::Legacy}); },
         {}},
        // The body is not looked at: an id that differs from the file name still classifies.
        {"a whole record whose id is another", header("other.yaml", v1_text("mrg_01")),
         [](const fs::path& root) { return std::optional(OpenRecordEnvelope{root, "other", OpenRecordForm::V1}); },
         {}},
        {"a name that is not UTF-8", header("bad\xff.yaml", header_text(v1, "1")), {},
         at_path("bad\xff.yaml", [](const fs::path&) { return std::string("record file name is not valid UTF-8"); })},
        {"a directory", [](const fs::path& root) { fs::create_directories(merge_dir(root) / "old.yaml"); }, {},
         at_path("old.yaml", read_failure)},
        {"a symbolic link to a record",
         [](const fs::path& root) {
             // The target is a valid version 1 record outside `.qov/merge`, so the refusal is due
             // to the link and not to what it leads to.
             qov_test::write_file(root / "elsewhere.yaml", header_text("qov.merge-operation/v1", "1"));
             fs::create_directories(merge_dir(root));
             fs::create_symlink(root / "elsewhere.yaml", merge_dir(root) / "m.yaml");
         },
         {}, at_path("m.yaml", read_failure)},
        {"a FIFO",
         [](const fs::path& root) {
             fs::create_directories(merge_dir(root));
             // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would
             // hang the test instead of failing it. The fatal assertion is allowed here because
             // the lambda returns nothing, and it leaves only the lambda.
             ASSERT_EQ(::mkfifo((merge_dir(root) / "m.yaml").c_str(), 0600), 0);
         },
         {}, at_path("m.yaml", read_failure)},
        {"not strict YAML", header("m.yaml", "schema: [\n"), {}, unreadable("m", "record is not a strict YAML document")},
        {"a repeated key", header("m.yaml", header_text(v1, "1") + "schema: x\n"), {},
         unreadable("m", "record is not a strict YAML document")},
        {"nested beyond the reader's bound", header("m.yaml", "a: " + std::string(300, '[') + std::string(300, ']') + "\n"),
         {}, unreadable("m", "record is not a strict YAML document")},
        {"not UTF-8 text", header("m.yaml", "schema: \xff\n"), {}, unreadable("m", "record is not a strict YAML document")},
        {"no schema", header("m.yaml", "record_schema_version: 1\n"), {}, unreadable("m", "MissingSchema")},
        {"a schema that is no text", header("m.yaml", header_text("[1]", "1")), {}, unreadable("m", "SchemaNotString")},
        {"no version", header("m.yaml", "schema: " + v1 + "\n"), {}, unreadable("m", "MissingVersion")},
        {"a version that is no integer", header("m.yaml", header_text(v1, "'1'")), {},
         unreadable("m", "VersionNotInteger")},
        {"a negative version", header("m.yaml", header_text(v1, "-1")), {}, unreadable("m", "VersionNegative")},
        {"a version above 32 bits", header("m.yaml", header_text(v1, "4294967296")), {},
         unreadable("m", "VersionOutOfRange")},
        {"a version that is not its schema's", header("m.yaml", header_text(v1, "2")), {},
         unreadable("m", "RecognizedSchemaVersionMismatch { schema: \"qov.merge-operation/v1\", allocated: 1, actual: 2 }")},
        {"an unknown schema", header("m.yaml", header_text("other/v9", "9")), {},
         [](const fs::path&) {
             // The context repeats the schema and version found in the header. It is built without
             // a wave, because an unknown schema cannot be matched to one, unlike the versions
             // added at the end.
             return Expected{ErrorCode::UnsupportedRecordVersion,
                             "merge record 'm' uses unrecognized schema 'other/v9' version 9; use a compatible newer QOV",
                             context("m", "other/v9", 9)};
         }},
        // Every file is classified before they are counted.
        {"a second record that is not strict YAML",
         [](const fs::path& root) {
             write_record(root, "a.yaml", header_text("qov.merge-operation/v1", "1"));
             write_record(root, "b.yaml", "{");
         },
         {}, unreadable("b", "record is not a strict YAML document")},
        {"two records",
         [](const fs::path& root) {
             // One record of each form: a legacy record counts towards the ambiguity just as a
             // version 1 record does. The refusal names the directory, since neither id can be
             // singled out.
             write_record(root, "a.yaml", header_text("qov.merge-operation/v1", "1"));
             write_record(root, "b.yaml", header_text("qov.merge-operation/v0", "0"));
         },
         {},
         [](const fs::path& root) {
             return Expected{ErrorCode::MergeRecoveryRequired,
                             "multiple merge records exist under '" + merge_dir(root).native() + "'", {}};
         }},
        {"a merge directory that is a file", [](const fs::path& root) { qov_test::write_file(merge_dir(root), "x"); }, {},
         [](const fs::path& root) {
             // Here the listing itself fails, before there is any file to name, so the detail
             // comes from making the same native call. The empty string only avoids asking a
             // successful listing for its error.
             const auto listed = native().read_directory(merge_dir(root));
             return Expected{ErrorCode::MergeRecordUnreadable,
                             "merge record at '" + merge_dir(root).native() + "' is unreadable: " +
                                 (listed ? std::string() : listed.error().text()),
                             {}};
         }},
    };
    // Schema versions that are recognised but not supported. Version 2, for example, must give
    // "uses schema 'qov.merge-operation/v2' version 2, which requires A2 (v2 branch lifecycle)",
    // and the same wave must stand in the context.
    for (const auto& [version, wave, label] :
         {std::tuple{2, msg::MergeRecordRequiredWave::A2, "A2 (v2 branch lifecycle)"},
          std::tuple{3, msg::MergeRecordRequiredWave::A3, "A3 (v3 snapshot source)"},
          std::tuple{4, msg::MergeRecordRequiredWave::A4, "A4 (v4 partial composition)"}}) {
        const std::string schema = "qov.merge-operation/v" + std::to_string(version);
        // The error lambda captures by copy, because `schema` and the loop's bindings are gone by
        // the time the test calls it.
        cases.push_back({"schema " + schema, header("m.yaml", header_text(schema, std::to_string(version))), {},
                         [=](const fs::path&) {
                             return Expected{ErrorCode::UnsupportedRecordVersion,
                                             "merge record 'm' uses schema '" + schema + "' version " +
                                                 std::to_string(version) + ", which requires " + label +
                                                 "; use a compatible newer QOV",
                                             context("m", schema, version, wave)};
                         }});
    }
    return cases;
}

TEST_F(OpenRecordTest, ClassificationOfEveryRecordFile) {
    const auto cases = classify_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path root = dir("classify_" + std::to_string(i));
        // Made here and not in `lay_out`, because the first case lays out nothing and still needs
        // a root that exists.
        fs::create_directories(root);
        c.lay_out(root);
        const auto result = classify_open_record_in(native(), root);
        if (c.envelope) {
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            EXPECT_EQ(*result, c.envelope(root));
        } else {
            ASSERT_FALSE(result.has_value()) << "classified";
            expect_error(result.error(), c.error(root));
        }
    }
}

// With no `.qov/merge` classification is one listing and nothing is read.
TEST_F(OpenRecordTest, NoMergeDirectoryIsOneListing) {
    // Used only for its log of calls; no fault is set, so the empty answer is a real one.
    const auto faulty = qov_test::FaultyFileSystem::make();
    ASSERT_EQ(classify_open_record_in(*faulty, root_).value(), std::nullopt);
    // The whole list is compared, so an added existence check or a second listing would fail here
    // even if the answer stayed the same.
    EXPECT_EQ(faulty->call_names(), std::vector<std::string>{"read_directory"});
}

TEST_F(OpenRecordTest, DiscoveryDecodesTheVersion1Record) {
    // File name and record id agree, as discovery demands, and the state is the one asked of the
    // fixture below, so that the two records can be compared whole.
    write_record(root_, "mrg_01.yaml", v1_text("mrg_01", "awaiting_resolution"));
    const auto open = discover_open_v1_record_in(native(), root_);
    ASSERT_TRUE(open.has_value()) << open.error().debug();
    // There are two layers to check before the record can be reached: the result says whether
    // discovery failed, and the optional inside says whether a merge is open.
    ASSERT_TRUE(open->has_value());
    auto expected = fx::valid_record("awaiting_resolution");
    EXPECT_EQ((*open)->record(), expected);

    // The view borrows the record's fields; only the state is copied.
    const auto view = (*open)->view();
    // Equal addresses show that these are the record's own objects, so a view must not be used
    // once the record it came from is gone.
    EXPECT_EQ(&view.merge_id, &(*open)->record().merge_id);
    EXPECT_EQ(&view.participants, &(*open)->record().participants);
    EXPECT_EQ(view.workspace_id, fx::workspace_id);
    EXPECT_EQ(view.operation_id, fx::operation_id);
    EXPECT_EQ(view.source_ref, fx::source_ref);
    EXPECT_EQ(view.selected_targets, expected.selected_targets);
    EXPECT_EQ(view.baseline, expected.baseline);
    EXPECT_EQ(view.publication, expected.publication);
    EXPECT_EQ(view.operation_drift, expected.operation_drift);
    EXPECT_EQ(view.state, qov_core::workspace_ops::merge::model::lifecycle::OperationState::AwaitingResolution);

    // Nothing open: none.
    const fs::path empty = dir("empty");
    fs::create_directories(empty);
    EXPECT_EQ(discover_open_v1_record_in(native(), empty).value(), std::nullopt);
}

TEST_F(OpenRecordTest, DiscoveryRefusals) {
    struct Case {
        std::string name;
        std::string file;
        std::string text;
        std::function<Expected(const fs::path& path)> error;
    };
    // The header is a valid version 1 header, so classification passes. The body has only an id,
    // so it is the decoding step that has to refuse it.
    const std::string broken_body = header_text("qov.merge-operation/v1", "1") + "merge_id: m\n";
    // The legacy case must stay first, because the check after the loop goes back to its directory
    // as `discover_0`.
    const std::vector<Case> cases = {
        {"legacy", "m.yaml", legacy_text("m"),
         [](const fs::path&) {
             return Expected{ErrorCode::OpenOperation,
                             "this is a pre-0.14 merge; use qov 0.13.0 (the last release before 0.14) to continue or abort",
                             {}};
         }},
        // The record validator refuses an id that could not name a file before discovery looks.
        {"invalid id", "m.yaml", replaced(v1_text("mrg_01"), "merge_id: mrg_01", "merge_id: a/b"),
         [](const fs::path&) {
             // Two ids are in play: the message quotes the one in the body, 'a/b', while the
             // context keeps "m", taken from the file name.
             return Expected{ErrorCode::MergeRecordUnreadable, "merge record 'a/b' is unreadable: merge_id is not a portable slug",
                             context("m", "qov.merge-operation/v1", 1)};
         }},
        {"id that is not the file name", "other.yaml", v1_text("mrg_01"),
         [](const fs::path&) {
             // The file name's id is the one reported, not the mrg_01 of the body, and this
             // refusal carries no context although the header was readable.
             return Expected{ErrorCode::MergeRecordUnreadable,
                             "merge record 'other' is unreadable: record id does not match its file name", {}};
         }},
        {"undecodable body", "m.yaml", broken_body,
         [&](const fs::path& path) {
             // Decodes the same text directly and builds the expected error from that result, so
             // the decoder's own wording need not be repeated here.
             const auto decoded = qov_core::workspace_ops::merge::record_wire::decode_production_v1(broken_body);
             EXPECT_FALSE(decoded.has_value());
             const auto error = compatibility_errors::decode_error(path, "m", false, decoded.error());
             // `rfind` with position 0 can match only at the start, so a result of 0 means that
             // the message begins with this text. It pins the part of the message that does not
             // depend on the decoder.
             EXPECT_EQ(error.message.rfind("merge record at '" + path.native() + "' is unreadable: invalid record: ", 0), 0u)
                 << error.message;
             return Expected{error.code, error.message, context("m", "qov.merge-operation/v1", 1)};
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path root = dir("discover_" + std::to_string(i));
        // Unlike in the classification test, the written file's path is kept, because the
        // undecodable case needs it for its message.
        const auto path = write_record(root, c.file, c.text);
        const auto result = discover_open_v1_record_in(native(), root);
        ASSERT_FALSE(result.has_value());
        expect_error(result.error(), c.error(path));
    }
    // The legacy record still classifies, with its form.
    const auto legacy = classify_open_record_in(native(), dir("discover_0"));
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ((*legacy)->form, OpenRecordForm::Legacy);
    EXPECT_FALSE((*legacy)->refuse_if_pre_014().has_value());
    // This envelope is made by hand and `root_` holds no such file, so the version 1 form is let
    // through on what the envelope itself says.
    EXPECT_TRUE((OpenRecordEnvelope{root_, "m", OpenRecordForm::V1}).refuse_if_pre_014().has_value());
}

TEST_F(OpenRecordTest, SelectedRootParticipant) {
    using qov_core::workspace_ops::merge::model::lifecycle::ParticipantState;
    using Participant = qov_core::workspace_ops::merge::model::common::MergeParticipantRecord;
    // The participant copied out, since the record goes with the view.
    const auto answer = [](fx::Record record) -> qov_core::Result<std::optional<Participant>> {
        const OpenMergeRecord open(std::move(record));
        // `found` is unset when the root takes no part. An error leaves the lambda at this line,
        // which is one reason why the return type is spelled out.
        const auto found = QOV_TRY(open.view().selected_root_participant());
        return found ? std::optional(*found) : std::nullopt;
    };
    const std::string inconsistent = "selected root participant identity or successful state is inconsistent";
    // Takes the record by value, so a variant can be used up here without touching the one it was
    // copied from.
    const auto expect_inconsistent = [&](fx::Record record) {
        const auto refused = answer(std::move(record));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecordUnreadable);
        EXPECT_EQ(refused.error().message, inconsistent);
    };

    // Selected and merged: the participant.
    const auto with_root = fx::valid_record("accepted_with_root");
    // `with_root` is never changed. Each variant below is a copy with one thing broken, first the
    // state, then the path, then the entry itself, so each condition is shown to matter alone.
    const auto found = answer(with_root);
    ASSERT_TRUE(found.has_value()) << found.error().debug();
    EXPECT_EQ(*found, with_root.participants.at("@root"));

    // Selected but conflicted, or at another path: inconsistent.
    auto conflicted = with_root;
    conflicted.participants.at("@root").state = ParticipantState::Conflicted;
    expect_inconsistent(conflicted);
    auto elsewhere = with_root;
    elsewhere.participants.at("@root").path = "sub";
    expect_inconsistent(elsewhere);
    auto missing = with_root;
    // The selected targets still name the root, so the missing entry is a contradiction and must
    // not pass for a root that was not selected.
    missing.participants.erase("@root");
    expect_inconsistent(missing);

    // Not selected: none, unless a root participant exists all the same.
    const auto without_root = fx::valid_record("accepted");
    EXPECT_EQ(answer(without_root).value(), std::nullopt);
    auto stray = without_root;
    // The entry added is the one accepted above, merged and at the right path. All that is wrong
    // is that the selected targets do not name it.
    stray.participants.emplace("@root", with_root.participants.at("@root"));
    expect_inconsistent(stray);
}

// A stage or recovery command started below a root that holds an open record but no manifest
// finds it; the nearest manifest hides an outer workspace's merge.
TEST_F(OpenRecordTest, UpwardSearchBeforeTheManifest) {
    write_record(root_, "mrg_01.yaml", v1_text("mrg_01"));
    fs::create_directories(root_ / "apps/web/src");
    const auto from_file = root_ / "apps/web/src/main.c";
    qov_test::write_file(from_file, "x");
    // The start may be the root itself, a directory or a regular file. From main.c the search
    // climbs through src, web and apps before it reaches `root_`, and the envelope must give that
    // root, not the start.
    for (const auto& start : {root_, root_ / "apps/web/src", from_file}) {
        SCOPED_TRACE(start.native());
        const auto found = discover_open_envelope_before_manifest_in(native(), start);
        ASSERT_TRUE(found.has_value()) << found.error().debug();
        EXPECT_EQ(*found, (OpenRecordEnvelope{root_, "mrg_01", OpenRecordForm::V1}));
    }

    const fs::path nested = root_ / "apps/inner";
    // The text "x" is not a valid manifest, yet the search ends here without an error: the file's
    // presence is enough. From `deep` it stops at `inner` and never gets to the mrg_01 record
    // still held by `root_`.
    qov_test::write_file(nested / "qov.conf/qov.yml", "x");
    fs::create_directories(nested / "deep");
    EXPECT_EQ(discover_open_envelope_before_manifest_in(native(), nested / "deep").value(), std::nullopt);

    // A record the walk meets is classified there, its refusal included.
    write_record(root_, "second.yaml", v1_text("second"));
    // The manifest in `apps/inner` lies beside this path and not above it, so the search still
    // reaches `root_`, which now has two records.
    const auto two = discover_open_envelope_before_manifest_in(native(), root_ / "apps/web");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().code, ErrorCode::MergeRecoveryRequired);
}

// Leaves `meta.workspace` unset, so that a root has to be searched for. A test that wants an
// explicit root sets it afterwards.
msg::MergeRequest merge_request(msg::MergeOp op, std::optional<std::string> merge_id = std::nullopt) {
    msg::MergeRequest r;
    r.meta.request_id = "r";
    r.meta.schema_version = "v0";
    r.op = op;
    r.merge_id = std::move(merge_id);
    return r;
}

TEST_F(OpenRecordTest, RecoveryRootAndNoOpenMerge) {
    // An explicit root is taken as it is, not normalised.
    auto explicit_root = merge_request(msg::MergeOp::continue_);
    explicit_root.meta.workspace = msg::WorkspaceRef{"ws/../other/", std::nullopt};
    // Paths compare by their elements and not by what they lead to, so this fails if the ".." is
    // folded, the trailing slash dropped or the path joined to `root_`. No such directory is
    // created, so the path is not required to exist either.
    EXPECT_EQ(dispatch::resolve_recovery_root(native(), root_, explicit_root).value(), fs::path("ws/../other/"));

    // Without one: the open record's root, found before any manifest.
    write_record(root_, "mrg_01.yaml", v1_text("mrg_01"));
    fs::create_directories(root_ / "apps/web");
    // Names no workspace, so it serves for all the searches below, whose outcome then depends on
    // the starting directory alone.
    auto plain = merge_request(msg::MergeOp::abort);
    EXPECT_EQ(dispatch::resolve_recovery_root(native(), root_ / "apps/web", plain).value(), root_);

    // Nothing open: the manifest search.
    const fs::path ws = dir("plain");
    qov_test::write_file(ws / "qov.conf/qov.yml", "x");
    fs::create_directories(ws / "sub");
    // The answer is the directory that holds `qov.conf/qov.yml`, not the `sub` the command started
    // in. Again the text "x" suffices, since the search does not need the manifest to be valid.
    EXPECT_EQ(dispatch::resolve_recovery_root(native(), ws / "sub", plain).value(), ws);
    // This case relies on neither the temporary directory nor one above it holding a record or a
    // manifest.
    const auto nowhere = dispatch::resolve_recovery_root(native(), tmp_.path(), plain);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().code, ErrorCode::WorkspaceNotFound);

    // With no id in the request, the caller's text is the entire message.
    const auto bare = dispatch::no_open_merge(merge_request(msg::MergeOp::continue_), "there is no open merge to continue");
    EXPECT_EQ(bare.code, ErrorCode::OperationNotFound);
    EXPECT_EQ(bare.message, "there is no open merge to continue");
    // With an id, the text is extended by that id and by the command that reads it. The function
    // is given no file system, so it cannot tell whether m_7 was archived, and its message says
    // "if".
    const auto named = dispatch::no_open_merge(merge_request(msg::MergeOp::abort, "m_7"), "no coordinated merge is open");
    EXPECT_EQ(named.code, ErrorCode::OperationNotFound);
    EXPECT_EQ(named.message,
              "no coordinated merge is open; merge 'm_7' is not open. Use `qov merge --status m_7` to read it if it is "
              "archived");
}

TEST_F(OpenRecordTest, OpenMergeProbeGivesTheIdOfEitherForm) {
    using qov_core::workspace_ops::handle_local::open_merge_probe;
    const auto& native_file_system = *qov_core::filesystem::native::NativeFileSystem::shared();
    EXPECT_EQ(open_merge_probe(native_file_system, root_).value(), std::nullopt);
    const auto path = write_record(root_, "mrg_01.yaml", v1_text("mrg_01"));
    EXPECT_EQ(open_merge_probe(native_file_system, root_).value(), "mrg_01");
    // The version 1 record has to go before the legacy one is written, as two records would be
    // refused and no id given.
    fs::remove(path);
    write_record(root_, "old_1.yaml", legacy_text("old_1"));
    EXPECT_EQ(open_merge_probe(native_file_system, root_).value(), "old_1");
    // Two files are present now, but the broken one decides the error: it is reported as
    // unreadable and not as one record too many.
    write_record(root_, "old_2.yaml", "{");
    EXPECT_EQ(open_merge_probe(native_file_system, root_).error().code, ErrorCode::MergeRecordUnreadable);
}

// The Python tests open a merge with this record file; it stays the fixture's record.
TEST(OpenMergeRecordFile, IsTheFixtureRecord) {
    // Compared as text and not as parsed YAML, so even a change in key order or spacing in the
    // fixture has to be made in the file as well.
    EXPECT_EQ(qov_test::read_file(qov_test::source_file("tests/py/open_merge_record.yaml")),
              v1_text("mrg_01", "awaiting_resolution"));
}

}  // namespace open_record_test
