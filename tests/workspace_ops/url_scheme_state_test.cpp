/*
 * Pins how the URL scheme for a workspace is chosen, remembered in a file and applied to URLs. A
 * scheme named by the request wins and is recorded; otherwise the file is consulted, and without
 * one the manifest's URLs are used as they stand. Asking explicitly for the manifest removes the
 * file. The fixture gives each test its own directory, and the table writes file texts into it to
 * check reading and refusals. The last two tests need no workspace: they cover root URL rewriting
 * with its refusals, and the hints added to SSH failures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/url_scheme_state.hpp"

namespace {

using namespace qov_core::workspace_ops::url_scheme_state;
using qov_core::ErrorCode;
using qov_core::git::UrlScheme;
namespace msg = qov_core::protocol::messages;

// Ends the message for a preference file whose contents are refused, so that the user learns how
// to get rid of it.
constexpr std::string_view clear_remedy = "; delete the file, or run with --url-scheme manifest to clear it";

// GoogleTest builds a new fixture object for each test, so no preference file is carried from one
// test to the next.
class UrlSchemePreference : public ::testing::Test {
protected:
    std::filesystem::path file() const { return url_scheme_path(tmp_.path()); }
    // Creates the parent directories first, because a workspace without a preference need not have
    // them.
    void write(std::string_view text) const {
        std::filesystem::create_directories(file().parent_path());
        qov_test::write_file(file(), text);
    }
    qov_test::TempDir tmp_;
};

// "No preference" is a source of its own, distinct from an explicit choice of the manifest.
// Recording it succeeds without doing anything, whereas recording the explicit choice would delete
// a file.
TEST_F(UrlSchemePreference, NothingChosenIsManifestAndWritesNothing) {
    const auto resolved = resolve_url_scheme(tmp_.path(), std::nullopt);
    ASSERT_TRUE(resolved) << resolved.error().debug();
    EXPECT_EQ(*resolved, (ResolvedUrlScheme{UrlScheme::Manifest, UrlSchemeSource::no_preference}));
    ASSERT_TRUE(record_workspace_url_scheme(tmp_.path(), *resolved, "materialize"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Without a root nothing is read at all.
    EXPECT_EQ(*resolve_url_scheme(std::nullopt, std::nullopt), ResolvedUrlScheme{});
}

// Walks one preference through its life: chosen by the request, recorded, read back with the
// workspace as source, and overridden by a later request.
TEST_F(UrlSchemePreference, AnExplicitChoiceIsRecordedReadBackAndNeverRewrittenFromTheFile) {
    const auto asked = *resolve_url_scheme(tmp_.path(), msg::UrlScheme::https);
    EXPECT_EQ(asked, (ResolvedUrlScheme{UrlScheme::Https, UrlSchemeSource::invocation}));
    ASSERT_TRUE(record_workspace_url_scheme(tmp_.path(), asked, "materialize"));
    const std::string text = qov_test::read_file(file());
    // Compared as a prefix because the recorded time that follows differs from run to run.
    EXPECT_TRUE(text.starts_with(std::string(url_scheme_header) + "\nschema: qov.url-scheme/v1\nscheme: https\n"
                                 "recorded_by: materialize\nrecorded_at_ms: "))
        << text;

    const auto read = resolve_url_scheme(tmp_.path(), std::nullopt);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, (ResolvedUrlScheme{UrlScheme::Https, UrlSchemeSource::workspace}));
    // A scheme read from the file is never written back, even under another recorder.
    ASSERT_TRUE(record_workspace_url_scheme(tmp_.path(), *read, "clone"));
    // The whole text is compared, so a rewrite would show in the recorder's name, "clone" for
    // "materialize", or in the time.
    EXPECT_EQ(qov_test::read_file(file()), text);

    // A request that names a scheme does not read the file, even a broken one.
    write("schema: [");
    EXPECT_EQ(*resolve_url_scheme(tmp_.path(), msg::UrlScheme::ssh),
              (ResolvedUrlScheme{UrlScheme::Ssh, UrlSchemeSource::invocation}));
}

TEST_F(UrlSchemePreference, AnExplicitManifestRemovesTheFileAndAMissingFileIsNoError) {
    const ResolvedUrlScheme manifest{UrlScheme::Manifest, UrlSchemeSource::invocation};
    // The text is no valid preference, which shows that clearing works on a broken file too, as
    // the remedy in the refusals promises.
    write("anything");
    ASSERT_TRUE(record_workspace_url_scheme(tmp_.path(), manifest, "materialize"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(record_workspace_url_scheme(tmp_.path(), manifest, "materialize"));
}

// One file text and what reading it must give.
struct FileCase {
    std::string name;
    std::string text;
    std::optional<UrlScheme> scheme;  // absent: refused
    // An empty reason matches whatever follows the colon; the fixed beginning of the message, the
    // code and the remedy are still checked.
    std::string reason;               // the beginning of the refusal's reason
};

// Takes the directory and file helpers from the plain fixture and adds the parameter, so the table
// can use write() and file() directly.
class UrlSchemeFile : public UrlSchemePreference, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UrlSchemeFile, ReadsOrRefusesWithTheRemedy) {
    const FileCase& c = GetParam();
    write(c.text);
    const auto read = read_workspace_url_scheme(tmp_.path());
    if (c.scheme) {
        ASSERT_TRUE(read) << read.error().debug();
        // The source is the workspace for each accepted text, since the request named nothing.
        EXPECT_EQ(*read, (ResolvedUrlScheme{*c.scheme, UrlSchemeSource::workspace}));
        return;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ErrorCode::InvalidRequest);
    // The message is checked from both ends and the middle is left open, so that wording supplied
    // by the parser is not pinned.
    const std::string head = "workspace URL-scheme preference " + file().string() + " is unreadable: " + c.reason;
    EXPECT_TRUE(read.error().message.starts_with(head)) << read.error().message;
    EXPECT_TRUE(read.error().message.ends_with(clear_remedy)) << read.error().message;
}

// The valid lines around the scheme line, so that a case differs from a good file in one respect.
// The header is left out in most cases, which shows that it is not required.
const std::string head = "schema: qov.url-scheme/v1\n";
const std::string tail = "recorded_by: clone\nrecorded_at_ms: 12\n";

// Case and surrounding space are forgiven, so 'SSH ' reads as ssh, and unknown keys are ignored. A
// missing or duplicate field and another schema version are refused. A recorded "manifest" is
// refused too, because that choice is expressed by having no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSchemeFile,
    ::testing::Values(
        FileCase{"upper_case_with_space", std::string(url_scheme_header) + "\n" + head + "scheme: 'SSH '\n" + tail,
                 UrlScheme::Ssh, ""},
        FileCase{"additional_key", head + "scheme: https\nnote: kept out\n" + tail, UrlScheme::Https, ""},
        FileCase{"recorded_manifest", head + "scheme: manifest\n" + tail, std::nullopt,
                 "a recorded preference must be ssh or https" + std::string(clear_remedy)},
        FileCase{"unknown_scheme", head + "scheme: ftp\n" + tail, std::nullopt, "unknown scheme \"ftp\""},
        FileCase{"other_schema", "schema: qov.url-scheme/v2\nscheme: ssh\n" + tail, std::nullopt,
                 "unsupported schema qov.url-scheme/v2"},
        FileCase{"missing_time", head + "scheme: ssh\nrecorded_by: clone\n", std::nullopt,
                 "missing field `recorded_at_ms`"},
        FileCase{"duplicate_key", head + "scheme: ssh\nscheme: https\n" + tail, std::nullopt,
                 "duplicate field `scheme`"},
        FileCase{"not_a_mapping", "[1]\n", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

// Separates failures to read the file from contents that are refused: these carry IoError and the
// "cannot read" wording.
TEST_F(UrlSchemePreference, AFileThatCannotBeReadIsAnIoError) {
    // The byte 0xff cannot occur in UTF-8, so the text fails while it is being read and does not
    // reach the check of its fields.
    write("scheme: \xff\n");
    const auto read = read_workspace_url_scheme(tmp_.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ErrorCode::IoError);
    EXPECT_TRUE(read.error().message.starts_with("cannot read " + file().string() + ": ")) << read.error().message;

    std::filesystem::remove(file());
    // A directory at the file's path exists but cannot be read as text. It stays in place for the
    // removal below.
    std::filesystem::create_directories(file());
    EXPECT_EQ(read_workspace_url_scheme(tmp_.path()).error().code, ErrorCode::IoError);
    // A directory in the file's place cannot be removed as a file either.
    const auto removed =
        record_workspace_url_scheme(tmp_.path(), {UrlScheme::Manifest, UrlSchemeSource::invocation}, "materialize");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message.starts_with("cannot remove " + file().string() + ": "));
}

// Covers the root first, then a member, because the two refusals are labelled differently.
TEST(UrlSchemeRows, RootUrlRefusalAndProtocolRow) {
    const auto root = resolve_root_url("git@github.com:o/r.git", UrlScheme::Https);
    ASSERT_TRUE(root) << root.error().debug();
    EXPECT_EQ(root->resolved, "https://github.com/o/r.git");
    const auto row = protocol_url_resolution(*root, UrlSchemeSource::invocation);
    EXPECT_EQ(row, (msg::MemberUrlResolution{"git@github.com:o/r.git", "https://github.com/o/r.git",
                                             msg::UrlScheme::https, UrlSchemeSource::invocation, true, true}));

    // The explicit port 8443 belongs to the https service, so no ssh form can be derived from this
    // URL and the choice is refused rather than guessed.
    const auto refused = resolve_root_url("https://github.com:8443/o/r", UrlScheme::Ssh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::UrlSchemeUnavailable);
    EXPECT_TRUE(refused.error().message.starts_with("workspace root: cannot derive ssh form for "));
    // The root is no member, so the error names it in the text alone.
    EXPECT_FALSE(refused.error().member_id);

    // Made directly, so that the wording around a refusal is tested apart from the rules that lead
    // to one.
    const auto refusal = qov_core::git::refuse("u", UrlScheme::Https, "why");
    const auto member = url_scheme_refusal_error(refusal, MemberRef{"mem_a", "libs/a"});
    EXPECT_EQ(member.message, "member 'mem_a' (libs/a): " + refusal.display());
    EXPECT_EQ(member.member_id, "mem_a");
    EXPECT_EQ(member.member_path, "libs/a");
}

// A hint needs three things together: an SSH identity or host-key failure, a known public host,
// and a URL that is really used over ssh. Otherwise the message comes back unchanged.
TEST(UrlSchemeHints, OnlySshFailuresOnPublicHostsWithoutHttpsGainARemedy) {
    const std::string agent = "ssh auth failed: no usable identity in the ssh-agent";
    const std::string hostkey = "invalid or unknown remote ssh hostkey";
    struct Case {
        std::string message;
        std::string url;
        UrlScheme scheme;
        std::string expected;
    };
    const Case cases[] = {
        {agent, "git@github.com:o/r.git", UrlScheme::Ssh,
         agent + "; for public repositories, retry with --url-scheme https or set QOV_URL_SCHEME=https"},
        {agent, "ssh://git@gitlab.com/o/r.git", UrlScheme::Manifest,
         agent + "; for public repositories, retry with --url-scheme https or set QOV_URL_SCHEME=https"},
        {hostkey, "git@bitbucket.org:o/r.git", UrlScheme::Manifest,
         hostkey + "; run ssh -T git@bitbucket.org once to record the host key, or retry with --url-scheme https"},
        {agent, "git@github.com:o/r.git", UrlScheme::Https, agent},
        {agent, "git@example.com:o/r.git", UrlScheme::Ssh, agent},
        {agent, "https://github.com/o/r.git", UrlScheme::Manifest, agent},
        {"connection refused", "git@github.com:o/r.git", UrlScheme::Ssh, "connection refused"},
    };
    for (const Case& c : cases) {
        // The URL and message are streamed because the rows have no names to tell which one
        // failed.
        EXPECT_EQ(append_url_scheme_hint(c.message, c.url, c.scheme), c.expected) << c.url << " " << c.message;
    }
}

}  // namespace
