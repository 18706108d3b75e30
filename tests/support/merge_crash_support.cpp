/*
 * Runs one coordinated merge command with a fault injected at its mutating calls, lets the
 * recovery finish the merge, and checks that the workspace ends as an undisturbed run leaves it.
 * run_crash_matrix drives this: for each stop it runs the matrix's recovery, which is meant to be
 * follow_advice, then passes a fresh snapshot to expect_same. WorkspaceState makes snapshots
 * comparable by rewriting ids, markers, times and digests that differ between runs. It depends on
 * remember_before having been called ahead of the command, because a commit not remembered counts
 * as made by the run. The selectors at the end narrow which calls are stopped at, and they keep
 * state from one call to the next.
 */
#include "support/merge_crash_support.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifact/durable_write.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/git2_handles.hpp"
#include "git/libgit2_init.hpp"
#include "operation/event_sink.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_front_door.hpp"
#include "workspace_runtime/open_record.hpp"

namespace qov_test::merge_crash {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;

namespace {

// Counts the events of a run: every answer past the invocation sits between one started and one
// finished event.
class CountingSink final : public qov_core::operation::eventemitter::EventSink {
public:
    void deliver(msg::OperationEvent) override { ++events; }
    int events = 0;
};

std::string state_text(msg::MergeOperationState state) { return std::string(qov_core::protocol::enum_name(state)); }

std::string file_text(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a reference without a log or a
    // repository without the file gives an empty value in the snapshot, not an exception.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of a ref's reflog, oldest first, as its log file holds them (each after a tab).
std::string reflog_messages(const fs::path& repo, const std::string& ref) {
    std::string out;
    for (const std::string& line : lines_of(file_text(repo / ".git" / "logs" / ref))) {
        // The part before the tab holds ids, the identity and the time, which differ between runs,
        // so it is dropped. A line without a tab still adds an empty line, which keeps the number
        // of entries visible.
        const std::size_t tab = line.find('\t');
        out += (tab == std::string::npos ? "" : line.substr(tab + 1)) + "\n";
    }
    return out;
}

// Replaces every occurrence from left to right and resumes behind the inserted text, so a
// replacement that contains the searched text is not expanded again. The searched text must not be
// empty: it would match at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

msg::MergeRequest merge_request(msg::MergeOp op, const std::string& request_id, const fs::path& root) {
    msg::MergeRequest request;
    request.meta.request_id = request_id;
    request.meta.schema_version = "qov.protocol/v0";
    request.meta.invocation = msg::InvocationContext{root.native()};
    request.op = op;
    return request;
}

Outcome merge_command(const qov_core::git::Git2Repository& backend, const fs::path& root, msg::MergeRequest request,
                      bool* supported) {
    const std::string operation_id = "op_" + request.meta.request_id;
    CountingSink sink;
    const auto answer = qov_test::merge_front_door(backend, root, std::move(request), operation_id, sink);
    if (!answer) return answer.error().message;
    // Written only once there is an answer: a command refused with an error has already returned
    // and leaves the caller's value as it was.
    if (supported) *supported = answer->crash_recovery && answer->crash_recovery->supported;
    if (answer->state == msg::MergeOperationState::Completed || answer->state == msg::MergeOperationState::Aborted) {
        return std::nullopt;
    }
    // Not over: the state, and what each participant that is not settled says of itself.
    std::string said = "answered " + state_text(answer->state);
    // A participant can add several drift notes, one pending action and one error; one with none
    // of these adds nothing. The messages go in word for word because follow_advice searches this
    // text for what to do next.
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

// The classification has two layers: an error, which counts as open, and an optional record. Only
// a successful classification that holds no record gives false.
bool open_record_exists(const fs::path& root) {
    const auto open = qov_core::workspace_ops::merge::open_record::classify_open_record_in(
        *qov_core::filesystem::native::NativeFileSystem::shared(), root);
    return !open || open->has_value();
}

bool archived_record_exists(const fs::path& root) {
    // The existence test has to come first, since asking whether a missing directory is empty
    // throws. Whatever entry lies in the directory counts as an archived record.
    const fs::path done = root / ".qov" / "merge" / "done";
    return fs::exists(done) && !fs::is_empty(done);
}

// One record per commit, as `git log --all` lists them all: its tree, parents and message, in
// topological order (children first).
struct Commit {
    std::string tree;
    std::string parents;  // ids, one space between
    std::string subject;
    std::string message;
};
// The order lists ids with children first, as the log prints them; name_new_commits walks it
// backwards to meet parents first. The map serves lookups by id.
struct History {
    std::vector<std::string> order;
    std::map<std::string, Commit> commits;
};

namespace {

// Parses one log of all references into commits by id. The separators are control characters, so
// that spaces, tabs and newlines in a message cannot be taken for the end of a field.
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
        // Git ends each formatted record with a newline, which lands behind the 0x1e and so at the
        // front of the next record. For two commits the text splits into "A", "\nB" and "\n"; the
        // last becomes empty here and is skipped.
        if (!record.empty() && record.front() == '\n') record.erase(0, 1);
        if (record.empty()) continue;
        std::vector<std::string> fields;
        // Splits while keeping empty fields: a commit without parents has nothing between two
        // separators and must still give five fields. A message that itself contains 0x1f gives
        // more than five and is reported as unreadable below.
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

// Splits at any run of whitespace and yields no empty words, so the empty parent list of a first
// commit gives no parents to follow.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string git2_error() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "";
}

}  // namespace

// The parts of a repository the real git has already vouched for in the same snapshot (its status
// read the index, its log read every commit), read in-process: the references, the index entries, a
// commit's tree and a blob's bytes.
class RepositoryReader {
public:
    // A repository that cannot be opened is reported as a test failure and leaves the handle null;
    // the read methods test for that before they use it. Searching upwards is switched off because
    // a member lies inside the root's worktree: a damaged member would otherwise open an enclosing
    // repository and be compared under the wrong name.
    explicit RepositoryReader(const fs::path& path) {
        EXPECT_TRUE(qov_core::git::ensure_libgit2_initialized().has_value());
        git_repository* raw = nullptr;
        if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
            ADD_FAILURE() << "cannot open " << path << ": " << git2_error();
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
            // A symbolic reference has no direct target, so it gets a fixed word in place of an
            // id. reachable_from then finds no such commit and writes it as missing.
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
            ADD_FAILURE() << "cannot read the index: " << git2_error();
            return out;
        }
        qov_core::git::IndexPtr index(raw);
        for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
            const git_index_entry* e = git_index_get_byindex(index.get(), i);
            // The mode is printed in octal to match Git's own listing, for example 100644 for an
            // ordinary file. The entry points into the index, which therefore has to stay alive
            // through the loop.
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
            ADD_FAILURE() << "cannot read the tree of " << commit << ": " << git2_error();
            return out;
        }
        qov_core::git::ObjectPtr tree(raw);
        // The walk takes a plain C callback, so the lambda captures nothing and gets the output
        // string through the payload. The root argument is the directory's path with its closing
        // slash, empty at the top, so joining it to the entry name gives the full path.
        const auto each = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
            // Directories are not listed themselves, but the result must be 0: in a pre-order walk
            // a positive value would skip everything below them, and a negative one would end the
            // walk.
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
        if (!repo_ || git_revparse_single(&raw, repo_.get(), id.c_str()) < 0) {
            ADD_FAILURE() << "cannot read the blob " << id << ": " << git2_error();
            return {};
        }
        qov_core::git::ObjectPtr owned(raw);
        if (git_object_type(raw) != GIT_OBJECT_BLOB) {
            ADD_FAILURE() << id << " is not a blob";
            return {};
        }
        const auto* blob = reinterpret_cast<const git_blob*>(raw);
        // Built from pointer and size, so content with zero bytes is kept whole.
        return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob));
    }

