/*
 * Checks the text of the agent guide, the reference line added to AGENTS.md, and the preflight
 * that decides whether a guide on disk may be overwritten. A managed guide starts with a header
 * carrying the SHA-256 of its body, so an untouched older guide can be told from an edited one
 * without knowing the older template. The helpers build such headers from any body, which lets
 * guide_cases() produce old, damaged and edited guides. The text tests need no disk; the others
 * write into a temporary directory and use the native file system.
 */
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/workspace_bootstrap/agent_files.hpp"
#include "workspace_ops/workspace_bootstrap/agent_guide_template.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace_ops::workspace_bootstrap::agent_guide_template;
using qov_core::workspace_ops::workspace_bootstrap::agents_with_qov_reference;
using qov_core::workspace_ops::workspace_bootstrap::managed_agents_qov_contents;
using qov_core::workspace_ops::workspace_bootstrap::path_exists_in;
using qov_core::workspace_ops::workspace_bootstrap::preflight_workspace_bootstrap_files_in;
using qov_core::workspace_ops::workspace_bootstrap::read_optional_text_in;
using qov_test::write_file;

// Holds its final newline, so expected texts can be built by plain concatenation.
const std::string appended_reference = "Read and follow `AGENTS_QOV.md` before doing any work in this workspace.\n";
const ModelError edited_guide(ErrorCode::PermissionDenied,
                              "AGENTS_QOV.md has local edits or is missing a trusted qov-managed-file header; "
                              "rerun with --force to overwrite");

std::string digest_of(std::string_view text) {
    return qov_core::artifact::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The result is 98 bytes long: 30 up to and including the equals sign, 64 hex digits and 4 for the
// closing part. guide_cases() cuts headers apart at these offsets.
std::string header_for(std::string_view body) { return "<!-- qov-managed-file: sha256=" + digest_of(body) + " -->"; }

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Splits at line feeds and adds no empty entry for a final newline: "a\n\nb\n" gives "a", "" and
// "b". A carriage return stays part of its line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        out.emplace_back(text.substr(0, newline));
        // Without a newline the rest of the text is the last line, and removing all of it ends the
        // loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    return out;
}

TEST(AgentGuide, ManagedContentsAreTrustedHeaderBlankLineAndTemplate) {
    const std::string_view guide = agent_guide_template();
    const std::string contents = managed_agents_qov_contents();
    const std::string header = header_for(guide);
    ASSERT_EQ(header.size(), 98u);
    // The digest covers the guide alone; the header line and the empty line after it are not part
    // of the hashed text.
    EXPECT_EQ(contents, header + "\n\n" + std::string(guide));
    EXPECT_TRUE(guide.ends_with("\n"));

    const std::vector<std::string> lines = lines_of(guide);
    // The fixed line count backs the indexes below. They count from zero, so lines[34] is the 35th
    // line; inserting a line in the template shifts those after it and means updating these
    // numbers.
    ASSERT_EQ(lines.size(), 65u);
    EXPECT_EQ(lines[0], "# QOV Workspace");
    EXPECT_EQ(lines[34], "Install `qov` from the latest release:");
    EXPECT_EQ(lines[36], "```sh");
    EXPECT_TRUE(lines[37].ends_with("\\"));
    // The continuation line is indented by exactly two spaces. Index 2 is read only after
    // starts_with has held, and on a line of just two spaces it yields the terminating null.
    EXPECT_TRUE(lines[38].starts_with("  ") && lines[38][2] != ' ');
    EXPECT_EQ(lines[41], "Or install from source:");
    EXPECT_EQ(lines[47], "If the workspace is not cloned yet:");
    EXPECT_EQ(lines[62], "- `qov --help`");
    EXPECT_TRUE(lines[63].starts_with("- Quick Start: https://"));
    EXPECT_TRUE(lines[64].starts_with("- Full documentation: https://"));
}

// The first pattern matches text such as "| sudo bash" or "|sh"; its closing word boundary keeps
// "| sha256sum" from matching.
TEST(AgentGuide, InstallCommandsNeverRunDownloadedTextUnchecked) {
    const std::string guide(agent_guide_template());
    // Nothing is piped into a shell or handed to one by process substitution.
    EXPECT_FALSE(std::regex_search(guide, std::regex(R"(\|\s*(sudo\s+)?(ba|z|da|k)?sh\b)"))) << guide;
    EXPECT_FALSE(std::regex_search(guide, std::regex(R"(sh\s+<\()")));
    // Downloads are HTTPS only and the installer runs only after its digest checked out.
    const std::vector<std::string> lines = lines_of(guide);
    // The backslash at the end of lines[37] makes both lines one shell command, so they are joined
    // before their parts are looked up. The indexes are those fixed by the template test above.
    const std::string install = lines[37] + "\n" + lines[38];
    EXPECT_NE(install.find("--proto '=https'"), std::string::npos);
    EXPECT_NE(install.find("--tlsv1.2"), std::string::npos);
    const std::size_t check = install.find("sha256sum -c");
    const std::size_t run = install.find("&& sh ");
    ASSERT_NE(check, std::string::npos);
    ASSERT_NE(run, std::string::npos);
    // Both searches give the first hit in the same string, so the offsets show the order; the &&
    // before sh makes the shell go on only if what precedes it succeeded.
    EXPECT_LT(check, run);
}

