#include "support/merge_crash_support.hpp"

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
#include "operation/event_sink.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "workspace_ops/merge/runtime/front_door.hpp"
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

// The messages of a ref's reflog, oldest first, as its log file holds them (each after a tab).
std::string reflog_messages(const fs::path& repo, const std::string& ref) {
    std::string out;
    for (const std::string& line : lines_of(file_text(repo / ".git" / "logs" / ref))) {
        const std::size_t tab = line.find('\t');
        out += (tab == std::string::npos ? "" : line.substr(tab + 1)) + "\n";
    }
    return out;
}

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
    const auto answer = qov_core::workspace_ops::merge::runtime::dispatch::handle_merge_with_events(
        backend, root, std::move(request), operation_id, sink);
    if (!answer) return answer.error().message;
    if (supported) *supported = answer->crash_recovery && answer->crash_recovery->supported;
    if (answer->state == msg::MergeOperationState::Completed || answer->state == msg::MergeOperationState::Aborted) {
        return std::nullopt;
    }
    // Not over: the state, and what each participant that is not settled says of itself.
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

bool open_record_exists(const fs::path& root) {
    const auto open = qov_core::workspace_ops::merge::open_record::classify_open_record_in(
        *qov_core::filesystem::native::NativeFileSystem::shared(), root);
    return !open || open->has_value();
}

bool archived_record_exists(const fs::path& root) {
    const fs::path done = root / ".qov" / "merge" / "done";
    return fs::exists(done) && !fs::is_empty(done);
}

void WorkspaceState::remember_before(const std::vector<fs::path>& repos) {
    for (const fs::path& repo : repos) {
        for (const std::string& id : lines_of(git_ok(repo, {"rev-list", "--all"}))) before_[repo].insert(id);
    }
}

Snapshot WorkspaceState::snapshot(const fs::path& root, const std::vector<fs::path>& repos) {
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
    // The root's files name the members' commits: the members' are named first.
    std::map<fs::path, std::vector<std::string>> reachable;
    for (const fs::path& repo : repos) {
        reachable[repo] = lines_of(git_ok(repo, {"rev-list", "--all", "--topo-order", "--reverse"}));
    }
    for (auto repo = repos.rbegin(); repo != repos.rend(); ++repo) name_new_commits(*repo, reachable[*repo]);
    Snapshot s;
    for (const fs::path& repo : repos) {
        const std::string at = fs::relative(repo, root).string();
        // A ref's target stands for its whole history: a new commit's name holds its parents' names.
        for (const std::string& line : lines_of(
                 git_ok(repo, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/qov",
                           "refs/stash"}))) {
            const std::string ref = line.substr(0, line.find(' '));
            s[at + " " + normalised(ref)] = normalised(line.substr(line.find(' ') + 1));
            s[at + " reflog " + normalised(ref)] = reflog_messages(repo, ref);
        }
        s[at + " HEAD"] = normalised(file_text(repo / ".git" / "HEAD"));
        s[at + " index"] = entries(repo, git_ok(repo, {"ls-files", "--stage"}), 1);
        s[at + " status"] = git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});
        s[at + " merge head"] = fs::exists(repo / ".git" / "MERGE_HEAD") ? "present" : "absent";
        // A lock file of Git's own left behind blocks the next Git command in that repository.
        for (const auto& entry : fs::recursive_directory_iterator(repo / ".git")) {
            if (entry.is_regular_file() && entry.path().extension() == ".lock") {
                s[at + " lock " + fs::relative(entry.path(), repo).string()] = "left behind";
            }
        }
        // Everything reachable before the command is reachable still.
        const std::set<std::string> now(reachable[repo].begin(), reachable[repo].end());
        for (const std::string& id : before_[repo]) {
            if (!now.contains(id)) s[at + " lost " + id] = "unreachable";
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
            } else if (qov_core::artifact::parse_temporary_name(name)) {
                s["temporary " + at] = "left behind";
            } else {
                s["file " + at] = normalised(file_text(entry.path()));
            }
        }
    }
    return s;
}

