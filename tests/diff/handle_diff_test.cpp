/*
 * Checks the steps around a diff that need no repository: turning request options into backend
 * options, choosing path prefixes, filtering the root's entries and projecting an entry into its
 * protocol form. Each test builds plain values in memory and compares the result, so no test
 * depends on another.
 */
#include <gtest/gtest.h>

#include "diff/handle_diff.hpp"

namespace {

using namespace qov_core::diff::handle_diff;
using qov_core::diff::model::RepoDiffEntry;
using qov_core::diff::model::RepoDiffManifest;
using qov_core::diff::render::options::PrefixPolicy;
namespace msg = qov_core::protocol::messages;

TEST(HandleDiffRows, BackendOptionsClampTheRequestNumbers) {
    msg::DiffOptions options;
    EXPECT_EQ(build_backend_options(options).include_typechange, true);
    EXPECT_EQ(build_backend_options(options).rename_limit, std::nullopt);
    options.rename_limit = -5;
    // 2^32 + 3 comes out as 3 because the low 32 bits are kept, while the negative numbers around
    // it become 0 instead of wrapping to a huge unsigned value.
    options.unified = (std::int64_t{1} << 32) + 3;
    options.inter_hunk_context = -1;
    options.rename_threshold = 250;
    options.find_renames = true;
    options.text = true;
    options.reverse = true;
    options.algorithm = msg::DiffAlgorithm::patience;
    options.whitespace = msg::DiffWhitespaceMode::ignore_blank_lines;
    const auto out = build_backend_options(options);
    EXPECT_EQ(out.rename_limit, 0u);
    EXPECT_EQ(out.context_lines, 3u);
    EXPECT_EQ(out.interhunk_lines, 0u);
    // The threshold is held within 0 to 100: 250 ends at 100 and, further down, -3 ends at 0.
    EXPECT_EQ(out.rename_threshold, 100);
    EXPECT_TRUE(out.find_renames && out.force_text && out.reverse);
    EXPECT_EQ(out.algorithm, 3);
    EXPECT_EQ(out.whitespace, 4);
    EXPECT_TRUE(out.pathspecs.empty());
    options.rename_threshold = -3;
    EXPECT_EQ(build_backend_options(options).rename_threshold, 0);
}

TEST(HandleDiffRows, PrefixChoice) {
    msg::DiffOptions options;
    EXPECT_EQ(prefix_policy(options).kind, PrefixPolicy::Kind::Default);
    // With just one side set the policy is already Custom, and the other side falls back to "a/".
    options.dst_prefix = "new/";
    EXPECT_EQ(prefix_policy(options), (PrefixPolicy{PrefixPolicy::Kind::Custom, "a/", "new/"}));
    // The destination prefix is still set at this point, so this shows that no_prefix wins over
    // it.
    options.no_prefix = true;
    EXPECT_EQ(prefix_policy(options).kind, PrefixPolicy::Kind::NoPrefix);
}

TEST(HandleDiffRows, RootEntriesUnderExcludedPrefixesAreDropped) {
    RepoDiffManifest manifest;
    // Prefixes match whole components: "app" drops itself and "app/x.txt" but not "apple.txt", and
    // "qov.conf/.tmp" leaves its sibling "qov.conf/qov.yml" in place.
    for (const char* path : {"app", "app/x.txt", "apple.txt", ".qov/state", "qov.conf/.tmp/t", "qov.conf/qov.yml"}) {
        RepoDiffEntry entry;
        entry.new_path = path;
        entry.additions = 1;
        entry.deletions = 2;
        manifest.entries.push_back(entry);
    }
    // Without a new path the entry has to be judged by its old one, or it would slip past the
    // "app" prefix.
    RepoDiffEntry gone;
    gone.old_path = "app/gone.txt";
    manifest.entries.push_back(gone);
    const auto kept = filter_root_deltas(manifest, {"app", ".qov", "qov.conf/.tmp"});
    ASSERT_EQ(kept.entries.size(), 2u);
    EXPECT_EQ(kept.entries[0].new_path, "apple.txt");
    EXPECT_EQ(kept.entries[1].new_path, "qov.conf/qov.yml");
    // The input's totals were never set, so these are summed from the two kept entries: 2 x 1
    // additions and 2 x 2 deletions.
    EXPECT_EQ(kept.total_additions, 2u);
    EXPECT_EQ(kept.total_deletions, 4u);
}

TEST(HandleDiffRows, ProjectedEntries) {
    RepoDiffEntry entry;
    entry.status = 4;
    entry.old_path = "a";
    entry.new_path = "b";
    entry.new_mode = 0120000;
    entry.binary = true;
    const auto member = project_entry(entry, {}, "sub/m", "m#2");
    EXPECT_EQ(member.file_id, "m#2");
    EXPECT_EQ(member.status, msg::DiffFileStatus::type_changed);
    EXPECT_EQ(member.old_path, "sub/m/a");
    EXPECT_EQ(member.new_path, "sub/m/b");
    EXPECT_EQ(member.old_mode, std::nullopt);
    EXPECT_EQ(member.new_mode, 0120000);
    EXPECT_EQ(member.additions, std::nullopt);
    EXPECT_EQ(member.binary, true);
    entry.status = 5;
    // An empty prefix adds no leading slash.
    const auto root = project_entry(entry, {}, "", "@root#0");
    EXPECT_EQ(root.status, msg::DiffFileStatus::conflicted);
    EXPECT_EQ(root.new_path, "b");
    entry.binary = false;
    // A false binary flag is left out of the message, not sent as false.
    EXPECT_EQ(project_entry(entry, {}, "", "@root#0").binary, std::nullopt);
}

}  // namespace
