// The coordinated merge through its front door, killed or failed at each of its steps: every
// mutating file call (record writes included) and every labelled Git effect, for a start that
// fast-forwards one member, merges another and publishes on the root, and for a continue after a
// staged resolution. After each stop the command a user runs next (continue while a record is
// open, else the same start again) completes, or refuses with advice that, followed, completes;
// the workspace then equals the one an undisturbed run leaves, up to the commit ids and times a
// run makes anew: every branch's history, worktree and index, the root's files, the archived
// record, each action once in the branch's reflog, everything reachable before still reachable,
// and no temporary file left behind.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifact/durable_write.hpp"
#include "git/backend.hpp"
#include "git/git2_handles.hpp"
#include "git/libgit2_init.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/merge.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/runtime/front_door.hpp"
#include "workspace_runtime/open_record.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace merge_crash_test {
namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// Which command is interrupted.
enum class Scenario { Start, Continue };
// Where the workspace stands: the tests' own disk (no crash recovery there), or a disk the
// crash-recovery checks admit.
enum class Volume { OwnDisk, Admitted };

struct Mode {
    Scenario scenario;
    Volume volume;
    CallFault fault;
};

std::string mode_name(const Mode& mode) {
    return std::string(mode.scenario == Scenario::Start ? "Start" : "Continue") + qov_test::fault_test_name(mode.fault) +
           (mode.volume == Volume::Admitted ? "OnAdmittedVolume" : "");
}

// Counts the events of a run: every answer past the invocation sits between one started and one
// finished event.
class CountingSink final : public qov_core::operation::eventemitter::EventSink {
public:
    void deliver(msg::OperationEvent) override { ++events; }
    int events = 0;
};

using Outcome = std::optional<std::string>;  // none: completed; else what the command answered

// The state names of the answer, for messages.
std::string state_text(msg::MergeOperationState state) { return std::string(qov_core::protocol::enum_name(state)); }

// One merge command over the backend, as the module runs it: the request id, and so the merge id
// and every id minted from it, is the same in every run of the same command.
// `supported`, when given, learns whether the answer says the volume supports crash recovery.
Outcome merge_command(const qov_core::git::Git2Repository& backend, const fs::path& root, msg::MergeOp op,
                      bool* supported = nullptr) {
    msg::MergeRequest request;
    request.meta.request_id = op == msg::MergeOp::start ? "crash_start" : "crash_continue";
    request.meta.schema_version = "qov.protocol/v0";
    request.meta.invocation = msg::InvocationContext{root.native()};
    request.op = op;
    if (op == msg::MergeOp::start) request.source_ref = "feature";
    CountingSink sink;
    const auto answer = qov_core::workspace_ops::merge::runtime::dispatch::handle_merge_with_events(
        backend, root, std::move(request), "op_" + std::string(op == msg::MergeOp::start ? "crash_start" : "crash_continue"),
        sink);
    if (!answer) return answer.error().message;
    if (supported) *supported = answer->crash_recovery && answer->crash_recovery->supported;
    if (answer->state == msg::MergeOperationState::Completed) return std::nullopt;
    // Not completed: the state, and what each participant that is not settled says of itself.
    std::string said = "answered " + state_text(answer->state);
    for (const auto& repo : answer->repos) {
        for (const auto& drift : repo.drift) said += fmt::format("; {} drift: {}", repo.member_id, drift.message);
        if (repo.pending_action) {
            said += fmt::format("; {} pending action {}: {}", repo.member_id,
                                qov_core::protocol::enum_name(repo.pending_action->outcome),
                                repo.pending_action->message.value_or(""));
        }
        if (repo.error) said += fmt::format("; {} error: {}", repo.member_id, repo.error->message);
    }
    return said;
}