private:
    qov_core::git::RepoPtr repo_;
};

// Must run before the command under test. Whatever is not remembered here is later renamed as a
// new commit, and what is remembered must still be reachable in each later snapshot.
void WorkspaceState::remember_before(const std::vector<fs::path>& repos) {
    for (const fs::path& repo : repos) {
        for (const auto& [id, commit] : history_of(repo).commits) before_[repo].insert(id);
    }
}

Snapshot WorkspaceState::snapshot(const fs::path& root, const std::vector<fs::path>& repos) {
    // Names and markers belong to one state of the workspace and are built anew for each snapshot,
    // while the remembered commits and the cached blobs carry over.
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
        // Opened after the status, which may have refreshed the index.
        readers.emplace(repo, RepositoryReader(repo));
    }
    // The root's files name the members' commits: the members' are named first.
    for (auto repo = repos.rbegin(); repo != repos.rend(); ++repo) {
        // This pass must finish before the first value is normalised below: an id without a name
        // yet would stay in the snapshot as it is and differ between runs. Going backwards names
        // members first only if the caller lists the root ahead of its members.
        name_new_commits(*repo, histories[*repo], readers.at(*repo));
    }
    Snapshot s;
    for (const fs::path& repo : repos) {
        // The relative path starts each key of this repository. The root itself becomes ".", so
        // its keys read like ". HEAD", while a member in libs/a gives "libs/a HEAD".
        const std::string at = fs::relative(repo, root).string();
        const History& history = histories[repo];
        const RepositoryReader& reader = readers.at(repo);
        // Each reference gives two values, the history it reaches and its log messages. The name
        // is normalised as well, so that a marker or a new commit id in it does not give the two
        // runs different keys.
        for (const auto& [ref, tip] : reader.references({"refs/heads/", "refs/qov/", "refs/stash"})) {
            s[at + " " + normalised(ref)] = reachable_from(history, tip);
            s[at + " reflog " + normalised(ref)] = reflog_messages(repo, ref);
        }
        s[at + " HEAD"] = normalised(file_text(repo / ".git" / "HEAD"));
        s[at + " index"] = entries(reader, reader.index_entries(), 1);
        s[at + " status"] = statuses[repo];
        s[at + " merge head"] = fs::exists(repo / ".git" / "MERGE_HEAD") ? "present" : "absent";
        // A lock file of Git's own left behind blocks the next Git command in that repository.
        for (const auto& entry : fs::recursive_directory_iterator(repo / ".git")) {
            if (entry.is_regular_file() && entry.path().extension() == ".lock") {
                s[at + " lock " + fs::relative(entry.path(), repo).string()] = "left behind";
            }
        }
        // Everything reachable before the command is reachable still.
        for (const std::string& id : before_[repo]) {
            // The history covers all references, so a commit may move from one branch to another
            // without being lost; it is reported only when no reference reaches it any more.
            if (!history.commits.contains(id)) s[at + " lost " + id] = "unreachable";
        }
    }
    // The root's files, the records and the stash bundles, each file's content; a temporary file of
    // the durable writer is left behind wrongly.
    for (const fs::path& dir : {root / "qov.conf", root / ".qov" / "merge", root / ".qov" / "stash"}) {
        if (!fs::exists(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            const std::string at = normalised(fs::relative(entry.path(), root).string());
            static const std::regex record_temporary(".+\\.yaml\\.[0-9]+\\.[0-9]+\\.v1\\.tmp");
            if (std::regex_match(name, record_temporary)) {
                ++record_temporaries;
                s["temporary " + at] = "left behind";
            } else if (qov_core::artifact::parse_temporary_name(name)) {
                s["temporary " + at] = "left behind";
            } else {
                s["file " + at] = normalised(file_text(entry.path()));
            }
        }
    }
    return s;
}

