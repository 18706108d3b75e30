/*
 * Turns the text filters of a log request into values and tests commits against them. A time text
 * goes through a chain of strict parsers that share a cursor: they fill calendar fields, have them
 * checked as a real moment, and convert them to epoch seconds with the offset in the text or with
 * the process's time zone. A pattern text becomes a shared RE2 object, and a null pointer stands
 * for a filter that was not given. The entry test compares numbers first and runs the patterns
 * last.
 */
#include "operation/commit_log/filter.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "operation/commit_log/history.hpp"

namespace qov_core::operation::commit_log::filter {

namespace {

// The pattern is dereferenced, so callers test it for null first. The search is unanchored: "fix"
// also matches "prefix".
bool matches(const Pattern& pattern, std::string_view text) { return RE2::PartialMatch(text, *pattern); }

// A cursor over the text being parsed; every reader consumes only on success.
struct Scanner {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool literal(char c) {
        if (at < text.size() && text[at] == c) return ++at, true;
        return false;
    }
    bool one_of(std::string_view set) {
        if (at < text.size() && set.find(text[at]) != std::string_view::npos) return ++at, true;
        return false;
    }
    // Exactly `count` decimal digits.
    bool digits(std::size_t count, int& out) {
        // `at` never passes the end of the text, so this subtraction cannot wrap.
        if (text.size() - at < count) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at += count;
        out = value;
        return true;
    }
    // An optional "." with one or more digits, which are dropped.
    bool fraction() {
        // No dot is a success that consumes nothing; a dot must be followed by at least one digit.
        if (!literal('.')) return true;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > first;
    }
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<std::int64_t> utc_seconds(const Fields& f) {
    using namespace std::chrono;
    const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
    // The fields are read from unsigned digits, so only the upper limits need a test. `ok()`
    // refuses days such as 2023-02-29, and a leap second written as :60 is refused too.
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    // 1970-01-02T01:00:00 has days = 1 and gives 86400 + 3600 = 90000.
    return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

bool date(Scanner& s, Fields& f, bool dashes) {
    return s.digits(4, f.year) && (!dashes || s.literal('-')) && s.digits(2, f.month) && (!dashes || s.literal('-')) &&
           s.digits(2, f.day);
}

bool clock(Scanner& s, Fields& f, bool colons, bool seconds) {
    if (!s.digits(2, f.hour) || (colons && !s.literal(':')) || !s.digits(2, f.minute)) return false;
    // Without seconds the field keeps its initial 0.
    if (!seconds) return true;
    return (!colons || s.literal(':')) && s.digits(2, f.second) && s.fraction();
}

// "±HH:MM" or "±HHMM" as seconds east of UTC; with `zulu`, also "Z".
bool offset(Scanner& s, std::int64_t& out, bool zulu, bool colon_allowed) {
    if (zulu && s.one_of("Zz")) return out = 0, true;
    int sign = 0;
    if (s.literal('+')) sign = 1;
    else if (s.literal('-')) sign = -1;
    else return false;
    int hours = 0, minutes = 0;
    if (!s.digits(2, hours)) return false;
    // The result is ignored because the colon is optional here: "+05:30" and "+0530" both pass.
    // When colons are not allowed, one makes the next digits fail.
    if (colon_allowed) s.literal(':');
    if (!s.digits(2, minutes) || hours > 23 || minutes > 59) return false;
    // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
    out = sign * (hours * 3600 + minutes * 60);
    return true;
}

std::optional<std::int64_t> with_offset(std::string_view text, bool rfc3339, bool compact) {
    Scanner s{text};
    Fields f;
    std::int64_t east = 0;
    if (!date(s, f, !compact)) return std::nullopt;
    if (!(rfc3339 ? s.one_of("Tt ") : s.literal('T'))) return std::nullopt;
    if (!clock(s, f, !compact, true)) return std::nullopt;
    // Requiring the end of the text refuses anything that trails a well-formed time.
    if (!offset(s, east, rfc3339, !compact) || !s.done()) return std::nullopt;
    const auto utc = utc_seconds(f);
    if (!utc) return std::nullopt;
    // The fields were converted as if they were UTC, so the offset is taken back out: 12:00+02:00
    // becomes 12:00 - 7200 s, which is 10:00 UTC.
    return *utc - east;
}

enum class LocalForm { Date, Seconds, Minutes };

std::optional<Fields> local_fields(std::string_view text, LocalForm form) {
    Scanner s{text};
    Fields f;
    if (!date(s, f, true)) return std::nullopt;
    if (form != LocalForm::Date && !(s.literal('T') && clock(s, f, true, form == LocalForm::Seconds))) {
        return std::nullopt;
    }
    // Checking the calendar here is what lets local_instant dereference utc_seconds without a
    // test.
    if (!s.done() || !utc_seconds(f)) return std::nullopt;
    return f;
}

// The one instant whose local time in the process's zone shows these fields. Offsets are taken
// from a day before, the moment itself and a day after (no zone changes twice within a day);
// each candidate is kept when the local time it gives back is the asked one. None: the time is
// skipped by a change; two: a change repeats it.
std::optional<std::int64_t> local_instant(const Fields& f) {
    const std::int64_t as_utc = *utc_seconds(f);
    ::tzset();
    std::array<std::int64_t, 3> candidates{};
    std::size_t count = 0;
    for (const std::int64_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
        const time_t when = static_cast<time_t>(probe);
        struct tm local {};
        if (!::localtime_r(&when, &local)) return std::nullopt;
        // In a zone one hour east of UTC, tm_gmtoff is 3600 and 12:00 local becomes the instant
        // 11:00 UTC.
        const std::int64_t candidate = as_utc - local.tm_gmtoff;
        const time_t back = static_cast<time_t>(candidate);
        struct tm shown {};
        if (!::localtime_r(&back, &shown)) continue;
        const bool same = shown.tm_year + 1900 == f.year && shown.tm_mon + 1 == f.month && shown.tm_mday == f.day &&
                          shown.tm_hour == f.hour && shown.tm_min == f.minute && shown.tm_sec == f.second;
        if (!same) continue;
        // Far from a clock change the three probes give the same offset, so the same candidate
        // must be counted once.
        if (std::find(candidates.begin(), candidates.begin() + count, candidate) == candidates.begin() + count) {
            candidates[count++] = candidate;
        }
    }
    // When clocks go from +1 to +2 at 02:00, 02:30 yields candidates that show 01:30 and 03:30, so
    // none is kept. When they go back from +2 to +1 at 03:00, 02:30 fits both offsets and two are
    // kept.
    if (count != 1) return std::nullopt;
    return candidates[0];
}

std::optional<std::int64_t> epoch_seconds(std::string_view digits_text) {
    bool negative = false;
    if (!digits_text.empty() && (digits_text[0] == '+' || digits_text[0] == '-')) {
        negative = digits_text[0] == '-';
        digits_text.remove_prefix(1);
    }
    if (digits_text.empty()) return std::nullopt;
    // Accumulated on the negative side, whose range is one larger.
    std::int64_t value = 0;
    for (const char c : digits_text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The division truncates toward zero, so a value that passes cannot overflow below. For
        // digit 8 the bound is -922337203685477580, which leads exactly to the minimum; for digit
        // 9 it is one higher, so that same value is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: 9223372036854775808 is accepted only with a minus
    // sign.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

std::optional<std::int64_t> parse(std::string_view text) {
    if (!text.empty() && text[0] == '@') return epoch_seconds(text.substr(1));
    if (auto t = with_offset(text, true, false)) return t;
    if (auto t = with_offset(text, false, false)) return t;
    if (auto t = with_offset(text, false, true)) return t;
    // Each form must consume the whole text, so at most one fits. Once one does, the answer of
    // local_instant is final, even when it is a refusal.
    for (const LocalForm form : {LocalForm::Date, LocalForm::Seconds, LocalForm::Minutes}) {
        if (auto f = local_fields(text, form)) return local_instant(*f);
    }
    return std::nullopt;
}

}  // namespace

bool CommitLogFilters::allows(const CommitLogEntry& entry) const {
    // Both bounds keep an equal time: with `since` at 100, a commit at 100 passes and one at 99
    // does not.
    if (since && entry.committer.time < *since) return false;
    if (until && entry.committer.time > *until) return false;
    if (exclude_merges && entry.parents.size() > 1) return false;
    if (message && !matches(message, entry.message)) return false;
    if (author) {
        const std::string who = entry.author.name + " <" + entry.author.email + ">";
        if (!matches(author, who)) return false;
    }
    return true;
}

Result<std::int64_t> parse_filter_time(std::string_view text) {
    if (auto seconds = parse(text)) return *seconds;
    return fail(ErrorCode::InvalidRequest,
                fmt::format("invalid log time '{}'; expected RFC3339/ISO-8601 (date-only or local offset-less forms "
                            "allowed) or @<epoch-seconds>; git approxidates are not accepted",
                            text));
}

Result<Pattern> compile(std::string_view label, const std::optional<std::string>& text) {
    // The null pattern makes CommitLogFilters::allows skip the test.
    if (!text) return Pattern();
    RE2::Options options;
    // The error is returned to the caller, so RE2 need not log it as well.
    options.set_log_errors(false);
    auto pattern = std::make_shared<const RE2>(*text, options);
    // The RE2 constructor does not report a bad expression itself; it has to be asked.
    if (!pattern->ok()) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("invalid {} {} regex '{}': {}", label, pattern_dialect, *text, pattern->error()));
    }
    return Pattern(std::move(pattern));
}

}  // namespace qov_core::operation::commit_log::filter