// Whether a merge is open, as every command of the workspace decides it; an unreadable record
// counts as open (a command must then say what to do).
bool open_record_exists(const fs::path& root) {
    const auto open = qov_core::workspace_ops::merge::open_record::classify_open_record_in(
        *qov_core::filesystem::native::NativeFileSystem::shared(), root);
    return !open || open->has_value();
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The commits of one repository, as one `git log --all` lists them: each with its tree, parents
// and message, in topological order (children first).
struct Commit {
    std::string tree;
    std::string parents;  // ids, one space between
    std::string subject;
    std::string message;
};
struct History {
    std::vector<std::string> order;
    std::map<std::string, Commit> commits;
};

History history_of(const fs::path& repo) {
    History history;
    // One record per commit, ended by 0x1e; fields parted by 0x1f.
    const std::string text = git_ok(repo, {"log", "--all", "--topo-order", "--format=%H%x1f%T%x1f%P%x1f%s%x1f%B%x1e"});
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\x1e', at);
        if (end == std::string::npos) end = text.size();
        std::string record = text.substr(at, end - at);
        at = end + 1;
        if (!record.empty() && record.front() == '\n') record.erase(0, 1);
        if (record.empty()) continue;
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const std::size_t to = record.find('\x1f', from);
            fields.push_back(record.substr(from, to == std::string::npos ? std::string::npos : to - from));
            if (to == std::string::npos) break;
            from = to + 1;
        }
        if (fields.size() != 5) {
            ADD_FAILURE() << "unreadable log record in " << repo << ": " << record;
            continue;
        }
        history.order.push_back(fields[0]);
        history.commits[fields[0]] = Commit{fields[1], fields[2], fields[3], fields[4]};
    }
    return history;
}

// The messages of a reference's log, oldest first, read from Git's own file of it.
std::string reflog_messages(const fs::path& repo, const std::string& ref) {
    std::string out;
    for (const std::string& line : lines_of(file_text(repo / ".git" / "logs" / ref))) {
        const std::size_t tab = line.find('\t');
        out += (tab == std::string::npos ? std::string() : line.substr(tab + 1)) + "\n";
    }
    return out;
}

// The parts of a repository the real git has already vouched for in the same snapshot (its
// status read the index, its log read every commit), read in-process: the references, the index
// entries, a commit's tree and a blob's bytes.
class RepositoryReader {
public:
    explicit RepositoryReader(const fs::path& path) {
        EXPECT_TRUE(qov_core::git::ensure_libgit2_initialized().has_value());
        git_repository* raw = nullptr;
        if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
            ADD_FAILURE() << "cannot open " << path << ": " << last_error();
        }
        repo_.reset(raw);
    }

    // Every reference below one of the prefixes with the commit it names, by name.
    std::map<std::string, std::string> references(const std::vector<std::string>& prefixes) const {
        std::map<std::string, std::string> out;
        git_reference_iterator* raw = nullptr;
        if (!repo_ || git_reference_iterator_new(&raw, repo_.get()) < 0) return out;
        qov_core::git::ReferenceIteratorPtr iterator(raw);
        for (git_reference* ref = nullptr; git_reference_next(&ref, iterator.get()) == 0;) {
            qov_core::git::ReferencePtr owned(ref);
            const std::string name = git_reference_name(ref);
            if (std::ranges::none_of(prefixes, [&](const std::string& p) { return name.starts_with(p); })) continue;
            const git_oid* target = git_reference_target(ref);
            out[name] = target ? qov_core::git::oid_hex(*target) : "symbolic";
        }
        return out;
    }

    // As `git ls-files --stage` lists them: "<mode> <id> <stage>\t<path>".
    std::string index_entries() const {
        std::string out;
        git_index* raw = nullptr;
        if (!repo_ || git_repository_index(&raw, repo_.get()) < 0) {
            ADD_FAILURE() << "cannot read the index: " << last_error();
            return out;
        }
        qov_core::git::IndexPtr index(raw);
        for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
            const git_index_entry* e = git_index_get_byindex(index.get(), i);
            out += fmt::format("{:06o} {} {}\t{}\n", e->mode, qov_core::git::oid_hex(e->id), git_index_entry_stage(e),
                               e->path);
        }
        return out;
    }

    // As `git ls-tree -r <commit>` lists them: "<mode> <type> <id>\t<path>".
    std::string tree_entries(const std::string& commit) const {
        std::string out;
        git_object* raw = nullptr;
        if (!repo_ || git_revparse_single(&raw, repo_.get(), (commit + "^{tree}").c_str()) < 0) {
            ADD_FAILURE() << "cannot read the tree of " << commit << ": " << last_error();
            return out;
        }
        qov_core::git::ObjectPtr tree(raw);
        const auto each = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
            if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
            *static_cast<std::string*>(payload) += fmt::format(
                "{:06o} {} {}\t{}{}\n", static_cast<unsigned>(git_tree_entry_filemode(entry)),
                git_object_type2string(git_tree_entry_type(entry)), qov_core::git::oid_hex(*git_tree_entry_id(entry)),
                root, git_tree_entry_name(entry));
            return 0;
        };
        git_tree_walk(reinterpret_cast<git_tree*>(tree.get()), GIT_TREEWALK_PRE, each, &out);
        return out;
    }

    std::string blob(const std::string& id) const {
        git_object* raw = nullptr;
        if (!repo_ || git_revparse_single(&raw, repo_.get(), id.c_str()) < 0 || git_object_type(raw) != GIT_OBJECT_BLOB) {
            ADD_FAILURE() << "cannot read the blob " << id << ": " << last_error();
            return {};
        }
        qov_core::git::ObjectPtr owned(raw);
        const auto* blob = reinterpret_cast<const git_blob*>(raw);
        return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob));
    }

