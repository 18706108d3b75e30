// Owner plans read side by side on the spare threads: with enough owners to share them out, the
// plans and the first refusal are the ones a plan of one owner after another gives, and owners
// kept open from one observation to the next, read on threads kept from one to the next, see what
// changed in their repositories in between.

#include <functional>

#include "git/repository_support.hpp"
#include "operation/par_map.hpp"
#include "preserve_support.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"

namespace preserve_test {
namespace {

using qov_core::git::KeptRepositories;
using qov_core::git::RepositoryReuse;
using qov_core::operation::KeptThreads;

// Enough owners for several spare threads to take a share each.
constexpr int owner_count = 14;

std::string member_name(int i) { return fmt::format("m{:02}", i); }
std::string member_id(int i) { return "mem_" + member_name(i); }

std::vector<std::pair<std::string, SourceShape>> fast_forwarded_members() {
    std::vector<std::pair<std::string, SourceShape>> members;
    for (int i = 0; i < owner_count; ++i) members.emplace_back(member_name(i), SourceShape::FastForward);
    return members;
}

std::string answer(const Result<std::vector<Plan>>& plans) {
    if (!plans) return refusal_text(plans.error());
    std::string out;
    for (const Plan& plan : plans.value()) {
        out += fmt::format("{} {} {} {}\n", plan.owner_id, plan.head_commit, plan.rollback_anchor, plan.backup_ref_name);
    }
    return out;
}

std::string refusal_of(int i, std::string_view text) { return owner_refusal(member_id(i), member_name(i), text); }

const std::string detached = "preservation owner is not attached to its recorded branch";
const std::string foreign_ref = "preservation backup ref is missing, foreign, or attached to the wrong commit";
const std::string foreign_stash = "native preservation stash is missing, duplicated, or has a foreign identity";

// One workspace for every case: each case undoes what it changed.
MergeWorkspace* workspace = nullptr;
Record* merged = nullptr;

const fs::path& repo(int i) { return workspace->member(member_id(i)).repo; }
void in(int i, const std::vector<std::string>& args) { git_ok(repo(i), args); }
std::string backup_ref_of(int i) { return backup_ref(Owner::participant(member_id(i))); }
void foreign_backup_ref(int i) { in(i, {"update-ref", backup_ref_of(i), rev_parse(repo(i), "HEAD")}); }
void drop_backup_ref(int i) { in(i, {"update-ref", "-d", backup_ref_of(i)}); }

Result<std::vector<Plan>> plan_owners(const Record& record, bool side_by_side) {
    return plan::v1_preservation_owners(native_fs(), *backend(), workspace->root(), record, side_by_side);
}

class SideBySidePlans : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        workspace = new MergeWorkspace(fast_forwarded_members());
        merged = new Record(integrated(*workspace, {}));
    }
    static void TearDownTestSuite() {
        delete merged;
        delete workspace;
    }
};

struct Broken {
    std::string name;
    // Breaks some owners (and maybe the record); `undo` puts the owners back.
    std::function<void(Record&)> setup;
    std::function<void()> undo;
    std::string expected;
};

std::vector<Broken> broken_owners() {
    return {
        {"TheFirstOwnerInOrderWins",
         [](Record&) {
             in(11, {"checkout", "-q", "--detach"});
             in(2, {"checkout", "-q", "--detach"});
         },
         [] {
             in(2, {"checkout", "-q", "main"});
             in(11, {"checkout", "-q", "main"});
         },
         refusal_of(2, detached)},
        {"EveryPlanComesBeforeAnyEvidence",
         [](Record&) {
             foreign_backup_ref(0);
             in(13, {"checkout", "-q", "--detach"});
         },
         [] {
             in(13, {"checkout", "-q", "main"});
             drop_backup_ref(0);
         },
         refusal_of(13, detached)},
        {"TheFirstEvidenceInOrderWins",
         [](Record&) {
             hand_made_preservation_stash(repo(9));
             foreign_backup_ref(4);
         },
         [] {
             drop_backup_ref(4);
             in(9, {"stash", "drop", "-q"});
         },
         refusal_of(4, foreign_ref)},
        {"ARecordRefusalComesAfterTheOwnersBeforeIt",
         [](Record& r) {
             r.selected_targets.insert(r.selected_targets.begin() + 6, "mem_ghost");
             in(3, {"checkout", "-q", "--detach"});
         },
         [] { in(3, {"checkout", "-q", "main"}); }, refusal_of(3, detached)},
        {"ARecordRefusalComesBeforeAnyEvidence",
         [](Record& r) {
             r.selected_targets.insert(r.selected_targets.begin() + 6, "mem_ghost");
             foreign_backup_ref(1);
         },
         [] { drop_backup_ref(1); },
         plain_refusal("merge record is missing participant 'mem_ghost'", ErrorCode::MergeRecordUnreadable)},
    };
}

