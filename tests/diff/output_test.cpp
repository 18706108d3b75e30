/*
 * Checks the records a producer writes to a DiffLog by running it on real git repositories and
 * reading the log back. The fixture turns a repository into a ProducerTarget, run_producer
 * consumes the targets, and read_all decodes the log until it stops reporting data. Most tests
 * rely on the layout of three records per file, so index i belongs to file i / 3 and the middle
 * record carries the patch or the notice that the file went stale. Tests about staleness change
 * the repository between planning and producing, and that order is what they depend on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "diff/output.hpp"
#include "diff/render/patch.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::diff::output;
using namespace qov_core::diff::log_service;
using qov_core::ErrorCode;
using qov_core::diff::model::RepoDiffComparison;
using qov_core::diff::model::RepoDiffEntry;
using qov_core::diff::model::RepoDiffOptions;
using qov_core::diff::render::options::PrefixPolicy;
using qov_core::diff::render::options::RenderOptions;
using qov_core::protocol::messages::DiffFileEntry;
using qov_core::protocol::messages::DiffOutputRecord;
using qov_core::protocol::messages::DiffOutputRecordKind;
using qov_core::protocol::messages::DiffRepoScope;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

// Seven lines, so that a file renamed and given one more line still shares nearly all its content
// with the old one and is paired as a rename.
const std::string output_body = "line one\nline two\nline three\nline four\nline five\nline six\nline seven\n";

// Targets own the repository they were planned from and are moved, not copied, through the helpers
// here. A target moved into the producer is spent, so a test that needs the same plan twice calls
// plan twice.
class Producer : public qov_test::GitTest {
protected:
    // The planned target of a repository's index-to-worktree diff, as the handler builds it.
    ProducerTarget plan(const std::filesystem::path& path, const std::string& member, RenderOptions render = {},
                        std::uint8_t mode = 0) {
        // The comparison and the manifest are both taken now, from the repository as it stands at
        // this call. Whatever a test writes afterwards is unknown to the target, which is how the
        // staleness tests get a plan that disagrees with the worktree.
        ProducerTarget target;
        target.repository = std::move(qov_core::git::open_repo(path).value());
        qov_core::diff::git_diff::ComparisonSpec spec;
        spec.mode = mode;
        target.comparison = qov_core::diff::git_diff::resolve_comparison(target.repository.get(), spec).value();
        // Without rename detection, old.txt moved to new.txt would be planned as a deletion and an
        // addition, and the tests that count three entries would see four.
        target.options.find_renames = true;
        target.options.include_typechange = true;
        target.render = std::move(render);
        target.scope.member_id = member;
        target.scope.path = member;
        auto manifest = qov_core::diff::git_diff::diff_repo(target.repository.get(), target.comparison,
                                                            target.options);
        EXPECT_TRUE(manifest.has_value());
        // The id is the member name and the entry's position in the manifest, so member "one" with
        // two changes gives "one#0" and "one#1". The tests compare record ids with these strings,
        // which also pins the order of the records.
        for (std::size_t i = 0; i < manifest->entries.size(); ++i) {
            DiffFileEntry file;
            file.file_id = member + "#" + std::to_string(i);
            file.new_path = manifest->entries[i].new_path;
            target.entries.push_back({manifest->entries[i], file});
        }
        return target;
    }

    // Both edits are left unstaged, so the default mode 0 plans exactly two entries, with a.txt
    // first and b.txt second.
    std::filesystem::path member_with_two_changes(const std::string& name) {
        const auto repo = dir(name);
        qov_test::init_repo(repo);
        commit_file(repo, "a.txt", "a\n", "a");
        commit_file(repo, "b.txt", "b\n", "b");
        write_file(repo / "a.txt", "a2\n");
        write_file(repo / "b.txt", "b2\n");
        return repo;
    }

    // The records of one target's patches, with file entries.
    static std::vector<DiffOutputRecord> produce_one(ProducerTarget target) {
        // The vector is filled with push_back because a braced list would copy its elements, while
        // this moves the target in.
        std::vector<ProducerTarget> targets;
        targets.push_back(std::move(target));
        const DiffLog log;
        EXPECT_TRUE(run_producer(log, std::move(targets), true, 0).has_value());
        return read_all(log).first;
    }

    // Every record up to the end of the log, and the state it ends in.
    static std::pair<std::vector<DiffOutputRecord>, DeliveryState> read_all(const DiffLog& log) {
        // The first read passes an empty cursor to begin at the start of the log, and each later
        // read passes the cursor the last batch returned, so no record is taken twice.
        std::vector<DiffOutputRecord> records;
        std::optional<std::uint64_t> cursor;
        while (true) {
            const ReadResult batch = log.read(ReadRequest{"reader", cursor, std::nullopt, std::nullopt, 0});
            for (const LogRecord& r : batch.records) {
                auto value = qov_core::cbor::try_decode(r.bytes);
                EXPECT_TRUE(value.has_value());
                records.push_back(DiffOutputRecord::from_cbor(*value).value());
            }
            cursor = batch.next_cursor;
            // The state is looked at only after the batch's records are stored, so records that
            // arrive together with a final state are kept. Any state other than data ends the
            // loop, and the caller decides whether it was the expected one.
            if (batch.state != DeliveryState::data) return {records, batch.state};
        }
    }
};

// Two targets of two files with three records each make twelve records. They must come out target
// by target and file by file, whatever order the producer works in.
TEST_F(Producer, RecordsFollowPlanOrderAndTheLogIsSealed) {
    std::vector<ProducerTarget> targets;
    targets.push_back(plan(member_with_two_changes("one"), "one", {{"one", {}}, std::nullopt, false, false}));
    targets.push_back(plan(member_with_two_changes("two"), "two", {{"two", {}}, std::nullopt, false, false}));
    const DiffLog log;
    ASSERT_TRUE(run_producer(log, std::move(targets), true, 0).has_value());

    const auto [records, state] = read_all(log);
    EXPECT_EQ(state, DeliveryState::eof);
    ASSERT_EQ(records.size(), 12u);
    const std::vector<std::string> ids{"one#0", "one#1", "two#0", "two#1"};
    // For i = 7, i / 3 is 2 and i % 3 is 1, so the record must be the content of "two#0". Only
    // these middle records may carry content, while all three carry the file entry.
    for (std::size_t i = 0; i < 12; ++i) {
        const DiffOutputRecord& r = records[i];
        EXPECT_EQ(r.kind, (std::vector{DiffOutputRecordKind::file_start, DiffOutputRecordKind::content,
                                       DiffOutputRecordKind::file_end}[i % 3]));
        EXPECT_EQ(r.file_id, ids[i / 3]);
        ASSERT_TRUE(r.entry.has_value());
        EXPECT_EQ(r.entry->file_id, ids[i / 3]);
        // The first three characters of an id are the member name, as "two" in "two#1"; this holds
        // because both names chosen here are three letters long.
        EXPECT_EQ(r.scope->member_id, ids[i / 3].substr(0, 3));
        EXPECT_EQ(r.content.has_value(), i % 3 == 1);
        EXPECT_EQ(r.stale, std::nullopt);
    }
    // Record 4 is the middle record of file 1, which is b.txt of the first target. Its header must
    // carry the member name in front of the path on both sides.
    const std::string patch(records[4].content->begin(), records[4].content->end());
    EXPECT_TRUE(patch.starts_with("diff --git a/one/b.txt b/one/b.txt\n")) << patch;
}

// The raw form is asked for twice, by the third field of the render options and by the format
// number 1 given to run_producer. Passing false for the file entries must drop the entry but leave
// the file id, so a reader can still tell the files apart.
TEST_F(Producer, RawFormatWithoutFileEntries) {
    std::vector<ProducerTarget> targets;
    targets.push_back(plan(member_with_two_changes("m"), "m", {{"m", {}}, std::nullopt, true, false}));
    const DiffLog log;
    ASSERT_TRUE(run_producer(log, std::move(targets), false, 1).has_value());
    const auto [records, state] = read_all(log);
    ASSERT_EQ(records.size(), 6u);
    for (const DiffOutputRecord& r : records) {
        EXPECT_EQ(r.entry, std::nullopt);
        EXPECT_TRUE(r.file_id.has_value());
    }
    const std::string raw(records[1].content->begin(), records[1].content->end());
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the NUL bytes inside the literal. As a plain C
    // string the expected text would end after " M" and the path would go unchecked.
    EXPECT_TRUE(raw.ends_with(" M\0m/a.txt\0"s)) << raw;
}

TEST_F(Producer, WorktreeChangesAfterPlanningAreReportedInTheStream) {
    const auto repo = dir("m");
    qov_test::init_repo(repo);
    commit_file(repo, "restored.txt", "r\n", "r");
    commit_file(repo, "mode.sh", "#!/bin/sh\n", "m");
    commit_file(repo, "old.txt", output_body, "o");
    write_file(repo / "restored.txt", "changed\n");
    write_file(repo / "mode.sh", "#!/bin/sh\necho\n");
    git_ok(repo, {"mv", "old.txt", "new.txt"});
    write_file(repo / "new.txt", output_body + "more\n");
    // Mode 2 takes in the staged rename together with the unstaged edits. Against the index alone,
    // new.txt would be an ordinary modification and the rename lines checked at the end would not
    // appear.
    ProducerTarget target = plan(repo, "m", {{"m", {}}, std::nullopt, false, false}, 2);
    ASSERT_EQ(target.entries.size(), 3u);

    // Two kinds of staleness are made after planning: restored.txt goes back to its committed text
    // and so has no difference left, while mode.sh keeps its planned text but gains the executable
    // bit, so its difference is no longer the planned one.
    write_file(repo / "restored.txt", "r\n");
    std::filesystem::permissions(repo / "mode.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::vector<ProducerTarget> targets;
    targets.push_back(std::move(target));
    const DiffLog log;
    ASSERT_TRUE(run_producer(log, std::move(targets), true, 0).has_value());

    const auto [records, state] = read_all(log);
    EXPECT_EQ(state, DeliveryState::eof);
    // A stale file still gets its start and end records, with a stale record in the place of the
    // content, so three files give nine records whether or not they changed.
    ASSERT_EQ(records.size(), 9u);
    std::map<std::string, DiffOutputRecord> content;
    // Takes the middle records at 1, 4 and 7 and keys them by path, so the checks below don't
    // depend on the order of the entries.
    for (std::size_t i = 1; i < 9; i += 3) content.emplace(*records[i].entry->new_path, records[i]);
    const DiffOutputRecord& restored = content.at("restored.txt");
    EXPECT_EQ(restored.kind, DiffOutputRecordKind::stale);
    EXPECT_EQ(restored.stale, true);
    EXPECT_EQ(restored.content, std::nullopt);
    EXPECT_EQ(restored.message, "worktree changed: 'restored.txt' no longer differs");
    EXPECT_EQ(content.at("mode.sh").message, "worktree changed: 'mode.sh' no longer matches the planned diff");
    const DiffOutputRecord& renamed = content.at("new.txt");
    EXPECT_EQ(renamed.kind, DiffOutputRecordKind::content);
    const std::string patch(renamed.content->begin(), renamed.content->end());
    EXPECT_NE(patch.find("rename from m/old.txt\nrename to m/new.txt\n"), std::string::npos) << patch;
}

// Entries whose bytes came with the plan are still checked against the working tree: a change
// since planning sends the target through a second diff, which reports it; unchanged targets give
// the very records the second diff would have given.
TEST_F(Producer, BytesFromThePlanAreUsedOnlyWhileTheWorktreeStillShowsThem) {
    const auto repo = dir("m");
    qov_test::init_repo(repo);
    commit_file(repo, "restored.txt", "r\n", "r");
    commit_file(repo, "mode.sh", "#!/bin/sh\n", "m");
    commit_file(repo, "old.txt", output_body, "o");
    write_file(repo / "restored.txt", "changed\n");
    write_file(repo / "mode.sh", "#!/bin/sh\necho\n");
    git_ok(repo, {"mv", "old.txt", "new.txt"});
    write_file(repo / "new.txt", output_body + "more\n");
    // Older than a clock tick, so that the plan's witness vouches for what it read.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const RenderOptions render{{"m", {}}, std::nullopt, false, false};
    // Plans the target and attaches patches rendered at the same moment with the same options. The
    // bytes line up with the entries by position, so the worktree must not change between the two
    // steps.
    const auto with_bytes = [&] {
        ProducerTarget target = plan(repo, "m", render, 2);
        auto planned = qov_core::diff::render::patch::plan_and_render(target.repository.get(), target.comparison,
                                                                      target.options, render, false);
        EXPECT_TRUE(planned.has_value());
        EXPECT_TRUE(planned->rendered.has_value());
        target.planned = std::move(planned->rendered);
        return target;
    };

    const auto unchanged = produce_one(with_bytes());
    // The target on the right has no bytes attached and must be diffed again, so equality shows
    // that using the attached bytes changes nothing a reader can see.
    EXPECT_EQ(unchanged, produce_one(plan(repo, "m", render, 2)));
    ASSERT_EQ(unchanged.size(), 9u);
    for (std::size_t i = 1; i < 9; i += 3) EXPECT_EQ(unchanged[i].kind, DiffOutputRecordKind::content);

    ProducerTarget planned = with_bytes();
    // The witness has to hold before the edits. Otherwise the second diff might be caused by
    // something else, and the checks below would pass without showing that the edits were noticed.
    ASSERT_TRUE(planned.planned->witness.still_holds());
    write_file(repo / "restored.txt", "r\n");
    std::filesystem::permissions(repo / "mode.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const auto records = produce_one(std::move(planned));
    ASSERT_EQ(records.size(), 9u);
    std::map<std::string, DiffOutputRecord> content;
    for (std::size_t i = 1; i < 9; i += 3) content.emplace(*records[i].entry->new_path, records[i]);
    EXPECT_EQ(content.at("restored.txt").message, "worktree changed: 'restored.txt' no longer differs");
    EXPECT_EQ(content.at("mode.sh").message, "worktree changed: 'mode.sh' no longer matches the planned diff");
    const auto renamed = std::ranges::find_if(unchanged, [](const DiffOutputRecord& r) {
        return r.kind == DiffOutputRecordKind::content && r.entry->new_path == "new.txt";
    });
    ASSERT_NE(renamed, unchanged.end());
    // The untouched rename goes through the second diff along with the changed files, and must
    // still give the same bytes as before.
    EXPECT_EQ(content.at("new.txt").content, renamed->content);
}

// Records encoded where a target was planned, for a target the producer was not given open, are
// what the second diff gives: used as they are while nothing the plan read has changed, and left
// for a repository the producer opens itself once a file, the attributes above it or the filter
// they name change what the file shows.
TEST_F(Producer, RecordsEncodedWithThePlanGiveWhatTheSecondDiffGives) {
    using Change = std::function<void(const std::filesystem::path&)>;
    // Each change runs after planning. The last two leave a.txt and b.txt themselves alone and
    // only add an attributes file, so comparing the two files with what was read would not be
    // enough to notice them.
    const std::vector<std::pair<std::string, Change>> cases{
        {"unchanged", [](const std::filesystem::path&) {}},
        {"content", [](const std::filesystem::path& repo) { write_file(repo / "a.txt", "a3 and more\n"); }},
        {"attributes", [](const std::filesystem::path& repo) { write_file(repo / ".gitattributes", "*.txt -diff\n"); }},
        {"filter", [](const std::filesystem::path& repo) { write_file(repo / ".gitattributes", "b.txt ident\n"); }},
    };
    const RenderOptions render{{"m", {}}, std::nullopt, false, false};
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const auto repo = member_with_two_changes(name);
        // The ident filter, once named, shows this line as "$Id$".
        write_file(repo / "b.txt", "b2\n$Id: not yet filtered $\n");
        // Older than a clock tick, so that the plan's witness vouches for what it read.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto before = produce_one(plan(repo, "m", render));
        // The reference target is planned before the change too, but has neither bytes nor encoded
        // records. Planning it later would build the new state into the plan and hide the
        // staleness both targets must report alike.
        ProducerTarget second_diff = plan(repo, "m", render);
        ProducerTarget reused = plan(repo, "m", render);
        auto planned = qov_core::diff::render::patch::plan_and_render(reused.repository.get(), reused.comparison,
                                                                      reused.options, render, false);
        ASSERT_TRUE(planned.has_value());
        ASSERT_TRUE(planned->rendered.has_value());
        reused.planned = std::move(planned->rendered);
        std::vector<DiffFileEntry> files;
        for (const ProducerEntry& entry : reused.entries) files.push_back(entry.file);
        // One encoded item per planned file, hence two. The flag for file entries must match the
        // one produce_one passes to run_producer, or the records compared below would differ in
        // their entries.
        reused.encoded = encode_planned(reused.scope, files, reused.planned->bytes, true);
        ASSERT_EQ(reused.encoded.size(), 2u);
        reused.directory = repo;
        // Dropping the handle leaves only the directory, so a target whose encoded records can't
        // be used has to be opened again from there.
        reused.repository.reset();

        change(repo);
        const auto records = produce_one(std::move(reused));
        EXPECT_EQ(records, produce_one(std::move(second_diff)));
        ASSERT_EQ(records.size(), 6u);
        if (name == "unchanged") {
            EXPECT_EQ(records, before);
        } else {
            // Guards against an empty proof: if the change had no effect on the output, the two
            // runs would agree even when old records were wrongly reused.
            EXPECT_NE(records, before);
        }
        if (name == "filter") {
            // Record 4 is the content of b.txt. Its added line was written as "$Id: not yet
            // filtered $", so finding "$Id$" shows that the new attribute was applied.
            const std::string patch(records[4].content->begin(), records[4].content->end());
            EXPECT_NE(patch.find("+$Id$\n"), std::string::npos) << patch;
        }
    }
}

// A second diff of many files modified in place is made in runs side by side; put together, the
// runs give what one diff of all the files gives, in patch and raw form, with a file restored
// after planning reported where it stands.
TEST_F(Producer, ManyFilesDiffedAgainGiveWhatOneDiffGives) {
    const auto repo = dir("m");
    qov_test::init_repo(repo);
    constexpr int files = 100;
    // The files are spread over d0, d1 and d2 by f % 3, so f70 lies in d1, as 70 % 3 is 1. The
    // paths used below for f70 depend on this.
    for (int f = 0; f < files; ++f) write_file(repo / ("d" + std::to_string(f % 3)) / ("f" + std::to_string(f)), output_body);
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "many"});
    for (int f = 0; f < files; ++f) {
        write_file(repo / ("d" + std::to_string(f % 3)) / ("f" + std::to_string(f)), "first " + std::to_string(f) + "\n" + output_body);
    }
    for (const std::int64_t format : {0, 1}) {
        SCOPED_TRACE(format);
        const RenderOptions render{{"m", {}}, std::nullopt, format == 1, false};
        ProducerTarget target = plan(repo, "m", render);
        ASSERT_EQ(target.entries.size(), static_cast<std::size_t>(files));
        // Restored after planning but before both the reference and the producer run, so each of
        // them meets the same single stale file.
        write_file(repo / "d1" / "f70", output_body);
        std::vector<RepoDiffEntry> entries;
        for (const ProducerEntry& planned : target.entries) entries.push_back(planned.entry);
        auto one = qov_core::diff::render::patch::PlannedRendering::open(target.repository.get(), target.comparison,
                                                                         target.options, entries, render, format == 1);
        ASSERT_TRUE(one.has_value());
        // The reference outcomes are collected before the target is moved into the producer, which
        // takes the repository with it.
        std::vector<qov_core::diff::render::patch::PlannedRendering::Outcome> expected;
        for (const RepoDiffEntry& entry : entries) expected.push_back(one->render(entry).value());

        std::vector<ProducerTarget> targets;
        targets.push_back(std::move(target));
        const DiffLog log;
        ASSERT_TRUE(run_producer(log, std::move(targets), false, format).has_value());
        const auto [records, state] = read_all(log);
        EXPECT_EQ(state, DeliveryState::eof);
        ASSERT_EQ(records.size(), 3u * files);
        std::size_t stale = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Content of file i sits at 3 * i + 1, from record 1 for the first file to record 298
            // for the hundredth. A run put back in the wrong place would show up as a wrong id or
            // wrong bytes here.
            const DiffOutputRecord& content = records[3 * i + 1];
            EXPECT_EQ(content.file_id, "m#" + std::to_string(i));
            if (expected[i].stale) {
                ++stale;
                EXPECT_EQ(content.message, "worktree changed: '" + *entries[i].new_path + "' " + std::string(*expected[i].stale));
                continue;
            }
            ASSERT_TRUE(content.content.has_value()) << i;
            EXPECT_EQ(std::string(content.content->begin(), content.content->end()), expected[i].bytes) << i;
        }
        EXPECT_EQ(stale, 1u);
        // Puts the edit back for the next format. Left restored, f70 would be missing from the
        // next plan, which would then have 99 entries.
        write_file(repo / "d1" / "f70", "first 70\n" + output_body);
    }
}

// A failing entry leaves none of its records; the log ends failed with the error's message.
TEST_F(Producer, ARenderingFailureClosesTheLogAsFailed) {
    std::vector<ProducerTarget> targets;
    targets.push_back(plan(member_with_two_changes("one"), "one"));
    // The length 3 is needed to keep the NUL inside the prefix; built from the C string alone it
    // would be just "x" and rendering would succeed. The sound target goes first, so its records
    // are in the log before the failure.
    const RenderOptions unprintable{{"two", {PrefixPolicy::Kind::Custom, std::string("x\0y", 3), "b"}}, {}, false,
                                    false};
    targets.push_back(plan(member_with_two_changes("two"), "two", unprintable));
    const DiffLog log;
    auto result = run_producer(log, std::move(targets), true, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::InvalidRequest);

    const ReadResult all = log.read(ReadRequest{"reader", std::nullopt, std::nullopt, std::nullopt, 0});
    // The six records are the three for each of the first target's two files, and none come from
    // the second. They stay readable, and the failure shows only once a reader has moved past
    // them.
    EXPECT_EQ(all.records.size(), 6u);
    const ReadResult end = log.read(ReadRequest{"reader", all.next_cursor, std::nullopt, std::nullopt, 0});
    EXPECT_TRUE(end.records.empty());
    EXPECT_EQ(end.state, DeliveryState::failed);
    EXPECT_EQ(end.failure_message, result.error().message);
}

// An entry's re-diff and rendering match its paths exactly: a file named "*.txt" gets only its own
// patch, and its re-diff does not pair it with another file the name would match as a pattern.
TEST_F(Producer, EntriesAreFoundAndRenderedByTheirExactPaths) {
    const auto repo = dir("m");
    qov_test::init_repo(repo);
    commit_file(repo, "*.txt", output_body, "star");
    commit_file(repo, "a.txt", "one\n", "a");
    write_file(repo / "*.txt", output_body + "staged\n");
    write_file(repo / "a.txt", "two\n");
    git_ok(repo, {"add", "-A"});
    const RenderOptions render{{"m", {}}, std::nullopt, false, false};
    // Everything is staged, so mode 1 is used, and the result can be compared with git's own diff
    // --cached of the same file.
    ProducerTarget target = plan(repo, "m", render, 1);
    ASSERT_EQ(target.entries.size(), 2u);
    std::vector<ProducerTarget> targets;
    targets.push_back(std::move(target));
    const DiffLog rendered;
    ASSERT_TRUE(run_producer(rendered, std::move(targets), false, 0).has_value());
    const auto [records, state] = read_all(rendered);
    ASSERT_EQ(records.size(), 6u);
    // The character * sorts before a, so "*.txt" is the first entry and its content is record 1.
    const std::string star(records[1].content->begin(), records[1].content->end());
    // The literal pathspec stops git from treating the name as a pattern and adding a.txt to the
    // expected patch. The newline is appended because the text git_ok returns lacks the patch's
    // last one.
    EXPECT_EQ(star, git_ok(repo, {"diff", "--cached", "--src-prefix=a/m/", "--dst-prefix=b/m/", "--",
                                  ":(literal)*.txt"}) + "\n");

    // The planned modification of "*.txt" became a deletion; "b.txt", which the name matches as a
    // pattern, now holds its content.
    ProducerTarget replanned = plan(repo, "m", render, 1);
    git_ok(repo, {"rm", "-q", "--cached", "--", ":(literal)*.txt"});
    std::filesystem::rename(repo / "*.txt", repo / "b.txt");
    git_ok(repo, {"add", "b.txt"});
    // The vector was moved from, which leaves its contents unspecified, so it is cleared before
    // being used again.
    targets.clear();
    targets.push_back(std::move(replanned));
    const DiffLog stale;
    ASSERT_TRUE(run_producer(stale, std::move(targets), false, 0).has_value());
    const auto [stale_records, stale_state] = read_all(stale);
    ASSERT_EQ(stale_records.size(), 6u);
    // Were the name taken as a pattern, the deletion could be paired with b.txt as a rename.
    // Matched exactly, the entry is a deletion where a modification was planned, and so it is
    // stale.
    EXPECT_EQ(stale_records[1].message, "worktree changed: '*.txt' no longer matches the planned diff");
}

TEST_F(Producer, NoEntriesSealAndAStopClosesTheLog) {
    // With no targets there is nothing to write, yet the log must still be sealed, or a reader
    // would never learn that it has ended.
    const DiffLog empty;
    ASSERT_TRUE(run_producer(empty, {}, true, 0).has_value());
    EXPECT_EQ(read_all(empty).second, DeliveryState::eof);

    std::vector<ProducerTarget> targets;
    targets.push_back(plan(member_with_two_changes("m"), "m"));
    const DiffLog stopped;
    // The reader makes itself known by a read before its stream is ended under the same name; the
    // assertion after it confirms that the log now wants its producer to stop.
    stopped.read(ReadRequest{"gone", std::nullopt, std::nullopt, std::nullopt, 0});
    stopped.end_stream("gone");
    ASSERT_TRUE(stopped.should_stop());
    // Being stopped is not an error: the producer returns success, and a later reader sees the
    // state closed, distinct from both eof and failed.
    ASSERT_TRUE(run_producer(stopped, std::move(targets), true, 0).has_value());
    const ReadResult after = stopped.read(ReadRequest{"late", std::nullopt, std::nullopt, std::nullopt, 0});
    EXPECT_TRUE(after.records.empty());
    EXPECT_EQ(after.state, DeliveryState::closed) << "a reader never waits on a stopped producer's log";
}

}  // namespace