private:
    static std::string last_error() {
        const git_error* e = git_error_last();
        return e && e->message ? e->message : "";
    }
    qov_core::git::RepoPtr repo_;
};

// What a workspace holds, with every commit id made by a run replaced by what the commit is (its
// message, parents and tree), the marker id a run mints replaced by a placeholder, and every
// millisecond time and SHA-256 digest masked (the digests cover files that name the marker).
// Per repository it asks the real `git` for every commit and for the status, reads reference logs,
// HEAD and the merge state from Git's own files and the rest in-process.
using Snapshot = std::map<std::string, std::string>;

class WorkspaceState {
public:
    // The commits every repository of the workspace holds before the command runs.
    void remember_before(const std::vector<fs::path>& repos) {
        for (const fs::path& repo : repos) {
            for (const auto& [id, commit] : history_of(repo).commits) before_[repo].insert(id);
        }
    }

    Snapshot snapshot(const fs::path& root, const std::vector<fs::path>& repos) {
        names_.clear();
        markers_.clear();
        if (fs::exists(root / "qov.conf" / "markers")) {
            for (const auto& entry : fs::directory_iterator(root / "qov.conf" / "markers")) {
                const std::string stem = entry.path().stem().string();
                if (stem != "conf-integrity") markers_.push_back(stem);
            }
        }
        // A second marker stays as it is, so that it shows.
        if (markers_.size() > 1) markers_.clear();
        std::map<fs::path, History> histories;
        std::map<fs::path, std::string> statuses;
        std::map<fs::path, RepositoryReader> readers;
        for (const fs::path& repo : repos) {
            histories[repo] = history_of(repo);
            statuses[repo] = git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});
            readers.emplace(repo, RepositoryReader(repo));
        }
        // The root's files name the members' commits: the members' are named first.
        for (auto repo = repos.rbegin(); repo != repos.rend(); ++repo) {
            name_new_commits(*repo, histories[*repo], readers.at(*repo));
        }
        Snapshot s;
        for (const fs::path& repo : repos) {
            const std::string at = fs::relative(repo, root).string();
            const History& history = histories[repo];
            const RepositoryReader& reader = readers.at(repo);
            for (const auto& [ref, tip] : reader.references({"refs/heads/", "refs/qov/"})) {
                s[at + " " + normalised(ref)] = reachable_from(history, tip);
                s[at + " reflog " + normalised(ref)] = reflog_messages(repo, ref);
            }
            s[at + " HEAD"] = file_text(repo / ".git" / "HEAD");
            s[at + " index"] = entries(reader, reader.index_entries(), 1);
            s[at + " status"] = statuses[repo];
            s[at + " merge head"] = fs::exists(repo / ".git" / "MERGE_HEAD") ? "present" : "absent";
            // Everything reachable before the command is reachable still.
            for (const std::string& id : before_[repo]) {
                if (!history.commits.contains(id)) s[at + " lost " + id] = "unreachable";
            }
        }
        // The root's files and the records, each file's content; a temporary file of the durable
        // writer is left behind wrongly. A killed record rewrite leaves its temporary by design
        // (its name is its process's own, never reused): those are only counted.
        for (const fs::path& dir : {root / "qov.conf", root / ".qov" / "merge"}) {
            if (!fs::exists(dir)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                if (!entry.is_regular_file()) continue;
                const std::string name = entry.path().filename().string();
                const std::string at = normalised(fs::relative(entry.path(), root).string());
                static const std::regex record_temporary(".+\\.yaml\\.[0-9]+\\.[0-9]+\\.v1\\.tmp");
                if (std::regex_match(name, record_temporary)) {
                    ++record_temporaries;
                } else if (qov_core::artifact::parse_temporary_name(name)) {
                    s["temporary " + at] = "left behind";
                } else {
                    s["file " + at] = normalised(file_text(entry.path()));
                }
            }
        }
        return s;
    }