class SideBySideRefusals : public SideBySidePlans, public ::testing::WithParamInterface<Broken> {};

TEST_F(SideBySidePlans, GiveThePlansOfOneOwnerAfterAnother) {
    const auto together = plan_owners(*merged, true);
    ASSERT_TRUE(together) << together.error().message;
    ASSERT_EQ(together->size(), static_cast<std::size_t>(owner_count));
    EXPECT_EQ(answer(together), answer(plan_owners(*merged, false)));
    for (int i = 0; i < owner_count; ++i) EXPECT_EQ((*together)[i].owner_id, member_id(i));
}

TEST_P(SideBySideRefusals, GiveTheRefusalOneOwnerAfterAnotherMeetsFirst) {
    Record record = *merged;
    GetParam().setup(record);
    const std::string together = answer(plan_owners(record, true));
    const std::string in_order = answer(plan_owners(record, false));
    GetParam().undo();
    EXPECT_EQ(together, GetParam().expected);
    EXPECT_EQ(in_order, GetParam().expected);
    ASSERT_TRUE(plan_owners(*merged, true)) << "the case left its owners as it found them";
}

INSTANTIATE_TEST_SUITE_P(Owners, SideBySideRefusals, ::testing::ValuesIn(broken_owners()),
                         [](const auto& info) { return info.param.name; });

// Between two observations of one command, each with its owners read side by side through the
// repositories the command keeps open, an owner's repository changes by hand: the second
// observation refuses as a fresh plan does (or, with no refusal named, plans as the first did),
// and every kept repository is given back.
struct Change {
    std::string name;
    std::function<void(const fs::path& repo)> change;
    std::function<void(const fs::path& repo)> undo;
    std::string refusal;
};

// The second observation's answer a change asks for.
std::string expected_after(const Change& change, const std::string& first) {
    return change.refusal.empty() ? first : refusal_of(7, change.refusal);
}

std::vector<Change> changes() {
    const Owner owner = Owner::participant(member_id(7));
    return {
        {"ABranchMovedBelowTheResult",
         [](const fs::path& repo) { git_ok(repo, {"reset", "-q", "--hard", "HEAD~1"}); },
         [](const fs::path& repo) { git_ok(repo, {"reset", "-q", "--hard", "ORIG_HEAD"}); },
         "preservation owner was rewound or diverged from its immutable anchor"},
        {"ABackupRefMadeByHand",
         [owner](const fs::path& repo) { git_ok(repo, {"update-ref", backup_ref(owner), rev_parse(repo, "HEAD")}); },
         [owner](const fs::path& repo) { git_ok(repo, {"update-ref", "-d", backup_ref(owner)}); }, foreign_ref},
        {"AStashPushedByHand", [](const fs::path& repo) { hand_made_preservation_stash(repo); },
         [](const fs::path& repo) { git_ok(repo, {"stash", "drop", "-q"}); }, foreign_stash},
        {"AMergeStateWritten",
         [](const fs::path& repo) { write_file(repo / ".git" / "MERGE_HEAD", rev_parse(repo, "HEAD") + "\n"); },
         [](const fs::path& repo) { fs::remove(repo / ".git" / "MERGE_HEAD"); },
         "preservation requires a clean native Git integration state"},
        {"HeadDetached", [](const fs::path& repo) { git_ok(repo, {"checkout", "-q", "--detach"}); },
         [](const fs::path& repo) { git_ok(repo, {"checkout", "-q", "main"}); }, detached},
        {"TheBranchMovedIntoPackedRefsOnly",
         [](const fs::path& repo) {
             git_ok(repo, {"update-ref", "refs/heads/main", "HEAD~1"});
             git_ok(repo, {"pack-refs", "--all"});
         },
         [](const fs::path& repo) { git_ok(repo, {"update-ref", "refs/heads/main", "main@{1}"}); },
         "preservation owner was rewound or diverged from its immutable anchor"},
        {"TheBranchPackedByHand", [](const fs::path& repo) { git_ok(repo, {"pack-refs", "--all"}); },
         [](const fs::path&) {}, ""},
    };
}

