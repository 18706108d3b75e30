#pragma once

// The commit filters of a log request: a committer-time window, author and message patterns and
// the merge switch. Patterns are RE2 expressions, matched in linear time over the raw bytes of
// a commit, so no message can make a search blow up. Times are read strictly: fixed date forms
// or epoch seconds, never Git's approximate dates.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace re2 {
class RE2;
}

namespace qov_core::operation::commit_log {
struct CommitLogEntry;
}

namespace qov_core::operation::commit_log::filter {

// A compiled pattern, shared by the copies of the filters that every history holds (searching
// a compiled RE2 is thread-safe).
using Pattern = std::shared_ptr<const re2::RE2>;

struct CommitLogFilters {
    std::optional<std::int64_t> since;  // committer time lower bound, inclusive
    std::optional<std::int64_t> until;  // committer time upper bound, inclusive
    Pattern author;                     // against "name <email>"
    Pattern message;                    // against the raw message
    bool exclude_merges = false;
    bool first_parent = false;          // changes the walk, never checked on an entry

    bool allows(const CommitLogEntry& entry) const;
};

// Seconds since the epoch of a since/until text: "@" with optionally signed decimal seconds, an
// RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS[.f]±HH[:]MM", the compact "YYYYMMDDTHHMMSS[.f]±HHMM",
// or the offset-less "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS[.f]" and "YYYY-MM-DDTHH:MM" read in the
// process's time zone, where a local time that a daylight-saving change skips or repeats is
// refused. Fractions are dropped.
Result<std::int64_t> parse_filter_time(std::string_view text);

// The name of the pattern dialect as the refusals show it.
inline constexpr std::string_view pattern_dialect = "RE2";

// No pattern without a text; a text that does not compile is refused naming the label
// ("--author" or "--grep").
Result<Pattern> compile(std::string_view label, const std::optional<std::string>& text);

}  // namespace qov_core::operation::commit_log::filter