private:
    void name_new_commits(const fs::path& repo, const History& history, const RepositoryReader& reader) {
        for (auto id = history.order.rbegin(); id != history.order.rend(); ++id) {
            if (before_[repo].contains(*id)) continue;
            const Commit& commit = history.commits.at(*id);
            const std::string tree =
                fmt::format("tree#{:x}", std::hash<std::string>{}(entries(reader, reader.tree_entries(*id), 2)));
            names_[*id] = fmt::format("new({} of {} {})", commit.subject, normalised(commit.parents), tree);
            // The record names the root's new tree too.
            names_.emplace(commit.tree, tree);
        }
    }

    // Every commit the tip reaches, each with its parents and message as normalised, in an order of
    // that text alone (so that two runs' commit times cannot reorder them).
    std::string reachable_from(const History& history, const std::string& tip) const {
        std::set<std::string> seen;
        std::vector<std::string> todo{tip};
        std::vector<std::string> lines;
        while (!todo.empty()) {
            const std::string id = todo.back();
            todo.pop_back();
            if (!seen.insert(id).second) continue;
            const auto found = history.commits.find(id);
            if (found == history.commits.end()) {
                lines.push_back(normalised(id) + " missing\n");
                continue;
            }
            lines.push_back(normalised(id + " " + found->second.parents + "\n" + found->second.message));
            for (const std::string& parent : lines_of_words(found->second.parents)) todo.push_back(parent);
        }
        std::ranges::sort(lines);
        std::string out;
        for (const std::string& line : lines) out += line + "\n";
        return out;
    }
    static std::vector<std::string> lines_of_words(const std::string& text) {
        std::vector<std::string> words;
        std::istringstream in(text);
        for (std::string word; in >> word;) words.push_back(word);
        return words;
    }

    // Index or tree entries ("<mode> <id> ..." then a tab and the path; the id is the field numbered
    // `id_field` from 0) with the id of every file below qov.conf/ replaced by its content as
    // normalised, since those files name the marker.
    std::string entries(const RepositoryReader& reader, const std::string& listing, std::size_t id_field) {
        std::string out;
        for (const std::string& line : lines_of(listing)) {
            const std::size_t tab = line.find('\t');
            const std::string path = line.substr(tab + 1);
            std::vector<std::string> parts = lines_of_words(line.substr(0, tab));
            if (path.starts_with("qov.conf/") && parts.size() > id_field) {
                parts[id_field] =
                    fmt::format("content#{:x}", std::hash<std::string>{}(normalised(blob_text(reader, parts[id_field]))));
            }
            for (const std::string& part : parts) out += part + " ";
            out += normalised(path) + "\n";
        }
        return out;
    }

    // A blob's bytes; a blob id names the same bytes in every repository and every run.
    std::string blob_text(const RepositoryReader& reader, const std::string& id) {
        const auto known = blobs_.find(id);
        if (known != blobs_.end()) return known->second;
        return blobs_[id] = reader.blob(id);
    }

    static void replace_all(std::string& text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    std::string normalised(std::string text) const {
        for (const auto& [id, name] : names_) replace_all(text, id, name);
        for (const std::string& marker : markers_) replace_all(text, marker, "<marker>");
        static const std::regex millis("\\b1[0-9]{12}\\b");
        static const std::regex digest("\\b[0-9a-f]{64}\\b");
        return std::regex_replace(std::regex_replace(text, millis, "<ms>"), digest, "<sha256>");
    }

public:
    // Temporaries of killed record rewrites seen by the snapshots so far.
    int record_temporaries = 0;

private:
    std::map<fs::path, std::set<std::string>> before_;
    std::map<std::string, std::string> names_;
    std::map<std::string, std::string> blobs_;
    std::vector<std::string> markers_;
};