class KeptOwners : public SideBySidePlans, public ::testing::WithParamInterface<Change> {};

TEST_P(KeptOwners, SeeWhatChangedBetweenTwoObservations) {
    KeptRepositories kept;
    const auto observe = [&] {
        const KeptRepositories::Reads reads(&kept);
        const RepositoryReuse reuse;
        return answer(plan_owners(*merged, true));
    };
    const std::string first = observe();
    ASSERT_EQ(first, answer(plan_owners(*merged, false)));
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(owner_count)) << "every owner's repository is kept";
    EXPECT_EQ(kept.lent(), 0U);

    GetParam().change(repo(7));
    const std::string second = observe();
    GetParam().undo(repo(7));
    EXPECT_EQ(second, expected_after(GetParam(), first));
    EXPECT_EQ(kept.lent(), 0U) << "every kept repository is given back when its reads end";
    EXPECT_EQ(observe(), first) << "undone, the owners plan as before";
}

INSTANTIATE_TEST_SUITE_P(Owners, KeptOwners, ::testing::ValuesIn(changes()),
                         [](const auto& info) { return info.param.name; });

// The same between two observations read on threads kept for the whole command: the second
// observation starts no thread of its own, and what changed by hand in between, in the repository
// or against the evidence the record holds, gives the refusal of a fresh plan.
struct Kept {
    KeptRepositories repositories;
    KeptThreads threads;

    std::string observe(const Record& record) {
        const KeptRepositories::Reads reads(&repositories);
        const KeptThreads::Use use(&threads);
        const RepositoryReuse reuse;
        return answer(plan_owners(record, true));
    }
};

class KeptOwnersOnKeptThreads : public SideBySidePlans, public ::testing::WithParamInterface<Change> {};

TEST_P(KeptOwnersOnKeptThreads, SeeWhatChangedBetweenTwoObservations) {
    Kept kept;
    const std::string first = kept.observe(*merged);
    ASSERT_EQ(first, answer(plan_owners(*merged, false)));
    const std::size_t started = kept.threads.started();
    EXPECT_GE(started, 1U) << "the owners are read side by side";

    GetParam().change(repo(7));
    const std::string second = kept.observe(*merged);
    GetParam().undo(repo(7));
    EXPECT_EQ(second, expected_after(GetParam(), first));
    EXPECT_EQ(kept.threads.started(), started) << "the second observation reads on the threads of the first";
    EXPECT_EQ(kept.repositories.lent(), 0U);
    EXPECT_EQ(kept.observe(*merged), first);
}

INSTANTIATE_TEST_SUITE_P(Owners, KeptOwnersOnKeptThreads, ::testing::ValuesIn(changes()),
                         [](const auto& info) { return info.param.name; });

// The stash log with `from` put as `to` (of the same length) in place.
void rewrite_stash_log(const fs::path& repo, std::string_view from, std::string_view to) {
    const fs::path log = repo / ".git" / "logs" / "refs" / "stash";
    std::string text = qov_test::read_file(log);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    write_file(log, text);
}

// Owner 7 backed up and stashed as the record says; each case changes its evidence by hand.
struct EvidenceChange {
    std::string name;
    std::function<void(const fs::path& repo, const Evidence& row)> change;
    std::function<void(const fs::path& repo, const Evidence& row)> undo;
    std::string refusal;
};

std::vector<EvidenceChange> evidence_changes() {
    return {
        {"TheBackupRefMoved",
         [](const fs::path& repo, const Evidence& row) { git_ok(repo, {"update-ref", *row.backup_ref, rev_parse(repo, "HEAD~1")}); },
         [](const fs::path& repo, const Evidence& row) { git_ok(repo, {"update-ref", *row.backup_ref, *row.backup_commit}); },
         foreign_ref},
        {"TheStashDropped", [](const fs::path& repo, const Evidence&) { git_ok(repo, {"stash", "drop", "-q"}); },
         [](const fs::path& repo, const Evidence& row) {
             git_ok(repo, {"stash", "store", "-m", stash_message(), *row.stash_object_id});
         },
         foreign_stash},
        {"AnotherStashMade", [](const fs::path& repo, const Evidence&) { hand_made_preservation_stash(repo); },
         [](const fs::path& repo, const Evidence&) { git_ok(repo, {"stash", "drop", "-q"}); }, foreign_stash},
        // The stash log keeps its size and its stash: only the message the stash is known by changes.
        {"TheStashLogRewrittenToTheSameSize",
         [](const fs::path& repo, const Evidence&) { rewrite_stash_log(repo, "merge preservation", "merge preservatioN"); },
         [](const fs::path& repo, const Evidence&) { rewrite_stash_log(repo, "merge preservatioN", "merge preservation"); },
         foreign_stash},
    };
}