TEST(AgentsReference, AppendsTheLineOnceAfterOneEmptyLine) {
    // No value in current stands for a missing file; no value in expected means that nothing has
    // to be written.
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::optional<std::string> expected;
    };
    // Text that is not empty is first brought to a final newline and then to one empty line: "#
    // Notes" gains two newlines, "# Notes\n" one and "# Notes\n\n" none. Further empty lines are
    // kept, and the added newline is a plain line feed even in CRLF text. A line counts as present
    // if it equals the reference after surrounding blanks and the carriage return are dropped; a
    // longer line containing it does not.
    const std::vector<Case> cases{
        {"missing file", std::nullopt, appended_reference},
        {"empty file", "", appended_reference},
        {"one line without final newline", "# Notes", "# Notes\n\n" + appended_reference},
        {"one line with final newline", "# Notes\n", "# Notes\n\n" + appended_reference},
        {"ends with an empty line", "# Notes\n\n", "# Notes\n\n" + appended_reference},
        {"ends with two empty lines", "# Notes\n\n\n", "# Notes\n\n\n" + appended_reference},
        {"only a newline", "\n", "\n\n" + appended_reference},
        {"crlf text", "a\r\nb\r\n", "a\r\nb\r\n\n" + appended_reference},
        {"already there", "x\n" + appended_reference + "y\n", std::nullopt},
        {"already there with spaces", "  Read and follow `AGENTS_QOV.md` before doing any work in this workspace.\t \n",
         std::nullopt},
        {"already there with crlf", "x\r\nRead and follow `AGENTS_QOV.md` before doing any work in this workspace.\r\n",
         std::nullopt},
        {"already there as last line without newline",
         "x\nRead and follow `AGENTS_QOV.md` before doing any work in this workspace.", std::nullopt},
        {"only part of a line", "Note: Read and follow `AGENTS_QOV.md` before doing any work in this workspace.\n",
         "Note: Read and follow `AGENTS_QOV.md` before doing any work in this workspace.\n\n" + appended_reference},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agents_with_qov_reference(c.current), c.expected) << c.name;
        if (c.expected) {
            // Feeding the result back must ask for no further change, so repeated runs cannot pile
            // up the line.
            EXPECT_EQ(agents_with_qov_reference(c.expected), std::nullopt) << c.name << ": once only";
        }
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory.
class AgentFilesOnDisk : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path(); }
    const qov_core::filesystem::FileSystem& fs_ = *qov_core::filesystem::native::NativeFileSystem::shared();
    qov_test::TempDir tmp_;
};

// A missing file is a normal answer, no text or false, while a path that cannot be read or looked
// up is an error. Callers can thus tell "absent" from "unknown".
TEST_F(AgentFilesOnDisk, ReadsOptionalTextAndTellsExistence) {
    EXPECT_EQ(read_optional_text_in(fs_, root() / "none").value(), std::nullopt);
    EXPECT_EQ(path_exists_in(fs_, root() / "none").value(), false);

    write_file(root() / "a.md", "\xc3\xa9t\xc3\xa9\n");
    EXPECT_EQ(read_optional_text_in(fs_, root() / "a.md").value(), "\xc3\xa9t\xc3\xa9\n");
    EXPECT_EQ(path_exists_in(fs_, root() / "a.md").value(), true);
    fs::create_symlink("missing-target", root() / "dangling");
    EXPECT_EQ(path_exists_in(fs_, root() / "dangling").value(), true) << "links are not followed";

    // The byte 0xff never occurs in UTF-8, so this text must be reported as an error and not
    // passed on.
    write_file(root() / "b.md", "ok \xff\n");
    auto not_utf8 = read_optional_text_in(fs_, root() / "b.md");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().code, ErrorCode::IoError);

    fs::create_directory(root() / "dir");
    auto directory = read_optional_text_in(fs_, root() / "dir");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code, ErrorCode::IoError);

    // The parent is a regular file, so the lookup itself fails; the expected answer is an error
    // and not false.
    auto below_a_file = path_exists_in(fs_, root() / "a.md/x");
    ASSERT_FALSE(below_a_file);
    EXPECT_EQ(below_a_file.error().code, ErrorCode::IoError);
}