void WorkspaceState::name_new_commits(const fs::path& repo, const History& history, const RepositoryReader& reader) {
    // Only the root's trees hold files that name the marker; any other tree is named by its id.
    const bool marker_files = fs::exists(repo / "qov.conf");
    // Parents first, so that a commit's name holds its parents' names.
    for (auto id = history.order.rbegin(); id != history.order.rend(); ++id) {
        // Commits from before the run keep their real ids, since those are the same in every run
        // that starts from the same workspace.
        if (before_[repo].contains(*id)) continue;
        const Commit& commit = history.commits.at(*id);
        // The id of a root tree depends on the marker, so the tree is named by a hash of its
        // normalised entries instead. The hash is only promised to be equal within one program
        // run, so such names must not be stored and compared with those of another process.
        const std::string tree =
            marker_files ? fmt::format("tree#{:x}", std::hash<std::string>{}(entries(reader, reader.tree_entries(*id), 2)))
                         : "tree " + commit.tree;
        // The name describes the commit by subject, hash of the normalised message, parents and
        // tree, as in "new(Merge topic #5f of P1 P2 tree T)". Author and times are left out, so
        // two runs that make the same commit at different moments give it the same name.
        names_[*id] = fmt::format("new({} #{:x} of {} {})", commit.subject,
                                  std::hash<std::string>{}(normalised(commit.message)), normalised(commit.parents), tree);
        // The record names the root's new tree too.
        if (marker_files) names_.emplace(commit.tree, tree);
    }
}