class RecordedEvidenceOnKeptThreads : public SideBySidePlans, public ::testing::WithParamInterface<EvidenceChange> {};

TEST_P(RecordedEvidenceOnKeptThreads, SeeWhatChangedBetweenTwoObservations) {
    const Owner owner = Owner::participant(member_id(7));
    Record record = *merged;
    const Evidence row = preserved_row(repo(7), owner, preservation_stash(repo(7)));
    record.participants.at(member_id(7)).preservation = {row};

    Kept kept;
    const std::string first = kept.observe(record);
    EXPECT_EQ(first, answer(plan_owners(record, false)));
    EXPECT_NE(first.find(*row.backup_commit), std::string::npos) << first;
    const std::size_t started = kept.threads.started();

    GetParam().change(repo(7), row);
    const std::string second = kept.observe(record);
    GetParam().undo(repo(7), row);
    EXPECT_EQ(second, refusal_of(7, GetParam().refusal));
    EXPECT_EQ(kept.threads.started(), started);
    EXPECT_EQ(kept.observe(record), first) << "undone, the owners plan as before";

    in(7, {"stash", "drop", "-q"});
    drop_backup_ref(7);
    ASSERT_TRUE(plan_owners(*merged, true)) << "the case left its owners as it found them";
}

INSTANTIATE_TEST_SUITE_P(Owners, RecordedEvidenceOnKeptThreads, ::testing::ValuesIn(evidence_changes()),
                         [](const auto& info) { return info.param.name; });

// The bundle's write lists the stash of every owner before the one it adds, side by side through
// the repositories an earlier observation kept open: stashes pushed by hand in between are seen,
// the first owner in order is the one refused, nothing is written, and once they are gone the file
// is the bundle a listing of one owner after another gives.
TEST_F(SideBySidePlans, ABundleWriteThroughKeptRepositoriesSeesStashesMadeByHand) {
    namespace bundle = merge::preserve::checked_bundle;
    Record record = *merged;
    for (int i = 0; i < owner_count; ++i) {
        const Owner owner = Owner::participant(member_id(i));
        record.participants.at(member_id(i)).preservation = {preserved_row(repo(i), owner, preservation_stash(repo(i)))};
    }
    const fs::path file = workspace->root() / ".qov/stash/bundles/stash_mrg_01.yaml";
    fs::create_directories(file.parent_path());
    const auto plans = plan_owners(record, false);
    ASSERT_TRUE(plans) << plans.error().message;
    const Owner last = Owner::participant(member_id(owner_count - 1));

    KeptRepositories kept;
    {
        const KeptRepositories::Reads reads(&kept);
        const RepositoryReuse reuse;
        ASSERT_TRUE(plan_owners(record, true));
    }
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(owner_count));
    const auto write = [&](const Owner& owner) {
        const KeptRepositories::Reads reads(&kept);
        return outcome(bundle::v1_write_bundle_checked(native_fs(), *backend(), workspace->root(), record, *plans, owner));
    };
    for (int i = 0; i + 1 < owner_count; ++i) ASSERT_EQ(write(Owner::participant(member_id(i))), "ok") << i;
    const std::string before_last = read_file(file);

    hand_made_preservation_stash(repo(10));
    hand_made_preservation_stash(repo(3));
    EXPECT_EQ(write(last), refusal_of(3, "bundle source stash is missing or duplicated"));
    EXPECT_EQ(read_file(file), before_last);
    EXPECT_EQ(kept.lent(), 0U);

    in(3, {"stash", "drop", "-q"});
    in(10, {"stash", "drop", "-q"});
    EXPECT_EQ(write(last), "ok");
    const auto expected = bundle::expected_bundle(*backend(), record, *plans, plans->size());
    ASSERT_TRUE(expected) << expected.error().message;
    EXPECT_EQ(read_file(file), expected->to_yaml().value_or(""));

    fs::remove_all(workspace->root() / ".qov/stash");
    for (int i = 0; i < owner_count; ++i) {
        in(i, {"stash", "drop", "-q"});
        drop_backup_ref(i);
    }
    ASSERT_TRUE(plan_owners(*merged, true)) << "the test left its owners as it found them";
}

}  // namespace
}  // namespace preserve_test
