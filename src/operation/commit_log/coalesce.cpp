/*
 * Reads the trailers of commit messages and gathers entries of different repositories into groups.
 * marker_identity classifies a message as having no marker, an invalid one or a commit id, and
 * that result steers group_of, accepts and join. An entry is offered to groups through accepts;
 * join follows only when it agreed, else group_of starts a new group. assemble_commit_log_groups
 * runs these steps over a whole list.
 */
#include "operation/commit_log/coalesce.hpp"

#include <algorithm>

#include "artifact/record_rules.hpp"

namespace qov_core::operation::commit_log::coalesce {

namespace {

constexpr std::string_view commit_id_key = "QOV-Commit-ID";
constexpr std::string_view commit_id_prefix = "QOV-Commit-ID: ";
constexpr std::string_view workspace_id_prefix = "QOV-Workspace-ID: ";
constexpr std::string_view origin_prefix = "QOV-Origin-URL-Hash: sha256:";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A line that looks like a commit-id trailer, whatever its letter case or value.
bool is_candidate(std::string_view line) {
    // Being loose here is what makes a misspelt trailer Invalid rather than None: "qov-commit-id =
    // x" is a candidate, "QOV-Commit-IDs: x" is not.
    if (line.size() < commit_id_key.size() || !ascii_iequal(line.substr(0, commit_id_key.size()), commit_id_key)) {
        return false;
    }
    if (line.size() == commit_id_key.size()) return true;
    const char next = line[commit_id_key.size()];
    return next == '\t' || next == ' ' || next == ':' || next == '=';
}

// The line excludes its newline. A start equal to text.size() is allowed and gives an empty line;
// a larger one would make substr throw.
std::string_view line_at(std::string_view text, std::size_t start) {
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::int64_t latest_committer_time(const std::vector<CommitLogEntry>& entries) {
    // Needs at least one entry, since front() of an empty vector is undefined.
    std::int64_t latest = entries.front().committer.time;
    for (const CommitLogEntry& e : entries) latest = std::max(latest, e.committer.time);
    return latest;
}

}  // namespace

bool canonical_uuid_v7(std::string_view text) {
    // Position 19 is read only after the UUID check has succeeded.
    return artifact::require_uuid_v7("commit id", text).has_value() &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool valid_origin_url_hash(std::string_view line) {
    // The size is tested first, so the iterator past the prefix stays within the line.
    return line.size() == origin_prefix.size() + 64 && line.starts_with(origin_prefix) &&
           std::all_of(line.begin() + origin_prefix.size(), line.end(), is_lower_hex);
}

MarkerIdentity marker_identity(std::string_view message) {
    std::optional<std::string_view> candidate;
    // A start equal to the size is the empty line after a final newline. A last line without a
    // newline moves start to size + 1, which ends the loop.
    for (std::size_t start = 0; start <= message.size();) {
        const std::string_view line = line_at(message, start);
        if (is_candidate(line)) {
            // Two candidates anywhere in the message are invalid, even when they are identical.
            if (candidate) return MarkerIdentity::invalid();
            candidate = line;
        }
        start += line.size() + 1;
    }
    if (!candidate) return MarkerIdentity::none();

    // The last empty line marks where the trailer paragraph begins; a message made of the trailers
    // alone has none and is invalid.
    const std::size_t blank = message.rfind("\n\n");
    if (blank == std::string_view::npos) return MarkerIdentity::invalid();
    std::string_view paragraph = message.substr(blank + 2);
    // Only one final newline is forgiven. After two, rfind matches that very pair and the
    // paragraph is empty, hence invalid.
    if (paragraph.ends_with('\n')) paragraph.remove_suffix(1);
    const std::size_t first_end = paragraph.find('\n');
    if (paragraph.empty() || first_end == std::string_view::npos) return MarkerIdentity::invalid();

    const std::string_view first = paragraph.substr(0, first_end);
    // The candidate was found regardless of letter case and position; here it must equal the
    // paragraph's first line and carry the exact prefix.
    if (first != *candidate || first.size() < commit_id_prefix.size() || !first.starts_with(commit_id_prefix)) {
        return MarkerIdentity::invalid();
    }
    const std::string_view second = line_at(paragraph, first_end + 1);
    // The workspace id only has to be non-empty; its form is not checked.
    if (!second.starts_with(workspace_id_prefix) || second.size() <= workspace_id_prefix.size()) {
        return MarkerIdentity::invalid();
    }
    const std::string_view value = first.substr(commit_id_prefix.size());
    if (!canonical_uuid_v7(value)) return MarkerIdentity::invalid();

    const std::size_t second_end = first_end + 1 + second.size();
    // Something follows the second line, so it must be exactly one valid origin line: a fourth
    // line, or an empty third, makes the marker invalid.
    if (second_end < paragraph.size()) {
        const std::string_view third = paragraph.substr(second_end + 1);
        if (third.find('\n') != std::string_view::npos || !valid_origin_url_hash(third)) {
            return MarkerIdentity::invalid();
        }
    }
    return MarkerIdentity::id(std::string(value));
}

CommitLogGroup finished_group(std::vector<CommitLogEntry> entries, CommitLogGroup::Kind kind, std::string marker_id) {
    // Computed before the entries are moved into the group.
    const std::int64_t time = latest_committer_time(entries);
    return CommitLogGroup{std::move(entries), kind, std::move(marker_id), time};
}

CommitLogGroup group_of(CommitLogEntry&& entry, const MarkerIdentity& marker) {
    CommitLogGroup group;
    // Read while the entry is still whole, as it is moved from at the end.
    group.time = entry.committer.time;
    switch (marker.kind) {
        case MarkerIdentity::Kind::None: group.kind = CommitLogGroup::Kind::Single; break;
        case MarkerIdentity::Kind::Invalid: group.kind = CommitLogGroup::Kind::MarkerInvalid; break;
        case MarkerIdentity::Kind::CommitId:
            group.kind = CommitLogGroup::Kind::Marker;
            group.marker_id = marker.commit_id;
            break;
    }
    group.entries.push_back(std::move(entry));
    return group;
}

bool accepts(const CommitLogGroup& group, const CommitLogEntry& entry, const MarkerIdentity& marker) {
    using Kind = CommitLogGroup::Kind;
    // Comparing message and author with the first entry is enough, because every entry that joined
    // a heuristic group was equal to it.
    const CommitLogEntry& first = group.entries.front();
    switch (marker.kind) {
        case MarkerIdentity::Kind::CommitId:
            if (group.kind != Kind::Marker || group.marker_id != marker.commit_id) return false;
            break;
        case MarkerIdentity::Kind::None:
            if ((group.kind != Kind::Single && group.kind != Kind::Heuristic) || entry.message != first.message ||
                entry.author.name != first.author.name || entry.author.email != first.author.email) {
                return false;
            }
            break;
        case MarkerIdentity::Kind::Invalid: return false;
    }
    // Applies to marker groups too: a second commit of one repository with the same commit id is
    // refused and needs another group.
    if (std::any_of(group.entries.begin(), group.entries.end(),
                    [&](const CommitLogEntry& e) { return e.target.id == entry.target.id; })) {
        return false;
    }
    // A shared commit id is proof enough, so marker groups have no limit on time.
    if (marker.kind == MarkerIdentity::Kind::CommitId) return true;
    // The spread is taken over the whole group, not against the nearest entry: with times 100 and
    // 106 in the group, 110 gives 10 and fits, while 111 gives 11 and is refused.
    auto within = [&](auto time_of) {
        std::int64_t low = time_of(entry), high = low;
        for (const CommitLogEntry& e : group.entries) {
            low = std::min(low, time_of(e));
            high = std::max(high, time_of(e));
        }
        return high - low <= heuristic_window_seconds;
    };
    // Both clocks must agree, so commits made together but authored at distant times stay apart.
    return within([](const CommitLogEntry& e) { return e.committer.time; }) &&
           within([](const CommitLogEntry& e) { return e.author.time; });
}

void join(CommitLogGroup& group, CommitLogEntry&& entry) {
    // Heuristic and Marker groups keep their kind.
    if (group.kind == CommitLogGroup::Kind::Single) group.kind = CommitLogGroup::Kind::Heuristic;
    // Must precede the push, which moves the entry away.
    group.time = std::max(group.time, entry.committer.time);
    group.entries.push_back(std::move(entry));
}

std::vector<CommitLogGroup> assemble_commit_log_groups(std::span<const CommitLogEntry> entries, bool grouping) {
    std::vector<CommitLogGroup> groups;
    if (!grouping) {
        for (const CommitLogEntry& e : entries) {
            // A valid marker counts as Single here, and marker_id stays empty.
            const bool invalid = marker_identity(e.message).kind == MarkerIdentity::Kind::Invalid;
            groups.push_back(finished_group({e}, invalid ? CommitLogGroup::Kind::MarkerInvalid
                                                         : CommitLogGroup::Kind::Single));
        }
        return groups;
    }
    for (const CommitLogEntry& e : entries) {
        const MarkerIdentity marker = marker_identity(e.message);
        // The earliest created group that accepts wins, so the order of the entries can decide
        // which group one lands in.
        auto joined = std::find_if(groups.begin(), groups.end(),
                                   [&](const CommitLogGroup& g) { return accepts(g, e, marker); });
        // The span's entries are const, so a copy is made for join or group_of to take over.
        if (joined != groups.end()) join(*joined, CommitLogEntry(e));
        else groups.push_back(group_of(CommitLogEntry(e), marker));
    }
    return groups;
}

}  // namespace qov_core::operation::commit_log::coalesce