void WorkspaceState::name_new_commits(const fs::path& repo, const std::vector<std::string>& reachable) {
    std::vector<std::string> args{"show", "-s", "--format=%T %P%n%B%x01"};
    for (const std::string& id : reachable) {
        if (!before_[repo].contains(id)) args.push_back(id);
    }
    if (args.size() == 3) return;
    // Only the root's trees hold files that name the marker; any other tree is named by its id.
    const bool marker_files = fs::exists(repo / "qov.conf");
    // Per commit, parents first: its tree id and parents on one line, then its message.
    const std::string listing = git_ok(repo, args);
    std::size_t from = 0;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const std::size_t stop = listing.find('\x01', from);
        std::string shown = listing.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
        from = stop == std::string::npos ? listing.size() : stop + 1;
        if (!shown.empty() && shown.front() == '\n') shown.erase(0, 1);
        const std::size_t end = shown.find('\n');
        const std::string tree_and_parents = shown.substr(0, end);
        const std::string message = end == std::string::npos ? "" : shown.substr(end + 1);
        const std::size_t space = tree_and_parents.find(' ');
        const std::string tree_id = tree_and_parents.substr(0, space);
        const std::string tree =
            marker_files ? fmt::format("tree#{:x}", std::hash<std::string>{}(entries(
                                                        repo, git_ok(repo, {"ls-tree", "-r", args[i]}), 2)))
                         : "tree " + tree_id;
        names_[args[i]] = fmt::format("new({} #{:x} of {} {})", message.substr(0, message.find('\n')),
                                      std::hash<std::string>{}(normalised(message)),
                                      space == std::string::npos ? "" : normalised(tree_and_parents.substr(space + 1)),
                                      tree);
        // The record names the root's new tree too.
        if (marker_files) names_.emplace(tree_id, tree);
    }
}

// Index or tree entries ("<mode> <id> ..." then a tab and the path; the id is the field numbered
// `id_field` from 0) with the id of every file below qov.conf/ replaced by its content as
// normalised, since those files name the marker.
std::string WorkspaceState::entries(const fs::path& repo, const std::string& listing, std::size_t id_field) const {
    std::string out;
    for (const std::string& line : lines_of(listing)) {
        const std::size_t tab = line.find('\t');
        const std::string path = line.substr(tab + 1);
        std::istringstream fields(line.substr(0, tab));
        std::vector<std::string> parts;
        for (std::string field; fields >> field;) parts.push_back(field);
        if (path.starts_with("qov.conf/") && parts.size() > id_field) {
            parts[id_field] = fmt::format(
                "content#{:x}", std::hash<std::string>{}(normalised(git_ok(repo, {"cat-file", "-p", parts[id_field]}))));
        }
        for (const std::string& part : parts) out += part + " ";
        out += normalised(path) + "\n";
    }
    return out;
}

std::string WorkspaceState::normalised(std::string text) const {
    for (const auto& [id, name] : names_) replace_all(text, id, name);
    for (const std::string& marker : markers_) replace_all(text, marker, "<marker>");
    static const std::regex millis("\\b1[0-9]{12}\\b");
    static const std::regex digest("\\b[0-9a-f]{64}\\b");
    return std::regex_replace(std::regex_replace(text, millis, "<ms>"), digest, "<sha256>");
}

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
        if (std::regex_search(*done, found, std::regex("participant '[^']*' at '([^']*)': preserve or remove "
                                                       "unrelated worktree changes"))) {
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
    auto changed = std::make_shared<std::set<std::string>>();  // directories changed since their last flush
    return [changed](const MutatingCall& call) {
        if (call.operation == "sync_directory" || call.operation == "sync_directory_at") {
            return changed->erase(call.places) > 0;
        }
        std::string places = call.places;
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

bool names_the_record(const MutatingCall& call) { return call.places.find("/.qov/merge") != std::string::npos; }

}  // namespace

FaultSelect record_commits_and_beside() {
    return [changing = changing_calls()](const MutatingCall& call) {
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
                 SCOPED_TRACE(testing::Message() << "at " << stop.n << ": " << stop.call->operation << " "
                                                 << stop.call->places << " (" << stop.failure.value_or("killed") << ")");
                 ++figures.steps;
                 if (stop.killed) ++figures.killed;
                 ++figures.steps_by_call[stop.call->operation];
                 for (std::string answer : matrix.recover()) {
                     replace_all(answer, matrix.root.native(), "<ws>");
                     ++figures.refusals[answer];
                 }
                 if (expect_same(matrix.expected, matrix.snapshot())) ++figures.converged;
                 if (matrix.after) matrix.after();
             },
         .limit = 1000},
        matrix.select);
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    EXPECT_GT(figures.steps, 0u);
    figures.seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() / 1000.0;
    return figures;
}

void print_figures(std::string_view what, const MatrixFigures& figures, int record_temporaries) {
    std::cout << fmt::format("[ matrix   ] {}: {} steps, {} killed, {} converged, {} record temporaries left, {:.1f} s;",
                             what, figures.steps, figures.killed, figures.converged, record_temporaries,
                             figures.seconds);
    std::cout << " steps at";
    for (const auto& [call, count] : figures.steps_by_call) std::cout << " " << call << " " << count;
    std::cout << ";";
    for (const auto& [text, count] : figures.refusals) std::cout << " refused " << count << "x: " << text << ";";
    std::cout << "\n";
}

}  // namespace qov_test::merge_crash