// Every commit the tip reaches, each with its parents and message as normalised, in an order of that
// text alone (so that two runs' commit times cannot reorder them).
std::string WorkspaceState::reachable_from(const History& history, const std::string& tip) const {
    std::set<std::string> seen;
    std::vector<std::string> todo{tip};
    std::vector<std::string> lines;
    while (!todo.empty()) {
        const std::string id = todo.back();
        todo.pop_back();
        if (!seen.insert(id).second) continue;
        const auto found = history.commits.find(id);
        if (found == history.commits.end()) {
            // A tip or parent that the log did not list becomes a line of its own and ends the
            // walk there, so the gap shows up in the comparison.
            lines.push_back(normalised(id) + " missing\n");
            continue;
        }
        lines.push_back(normalised(id + " " + found->second.parents + "\n" + found->second.message));
        for (const std::string& parent : words_of(found->second.parents)) todo.push_back(parent);
    }
    std::ranges::sort(lines);
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Index or tree entries ("<mode> <id> ..." then a tab and the path; the id is the field numbered
// `id_field` from 0) with the id of every file below qov.conf/ replaced by its content as
// normalised, since those files name the marker.
std::string WorkspaceState::entries(const RepositoryReader& reader, const std::string& listing, std::size_t id_field) {
    std::string out;
    for (const std::string& line : lines_of(listing)) {
        const std::size_t tab = line.find('\t');
        const std::string path = line.substr(tab + 1);
        std::vector<std::string> parts = words_of(line.substr(0, tab));
        if (path.starts_with("qov.conf/") && parts.size() > id_field) {
            // With field 1, an index line "100644 ab12 0", a tab and "qov.conf/x" becomes "100644
            // content#… 0 qov.conf/x". With field 2 the same happens to a tree line, where the
            // type stands ahead of the id. Files outside qov.conf/ keep their blob id.
            parts[id_field] =
                fmt::format("content#{:x}", std::hash<std::string>{}(normalised(blob_text(reader, parts[id_field]))));
        }
        for (const std::string& part : parts) out += part + " ";
        out += normalised(path) + "\n";
    }
    return out;
}

std::string WorkspaceState::blob_text(const RepositoryReader& reader, const std::string& id) {
    const auto known = blobs_.find(id);
    if (known != blobs_.end()) return known->second;
    return blobs_[id] = reader.blob(id);
}

// The order matters: ids become names first, and then the marker is replaced, also inside the
// names just put in, since a commit's subject is taken into its name unchanged.
std::string WorkspaceState::normalised(std::string text) const {
    for (const auto& [id, name] : names_) replace_all(text, id, name);
    for (const std::string& marker : markers_) replace_all(text, marker, "<marker>");
    // Matches 13-digit numbers that start with 1, that is 1000000000000 to 1999999999999, or
    // milliseconds from September 2001 to May 2033. The word boundaries leave longer numbers and
    // digits inside a word alone.
    static const std::regex millis("\\b1[0-9]{12}\\b");
    static const std::regex digest("\\b[0-9a-f]{64}\\b");
    return std::regex_replace(std::regex_replace(text, millis, "<ms>"), digest, "<sha256>");
}

// Goes over both maps so that no difference is hidden: the first pass finds missing and changed
// values, the second finds keys that only the actual snapshot has. It does not stop at the first
// difference, so one failed run shows them all.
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

// Runs at most four commands and tests for the end before each one, so a merge that is already
// over runs none. Each unfinished answer is recorded and must lead to a known remedy; otherwise
// the loop ends and the failure at the bottom reports all answers.
std::vector<std::string> follow_advice(const fs::path& root, const std::function<Outcome()>& next,
                                       const std::function<bool()>& over) {
    std::vector<std::string> answers;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // An archived merge is done: the stop came after everything but what an answer says.
        if (over ? over() : !open_record_exists(root) && archived_record_exists(root)) return answers;
        const Outcome done = next();
        if (!done) return answers;
        answers.push_back(*done);
        if (remove_lock_a_killed_git_left(*done)) continue;
        std::smatch found;
        // The captured group is the participant's path relative to the root: "participant 'a' at
        // 'libs/a': preserve or remove unrelated worktree changes" gives libs/a. The match refers
        // into the answer's text, which lives until the end of this pass.
        if (std::regex_search(*done, found, std::regex("participant '[^']*' at '([^']*)': preserve or remove "
                                                       "unrelated worktree changes"))) {
            // Both commands are needed: the checkout restores changed and deleted tracked files,
            // and the clean removes untracked files and directories, which a checkout leaves in
            // place.
            git_ok(root / found[1].str(), {"checkout", "--", "."});
            git_ok(root / found[1].str(), {"clean", "-fdq"});
        } else if (done->find("run the command again") == std::string::npos) {
            break;
        }
    }
    ADD_FAILURE() << "the command did not end after following its advice: " << testing::PrintToString(answers);
    return answers;
}

FaultSelect changing_calls() {
    // Shared, so that copies of the returned function work on the same set. The choice depends on
    // the calls seen before, so the selector must be shown the calls in order, and each run over
    // the calls needs a new one.
    auto changed = std::make_shared<std::set<std::string>>();  // directories changed since their last flush
    return [changed](const MutatingCall& call) {
        if (call.operation == "sync_directory" || call.operation == "sync_directory_at") {
            // Erasing both answers the question and clears the mark: the first flush after a
            // change is picked, while a second one with no change between them finds nothing and
            // is left out.
            return changed->erase(call.places) > 0;
        }
        std::string places = call.places;
        // Splits the places at " -> ", four characters long. A rename "/a/x -> /b/y" marks /a/x,
        // /a, /b/y and /b, so later flushes of /a and of /b are both picked. The place itself is
        // marked too, since it may be a directory that is flushed later.
        for (std::size_t at = 0; at < places.size();) {
            const std::size_t arrow = places.find(" -> ", at);
            const fs::path place = places.substr(at, arrow == std::string::npos ? std::string::npos : arrow - at);
            changed->insert(place.string());
            changed->insert(place.parent_path().string());
            at = arrow == std::string::npos ? places.size() : arrow + 4;
        }
        return true;
    };
}

namespace {

// Looks at the whole text of the places, so a rename counts as the record's when either its source
// or its target lies there.
bool names_the_record(const MutatingCall& call) { return call.places.find("/.qov/merge") != std::string::npos; }

}  // namespace

FaultSelect record_commits_and_beside() {
    return [changing = changing_calls()](const MutatingCall& call) {
        // The stateful selector has to come first. If the record test could cut the evaluation
        // short, changes and flushes in the record's directory would go unnoticed, and later
        // flushes would be judged by outdated marks.
        return changing(call) &&
               (!names_the_record(call) || call.operation == "rename" || call.operation == "publish_source");
    };
}

FaultSelect beside_the_record() {
    return [changing = changing_calls()](const MutatingCall& call) { return changing(call) && !names_the_record(call); };
}

MatrixFigures run_crash_matrix(FaultyFileSystem& faulty, CallFault fault, const CrashMatrix& matrix) {
    const auto began = std::chrono::steady_clock::now();
    MatrixFigures figures;
    const auto enumeration = enumerate_faults(
        faulty, fault,
        {.prepare = matrix.prepare,
         .operation = matrix.command,
         .check =
             [&](const FaultRun& stop) {
                 // Adds the stop's number, call and outcome to each failure reported during
                 // recovery and comparison; without it a failure would not tell which of the many
                 // stops caused it.
                 SCOPED_TRACE(testing::Message() << "at " << stop.n << ": " << stop.call->operation << " "
                                                 << stop.call->places << " (" << stop.failure.value_or("killed") << ")");
                 ++figures.steps;
                 if (stop.killed) ++figures.killed;
                 ++figures.steps_by_call[stop.call->operation];
                 // The calls are numbered as in the undisturbed run (a selection relies on it).
                 if (fault != CallFault::Fail && stop.n <= matrix.undisturbed_calls.size()) {
                     // Stops are numbered from 1 and the list from 0, so stop 3 is compared with
                     // entry 2. An empty list switches the check off through the size test above.
                     EXPECT_EQ(stop.call->operation, matrix.undisturbed_calls[stop.n - 1].operation);
                 }
                 for (std::string answer : matrix.recover()) {
                     // The workspace path is masked so that the same refusal met at different
                     // stops adds to one count.
                     replace_all(answer, matrix.root.native(), "<ws>");
                     ++figures.refusals[answer];
                 }
                 if (expect_same(matrix.expected, matrix.snapshot())) ++figures.converged;
                 if (matrix.after) matrix.after();
             },
         .limit = 1000},
        matrix.select);
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    // A selection that picks nothing would otherwise pass without having tested a single stop.
    EXPECT_GT(figures.steps, 0u);
    figures.runs = enumeration.runs;
    figures.seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() / 1000.0;
    return figures;
}

void print_figures(std::string_view what, const MatrixFigures& figures, int record_temporaries) {
    std::cout << fmt::format("[ matrix   ] {}: {} steps, {} killed, {} converged, {} record temporaries left, {:.1f} s;",
                             what, figures.steps, figures.killed, figures.converged, record_temporaries,
                             figures.seconds);
    std::cout << " steps at";
    // Both maps are sorted by their text, so the figures come out in the same order in every run
    // and two lines can be compared directly.
    for (const auto& [call, count] : figures.steps_by_call) std::cout << " " << call << " " << count;
    std::cout << ";";
    for (const auto& [text, count] : figures.refusals) std::cout << " refused " << count << "x: " << text << ";";
    std::cout << "\n";
}

}  // namespace qov_test::merge_crash
