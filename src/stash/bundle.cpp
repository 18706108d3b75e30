/*
 * Checks stash bundles against their rules, reads them from YAML and writes them back. Reading
 * binds the text first and validates the result, while writing validates before any text is
 * emitted. BundleRendering keeps the last header and the rendered rows between calls and stitches
 * new text from them, so a call depends on what the previous one left. When it cannot emit or
 * split the text itself, it falls back to StashBundle::to_yaml for that call.
 */
#include "stash/bundle.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "artifact/record_rules.hpp"
#include "workspace/member_path.hpp"
#include "yaml/emit.hpp"

namespace qov_core::stash {

namespace {

using artifact::parse_id;
using artifact::require_non_empty;

// Broken rules found here carry InvalidRequest, whereas from_yaml reports text it cannot bind as
// ManifestInvalid.
Result<void> refuse(std::string message) { return fail(ErrorCode::InvalidRequest, std::move(message)); }

// "@root", or a member id under the label.
Result<void> root_or_member_id(std::string_view label, std::string_view value) {
    if (value == root_member_id) return {};
    return parse_id(label, "mem_", value);
}

Result<void> validate_row(const StashBundleMember& row) {
    QOV_TRY(root_or_member_id("member_id", row.member_id));
    // The id decides which path rule applies: "@root" with path "libs/a" is refused, while any
    // other id needs a path that MemberPath accepts.
    if (row.member_id == root_member_id) {
        if (row.path != ".") return refuse("root stash member path must be '.'");
    } else {
        QOV_TRY(workspace::MemberPath::parse(row.path));
    }
    // Skipped is a word the enum can read, so a bundle holding it parses and is turned away only
    // here.
    if (row.participation == StashParticipation::Skipped) return refuse("persisted stash members must not be skipped");
    QOV_TRY(artifact::validate_optional_text("branch_before", row.branch_before));
    // An absent head passes, but one that is present must be a full object id; a 7-digit
    // abbreviation fails.
    if (row.head_before) QOV_TRY(validate_object_id("head_before", *row.head_before));
    QOV_TRY(require_non_empty("full_stash_message", row.full_stash_message));
    if (row.native_stash_object_id) QOV_TRY(validate_object_id("native_stash_object_id", *row.native_stash_object_id));
    QOV_TRY(artifact::validate_optional_text("native_stash_display_ref", row.native_stash_display_ref));
    if (row.error) QOV_TRY(row.error->validate());
    return {};
}

}  // namespace

Result<void> validate_object_id(std::string_view label, std::string_view value) {
    const bool hex = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    // all_of is true for an empty value, so it is the length test that refuses one.
    if ((value.size() == 40 || value.size() == 64) && hex) return {};
    return refuse(fmt::format("{} must be a 40 or 64 character Git object id", label));
}

Result<void> StashErrorDetail::validate() const {
    QOV_TRY(require_non_empty("error.code", code));
    return require_non_empty("error.message", message);
}

Result<void> StashWarning::validate() const {
    QOV_TRY(require_non_empty("warning.code", code));
    QOV_TRY(require_non_empty("warning.message", message));
    // A warning may concern no member at all, whereas a drift entry has to name one.
    if (member_id) QOV_TRY(root_or_member_id("warning.member_id", *member_id));
    return {};
}

Result<void> StashDrift::validate() const {
    QOV_TRY(require_non_empty("drift.code", code));
    QOV_TRY(require_non_empty("drift.message", message));
    return root_or_member_id("drift.member_id", member_id);
}

Result<void> StashBundle::validate() const {
    QOV_TRY(artifact::require_schema(schema, stash_bundle_schema));
    QOV_TRY(parse_id("workspace_id", "ws_", workspace_id));
    QOV_TRY(parse_id("stash_id", "stash_", stash_id));
    QOV_TRY(require_non_empty("created_at", created_at));
    QOV_TRY(require_non_empty("message_suffix", message_suffix));
    // The views point into the strings of selected_members and members, so both sets are valid
    // only while the bundle stays unchanged.
    std::set<std::string_view> selected;
    for (const std::string& id : selected_members) {
        QOV_TRY(root_or_member_id("selected_members", id));
        if (!selected.insert(id).second) return refuse(fmt::format("duplicate selected stash member '{}'", id));
    }
    std::set<std::string_view> recorded;
    for (const StashBundleMember& row : members) {
        QOV_TRY(validate_row(row));
        if (!recorded.insert(row.member_id).second) {
            return refuse(fmt::format("duplicate stash member record '{}'", row.member_id));
        }
        if (!selected.contains(row.member_id)) {
            return refuse(fmt::format("stash member '{}' was not part of selected_members", row.member_id));
        }
    }
    // The loop above proved that every row was selected; this one proves the reverse, so both
    // lists hold the same ids. Their order may differ: selected [a, b] with rows [b, a] passes,
    // but rows [a] alone fail on b.
    for (const std::string& id : selected_members) {
        if (!recorded.contains(id)) return refuse(fmt::format("selected stash member '{}' has no member record", id));
    }
    for (const StashWarning& warning : warnings) QOV_TRY(warning.validate());
    for (const StashDrift& row : drift) QOV_TRY(row.validate());
    return {};
}

Result<StashBundle> StashBundle::from_yaml(std::string_view text) {
    auto bundle = yaml::from_text<StashBundle>(text);
    if (!bundle) {
        return fail(ErrorCode::ManifestInvalid,
                    fmt::format("failed to parse stash bundle YAML: {}", bundle.error().display()));
    }
    QOV_TRY(bundle->validate());
    return std::move(bundle).value();
}

namespace {

StashBundle without_members(const StashBundle& bundle) {
    // The values are positional and must follow the field order of StashBundle. A field added
    // there needs its place here too, or the frame comparison in BundleRendering::to_yaml would
    // not notice it changing.
    return StashBundle{bundle.schema,           bundle.workspace_id,    bundle.stash_id,
                       bundle.created_at,       bundle.message_suffix,  bundle.include_untracked,
                       bundle.include_ignored,  bundle.selected_members, {},
                       bundle.warnings,         bundle.drift};
}

// The lines one member row takes in a bundle: those of a sequence of that row alone, since the
// bundle's member rows stand at the column of their key, the first.
std::optional<std::string> row_text(const StashBundleMember& row) {
    auto text = yaml::emit(yaml::Value(yaml::Sequence{yaml::encode(row)}));
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The leading newline ties the match to the start of a line; without it the search could stop
// inside "selected_members: []".
constexpr std::string_view no_members = "\nmembers: []\n";

}  // namespace

Result<std::string> BundleRendering::to_yaml(const StashBundle& bundle) {
    StashBundle header = without_members(bundle);
    // Ids are compared in order, so swapping two rows counts as a new frame. Equality also implies
    // equal lengths, which keeps rows_[i] in bounds below. On the first call header_ is empty and
    // the whole bundle is rendered.
    const bool same_frame =
        header_ && *header_ == header &&
        std::ranges::equal(rows_, bundle.members, [](const Row& kept, const StashBundleMember& row) {
            return kept.member.member_id == row.member_id;
        });
    if (same_frame) {
        // Only a changed row can break a rule while the frame stands, and the first such row in
        // order is the one validate() would name.
        std::vector<std::pair<std::size_t, std::string>> changed;
        // New texts are collected before any is stored, so a refusal at a later row leaves the
        // kept version untouched.
        for (std::size_t i = 0; i < bundle.members.size(); ++i) {
            if (rows_[i].member == bundle.members[i]) continue;
            QOV_TRY(validate_row(bundle.members[i]));
            auto text = row_text(bundle.members[i]);
            // A row the writer refuses gets the whole bundle's refusal, in its words.
            if (!text) return bundle.to_yaml();
            changed.emplace_back(i, std::move(*text));
        }
        for (auto& [i, text] : changed) {
            // Member and text are replaced together, because an equal member is later taken as
            // proof that its text still fits.
            rows_[i].member = bundle.members[i];
            rows_[i].text = std::move(text);
        }
    } else {
        QOV_TRY(bundle.validate());
        std::vector<Row> rows;
        rows.reserve(bundle.members.size());
        for (const StashBundleMember& member : bundle.members) {
            auto text = row_text(member);
            if (!text) return bundle.to_yaml();
            rows.push_back(Row{member, std::move(*text)});
        }
        auto text = yaml::to_text(header);
        if (!text) return bundle.to_yaml();
        const std::size_t at = text->find(no_members);
        // Without the marker there is no place to insert rows, so the whole bundle is written and
        // the kept state stays as it was.
        if (at == std::string::npos) return bundle.to_yaml();
        // For "a: 1\nmembers: []\n" the marker is found at 4: the first part is "a: 1\n", newline
        // included, and the rest starts at 4 + 13 = 17.
        before_rows_ = text->substr(0, at + 1);
        after_rows_ = text->substr(at + no_members.size());
        header_ = std::move(header);
        rows_ = std::move(rows);
    }
    // A slight overestimate: the marker counts 13 characters, while "members:\n" takes 9.
    std::size_t size = before_rows_.size() + no_members.size() + after_rows_.size();
    for (const Row& row : rows_) size += row.text.size();
    std::string out;
    out.reserve(size);
    out += before_rows_;
    if (rows_.empty()) {
        // Drops the marker's leading newline, since before_rows_ already ends with one.
        out += no_members.substr(1);
    } else {
        out += "members:\n";
        for (const Row& row : rows_) out += row.text;
    }
    out += after_rows_;
    return out;
}

Result<std::string> StashBundle::to_yaml() const {
    QOV_TRY(validate());
    auto text = yaml::to_text(*this);
    if (!text) {
        return fail(ErrorCode::InternalError,
                    fmt::format("failed to serialize stash bundle YAML: {}", text.error().display()));
    }
    return std::move(text).value();
}

}  // namespace qov_core::stash