// Whether the two are equal, with a failure for every difference.
bool expect_same(const Snapshot& expected, const Snapshot& actual) {
    bool same = true;
    for (const auto& [key, value] : expected) {
        const auto found = actual.find(key);
        if (found == actual.end()) {
            ADD_FAILURE() << key << " is missing";
            same = false;
        } else if (found->second != value) {
            EXPECT_EQ(found->second, value) << key;
            same = false;
        }
    }
    for (const auto& [key, value] : actual) {
        if (expected.contains(key)) continue;
        ADD_FAILURE() << key << " is extra: " << value;
        same = false;
    }
    return same;
}

class MergeCrash : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        const Mode mode = GetParam();
        if (mode.scenario == Scenario::Start) {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"ff", SourceShape::FastForward},
                                                                          {"tm", SourceShape::CleanMerge}});
        } else {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"ff", SourceShape::FastForward},
                                                                          {"cf", SourceShape::Conflict}});
        }
        root_ = ws_->root();
        // The root takes part up to date: its own "feature" is its head.
        git_ok(root_, {"branch", "feature"});
        repos_ = {root_};
        for (const auto& member : ws_->members()) repos_.push_back(member.repo);
        // The workspace each run starts from is kept aside and copied back. A continue starts
        // after the start stopped at the conflict; on an admitted volume that start made a catalog
        // that knows the workspace's directories by their identities, which a copy does not keep,
        // so there the workspace before the start is kept and every run makes its start again.
        if (mode.scenario == Scenario::Continue && !start_each_run()) stop_at_the_conflict();
        if (HasFatalFailure()) return;
        fs::copy(root_, template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (start_each_run()) stop_at_the_conflict();
        if (HasFatalFailure()) return;
        state_.remember_before(repos_);
    }

    bool start_each_run() const {
        return GetParam().scenario == Scenario::Continue && GetParam().volume == Volume::Admitted;
    }

    // The start stops at the conflict; the resolution is staged with plain git.
    void stop_at_the_conflict() const {
        const auto stopped = merge_command(backend_over(fresh_fs()), root_, msg::MergeOp::start);
        ASSERT_EQ(stopped, std::optional<std::string>("answered AwaitingResolution"));
        const fs::path cf = ws_->member("mem_cf").repo;
        qov_test::write_file(cf / "conflict.txt", "resolved\n");
        qov_test::write_file(cf / "nested" / "conflict.txt", "resolved\n");
        git_ok(cf, {"add", "-A"});
    }

    std::shared_ptr<FaultyFileSystem> fresh_fs() const {
        return GetParam().volume == Volume::Admitted ? FaultyFileSystem::on_admitted_volume() : FaultyFileSystem::make();
    }
    static qov_core::git::Git2Repository backend_over(const std::shared_ptr<FaultyFileSystem>& faulty) {
        return qov_core::git::Git2Repository::make_over(faulty, faulty);
    }

    void prepare() const {
        fs::remove_all(root_);
        fs::copy(template_.path() / "ws", root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (start_each_run()) stop_at_the_conflict();
    }

    msg::MergeOp interrupted() const {
        return GetParam().scenario == Scenario::Start ? msg::MergeOp::start : msg::MergeOp::continue_;
    }

    // What the user does next, as the answers advise, until the merge completed; gives what the
    // commands answered on the way. The advice followed: remove a lock file a killed Git process
    // left, remove worktree changes the answer calls unrelated, run the command again.
    std::vector<std::string> recover() const {
        std::vector<std::string> answers;
        for (int attempt = 0; attempt < 4; ++attempt) {
            // With no record open, the same start again: after a stop past the archive's rename it
            // answers the archived merge.
            const msg::MergeOp next = open_record_exists(root_) ? msg::MergeOp::continue_ : msg::MergeOp::start;
            const Outcome done = merge_command(backend_over(fresh_fs()), root_, next);
            if (!done) return answers;
            answers.push_back(*done);
            if (qov_test::remove_lock_a_killed_git_left(*done)) continue;
            std::smatch found;
            if (std::regex_search(*done, found, std::regex("participant '[^']*' at '([^']*)': preserve or remove "
                                                           "unrelated worktree changes"))) {
                git_ok(root_ / found[1].str(), {"checkout", "--", "."});
                git_ok(root_ / found[1].str(), {"clean", "-fdq"});
            } else if (done->find("run the command again") == std::string::npos) {
                break;
            }
        }
        ADD_FAILURE() << "the merge did not complete after following its advice: " << testing::PrintToString(answers);
        return answers;
    }

    std::optional<MergeWorkspace> ws_;
    fs::path root_;
    std::vector<fs::path> repos_;
    mutable WorkspaceState state_;
    qov_test::TempDir template_;
};