// A guide on disk and whether it may be overwritten without force.
struct GuideCase {
    const char* name;
    std::string text;
    bool accepted;
};

std::vector<GuideCase> guide_cases() {
    const std::string managed = managed_agents_qov_contents();
    const std::string old_body = "# QOV Workspace\n\nAn older guide.\n";
    const std::string old_guide = header_for(old_body) + "\n\n" + old_body;
    // "Never" and "Maybe" have the same length, so the size stays equal and only the digest can
    // reveal the edit. The template must contain the sentence: otherwise find() returns npos and
    // replace() throws.
    std::string edited = managed;
    edited.replace(edited.find("Never manually edit this file."), 5, "Maybe");
    const std::string header = header_for(old_body);
    const std::string digits = header.substr(30, 64);
    // At most one empty line after the header is dropped before hashing, so with two of them the
    // second belongs to the body and the digest no longer fits. The 97-byte header loses its first
    // digit (30 + 63 + 4) and the 99-byte one gains a zero (30 + 65 + 4). Hex digits match in
    // either case.
    return {
        {"current managed guide", managed, true},
        {"older template never edited", old_guide, true},
        {"upper-case digits", "<!-- qov-managed-file: sha256=" + upper(digits) + " -->\n\n" + old_body, true},
        {"header ends in crlf", header + "\r\n\r\n" + old_body, true},
        {"header with several carriage returns", header + "\r\r\n\n" + old_body, true},
        {"body right after the header line", header + "\n" + old_body, true},
        {"one empty line too many", header + "\n\n\n" + old_body, false},
        {"header only, empty body", header_for("") + "\n", true},
        {"header without any newline", header_for(""), true},
        {"body edited, header kept", edited, false},
        {"no header", old_body, false},
        {"empty file", "", false},
        {"97-byte header", header.substr(0, 30) + digits.substr(1) + " -->\n\n" + old_body, false},
        {"99-byte header", header.substr(0, 30) + digits + "0 -->\n\n" + old_body, false},
        {"digest of another text", header_for("other\n") + "\n\n" + old_body, false},
        {"non-hex digit", header.substr(0, 30) + "g" + digits.substr(1) + " -->\n\n" + old_body, false},
        {"leading space before header", " " + old_guide, false},
    };
}

TEST_F(AgentFilesOnDisk, PreflightAcceptsUntouchedGuidesAndRefusesEditedOnesUnlessForced) {
    for (const GuideCase& c : guide_cases()) {
        write_file(root() / "AGENTS_QOV.md", c.text);
        auto plain = preflight_workspace_bootstrap_files_in(fs_, root(), false);
        if (c.accepted) {
            // GoogleTest evaluates the streamed text only when the expectation fails, so error()
            // is not called on a result that holds a success.
            EXPECT_TRUE(plain) << c.name << ": " << plain.error().debug();
        } else {
            ASSERT_FALSE(plain) << c.name;
            EXPECT_EQ(plain.error(), edited_guide) << c.name;
        }
        // With force each row passes, the accepted and the refused ones alike.
        EXPECT_TRUE(preflight_workspace_bootstrap_files_in(fs_, root(), true)) << c.name;
    }
}

// Force lifts the refusal of edited guides only; a file that cannot be read as UTF-8 text still
// stops the run.
TEST_F(AgentFilesOnDisk, PreflightPassesWithoutFilesAndRefusesUnreadableOnesEvenWhenForced) {
    EXPECT_TRUE(preflight_workspace_bootstrap_files_in(fs_, root(), false));

    for (const char* name : {"AGENTS_QOV.md", "AGENTS.md"}) {
        write_file(root() / name, "\xfe\xff not text");
        for (bool force : {false, true}) {
            auto result = preflight_workspace_bootstrap_files_in(fs_, root(), force);
            ASSERT_FALSE(result) << name << " force=" << force;
            EXPECT_EQ(result.error().code, ErrorCode::IoError) << name;
        }
        // Removed before the next name is tried, since a bad guide left behind would make
        // preflight fail whatever AGENTS.md holds.
        fs::remove(root() / name);
    }
    // The user's AGENTS.md is read but not judged.
    write_file(root() / "AGENTS.md", "anything at all\n");
    EXPECT_TRUE(preflight_workspace_bootstrap_files_in(fs_, root(), false));
}

}  // namespace