// Each mode prints its figures: the calls of the undisturbed command, the runs made, how many
// converged, and what the commands on the way answered.
TEST_P(MergeCrash, EveryInterruptionRecoversToTheUndisturbedWorkspace) {
    const Mode mode = GetParam();
    const auto began = std::chrono::steady_clock::now();

    prepare();
    bool supported = false;
    const auto undisturbed = fresh_fs();
    ASSERT_EQ(merge_command(backend_over(undisturbed), root_, interrupted(), &supported), std::nullopt);
    ASSERT_EQ(supported, mode.volume == Volume::Admitted);
    const Snapshot expected = state_.snapshot(root_, repos_);

    // A process stopped before a flush leaves what it left stopped after the file call before it
    // (a flush changes nothing a process's death can lose), and one stopped at a crash point has
    // done that effect: the stop-after run shows both, so the stop-before run leaves them out.
    const std::vector<qov_test::MutatingCall> calls = undisturbed->mutating_log();
    qov_test::FaultSelect select;
    if (mode.fault == CallFault::StopBefore) {
        // The calls are those of `calls` by number; only this process's log knows which are crash points.
        select = [&calls](const qov_test::MutatingCall& at) {
            const std::uint64_t n = at.number;
            if (n > calls.size()) return true;
            const auto& call = calls[n - 1];
            const bool after_a_file_call = n >= 2 && !calls[n - 2].crash_point;
            return !call.crash_point && !(FaultyFileSystem::flush(call.operation) && after_a_file_call);
        };
    }

    const auto faulty = fresh_fs();
    std::map<std::string, int> refusals;
    int killed = 0;
    int converged = 0;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, mode.fault,
        {.prepare = [&] { prepare(); },
         .operation = [&] { return merge_command(backend_over(faulty), root_, interrupted()); },
         .check =
             [&](const FaultRun& stop) {
                 SCOPED_TRACE(testing::Message() << "at " << stop.n << ": " << stop.call->operation << " "
                                                 << stop.call->places << " (" << stop.failure.value_or("killed") << ")");
                 if (stop.killed) ++killed;
                 // The calls are numbered as in the undisturbed run (a selection relies on it).
                 if (mode.fault != CallFault::Fail && stop.n <= calls.size()) {
                     EXPECT_EQ(stop.call->operation, calls[stop.n - 1].operation);
                 }
                 for (std::string answer : recover()) {
                     for (std::size_t at = answer.find(root_.native()); at != std::string::npos;
                          at = answer.find(root_.native())) {
                         answer.replace(at, root_.native().size(), "<ws>");
                     }
                     ++refusals[answer];
                 }
                 if (expect_same(expected, state_.snapshot(root_, repos_))) ++converged;
             },
         .limit = 1000},
        select);
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    EXPECT_GT(enumeration.steps, 0u);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() / 1000.0;
    std::cout << fmt::format(
        "[ matrix   ] merge {}: {} calls undisturbed, {} runs, {} killed, {} converged, {} record temporaries left, "
        "{:.1f} s;",
        mode_name(mode), calls.size(), enumeration.runs, killed, converged, state_.record_temporaries, seconds);
    for (const auto& [text, count] : refusals) std::cout << " refused " << count << "x: " << text << ";";
    std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeCrash,
    ::testing::Values(Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopBefore},
                      Mode{Scenario::Start, Volume::OwnDisk, CallFault::Fail},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::StopBefore},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::Fail},
                      Mode{Scenario::Start, Volume::Admitted, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::Admitted, CallFault::StopAfter}),
    [](const auto& info) { return mode_name(info.param); });

}  // namespace
}  // namespace merge_crash_test
